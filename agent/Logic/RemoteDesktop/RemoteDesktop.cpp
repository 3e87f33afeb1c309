// The RustDesk operations: the provisioning step, the password rotation and
// the drift check with its repair and report. Every one of them holds
// rustDeskMutex_ from start to end, so the client's files, the record and the
// unit are never changed by two tasks at once.
#include "agent/Logic/RemoteDesktop/RemoteDesktop.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "agent/DataStructures/Provisioning.h"
#include "agent/pkg/config/Image.h"
#include "agent/pkg/enums/EventType.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

const std::string kUnit(config::kRustDeskUnit);
const std::string kProgram(config::kRustDeskProgram);

// The client prints its id and ends; a client that hangs must not hold the
// heartbeat that asked.
const Exec::ToolRule kGetIdRule{.timeout = 30 * kSecond, .maxOutput = 4096};

// Looks up a name in the list made by rustDeskDrift. The names have to match the ones pushed
// there, or the repair for that field would be skipped without an error.
bool has(const std::vector<std::string>& fields, std::string_view name) {
    return std::find(fields.begin(), fields.end(), name) != fields.end();
}

}  // namespace

// The default for opts_.rustDeskPresent. getenv returns null when PATH is not set, so an empty
// string takes its place.
bool rustDeskOnPath() {
    const char* path = std::getenv("PATH");
    return !Exec::LookPath(kProgram, path ? path : "").empty();
}

// Asks the client itself for its id and trims the newline around it. A client that prints nothing
// gives an empty id and no error, so a caller that needs one has to check for that.
Result<std::string> getRustDeskId(const Context& ctx, const Exec::Runner& runner) {
    Exec::Output out =
        runner(ctx, Exec::Tool(kGetIdRule, {kProgram, std::string(config::kRustDeskArgGetID)}));
    if (out.error) return std::unexpected(Errorf("{}: {}", kProgram, out.error));
    return TrimSpace(out.out);
}

// Names what differs from the expected state. A recorded salt or id that is empty is not known yet
// and does not count. With salt a and id 1 recorded, a file with the right password, salt b and no
// id gives only salt.
std::vector<std::string> rustDeskDrift(const DataStructures::RustDeskRecord& recorded,
                                       const RustDeskConfig::Reading& reading) {
    std::vector<std::string> fields;
    if (!reading.PasswordMatches) fields.push_back("password");
    if (!recorded.Salt.empty() && recorded.Salt != reading.Salt) fields.push_back("salt");
    // An id missing from the file is no drift either, so both sides must be known before they are
    // compared.
    if (!recorded.Id.empty() && !reading.Id.empty() && recorded.Id != reading.Id)
        fields.push_back("id");
    // Nothing is recorded about a proxy: one that is set counts as drift.
    if (reading.Proxy) fields.push_back("proxy");
    return fields;
}

RemoteDesktop::RemoteDesktop(Runtime& runtime, RemoteDesktopAreas others, RemoteDesktopOptions opts)
    : runtime_(runtime), link_(others.link), opts_(std::move(opts)) {
    // Hooks the caller left empty get the real implementation; tests can pass their own.
    if (!opts_.rustDeskIdReader)
        opts_.rustDeskIdReader = [runner = opts_.runner](const Context& ctx) {
            // Uses the captured copy of the runner, so the hook does not depend on this object.
            return getRustDeskId(ctx, runner);
        };
    if (!opts_.rustDeskPresent) opts_.rustDeskPresent = rustDeskOnPath;
    if (!opts_.confirmWait)
        opts_.confirmWait = [](Duration d) { std::this_thread::sleep_for(d.Chrono()); };
}

bool RemoteDesktop::rustDeskInstalled() const { return opts_.rustDeskPresent(); }

std::string RemoteDesktop::LastRustDeskId() {
    // Returns the id from the last successful read without asking the client. It waits while a
    // provisioning step, a rotation or a drift check holds the mutex.
    MutexLock l(rustDeskMutex_);
    return lastRustDeskId_;
}

// ---- Setting the password ----

Error RemoteDesktop::setRustDeskPassword(const Context& ctx, const std::string& password) {
    // The client is stopped while its files change, and always started again.
    if (Error err = opts_.systemd->Stop(ctx, kUnit)) return err;
    // The error is held back, because returning here would leave the client stopped.
    Error written = opts_.rustDeskConfig->SetPermanentPassword(password);
    // A failed start is reported ahead of a failed write.
    if (Error err = opts_.systemd->Start(ctx, kUnit)) return err;
    if (written) return Errorf("writing the rustdesk permanent password: {}", written);

    // Reads the password back with the client running again, so success means that the file holds
    // it and not merely that the write returned no error.
    auto matches = opts_.rustDeskConfig->PermanentPasswordMatches(password);
    if (!matches)
        return Errorf("reading the rustdesk permanent password back: {}", matches.error());
    if (!*matches) return error::kRustDeskPasswordNotApplied;
    Log::Info("rustdesk permanent password applied and verified", "unit", kUnit);
    return {};
}

Result<std::string> RemoteDesktop::readRustDeskId(const Context& ctx) {
    auto id = opts_.rustDeskIdReader(ctx);
    // A failed read keeps the previous id. The caller holds rustDeskMutex_, which guards this
    // field.
    if (id) lastRustDeskId_ = *id;
    return id;
}

// A failed save is logged and not returned, since the change to the client has already been made.
void RemoteDesktop::saveRecord(const Context& ctx, const DataStructures::RustDeskRecord& rec) {
    if (Error err = opts_.stateStore->Save(ctx, StateStore::records::kRustDesk, rec))
        Log::Warn("the rustdesk record could not be saved", "error", err);
}

// Notes the salt and id that later drift checks compare with. Nothing is saved unless the file
// holds this password, so a wrong state does not become the reference.
void RemoteDesktop::recordRustDesk(const Context& ctx, const std::string& password) {
    auto reading = opts_.rustDeskConfig->Read(password);
    if (!reading || !reading->PasswordMatches) return;
    // The id the client gave is preferred; the one in the file is used when no id has been read
    // yet.
    saveRecord(ctx, {.Salt = reading->Salt,
                     .Id = lastRustDeskId_.empty() ? reading->Id : lastRustDeskId_});
}

Result<bool> RemoteDesktop::ConfigureRustDesk(const Context& ctx,
                                              const DataStructures::Provisioning& payload) {
    const std::string& password = payload.RustDeskPassword;
    // True tells the caller that the step was skipped, here and for a terminal without the client.
    if (password.empty()) return true;
    MutexLock l(rustDeskMutex_);
    if (!rustDeskInstalled()) {
        Log::Info("no rustdesk client on this terminal, remote support not configured", "binary",
                  kProgram);
        return true;
    }
    // A decommission masks the unit.
    if (Error err = opts_.systemd->Unmask(ctx, kUnit)) return std::unexpected(err);
    if (Error err = setRustDeskPassword(ctx, password)) return std::unexpected(err);
    // Enabled only after the password has been applied and read back.
    if (Error err = opts_.systemd->Enable(ctx, kUnit)) return std::unexpected(err);
    // An id that cannot be read fails provisioning, whereas a rotation only logs it. The record is
    // not written in that case.
    if (auto id = readRustDeskId(ctx); !id) return std::unexpected(id.error());
    recordRustDesk(ctx, password);
    return false;
}

Error RemoteDesktop::SetRustDeskPassword(const Context& ctx, const std::string& password) {
    auto span = Trace::Start(ctx, "Logic/SetRustDeskPassword");
    if (password.empty()) {
        span.RecordError(error::kInvalidData);
        return error::kInvalidData;
    }
    // A missing client is no failure: there is no password to rotate, so the caller gets success.
    if (!rustDeskInstalled()) {
        Log::Info("rustdesk is not installed, the password rotation has nothing to apply");
        return {};
    }
    MutexLock l(rustDeskMutex_);
    if (Error err = setRustDeskPassword(ctx, password)) {
        span.RecordError(err);
        return err;
    }
    // The new password is already in force, so a missing id does not turn the rotation into a
    // failure. The record then uses the last known id or the one in the file.
    if (auto id = readRustDeskId(ctx); !id)
        Log::Warn("the rustdesk id could not be read back after a rotation", "error", id.error());
    recordRustDesk(ctx, password);
    return {};
}

// ---- Drift ----

Error RemoteDesktop::CheckRustDeskDrift(const Context& ctx) {
    // Compares the client's files with the stored password and the record, looks a second time
    // before it believes a difference, and then repairs and reports it. The mutex is held
    // throughout, including the wait between the two reads.
    MutexLock l(rustDeskMutex_);
    // A report that did not go out is sent again, also while repairs pause.
    deliverPendingRustDeskDrift(ctx);
    // Set after a failed repair, so that a client that cannot be repaired is not stopped and
    // started at every check.
    if (runtime_.now().Before(rustDeskDriftRetryAt_)) return {};
    if (!rustDeskInstalled()) return {};

    auto enrolled = opts_.stateStore->IsEnrolled(ctx);
    if (!enrolled) return enrolled.error();
    if (!*enrolled) return {};
    // The password in the stored configuration is the reference; without one there is nothing to
    // compare.
    auto [cfg, cfgErr] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    if (cfgErr) return cfgErr;
    const std::string& password = cfg.RustDeskPassword;
    if (password.empty()) return {};
    auto [record, recErr] = opts_.stateStore->Get(ctx, StateStore::records::kRustDesk);
    if (recErr) return recErr;

    auto reading = opts_.rustDeskConfig->Read(password);
    if (!reading) {
        // No configuration file: nothing to compare.
        if (Is(reading.error(), kNotExist)) return {};
        return reading.error();
    }
    // Without drift the check still fills in a salt or id that the record lacks.
    if (rustDeskDrift(record, *reading).empty())
        return completeRustDeskRecord(ctx, record.Salt, record.Id, *reading);

    // The client may be changing its files itself: give that time to settle.
    if (opts_.rustDeskDriftConfirm > Duration{}) opts_.confirmWait(opts_.rustDeskDriftConfirm);
    reading = opts_.rustDeskConfig->Read(password);
    if (!reading) return reading.error();
    // The second reading decides. If the password differed at first but matches now, the list is
    // empty and nothing is repaired; otherwise only the differences that lasted are repaired and
    // reported.
    auto fields = rustDeskDrift(record, *reading);
    if (fields.empty()) return completeRustDeskRecord(ctx, record.Salt, record.Id, *reading);
    return repairRustDeskDrift(ctx, password, record.Salt, record.Id, *reading, fields);
}

Error RemoteDesktop::completeRustDeskRecord(const Context& ctx, const std::string& recordedSalt,
                                            const std::string& recordedId,
                                            const RustDeskConfig::Reading& reading) {
    // Starts from the recorded values and fills only the empty ones. With salt a and no id
    // recorded, a file with salt a and id 7 gives a record of a and 7.
    DataStructures::RustDeskRecord rec{.Salt = recordedSalt, .Id = recordedId};
    bool filled = false;
    if (rec.Salt.empty() && !reading.Salt.empty()) {
        rec.Salt = reading.Salt;
        filled = true;
    }
    if (rec.Id.empty() && !reading.Id.empty()) {
        rec.Id = reading.Id;
        filled = true;
    }
    // A complete record is not written again, so a check without drift normally leaves the store
    // alone.
    if (!filled) return {};
    return opts_.stateStore->Save(ctx, StateStore::records::kRustDesk, rec);
}

Error RemoteDesktop::restoreRustDesk(const Context& ctx, const std::string& password,
                                     const std::string& salt,
                                     const std::vector<std::string>& fields) {
    const bool proxy = has(fields, "proxy");
    // A different salt is repaired the same way as a different password, by writing password and
    // salt together.
    const bool secret = has(fields, "password") || has(fields, "salt");
    // A changed id is accepted, not restored.
    if (!proxy && !secret) return {};

    if (Error err = opts_.systemd->Stop(ctx, kUnit)) return err;
    // Holds the first error until the client has been started again. After a failed proxy removal
    // the password is not touched.
    Error kept;
    if (proxy) {
        if (auto removed = opts_.rustDeskConfig->RemoveProxy(); !removed) kept = removed.error();
    }
    // With no recorded salt the file's salt is kept, or a new one made.
    if (!kept && secret) kept = opts_.rustDeskConfig->RestorePermanentPassword(password, salt);
    if (Error err = opts_.systemd->Start(ctx, kUnit)) return err;
    if (kept) return kept;

    // Reads the files once more after the start, since the client may have written to them. The id
    // is left out, because a new one is accepted.
    auto reading = opts_.rustDeskConfig->Read(password);
    if (!reading) return reading.error();
    // The salt can only be checked against a recorded one; without it any salt that matches the
    // password will do.
    if (!reading->PasswordMatches || reading->Proxy || (!salt.empty() && salt != reading->Salt))
        return error::kRustDeskConfigNotReadBack;
    return {};
}

Error RemoteDesktop::repairRustDeskDrift(const Context& ctx, const std::string& password,
                                         const std::string& recordedSalt,
                                         const std::string& recordedId,
                                         const RustDeskConfig::Reading& reading,
                                         const std::vector<std::string>& fields) {
    device::RustDeskDrift report;
    for (const auto& f : fields) report.add_fields(f);
    // Assumed to have worked; a failed restore below sets it to false and adds the error.
    report.set_restored(true);
    // The id the terminal was known by, which becomes the previous id when the id has changed.
    const std::string knownId = recordedId.empty() ? reading.Id : recordedId;
    report.set_rustdesk_id(knownId);

    Error restoreErr = restoreRustDesk(ctx, password, recordedSalt, fields);
    if (restoreErr) {
        report.set_restored(false);
        report.set_error(restoreErr.Text());
        // Holds off the next repair. Undelivered reports are still sent during the pause.
        rustDeskDriftRetryAt_ = runtime_.now().Add(kRustDeskRepairPause);
    }

    std::string salt = recordedSalt;
    // With no recorded salt, the one now in the file is taken over, provided it goes with the
    // password. After a failed restore it stays empty, so that a doubtful salt is not recorded.
    if (salt.empty() && !restoreErr) {
        auto after = opts_.rustDeskConfig->Read(password);
        if (after && after->PasswordMatches) salt = after->Salt;
    }
    if (has(fields, "id")) {
        auto id = readRustDeskId(ctx);
        report.set_previous_rustdesk_id(knownId);
        // The client's own answer comes first, then the id in the file. With 100 recorded and 200
        // now in use, the report has 100 as the previous id and 200 as the current one.
        report.set_rustdesk_id(id && !id->empty() ? *id : reading.Id);
    }
    // Saving the new id is what accepts it: the next check compares with it and finds no
    // difference. This happens after a failed restore too, with the recorded salt unchanged.
    saveRecord(ctx, {.Salt = salt, .Id = report.rustdesk_id()});

    Log::Warn("rustdesk config drift", "fields", fmt::format("{}", fmt::join(fields, ",")),
              "restored", report.restored(), "rustdesk_id", report.rustdesk_id(),
              "previous_rustdesk_id", report.previous_rustdesk_id(), "error", report.error());
    // Replaces an older report that never went out.
    pendingRustDeskDrift_ = std::move(report);
    // Tried at once. If it fails, the report stays pending and the next check sends it first.
    deliverPendingRustDeskDrift(ctx);
    return restoreErr;
}

void RemoteDesktop::deliverPendingRustDeskDrift(const Context& ctx) {
    // At most one report waits here. It is cleared only after a successful delivery, and the
    // caller holds rustDeskMutex_.
    if (!pendingRustDeskDrift_) return;
    if (Error err = link_.ReportEvent(ctx, EventType::kRustDeskDrift, &*pendingRustDeskDrift_)) {
        Log::Debug("the rustdesk drift report was not delivered, it is sent again next heartbeat",
                   "error", err);
        return;
    }
    pendingRustDeskDrift_.reset();
}

}  // namespace Logic

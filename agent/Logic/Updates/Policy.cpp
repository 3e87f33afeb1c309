// The update policy: one pass of the loop, owed reboots, the window install,
// the download pass, last-good for a staged agent, and the boot-time
// installer's report with the enrolment screen's view of it.
#include <algorithm>

#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Updates/Updates.h"
#include "agent/pkg/MaintenanceWindow/MaintenanceWindow.h"
#include "base/Fsync.h"
#include "base/Log.h"
#include "base/Trace.h"
#include "proto/command.pb.h"
#include "proto/device.pb.h"

namespace Logic {

namespace {

using DataStructures::UpdateState;

// Counted from the moment the reboot became owed. Once it has passed, the reboot still waits for
// the maintenance window.
constexpr Duration kOwedRebootDelay = 72 * kHour;
// The base interval between download passes. downloadJitter adds 0 to 59 minutes to it, so a
// terminal's real interval lies between 6 h and 6 h 59 min.
constexpr Duration kDownloadInterval = 6 * kHour;
constexpr Duration kHandshakeWindow = 600 * kSecond;

}  // namespace

// ---- Plain helpers ----

bool appliedContains(const std::vector<std::string>& applied, std::string_view package) {
    // Entries read "name=version". Cutting at the first '=' and comparing the whole name keeps
    // "kestova-pos-agent-guard=2.2.0" from matching "kestova-pos-agent". An entry without '=' is
    // compared as it stands.
    for (const auto& entry : applied) {
        std::string_view name(entry);
        if (size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
        if (name == package) return true;
    }
    return false;
}

// Owed since 1 July 10:00 with the window 02:00-04:00: 72 h end on 4 July 10:00, so the result is
// 5 July 02:00. A zero owedSince means nothing is owed and gives a zero time back.
Time rebootAt(Time owedSince, const std::string& window) {
    if (owedSince.IsZero()) return Time();
    return MaintenanceWindow::NextStart(window, owedSince.Add(kOwedRebootDelay));
}

// Asks about now, where rebootAt plans ahead: true at any moment inside a window once 72 h have
// passed, the 72nd hour's exact end included. A pass that misses the window's start can therefore
// still reboot later in it.
bool rebootDue(Time owedSince, const std::string& window, Time now) {
    if (owedSince.IsZero()) return false;
    if (now.Before(owedSince.Add(kOwedRebootDelay))) return false;
    return MaintenanceWindow::Contains(window, now);
}

// ---- One pass ----

void Updates::RunUpdateCycle(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/RunUpdateCycle");
    auto enrolled = opts_.stateStore->IsEnrolled(ctx);
    // A failed read of the enrolment counts as not enrolled, and the pass ends before it touches
    // anything.
    if (!enrolled || !*enrolled) return;
    // Comes before the state is read, so that st already holds what the boot-time installer's
    // result changes in the record.
    reportBootUpdate(ctx);
    (void)opts_.apt->RemoveStalePolicyRc(ctx);
    auto [st, err] = readUpdateState(ctx);
    if (err) return;
    if (st.Running) {
        // While a transaction is recorded as running, a pass does nothing else.
        if (auto fin = reportFinishedTransaction(ctx, st); !fin)
            Log::Warn("reporting a finished apt transaction failed", "error", fin.error());
        // The pass ends here even when the finished transaction was just reported. The next pass
        // goes on from the updated record.
        return;
    }
    if (opts_.apt->BootUpdateRunning(ctx)) return;
    ReleaseLegacyHolds(ctx);
    auto [tracked, terr] = trackRebootRequired(ctx);
    if (terr) return;
    auto [cfg, cerr] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    if (cerr) return;
    const std::string window = MaintenanceWindow::Effective(cfg.MaintenanceWindow);
    // Read once, so that the reboot check, the window check and the stamps of this pass agree on
    // the time.
    const Time now = runtime_.now();
    // Uses the record that trackRebootRequired returned, not st, because a reboot since the last
    // pass may just have cleared the owed one.
    if (rebootDue(tracked.RebootRequiredSince, window, now)) {
        rebootForOwedReboot(ctx, window);
        // Neither an install nor a download is started ahead of the reboot.
        return;
    }
    if (MaintenanceWindow::Contains(window, now)) installInWindow(ctx, window, now);
    downloadIfDue(ctx, now);
    armLastGoodForStagedAgent(ctx);
}

// ---- Owed reboots ----

Partial<UpdateState> Updates::trackRebootRequired(const Context& ctx) {
    // The boot id and the flag are read before the update, which keeps these reads out of the
    // record's lock.
    const std::string bootId = opts_.hardware->BootId();
    const bool flagged = opts_.apt->RebootRequired();
    const Time now = runtime_.now();
    // Stays zero unless this call starts an owed reboot. It is what decides on the announcement
    // below.
    Time started;
    UpdateState out;
    // The check and the start happen under the record's lock, so one owed
    // reboot is started, and announced, once.
    Error err = updateUpdateState(ctx, [&](UpdateState& cur) {
        bool changed = false;
        // Both ids must be known and differ. An empty id on either side proves no reboot, so the
        // owed one stays.
        if (!cur.RebootRequiredSince.IsZero() && !cur.RebootRequiredBootId.empty() &&
            !bootId.empty() && bootId != cur.RebootRequiredBootId) {
            Log::Info("the terminal rebooted, the owed reboot is cleared", "owed_since",
                      cur.RebootRequiredSince);
            cur.RebootRequiredSince = Time();
            cur.RebootRequiredBootId.clear();
            changed = true;
        }
        // Not an else: after a reboot that left the flag standing, the same update clears the old
        // entry and starts a new one under the new boot id.
        if (cur.RebootRequiredSince.IsZero() && flagged) {
            cur.RebootRequiredSince = now;
            cur.RebootRequiredBootId = bootId;
            started = now;
            changed = true;
        }
        // Copied even when nothing changed, so the caller gets the current record in either case.
        out = cur;
        return changed;
    });
    // A start that could not be saved is not announced.
    if (err) return {out, err};
    if (!started.IsZero()) reportRebootOwed(ctx, started);
    return {out, {}};
}

void Updates::reportRebootOwed(const Context& ctx, Time owedSince) {
    auto [cfg, err] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    if (err) return;
    // The planned time follows the window configured now. rebootForOwedReboot depends on
    // rebootDue, which gets the configured window afresh on each pass, so a later change of window
    // moves the real reboot.
    const Time at = rebootAt(owedSince, MaintenanceWindow::Effective(cfg.MaintenanceWindow));
    Log::Info("a reboot is owed", "since", owedSince, "reboot_at", at);
    device::UpdateStatus ev;
    ev.set_reboot_scheduled_at(at.Unix());
    sendEvent(ctx, "reboot_scheduled", ev,
              "reboot-scheduled event not delivered, the heartbeat carries it");
}

void Updates::rebootForOwedReboot(const Context&, const std::string& window) {
    Log::Warn("rebooting inside the maintenance window, a reboot has been owed for three days",
              "window", window);
    // The callback takes its own copy of the handle and does not reach through this object when it
    // runs after the grace.
    auto systemd = opts_.systemd;
    supervision_.AfterGrace("owed reboot", [systemd](const Context& bg) {
        if (Error err = systemd->Reboot(bg)) Log::Error("the owed reboot failed", "error", err);
    });
}

// ---- Window install and downloads ----

void Updates::installInWindow(const Context& ctx, const std::string& window, Time now) {
    // For a window past midnight the start lies on the day before: at 01:00 on 29 March,
    // "22:00-02:00" began on 28 March at 22:00. Comparing the stamp with that start, not with the
    // date, gives one install per occurrence.
    auto occurrence = MaintenanceWindow::CurrentStart(window, now);
    if (!occurrence.found) return;
    auto [st, err] = readUpdateState(ctx);
    if (err || !st.LastWindowInstallAt.Before(occurrence.start)) return;
    auto set = PendingUpdates(ctx);
    if (!set) return;
    std::vector<std::string> names;
    for (const auto& p : *set)
        if (p.Downloaded) names.push_back(p.Name);
    // Returns without a stamp, so a later pass of the same occurrence can still install what has
    // been downloaded by then.
    if (names.empty()) return;
    bool stamped = false;
    if (updateUpdateState(ctx,
                          [&](UpdateState& cur) {
                              // Checked again under the lock, since another caller may have
                              // stamped after the first read.
                              if (!cur.LastWindowInstallAt.Before(occurrence.start)) return false;
                              cur.LastWindowInstallAt = now;
                              stamped = true;
                              return true;
                          }) ||
        !stamped)
        return;
    auto started = startTransaction(ctx, newLocalRequestId(), "window", false, names, false);
    if (!started && !Is(started.error(), Apt::kNoPackagesSelected))
        Log::Info("the window install did not start", "reason", started.error());
}

// FNV-1a over the serial, reduced to 0 to 59 minutes. The same serial gives the same offset after
// a restart, while different serials spread their downloads over the hour. Without a readable
// serial the offset is zero.
Duration Updates::downloadJitter() {
    auto [id, err] = opts_.stateStore->GetIdentity(Context::Background());
    if (err || id.Serial.empty()) return Duration{};
    uint32_t h = 2166136261u;
    for (unsigned char c : id.Serial) {
        h ^= c;
        h *= 16777619u;
    }
    return int64_t(h % 60) * kMinute;
}

void Updates::downloadIfDue(const Context& ctx, Time now) {
    auto [st, err] = readUpdateState(ctx);
    if (err) return;
    const Duration every = kDownloadInterval + downloadJitter();
    // Shared by the early check and the one under the lock. With an offset of 11 minutes a pass is
    // not due 6 h 10 min after the last and is due at 6 h 11 min.
    auto due = [&](const UpdateState& s) {
        return s.LastDownloadStartedAt.IsZero() || !now.Before(s.LastDownloadStartedAt.Add(every));
    };
    if (!due(st)) return;
    // Neither stamped nor started on a state that could not be read: the
    // next cycle asks again, and the first failure of a spell is logged.
    auto refreshing = opts_.apt->IndexRefreshRunning(ctx);
    if (!refreshing) {
        // exchange returns the previous value, so the warning appears on the first failure and
        // stays away until a successful read resets the flag.
        if (!refreshUnread_.exchange(true))
            Log::Warn("the refresh unit's state could not be read; the download pass waits",
                      "error", refreshing.error());
        return;
    }
    refreshUnread_ = false;
    if (*refreshing) return;
    bool stamped = false;
    if (updateUpdateState(ctx,
                          [&](UpdateState& cur) {
                              if (!due(cur)) return false;
                              cur.LastDownloadStartedAt = now;
                              stamped = true;
                              return true;
                          }) ||
        !stamped)
        return;
    // The refresh can change which packages are pending or downloaded, so the kept set is dropped
    // before it starts.
    invalidatePending();
    // The stamp is already written. A failed start is logged and waits a full interval, unless
    // markDownloadDue clears the stamp.
    if (Error serr = opts_.apt->StartIndexRefresh(ctx))
        Log::Warn("the refresh-and-download pass could not be started", "error", serr);
    else
        Log::Info("refresh-and-download pass started", "unit", std::string(Apt::kRefreshUnit));
}

// A zero stamp is what downloadIfDue reads as due, so the next pass that gets there may download
// at once.
void Updates::markDownloadDue(const Context& ctx) {
    if (Error err = updateUpdateState(ctx, [](UpdateState& cur) {
            if (cur.LastDownloadStartedAt.IsZero()) return false;
            cur.LastDownloadStartedAt = Time();
            return true;
        }))
        Log::Warn("the download pass could not be marked due", "error", err);
}

bool Updates::debCacheHolds(const std::string& version) {
    // With no cache directory configured nothing can be missing from it.
    if (opts_.debCacheDir.empty()) return true;
    auto archived = findArchivedDeb(std::string(kAgentPackage), version);
    // Nothing to cache when apt no longer has the installed version's archive.
    if (!archived) return true;
    // A path without a slash also works: npos + 1 is 0, which keeps the whole string.
    const std::string name = archived->substr(archived->find_last_of('/') + 1);
    return File::Exists(opts_.debCacheDir + "/" + name);
}

void Updates::armLastGoodForStagedAgent(const Context& ctx) {
    auto set = PendingUpdates(ctx);
    if (!set) return;
    bool staged = std::any_of(set->begin(), set->end(), [](const auto& p) {
        return p.Name == kAgentPackage && p.Downloaded;
    });
    if (!staged) return;
    auto read = opts_.apt->InstalledVersion(ctx, std::string(kAgentPackage));
    auto [lastGood, lerr] = opts_.stateStore->Get(ctx, StateStore::records::kLastGoodAgentVersion);
    // Not installed as a package, or not read: nothing to record now.
    if (lerr || !read) return;
    const std::string& installed = *read;
    // Every good heartbeat already moves last-good to the running version, so
    // the two are equal on a terminal that is online; the archive for the
    // guard is what may still be missing.
    if (lastGood == installed && debCacheHolds(installed)) return;
    if (auto r = recordLastGoodBeforeSelfUpdate(ctx); !r)
        Log::Warn("recording last-good before a staged agent upgrade failed", "error", r.error());
}

// ---- The boot-time installer ----

void Updates::reportBootUpdate(const Context& ctx) {
    // Reading, storing and marking the result form one step, so two callers cannot both report the
    // same result.
    MutexLock l(bootReportMutex_);
    auto res = opts_.apt->PendingBootUpdateResult();
    if (!res || !res->Found) return;
    const Apt::BootResult& b = *res;
    const Time now = runtime_.now();
    Error err = updateUpdateState(ctx, [&](UpdateState& cur) {
        cur.LastApplyAt = b.FinishedAt.IsZero() ? now : b.FinishedAt;
        cur.LastApplyExitCode = b.ExitCode;
        cur.LastApplied = b.Applied;
        cur.LastApplyResult = applyResultText(b.ExitCode);
        cur.LastApplyError = b.ExitCode == 0 ? "" : b.Error;
        cur.LastApplySource = "boot";
        // A failed run does not arm the handshake, even if it set up the agent package.
        if (b.ExitCode == 0 && appliedContains(b.Applied, kAgentPackage)) {
            cur.AwaitingHandshake = true;
            // Measured on the real clock, unlike the apply time above, which may come from the
            // injected one.
            cur.HandshakeDeadlineAt = Time::Now().Add(kHandshakeWindow);
        }
        return true;
    });
    // Leaves the result unmarked, so a later pass finds and stores it again.
    if (err) return;
    if (Error merr = opts_.apt->MarkBootUpdateReported())
        Log::Warn("the boot install result could not be marked reported", "error", merr);
    invalidatePending();
    Log::Info("boot install finished", "exit_code", b.ExitCode, "packages", b.Count, "applied",
              b.Applied.size(), "error", b.Error);
    device::UpdateApplyResult ev;
    ev.set_exit_code(b.ExitCode);
    for (const auto& a : b.Applied) ev.add_applied(a);
    ev.set_reboot_required(opts_.apt->RebootRequired());
    sendEvent(ctx, "update_applied", ev,
              "update-applied event not delivered, the heartbeat carries it");
}

std::optional<DataStructures::UpgradeView> Updates::BootUpdateView(const Context& ctx,
                                                                   bool enrolled) {
    if (!enrolled) return std::nullopt;
    Apt::BootProgress p = opts_.apt->BootUpdateProgress(ctx);
    if (p.Phase != "install") return std::nullopt;
    // Done is estimated from the percentage: 40 packages at 50 percent give 20. The count is
    // widened before the multiplication, and the division rounds down.
    DataStructures::UpgradeView v{.Active = p.Running,
                                  .Phase = "upgrade",
                                  .Percent = p.Percent,
                                  .Done = int64_t(p.Count) * p.Percent / 100,
                                  .Total = p.Count,
                                  .Detail = p.Detail,
                                  .StartedAt = p.StartedAt,
                                  .Kind = "boot"};
    // Without a known start the elapsed time keeps its default.
    if (!p.StartedAt.IsZero()) v.ElapsedSeconds = runtime_.now().Sub(p.StartedAt).Seconds();
    return v;
}

}  // namespace Logic

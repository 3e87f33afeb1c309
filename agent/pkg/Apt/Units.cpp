// The transient units and the readers of the files they leave.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "agent/pkg/Apt/Apt.h"
#include "base/Format.h"
#include "base/Fsync.h"

namespace Apt {
namespace {

// ParseApplied is given this tail and not the whole log, so what it reports can only come from the
// last 8192 bytes.
constexpr size_t kLogTail = 8192;
constexpr size_t kStatusTail = 32768;
// The boot installer's result is a few key=value lines; more is not read,
// and its error text is kept as a bounded tail.
constexpr size_t kBootResultCap = 65536;
constexpr size_t kBootErrorTail = 4096;
// The service manager's lines about one unit's last run.
constexpr int kJournalLines = 50;

// The trimmed content of a small file; "" when it cannot be read.
std::string readTrimmed(const std::string& path) {
    auto r = File::Read(path);
    return r ? TrimSpace(*r) : "";
}

// A file that cannot be examined gives the zero Time, which IndexRefreshedAt relies on to let the
// other stamp win.
Time modTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Time{};
    return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

Error Client::StartIndexRefresh(const Context& ctx) {
    Error err =
        o_.systemd->RunTransient(ctx, std::string(kRefreshUnit),
                                 {"/bin/sh", "-c", refreshAndDownloadScript(o_.refreshStampPath)});
    // Its state changed with the start.
    MutexLock l(probes_->mu);
    // Without this, IndexRefreshRunning could go on answering from a "not running" taken just
    // before the start. The entry goes even when the start failed, and the lock is taken only
    // after the call to the service manager has returned.
    probes_->states.erase(std::string(kRefreshUnit));
    return err;
}

// tx is a copy, so the suffix added to its unit name does not reach the caller. Each package spec
// is checked first because the transaction becomes the text of a shell script.
Error Client::StartTransaction(const Context& ctx, Transaction tx) {
    if (tx.Packages.empty()) return kNoPackagesSelected;
    for (const auto& spec : tx.Packages)
        if (!ValidPackageSpec(spec)) return Errorf("{}: {}", kUnsafePackageName, Quote(spec));
    // An old result has to go before the unit starts, or Result would take the previous run's exit
    // code for this one's. If it cannot be removed, nothing is started.
    if (auto err = File::Remove(tx.ResultPath)) return err;
    // ResultFromJournal completes the name in the same way, so both address the same unit whether
    // or not the caller wrote ".service".
    if (!EndsWith(tx.Unit, ".service")) tx.Unit += ".service";
    return o_.systemd->RunTransient(ctx, tx.Unit, {"/bin/sh", "-c", transactionScript(tx)});
}

// There is no remembered state to drop here: PreEnrollUpgradeRunning asks the service manager each
// time.
Error Client::StartPreEnrollUpgrade(const Context& ctx) {
    return o_.systemd->RunTransient(ctx, std::string(kPreEnrollUnit),
                                    {"/bin/sh", "-c", preEnrollUpgradeCommand(o_.progressPath)});
}

::Result<bool> Client::probe(const Context& ctx, std::string_view unit) {
    const std::string name(unit);
    // Read once, before the question, so the time spent waiting for the answer counts towards its
    // age.
    const Time now = o_.now();
    // A zero or negative unitStateFor turns the memory off. With 2 s, an answer from second 10 is
    // reused until just before second 12.
    if (o_.unitStateFor > Duration{}) {
        MutexLock l(probes_->mu);
        auto it = probes_->states.find(name);
        // A clock stepped back does not keep an old answer.
        if (it != probes_->states.end() && !now.Before(it->second.first) &&
            now.Sub(it->second.first) < o_.unitStateFor)
            return it->second.second;
    }
    // Asked without the lock, so a slow service manager does not hold up other callers. Two of
    // them may ask at once; the later store wins.
    auto r = o_.systemd->IsRunning(ctx, name);
    if (o_.unitStateFor > Duration{}) {
        MutexLock l(probes_->mu);
        // The whole result is stored, errors included, so a failing service manager is not asked
        // again by each poll within the period.
        probes_->states.insert_or_assign(name, std::make_pair(now, r));
    }
    return r;
}

::Result<bool> Client::orQueued(const Context& ctx, const std::string& unit,
                                ::Result<bool> running) {
    // An error or a "running" is passed on as it is. Only a clear "not running" leads to the
    // queue, so a unit that waits for its start job still counts as busy.
    if (!running || *running) return running;
    return o_.systemd->JobQueued(ctx, unit);
}

::Result<bool> Client::RunningOrQueued(const Context& ctx, const std::string& unit) {
    return orQueued(ctx, unit, o_.systemd->IsRunning(ctx, unit));
}

::Result<bool> Client::IndexRefreshRunning(const Context& ctx) {
    // The polled pages reuse the unit's state; the queue is asked each time.
    const std::string unit(kRefreshUnit);
    return orQueued(ctx, unit, probe(ctx, unit));
}

::Result<bool> Client::PreEnrollUpgradeRunning(const Context& ctx) {
    return RunningOrQueued(ctx, std::string(kPreEnrollUnit));
}

// If the service manager gives no answer, the phase file decides, and only "install" counts as
// running.
bool Client::BootUpdateRunning(const Context& ctx) {
    auto r = probe(ctx, kBootUpdateUnit);
    if (r) return *r;
    return readTrimmed(o_.bootUpdateRunDir + "/phase") == "install";
}

// A missing file means not done and no error; any other read failure is handed over in r.error,
// also with done left false.
TransactionResult Client::Result(const Transaction& tx) const {
    TransactionResult r;
    auto content = File::Read(tx.ResultPath);
    if (!content) {
        if (!Is(content.error(), kNotExist)) r.error = content.error();
        return r;
    }
    // A unit whose printf failed (a full state directory) still moves its
    // empty file into place: without a number there is no result yet, and
    // the unit's own end decides, as for a missing file.
    std::string text = TrimSpace(*content);
    int64_t code = 0;
    std::string_view digits = text;
    // std::from_chars takes a minus sign but not a plus, so one plus is removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // The whole text must be one number that fits: "100" is a result, while "12x" stops at the 'x'
    // and counts as not done yet.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return r;
    r.done = true;
    r.exitCode = code;
    r.logTail = readTail(tx.LogPath, kLogTail);
    r.applied = ParseApplied(r.logTail);
    return r;
}

TransactionResult Client::ResultFromJournal(const Context& ctx, const Transaction& tx,
                                            Duration within) const {
    TransactionResult r;
    if (!o_.systemd) return r;
    std::string unit = tx.Unit;
    if (!EndsWith(unit, ".service")) unit += ".service";
    // A little more than the transaction's age, so an earlier run of the
    // same name is not read; at most a day.
    int64_t seconds = std::clamp<int64_t>(within.Seconds() + 60, 60, 86400);
    auto lines = o_.systemd->Journal(ctx, unit, int(seconds), kJournalLines);
    if (!lines || !parseUnitExit(*lines, unit, r.exitCode)) {
        // parseUnitExit writes straight into r.exitCode, so whatever it may have left there is
        // cleared when there is no usable exit.
        r.exitCode = 0;
        return r;
    }
    r.done = true;
    r.logTail = readTail(tx.LogPath, kLogTail);
    r.applied = ParseApplied(r.logTail);
    return r;
}

// An unknown start gives a zero age, which ResultFromJournal turns into its shortest window of 60
// s.
Duration Client::TransactionAge(Time startedAt) const {
    if (startedAt.IsZero()) return Duration{};
    return o_.now().Sub(startedAt);
}

Progress Client::UpgradeProgress() const {
    Progress p;
    parseUpgradeStatus(readTail(o_.progressPath, kStatusTail), p);
    std::string phase = readTrimmed(o_.progressPath + ".phase");
    // Only these words are taken over. An empty, missing or half-written file leaves the field as
    // it was.
    if (phase == "index" || phase == "upgrade" || phase == "done" || phase == "failed")
        p.Phase = phase;
    std::string reason = readTrimmed(o_.progressPath + ".reason");
    if (reason == "index" || reason == "upgrade") p.Reason = reason;
    return p;
}

// Removes the three files that UpgradeProgress reads, so an earlier "failed" is not shown for the
// next run. A failed removal is ignored.
void Client::ClearUpgradeProgress() const {
    for (const char* suffix : {"", ".phase", ".reason"})
        (void)File::Remove(o_.progressPath + suffix);
}

Time Client::IndexRefreshedAt() const {
    Time a = modTime(o_.refreshStampPath);
    Time b = modTime(o_.systemRefreshStampPath);
    // With one stamp missing the other wins, and with both missing the result is the zero Time.
    return a.After(b) ? a : b;
}

BootProgress Client::BootUpdateProgress(const Context& ctx) {
    BootProgress p;
    std::string phase = readTrimmed(o_.bootUpdateRunDir + "/phase");
    if (phase != "install" && phase != "done" && phase != "failed") return p;
    p.Phase = phase;
    // The other fields are filled only during the install; "done" and "failed" come back with the
    // phase alone.
    if (phase != "install") return p;
    // The phase file can still say "install" after its unit has died, so the unit's state is asked
    // as well.
    p.Running = BootUpdateRunning(ctx);
    std::string count = readTrimmed(o_.bootUpdateRunDir + "/count");
    int n = 0;
    auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    // "12" gives 12, while "", "-1", "12x" and a number too large for an int all give 0.
    p.Count =
        !count.empty() && ec == std::errc() && ptr == count.data() + count.size() && n >= 0 ? n : 0;
    p.StartedAt = parseUnixSeconds(readTrimmed(o_.bootUpdateRunDir + "/started"));
    Progress status;
    parseUpgradeStatus(readTail(o_.bootUpdateRunDir + "/status", kStatusTail), status);
    p.Percent = status.Percent;
    p.Detail = status.Detail;
    return p;
}

::Result<BootResult> Client::PendingBootUpdateResult() const {
    auto content = readHead(o_.bootUpdateDataDir + "/result", kBootResultCap);
    if (!content) {
        // No file is the usual case of nothing to report, so it gives an empty result and not an
        // error.
        if (Is(content.error(), kNotExist)) return BootResult{};
        return std::unexpected(content.error());
    }
    BootResult r = ParseBootUpdateResult(*content);
    r.Error = textTail(r.Error, kBootErrorTail);
    r.LogTail = readTail(o_.bootUpdateDataDir + "/log", kLogTail);
    r.Applied = ParseApplied(r.LogTail);
    return r;
}

// The rename takes the file away from the path PendingBootUpdateResult reads, so it is not
// reported twice. It replaces an older ".reported" file; a second call without a new result fails.
Error Client::MarkBootUpdateReported() const {
    std::string from = o_.bootUpdateDataDir + "/result";
    std::string to = from + ".reported";
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Errorf("rename {} {}: {}", from, to, Error::FromErrno(errno));
    return {};
}

bool Client::RemoveStalePolicyRc(const Context& ctx) {
    auto content = File::Read(o_.policyRcPath);
    // A file without the marker is left alone. This test comes first, so the service manager is
    // asked only when there is something to remove.
    if (!content || content->find(kPolicyRcMarker) == std::string::npos) return false;
    if (BootUpdateRunning(ctx)) return false;
    return ::unlink(o_.policyRcPath.c_str()) == 0;
}

}  // namespace Apt

// Package transactions: the pending set and its cache, the gates, the start
// (join, defer, select, refresh, self-update, record, unit), the server's
// apply with its wait, the end with its event, and the resumption after a
// restart. A transaction is recorded in "update.json" before its unit starts
// and finished by whichever task reads the unit's result first.
#include <fmt/ranges.h>

#include <algorithm>

#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Updates/Updates.h"
#include "agent/pkg/InternalErrors/InternalErrors.h"
#include "agent/pkg/MaintenanceWindow/MaintenanceWindow.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "base/Log.h"
#include "base/ScopeExit.h"
#include "base/Sha256.h"
#include "base/Trace.h"
#include "proto/command.pb.h"

namespace Logic {

namespace {

using DataStructures::PendingPackage;
using DataStructures::UpdateApplyResult;
using DataStructures::UpdateState;

constexpr Duration kPendingFresh = 600 * kSecond;
constexpr Duration kStaleAfter = 7200 * kSecond;
constexpr Duration kApplyWait = 1200 * kSecond;
constexpr Duration kFollowWait = 7200 * kSecond;
constexpr Duration kHandshakeWindow = 600 * kSecond;
constexpr size_t kUnitIdLength = 48;
// Hexadecimal digits of the request id's digest in a unit name: 128 bits,
// and the whole name within the 128 characters a unit name may have here.
constexpr size_t kUnitDigest = 32;

inline const Error kTransactionStillRunning = Error::New("transaction still running");

std::vector<std::string> selectPackages(const std::vector<PendingPackage>& set,
                                        const std::vector<std::string>& names, bool securityOnly) {
    std::vector<std::string> out;
    for (const auto& p : set) {
        if (!names.empty() && std::find(names.begin(), names.end(), p.Name) == names.end())
            continue;
        if (securityOnly && !p.Security) continue;
        out.push_back(p.Name);
    }
    return out;
}

// The same transaction as the one a caller read: a later start replaces these.
bool sameTransaction(const UpdateState& a, const UpdateState& b) {
    return a.Unit == b.Unit && a.RequestId == b.RequestId && a.StartedAt == b.StartedAt;
}

}  // namespace

// ---- Plain helpers ----

std::string appliedVersion(const std::vector<std::string>& applied, std::string_view package) {
    std::string version;
    for (const auto& entry : applied) {
        size_t eq = entry.find('=');
        if (eq != std::string::npos && std::string_view(entry).substr(0, eq) == package)
            version = entry.substr(eq + 1);
    }
    return version;
}

std::string undoneText(std::string_view from, std::string_view to, std::string_view reason) {
    std::string text = std::string(kGuardRestored) + std::string(from) + " -> " + std::string(to);
    if (!reason.empty()) text += ": " + std::string(reason);
    return text;
}

void replaceAgentVersion(std::vector<std::string>& applied, std::string_view from,
                         std::string_view to) {
    for (auto& a : applied)
        if (appliedVersion({a}, kAgentPackage) == from)
            a = std::string(kAgentPackage) + "=" + std::string(to);
}

std::string transactionUnitName(std::string_view requestId) {
    std::string id;
    size_t count = 0;
    for (size_t i = 0; i < requestId.size() && count < kUnitIdLength; count++) {
        unsigned char c = static_cast<unsigned char>(requestId[i]);
        // One code point: its UTF-8 lead byte tells how many bytes it spans;
        // a byte that starts no whole sequence counts as one.
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xe  ? 3
                     : (c >> 3) == 0x1e ? 4
                                        : 1;
        if (len > requestId.size() - i) len = 1;
        for (size_t k = 1; k < len; k++)
            if ((static_cast<unsigned char>(requestId[i + k]) & 0xc0) != 0x80) len = 1;
        bool keep = c < 0x80 && (std::isalnum(c) || c == '-');
        id += keep ? char(c) : '-';
        i += len;
    }
    // Ids that agree in what is kept would share a unit, and one
    // transaction could be judged by another's end: an id that was cut or
    // changed carries its digest after a "_", which no kept id holds.
    if (id.empty() || id != requestId)
        id = (id.empty() ? "anonymous" : id) + "_" + Sha256::Hex(requestId).substr(0, kUnitDigest);
    return "kestova-apt-" + id;
}

std::string applyResultText(int64_t exitCode) {
    if (exitCode == 0) return "ok";
    return "failed (apt exit " + std::to_string(exitCode) + ")";
}

std::string applyErrorLine(int64_t exitCode, std::string_view log) {
    if (exitCode == 0) return "";
    std::vector<std::string> lines;
    for (size_t start = 0; start <= log.size();) {
        size_t nl = log.find('\n', start);
        if (nl == std::string_view::npos) nl = log.size();
        lines.push_back(TrimSpace(log.substr(start, nl - start)));
        start = nl + 1;
    }
    auto withoutColon = [](std::string s) {
        if (!s.empty() && s.back() == ':') s.pop_back();
        return s;
    };
    for (size_t i = 0; i < lines.size(); i++) {
        if (!StartsWith(lines[i], "dpkg: error processing")) continue;
        if (i + 1 < lines.size()) {
            const std::string& next = lines[i + 1];
            if (!next.empty() && !StartsWith(next, "dpkg:") && !StartsWith(next, "E: "))
                return withoutColon(lines[i]) + ": " + next;
        }
        return withoutColon(lines[i]);
    }
    for (size_t i = lines.size(); i-- > 0;)
        if (StartsWith(lines[i], "E: ") || StartsWith(lines[i], "dpkg: error")) return lines[i];
    return applyResultText(exitCode);
}

// ---- Pending set ----

Result<std::vector<PendingPackage>> Updates::PendingUpdates(const Context& ctx) {
    {
        MutexLock l(pendingMutex_);
        if (!pendingAt_.IsZero() && Time::Now().Sub(pendingAt_) < kPendingFresh)
            return cachedPending_;
    }
    auto set = opts_.apt->Pending(ctx);
    if (!set) return set;
    // A refresh changes the set: it is kept only while none runs, as read.
    auto refreshing = opts_.apt->IndexRefreshRunning(ctx);
    if (!refreshing) {
        Log::Debug("the refresh unit's state could not be read, not caching the staged set",
                   "error", refreshing.error());
        return set;
    }
    if (*refreshing) {
        Log::Debug("the apt index is being refreshed, not caching the staged set");
        return set;
    }
    MutexLock l(pendingMutex_);
    cachedPending_ = *set;
    pendingAt_ = Time::Now();
    return set;
}

void Updates::invalidatePending() {
    MutexLock l(pendingMutex_);
    pendingAt_ = Time();
}

// ---- Running test and gates ----

Apt::Transaction Updates::transactionRequest(const UpdateState& st) {
    return {.Unit = st.Unit,
            .Packages = st.Packages,
            .AllowDowngrades = false,
            .ResultPath = opts_.stateStore->AptResultPath(),
            .LogPath = opts_.stateStore->AptLogPath()};
}

bool Updates::staleWithoutResult(const Context& ctx, const UpdateState& st) {
    {
        MutexLock l(commandsMutex_);
        if (starting_.contains(st.Unit)) return false;
    }
    // Not loaded or ended, and nothing queued: no result will come (a kill
    // between the record and systemd-run leaves no unit at all).
    if (auto running = opts_.apt->RunningOrQueued(ctx, st.Unit + ".service")) return !*running;
    // A probe cut short by the caller's own end says nothing of the unit.
    if (ctx.Done()) return false;
    // A unit that cannot be asked about may still be installing, but not
    // for ever.
    return opts_.apt->TransactionAge(st.StartedAt) > kStaleAfter;
}

bool Updates::transactionRunning(const Context& ctx, const UpdateState& st) {
    if (!st.Running) return false;
    Apt::TransactionResult r = opts_.apt->Result(transactionRequest(st));
    if (r.error || r.done) return false;
    return !staleWithoutResult(ctx, st);
}

Result<DataStructures::UpdateGates> Updates::EvaluateGates(const Context& ctx) {
    auto [cfg, cerr] = opts_.stateStore->Get(ctx, StateStore::records::kConfig);
    if (cerr) return std::unexpected(cerr);
    auto [st, serr] = readUpdateState(ctx);
    if (serr) return std::unexpected(serr);
    DataStructures::UpdateGates g;
    g.MaintenanceWindow = MaintenanceWindow::Effective(cfg.MaintenanceWindow);
    g.InWindow = MaintenanceWindow::Contains(g.MaintenanceWindow, runtime_.now());
    g.NoTransaction = !transactionRunning(ctx, st);
    Apt::Busy busy = opts_.apt->LockBusy(ctx);
    std::string unread;
    if (busy.error) {
        unread = "the state of " + busy.unit + " could not be read";
    } else if (!busy.busy) {
        // apt run by hand holds no unit but the lock; a transaction would
        // only wait on it and fail.
        Apt::LockHolder h = opts_.apt->DpkgLockHolder();
        if (h.held) busy = {true, h.holder, {}};
        if (h.error) unread = "the dpkg lock could not be probed";
    }
    g.AptLockFree = !busy.busy && unread.empty();
    // No holder is known of a lock that could not be read.
    if (busy.busy) g.LockHolder = busy.unit;
    if (!g.NoTransaction)
        g.Blocked = "an apt transaction is already running";
    else if (busy.busy)
        g.Blocked = "the dpkg lock is held by " + busy.unit;
    else if (!unread.empty())
        g.Blocked = unread;
    return g;
}

// ---- Start ----

Result<DataStructures::UpdateApplyStart> Updates::StartUpdateApply(
    const Context& ctx, const std::string& requestId, const std::string& source, bool securityOnly,
    const std::vector<std::string>& packages) {
    auto span = Trace::Start(ctx, "Logic/StartUpdateApply");
    auto started = startTransaction(ctx, requestId, source, securityOnly, packages, false);
    if (!started) {
        span.RecordError(started.error());
        return std::unexpected(started.error());
    }
    return DataStructures::UpdateApplyStart{
        .Unit = started->unit, .Packages = started->packages, .StartedAt = started->startedAt};
}

Result<StartedTransaction> Updates::startTransaction(const Context& ctx,
                                                     const std::string& requestId,
                                                     const std::string& source, bool securityOnly,
                                                     const std::vector<std::string>& packages,
                                                     bool allowDowngrades) {
    auto [st, err] = readUpdateState(ctx);
    if (err) return std::unexpected(err);
    auto joining = [&](const UpdateState& s) {
        Log::Info("this command's transaction is already running, joining it", "request_id",
                  requestId, "unit", s.Unit);
        return StartedTransaction{.unit = s.Unit, .packages = s.Packages, .startedAt = s.StartedAt};
    };
    if (st.Running && !st.RequestId.empty() && st.RequestId == requestId) return joining(st);

    auto deferred = [&](const std::string& reason) {
        Log::Info("update apply deferred", "source", source, "reason", reason);
        return std::unexpected(InternalErrors::UpdateDeferred(reason));
    };
    auto gates = EvaluateGates(ctx);
    if (!gates) return std::unexpected(gates.error());
    if (!gates->Blocked.empty()) return deferred(gates->Blocked);

    auto set = PendingUpdates(ctx);
    if (!set) return std::unexpected(set.error());
    std::vector<std::string> selected = selectPackages(*set, packages, securityOnly);
    if (selected.empty() && (source == "command" || source == "local")) {
        Log::Info("the staged set is empty, refreshing the apt index once before answering",
                  "request_id", requestId, "source", source);
        if (Error rerr = opts_.apt->RefreshIndex(ctx))
            Log::Warn(
                "the apt index could not be refreshed, answering from the index the "
                "terminal has",
                "request_id", requestId, "error", rerr);
        invalidatePending();
        set = PendingUpdates(ctx);
        if (!set) return std::unexpected(set.error());
        Log::Info("the staged set was recomputed after an index refresh", "request_id", requestId,
                  "packages", set->size());
        selected = selectPackages(*set, packages, securityOnly);
    }
    if (selected.empty()) return std::unexpected(Apt::kNoPackagesSelected);

    const bool selfUpdate =
        std::find(selected.begin(), selected.end(), kAgentPackage) != selected.end();
    std::string previous;
    if (selfUpdate) {
        auto v = recordLastGoodBeforeSelfUpdate(ctx);
        if (!v) return std::unexpected(v.error());
        previous = *v;
    }

    const std::string unit = transactionUnitName(requestId);
    const std::string resultPath = opts_.stateStore->AptResultPath();
    // From the record until systemd has the unit, no probe may find the
    // transaction without a unit.
    {
        MutexLock l(commandsMutex_);
        starting_.insert(unit);
    }
    ScopeExit notStarting([&] {
        MutexLock l(commandsMutex_);
        starting_.erase(starting_.find(unit));
    });
    enum class Outcome { Recorded, Joined, Busy } outcome = Outcome::Recorded;
    UpdateState recorded;
    Error removeErr;
    Error werr = updateUpdateState(ctx, [&](UpdateState& cur) {
        // The gates were judged on the record read above; a start by another
        // task since then holds the transaction now.
        if (cur.Running && !sameTransaction(cur, st)) {
            outcome =
                !requestId.empty() && cur.RequestId == requestId ? Outcome::Joined : Outcome::Busy;
            recorded = cur;
            return false;
        }
        // The old result would finish this transaction with its exit status.
        if (Error rerr = File::Remove(resultPath)) {
            removeErr = rerr;
            return false;
        }
        cur.Unit = unit;
        cur.RequestId = requestId;
        cur.Source = source;
        cur.StartedAt = Time::Now();
        cur.Packages = selected;
        cur.Running = true;
        cur.SelfUpdate = selfUpdate;
        cur.PreviousAgentVersion = previous;
        // Armed before the unit starts: the new agent may never run long
        // enough to arm it, and the guard reads only these fields.
        cur.AwaitingHandshake = selfUpdate;
        if (selfUpdate) cur.HandshakeDeadlineAt = Time::Now().Add(kHandshakeWindow);
        cur.LastApplySource = source;
        recorded = cur;
        return true;
    });
    if (werr) return std::unexpected(werr);
    if (outcome == Outcome::Joined) return joining(recorded);
    if (outcome == Outcome::Busy) return deferred("an apt transaction is already running");
    if (removeErr) return std::unexpected(removeErr);

    Apt::Transaction tx = transactionRequest(recorded);
    tx.AllowDowngrades = allowDowngrades;
    // Not cut by the stop: once recorded, the unit is handed to systemd, or
    // the record says it is running when it may never start. The call has
    // its own time limit.
    if (Error serr = opts_.apt->StartTransaction(WithoutCancel(ctx), tx)) {
        (void)updateUpdateState(ctx, [&](UpdateState& cur) {
            if (!cur.Running || !sameTransaction(cur, recorded)) return false;
            cur.Running = false;
            // Nothing was installed: there is no new agent to vouch for.
            cur.AwaitingHandshake = false;
            return true;
        });
        return std::unexpected(serr);
    }
    Log::Info("apt transaction queued", "unit", unit, "source", source, "packages",
              fmt::format("{}", fmt::join(selected, " ")), "self_update", selfUpdate);
    link_.WakeHeartbeat();
    return StartedTransaction{.unit = unit, .packages = selected, .startedAt = recorded.StartedAt};
}

// ---- The server's apply and the wait ----

ApplyUpdatesResult Updates::ApplyUpdates(const Context& ctx, const std::string& requestId,
                                         const std::string& source, bool securityOnly,
                                         const std::vector<std::string>& packages,
                                         bool allowDowngrades) {
    auto span = Trace::Start(ctx, "Logic/ApplyUpdates");
    auto started =
        startTransaction(ctx, requestId, source, securityOnly, packages, allowDowngrades);
    if (!started) {
        span.RecordError(started.error());
        return {.error = started.error()};
    }
    const std::string& unit = started->unit;
    auto [waitCtx, cancel] = WithTimeout(WithoutCancel(ctx), kApplyWait);
    auto r = waitForTransaction(waitCtx, unit);
    cancel();
    if (!r && Is(r.error(), kTransactionStillRunning)) {
        // An end recorded by another task answered the command already; the
        // dispatcher answers with that same outcome.
        auto [st, err] = readUpdateState(WithoutCancel(ctx));
        if (!err && !st.Running && st.Unit == unit && st.RequestId == requestId)
            return {.exitCode = st.LastApplyExitCode,
                    .applied = st.LastApplied,
                    .rebootRequired = opts_.apt->RebootRequired(),
                    .error = recordedFailure(st),
                    .ended = true};
        // The unit goes on; whoever records its end answers the command.
        Log::Info("the apply command stays open until its transaction ends", "request_id",
                  requestId, "unit", unit);
        return {.exitCode = -1, .error = InternalErrors::kCommandUnfinished};
    }
    if (!r) {
        span.RecordError(r.error());
        return {.exitCode = -1, .error = r.error()};
    }
    const UpdateApplyResult& res = r->result;
    return {.exitCode = res.ExitCode,
            .applied = res.Applied,
            .rebootRequired = res.RebootRequired,
            .error = r->failure,
            .ended = true};
}

Result<FinishedTransaction> Updates::waitForTransaction(const Context& ctx,
                                                        const std::string& unit) {
    // The agent's stop ends the wait as the caller's context does.
    auto [waitCtx, cancel] = WithCancel(ctx);
    auto hook = runtime_.stopSignal().Ctx().OnCancel([cancel] { cancel(); });
    Error lastErr;
    while (true) {
        auto [st, err] = readUpdateState(waitCtx);
        if (!err && st.Unit != unit) return std::unexpected(error::kIncorrectStatus);
        if (!err && !st.Running)
            return FinishedTransaction{.finished = true,
                                       .result = {.ExitCode = st.LastApplyExitCode,
                                                  .Applied = st.LastApplied,
                                                  .RebootRequired = opts_.apt->RebootRequired(),
                                                  .Unit = unit},
                                       .failure = recordedFailure(st)};
        if (!err) {
            auto fin = reportFinishedTransaction(waitCtx, st);
            if (fin && fin->finished) return fin;
            if (!fin) err = fin.error();
        }
        // A state directory that cannot be read or written (full) does not
        // end the wait: the transaction runs on, and a later read records it.
        if (err && err.Text() != lastErr.Text())
            Log::Warn("recording the end of an apt transaction failed, still waiting", "unit", unit,
                      "error", err);
        lastErr = err;
        if (!Sleep(waitCtx, opts_.transactionPoll) || runtime_.Stopping()) {
            cancel();
            // The unit goes on; its end is recorded later by the update loop
            // or at the next start.
            return std::unexpected(Wrap(kTransactionStillRunning, unit));
        }
    }
}

// ---- The end ----

Result<FinishedTransaction> Updates::reportFinishedTransaction(const Context& ctx,
                                                               const UpdateState& st) {
    if (!st.Running) return FinishedTransaction{};
    Apt::TransactionResult r = opts_.apt->Result(transactionRequest(st));
    if (r.error) return std::unexpected(r.error);
    if (!r.done) {
        if (!staleWithoutResult(ctx, st)) return FinishedTransaction{};
        // The unit may have written its result just before it ended; or it
        // could not write it (a full state directory) and only the service
        // manager kept its exit status.
        r = opts_.apt->Result(transactionRequest(st));
        if (r.error) return std::unexpected(r.error);
        if (!r.done)
            r = opts_.apt->ResultFromJournal(ctx, transactionRequest(st),
                                             opts_.apt->TransactionAge(st.StartedAt));
    }
    if (!r.done) {
        Log::Warn("an apt transaction never reported a result", "unit", st.Unit, "started_at",
                  st.StartedAt);
        r = {.done = false, .exitCode = -1};
    }
    invalidatePending();
    // The tools run before the record's lock is taken.
    const bool rebootRequired = opts_.apt->RebootRequired() || opts_.apt->NeedsRestartKernel(ctx);
    const std::string bootId = opts_.hardware->BootId();
    const Time now = runtime_.now();
    // For a self-update: which agent dpkg holds now. A new agent that the
    // guard replaced by the last-good one is no success to report, and an
    // old agent still installed after a failure has nothing to vouch for.
    std::string installedAgent, rolledBack;
    if (st.SelfUpdate) {
        auto installed = opts_.apt->InstalledVersion(ctx, std::string(kAgentPackage));
        if (installed) installedAgent = *installed;
        const std::string appliedAgent = appliedVersion(r.applied, kAgentPackage);
        if (r.exitCode == 0 && !appliedAgent.empty()) {
            // Without the installed version a success cannot be told from a
            // rollback: a later reader records the end.
            if (!installed)
                return std::unexpected(
                    Errorf("the installed agent version could not be read: {}", installed.error()));
            if (installedAgent != appliedAgent) {
                std::string reason;
                if (auto g = opts_.stateStore->GetGuardActivation(ctx); g && *g)
                    reason = (*g)->Reason;
                rolledBack = undoneText(appliedAgent, installedAgent, reason);
                // What is installed, not what apt once set up: the command,
                // the event and the status all read these.
                r.exitCode = kRolledBackExitCode;
                replaceAgentVersion(r.applied, appliedAgent, installedAgent);
            }
        }
    }
    const Error failure = rolledBack.empty() ? Error{} : Error::New(rolledBack);
    // The command's answer is on disk before the end that owes it: a kill
    // after the record would leave a command that nothing answers.
    if (st.Source == "command" && !st.RequestId.empty()) {
        // A task that read the record while it ran comes late: its end and
        // answer are another's.
        auto [cur, rerr] = readUpdateState(ctx);
        if (rerr) return std::unexpected(rerr);
        if (!cur.Running || !sameTransaction(cur, st)) return FinishedTransaction{};
        device::UpdateApplyResult payload;
        payload.set_exit_code(r.exitCode);
        for (const auto& a : r.applied) payload.add_applied(a);
        payload.set_reboot_required(rebootRequired);
        if (Error ferr = link_.FinishCommandLater(ctx, st.RequestId, &payload, failure))
            return std::unexpected(Errorf("queueing the answer of {}: {}", st.RequestId, ferr));
    }
    bool recorded = false;
    UpdateState after;
    Error err = updateUpdateState(ctx, [&](UpdateState& cur) {
        // Whoever records the end first sends its event; the others find it
        // recorded.
        if (!cur.Running || !sameTransaction(cur, st)) return false;
        cur.Running = false;
        cur.LastApplyExitCode = r.exitCode;
        cur.LastApplied = r.applied;
        cur.LastApplyAt = now;
        cur.LastApplyResult = applyResultText(r.exitCode);
        cur.LastApplyError = applyErrorLine(r.exitCode, r.logTail);
        cur.LastApplySource = cur.Source;
        if (rebootRequired && cur.RebootRequiredSince.IsZero()) {
            cur.RebootRequiredSince = cur.LastApplyAt;
            cur.RebootRequiredBootId = bootId;
        }
        if (cur.SelfUpdate && !rolledBack.empty()) {
            cur.LastApplyResult = rolledBack;
            cur.LastApplyError = rolledBack;
            cur.AwaitingHandshake = false;
        } else if (cur.SelfUpdate && r.exitCode == 0) {
            cur.AwaitingHandshake = true;
            cur.HandshakeDeadlineAt = Time::Now().Add(kHandshakeWindow);
        } else if (cur.SelfUpdate && !installedAgent.empty() &&
                   installedAgent == cur.PreviousAgentVersion) {
            cur.AwaitingHandshake = false;
        }
        recorded = true;
        after = cur;
        return true;
    });
    if (err) return std::unexpected(err);
    if (!recorded) return FinishedTransaction{};
    Log::Info("apt transaction finished", "unit", after.Unit, "exit_code", r.exitCode, "applied",
              r.applied.size(), "reboot_required", rebootRequired);
    device::UpdateApplyResult ev;
    ev.set_exit_code(r.exitCode);
    for (const auto& a : r.applied) ev.add_applied(a);
    ev.set_reboot_required(rebootRequired);
    sendEvent(ctx, "update_applied", ev,
              "update-applied event not delivered, the heartbeat carries it");
    return FinishedTransaction{.finished = true,
                               .result = {.ExitCode = r.exitCode,
                                          .Applied = r.applied,
                                          .RebootRequired = rebootRequired,
                                          .Unit = after.Unit,
                                          .Log = r.logTail},
                               .failure = failure};
}

Error recordedFailure(const UpdateState& st) {
    if (!st.SelfUpdate || !StartsWith(st.LastApplyResult, kGuardRestored)) return {};
    return Error::New(st.LastApplyResult);
}

// ---- After a restart ----

void Updates::resumeTransaction(const Context& ctx) {
    auto [st, err] = readUpdateState(ctx);
    if (err || !st.Running) return;
    Log::Info("an apt transaction was in flight when the agent last stopped", "unit", st.Unit,
              "started_at", st.StartedAt);
    auto fin = reportFinishedTransaction(ctx, st);
    if (!fin) {
        Log::Warn("resuming the in-flight apt transaction failed", "error", fin.error());
        return;
    }
    if (fin->finished) return;
    tasks_.Start([this, unit = st.Unit] { followTransaction(unit); });
}

void Updates::followTransaction(const std::string& unit) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kFollowWait);
    auto r = waitForTransaction(ctx, unit);
    cancel();
    if (!r) {
        Log::Warn("following a resumed apt transaction failed", "unit", unit, "error", r.error());
        return;
    }
    Log::Info("a resumed apt transaction finished", "unit", unit, "exit_code", r->result.ExitCode);
}

}  // namespace Logic

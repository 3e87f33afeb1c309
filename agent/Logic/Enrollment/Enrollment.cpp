/*
 * Brings a terminal from having no identity to being claimed by the management server, one pass at
 * a time. A pass makes sure of the device key and identity, goes through the upgrade gate, then
 * either asks for a join code or polls the claim on the one it has; a claimed answer goes straight
 * on to provisioning. Passes share nothing in memory about their progress: they read it from the
 * stored enrollment record, so a restart resumes where the last save left off. A pass and a
 * re-adoption exclude each other through the enrollment lock, and writes of the enrollment record
 * also drop the built view.
 */
#include "agent/Logic/Enrollment/Enrollment.h"

#include <algorithm>

#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Enrollment/Identity.h"
#include "agent/pkg/ManagementServer/Converters.h"
#include "agent/pkg/ManagementServer/Errors.h"
#include "agent/pkg/enums/ClaimState.h"
#include "agent/pkg/enums/error.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

constexpr Duration kIdleWait = 60 * kSecond;
constexpr Duration kMaxRetry = 300 * kSecond;
constexpr Duration kRefusedRetry = 30 * kSecond;
constexpr size_t kTimelineLength = 64;
// The fastest poll while the pre-enrolment upgrade runs, so the panel's
// progress stays fresh.
constexpr Duration kUpgradePoll = 2 * kSecond;
// The longest a re-adoption waits for a pass to end, within its deadline.
constexpr Duration kReadoptLockWait = 30 * kSecond;
// Waiting for the lock in slices lets a cancelled request or a stopping agent be noticed within
// about 100 ms instead of after the full wait.
constexpr Duration kLockSlice = 100 * kMillisecond;
// The longest claim poll interval taken from the server.
constexpr int64_t kMaxPollIntervalSeconds = 3600;

// The server's interval within bounds; 0 (below 1) keeps the agent's own.
int64_t boundedPollInterval(int64_t seconds) {
    // For example -5 and 0 give 0, 10 stays 10, and 7200 becomes 3600.
    return seconds < 1 ? 0 : std::min(seconds, kMaxPollIntervalSeconds);
}

}  // namespace

bool joinCodeExpired(Time now, const DataStructures::EnrollmentState& st) {
    return !st.ExpiresAt.IsZero() && now.After(st.ExpiresAt);
}

bool noteState(DataStructures::EnrollmentState& st, const std::string& state, Time now) {
    if (state.empty()) return false;
    // Only the last event is compared, so a state that comes back after another one is recorded
    // again: pending, expired, pending makes three events.
    if (!st.StateTimeline.empty() && st.StateTimeline.back().State == state) return false;
    // The number keeps counting when old events are dropped: after 70 changes the timeline holds 7
    // to 70, so an event keeps its number for good.
    st.StateSeq++;
    st.StateTimeline.push_back({.Seq = st.StateSeq, .State = state, .At = now});
    if (st.StateTimeline.size() > kTimelineLength)
        st.StateTimeline.erase(st.StateTimeline.begin(), st.StateTimeline.end() - kTimelineLength);
    return true;
}

// Members are initialised in the header's order, so opts_ is filled before view_ takes its reuse
// age from it; the parameter itself has been moved from by then.
Enrollment::Enrollment(Runtime& runtime, EnrollmentAreas others, EnrollmentOptions opts)
    : runtime_(runtime),
      others_(others),
      opts_(std::move(opts)),
      upgradeRunning_(
          [this](const Context& ctx) -> Result<bool> {
              return opts_.apt->PreEnrollUpgradeRunning(ctx);
          },
          kSecond, runtime_.stopSignal(), runtime_.clock()),
      view_([this](const Context& ctx) { return buildSharedView(ctx); }, opts_.viewReuse,
            runtime_.stopSignal(), runtime_.clock()) {}

void Enrollment::restoreDeviceIdentity(const Context& ctx) {
    auto [identity, err] = opts_.credentials->Restore(ctx);
    // A terminal not claimed yet has no token, so this is no failure; the loop gets one through a
    // claim.
    if (err || identity.DeviceJWT.empty()) return;
    Log::Info("device identity restored from disk", "serial", identity.Serial, "jwt_expires_at",
              identity.JWTExpiresAt);
}

// The floor of one second keeps an unset interval (0) from turning the loop into a busy one.
Duration Enrollment::base() const { return std::max<int64_t>(opts_.claimPollSeconds, 1) * kSecond; }

// True only when the agent is stopping. A wait that ran out and a wake-up both answer false, and
// the loop then runs its next pass.
bool Enrollment::waitForEnrollmentPass(Duration d) {
    if (opts_.enrollmentWait) return opts_.enrollmentWait(d) == WakeUp::Reason::Stopped;
    return enrollmentNow_.Wait(runtime_.stopSignal(), d) == WakeUp::Reason::Stopped;
}

void Enrollment::runEnrollmentLoop() {
    Context ctx = Context::Background();
    Duration d = base();
    bool idle = false;
    while (!runtime_.Stopping()) {
        auto enrolled = opts_.stateStore->IsEnrolled(ctx);
        // A state that can't be read isn't taken for enrolled: the pass below runs.
        if (enrolled && *enrolled) {
            // The log line and the marker step come once for each spell of being enrolled; later
            // idle rounds only check again. A terminal found not enrolled resets the flag, so its
            // next enrolment is logged anew.
            if (!idle) {
                Log::Info("terminal is enrolled, enrolment loop idling");
                others_.provisioning.AssertMarkerStepRecorded(ctx);
            }
            idle = true;
            if (waitForEnrollmentPass(kIdleWait)) return;
            continue;
        }
        idle = false;
        Duration wait;
        if (Error err = AdvanceEnrollment(ctx)) {
            // The line names the delay before it grows; the wait is the grown one.
            Log::Warn("enrolment step failed, retrying", "error", err, "retry_in", d);
            // With a base of 5 s, failures in a row wait 10, 20, 40, 80, 160 and then 300 s each,
            // unless the record shows a refusal.
            d = std::min(d * 2, kMaxRetry);
            wait = enrollmentRetryInterval(ctx, d);
        } else {
            // One good pass forgets the earlier failures, so the next one starts again from the
            // base.
            d = base();
            wait = pollInterval(ctx);
        }
        if (waitForEnrollmentPass(wait)) return;
    }
}

// Caps the wait at 30 s while the record says the server refused this terminal: 160 s becomes 30
// s, 10 s stays. Only the returned wait is cut; the loop's own delay goes on growing and applies
// again once the state changes.
Duration Enrollment::enrollmentRetryInterval(const Context& ctx, Duration d) {
    auto [st, err] = opts_.stateStore->Get(ctx, StateStore::records::kEnrollment);
    if (err) return d;
    if ((st.ClaimState == ClaimState::kDecommissioned || st.ClaimState == ClaimState::kRejected) &&
        d > kRefusedRetry)
        return kRefusedRetry;
    return d;
}

// A pending upgrade comes first, then the server's interval, then the agent's own. With a base of
// 5 s that means 2 s during the upgrade, 10 s if the server asked for 10, and otherwise 5 s.
Duration Enrollment::pollInterval(const Context& ctx) {
    auto [pending, pendingErr] = preEnrollUpgradePending(ctx);
    if (pending && !pendingErr && base() > kUpgradePoll) return kUpgradePoll;
    auto [st, err] = opts_.stateStore->Get(ctx, StateStore::records::kEnrollment);
    // Bounded again on reading, so the limit also holds for whatever value the stored record
    // carries.
    if (int64_t s = boundedPollInterval(st.PollIntervalSeconds); !err && s >= 1) return s * kSecond;
    return base();
}

Error Enrollment::AdvanceEnrollment(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/AdvanceEnrollment");
    TimedMutexLock l(enrollmentMutex_);
    // Comes first because the join-code request sends the serial and the public key.
    auto [id, idErr] = EnsureIdentity(ctx);
    if (idErr) return idErr;
    auto [proceed, gateErr] = advancePreEnrollUpgrade(ctx);
    if (gateErr)
        Log::Warn("pre-enrolment upgrade could not be managed, going on to the claim", "error",
                  gateErr);
    else if (!proceed)
        return {};
    // A damaged record was moved aside by the store and reads as none.
    auto [st, err] = opts_.stateStore->Get(ctx, StateStore::records::kEnrollment);
    if (err) return err;
    bool expired = st.BootstrapToken.empty() || joinCodeExpired(runtime_.now(), st);
    // A claimed record is polled even past the code's expiry: the answer brings the token and the
    // provisioning again, so a run that failed is repeated. Asking for a new code would replace
    // the record and lose the claim.
    if (!expired || st.ClaimState == ClaimState::kClaimed) return pollClaim(ctx, std::move(st));
    return requestJoinCode(ctx, id);
}

Partial<DataStructures::Identity> Enrollment::EnsureIdentity(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/EnsureIdentity");
    // A read that failed is tried again by the next pass; a damaged file was
    // moved aside by the store and reads as none, so the identity is made
    // again around the same key.
    auto [id, err] = opts_.stateStore->GetIdentity(ctx);
    if (err) return {id, err};
    auto key = opts_.stateStore->GetDeviceKey(ctx);
    // Only a missing key makes a new one: any other read error would change
    // the terminal's identity on a transient fault.
    if (!key && !Is(key.error(), kNotExist)) return {id, key.error()};
    // Set exactly when the stored key is usable. Past the early return below, either this or
    // newKey therefore holds a value, which the change to the identity relies on.
    std::optional<std::string> pub;
    if (key) {
        auto derived = publicKeyOf(std::string(key->begin(), key->end()));
        if (!derived) {
            // Moving it aside logs it by name.
            if (Error e = opts_.stateStore->MoveAside(ctx, StateStore::records::kDeviceKey.name,
                                                      derived.error()))
                return {id, e};
            // From here a damaged key is treated like a missing one, and a new pair is made below.
            key = std::unexpected(kNotExist);
        } else {
            pub = std::move(*derived);
        }
    }
    if (key && !id.Serial.empty() && !id.DevicePublicKey.empty()) return {id, {}};
    std::optional<std::string> newKey;
    if (!key) {
        auto pair = generateDeviceKey();
        if (!pair) return {id, pair.error()};
        // The private key is stored before the identity that names its public half, so an identity
        // never refers to a key that was not saved.
        if (Error e = opts_.stateStore->Save(
                ctx, StateStore::records::kDeviceKey,
                std::vector<uint8_t>(pair->privatePEM.begin(), pair->privatePEM.end())))
            return {id, e};
        newKey = pair->publicPEM;
        // A join code belongs to the old key.
        if (Error e = viewChanged(opts_.stateStore->Clear(ctx, StateStore::records::kEnrollment)))
            return {id, e};
    }
    const std::string serial = opts_.hardware->Serial();
    const std::string hostname = opts_.hardware->Hostname();
    // One change under the store's lock, onto the record as it is then: a
    // token stored since the read above (a claim, a renewal) stays.
    bool enrolled = id.Enrolled;
    // Runs on the record as stored at that moment and copies the result into id, so the caller
    // gets what was written and not the earlier read.
    auto made = [&](DataStructures::Identity& stored) {
        if (newKey)
            stored.DevicePublicKey = *newKey;
        else if (stored.DevicePublicKey.empty())
            // The key was stored but the identity was not: its public half is
            // derived again, so no join code is ever asked with an empty key.
            stored.DevicePublicKey = *pub;
        stored.Serial = serial;
        stored.Hostname = hostname;
        stored.Enrolled = enrolled;
        id = stored;
    };
    Error saveErr =
        viewChanged(opts_.stateStore->Update(ctx, StateStore::records::kIdentity, made));
    if (!saveErr) Log::Info("device identity ready", "serial", id.Serial, "hostname", id.Hostname);
    return {id, saveErr};
}

Error Enrollment::requestJoinCode(const Context& ctx, const DataStructures::Identity& id) {
    DataStructures::HardwareInventory inv = opts_.hardware->Inventory();
    // Read before the server is asked, so an unreadable record costs no join code. Only the
    // timeline and its counter are carried over; the last error, the failure count and the claim
    // time start afresh.
    auto [old, err] = opts_.stateStore->Get(ctx, StateStore::records::kEnrollment);
    if (err) return err;
    device::RequestJoinCodeRequest req;
    req.set_schema_version(device::SCHEMA_VERSION_V1);
    req.set_serial(id.Serial);
    req.set_hostname(id.Hostname);
    req.set_device_public_key(id.DevicePublicKey);
    *req.mutable_hardware() = ManagementServer::ToGRPC(inv);
    req.set_agent_version(opts_.agentVersion);
    req.set_kestova_release(opts_.hardware->KestovaRelease());
    auto reply = opts_.managementServer->RequestJoinCode(ctx, req);
    if (!reply) return recordEnrollmentError(ctx, reply.error());
    others_.link.NoteServerExchange(true);
    Time now = runtime_.now();
    DataStructures::EnrollmentState st;
    st.JoinCode = reply->join_code();
    st.ClaimURL = reply->claim_url();
    st.BootstrapToken = reply->bootstrap_token();
    // Zero means no expiry and must become the zero time: converted as a Unix time it would be
    // 1970, and the code would count as expired at once.
    st.ExpiresAt = reply->expires_at() ? Time::FromUnix(reply->expires_at()) : Time();
    st.PollIntervalSeconds = boundedPollInterval(reply->poll_interval_s());
    st.ClaimState = ClaimState::kPending;
    st.RequestedAt = now;
    st.LastPollOKAt = now;
    st.StateSeq = old.StateSeq;
    st.StateTimeline = std::move(old.StateTimeline);
    noteState(st, st.ClaimState, now);
    // The code itself is shown on the panel, never written to the log.
    Log::Info("join code issued", "expires_at", st.ExpiresAt);
    return viewChanged(opts_.stateStore->Save(ctx, StateStore::records::kEnrollment, st));
}

Error Enrollment::pollClaim(const Context& ctx, DataStructures::EnrollmentState st) {
    device::PollClaimRequest req;
    req.set_bootstrap_token(st.BootstrapToken);
    auto reply = opts_.managementServer->PollClaim(ctx, req);
    if (!reply) return recordEnrollmentError(ctx, reply.error());
    others_.link.NoteServerExchange(true);
    // The state decides when it maps to a known name; otherwise the claimed flag does, giving
    // claimed or pending.
    std::string name =
        ClaimState::FromProto(reply->state())
            .value_or(std::string(reply->claimed() ? ClaimState::kClaimed : ClaimState::kPending));
    Time now = runtime_.now();
    st.ClaimState = name;
    st.LastError.clear();
    st.LastPollOKAt = now;
    st.PollFailures = 0;
    // An answer without an expiry keeps the one already stored.
    if (reply->expires_at() > 0) st.ExpiresAt = Time::FromUnix(reply->expires_at());
    bool claimed = name == ClaimState::kClaimed;
    // A claimed terminal is polled again when provisioning has to be repeated. Other states may
    // have been noted since, so the check against the last event alone would let a second claimed
    // event in.
    if (!(claimed && !st.ClaimedAt.IsZero())) noteState(st, name, now);
    if (claimed) {
        if (st.ClaimedAt.IsZero()) {
            st.ClaimedAt = now;
            // A report from before the claim must not release the final hold.
            forgetEnrollmentShownState();
            Log::Info("terminal claimed, starting provisioning");
        }
        // Saved before provisioning starts, so a run that is cut short still finds the claim on
        // the next pass. The local copy isn't written afterwards, so states noted during
        // provisioning are kept.
        if (Error err =
                viewChanged(opts_.stateStore->Save(ctx, StateStore::records::kEnrollment, st)))
            return err;
        auto payload = ManagementServer::FromGRPC(reply->provisioning());
        return others_.provisioning.ApplyProvisioning(ctx, reply->device_jwt(), payload);
    }
    // Without a token the next pass asks for a new join code.
    if (name == ClaimState::kExpired) st.BootstrapToken.clear();
    return viewChanged(opts_.stateStore->Save(ctx, StateStore::records::kEnrollment, st));
}

// Keeps the failure in the record for later readers and hands the same error back, so the loop
// backs off. A failed save is returned in its place.
Error Enrollment::recordEnrollmentError(const Context& ctx, const Error& err) {
    // A refusal is the server's answer.
    others_.link.NoteServerExchange(ManagementServer::DeviceRefused(err) ||
                                    ManagementServer::IdentityRejected(err));
    auto [st, readErr] = opts_.stateStore->Get(ctx, StateStore::records::kEnrollment);
    if (readErr) return err;
    st.LastError = err.Text();
    // Counts failures in a row: a successful poll or a new join code puts it back to 0.
    st.PollFailures++;
    Time now = runtime_.now();
    // Only these two refusals change the claim state. After any other error, such as a lost
    // connection, the state, token and timeline stay, and the next pass can go on with the same
    // code.
    if (ManagementServer::DeviceRefused(err)) {
        st.ClaimState = ClaimState::kDecommissioned;
        noteState(st, st.ClaimState, now);
    } else if (ManagementServer::IdentityRejected(err)) {
        st.ClaimState = ClaimState::kRejected;
        noteState(st, st.ClaimState, now);
    }
    if (Error saveErr =
            viewChanged(opts_.stateStore->Save(ctx, StateStore::records::kEnrollment, st)))
        return saveErr;
    return err;
}

// Takes no enrollment lock, so code that runs inside a pass, which already holds it, can call
// this.
void Enrollment::NoteEnrollmentState(const Context& ctx, const std::string& state) {
    auto [st, err] = opts_.stateStore->Get(ctx, StateStore::records::kEnrollment);
    if (err) {
        Log::Warn("the enrolment state timeline could not be read", "state", state, "error", err);
        return;
    }
    if (!noteState(st, state, runtime_.now())) return;
    if (Error e = viewChanged(opts_.stateStore->Save(ctx, StateStore::records::kEnrollment, st)))
        Log::Warn("the enrolment state timeline could not be written", "state", state, "error", e);
}

bool Enrollment::lockEnrollmentBefore(const Context& ctx, Duration limit) {
    auto until = SteadyAfter(limit);
    // The earlier end wins: with a limit of 30 s and a request deadline 10 s away, the wait is 10
    // s.
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    while (true) {
        auto slice = std::min(until, SteadyAfter(kLockSlice));
        if (enrollmentMutex_.TryLockUntil(slice)) return true;
        // Checked after the attempt, so the lock is tried at least once even if the context has
        // already ended.
        if (ctx.Done() || runtime_.Stopping() || std::chrono::steady_clock::now() >= until)
            return false;
    }
}

Error Enrollment::RequestReadopt(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/RequestReadopt");
    // A pass holds the lock for as long as provisioning takes: the request
    // waits within its own deadline and is answered busy past it.
    if (!lockEnrollmentBefore(ctx, kReadoptLockWait)) return kEnrollmentBusy;
    // Takes over the lock acquired above without locking again, and releases it on every return
    // below.
    TimedMutexLock l(enrollmentMutex_, std::adopt_lock);
    // Asked only once the lock is held, since the pass that was waited for may have enrolled the
    // terminal.
    auto enrolled = opts_.stateStore->IsEnrolled(ctx);
    if (!enrolled) return enrolled.error();
    if (*enrolled) return error::kTerminalAlreadyEnrolled;
    // Drops the timeline and its counter too, so the new join code's pending state is event 1.
    if (Error err = viewChanged(opts_.stateStore->Clear(ctx, StateStore::records::kEnrollment)))
        return err;
    auto [id, err] = EnsureIdentity(ctx);
    if (err) return err;
    // Goes to the server directly, without the upgrade gate that a normal pass goes through first.
    return requestJoinCode(ctx, id);
}

}  // namespace Logic

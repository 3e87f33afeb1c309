// The enrollment screen's view, and what the kiosk page on the panel reports
// back with its polls: the state it has painted and the one it has held for
// its minimum, so that the hand-over of the panel at the end of the
// enrollment waits until the final state could be read.
#include <algorithm>
#include <map>

#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Enrollment/Enrollment.h"
#include "agent/Logic/Provisioning/StepState.h"
#include "agent/pkg/EnrollmentMessage/EnrollmentMessage.h"
#include "agent/pkg/enums/ClaimState.h"
#include "agent/pkg/enums/ProvisioningStep.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

// A page whose last poll is older than this counts as absent, and the panel is not held for it.
constexpr Duration kPollFresh = 10 * kSecond;
// Time allowed without a change in the held state; each change starts it anew.
constexpr Duration kHeldWait = 3 * kSecond;
// Upper limit for the whole wait, counted from its start and not extended.
constexpr Duration kHardWait = 6 * kSecond;
// How long the awaited state stays on the screen, counted from the page's first report of it.
constexpr Duration kHold = 1500 * kMillisecond;
constexpr Duration kTick = 100 * kMillisecond;
// The longest state word a page may report; longer texts are no state.
constexpr size_t kMaxReportedState = 64;

}  // namespace

Duration roundToMillisecond(Duration d) {
    // Adding half a millisecond before the division rounds to the nearest one: 1499999 ns gives 1
    // ms and 1500000 ns gives 2 ms.
    return Duration((d.Nanoseconds() + 500000) / 1000000 * 1000000);
}

// The first rule that matches wins, so the order is the ranking: enrolled comes before the claim,
// a settled or expired claim before a pending upgrade, and the upgrade before the join code.
std::string viewState(const std::vector<DataStructures::ProvisioningStep>& steps,
                      bool upgradePending, const DataStructures::Identity& identity,
                      const DataStructures::EnrollmentState& record) {
    if (identity.Enrolled) {
        bool running = std::any_of(steps.begin(), steps.end(),
                                   [](const auto& s) { return stepState(true, s) == "running"; });
        return running ? "provisioning" : "enrolled";
    }
    const std::string& claim = record.ClaimState;
    if (claim == ClaimState::kDecommissioned) return "decommissioned";
    if (claim == ClaimState::kRejected) return "rejected";
    if (claim == ClaimState::kClaimed)
        return identity.DeviceJWT.empty() ? "claimed" : "provisioning";
    if (claim == ClaimState::kExpired) return "expired";
    if (upgradePending) return "updating";
    // A code on record outranks an error, so a later request that failed does not take the code
    // off the screen.
    if (!record.JoinCode.empty()) return "pending";
    if (!record.LastError.empty()) return "waiting_network";
    return "requesting";
}

// Gives one row for each name in kOrder, in that order. A step without a stored row still appears,
// and a stored row with a name outside the list is left out.
std::vector<DataStructures::EnrollmentStepView> viewSteps(
    const std::vector<DataStructures::ProvisioningStep>& steps) {
    // Keys and pointers refer into steps, which must not change while the map is in use.
    std::map<std::string_view, const DataStructures::ProvisioningStep*> byName;
    for (const auto& s : steps) byName[s.Name] = &s;  // a later row wins
    std::vector<DataStructures::EnrollmentStepView> rows;
    for (std::string_view name : ProvisioningStep::kOrder) {
        DataStructures::EnrollmentStepView row{.Name = std::string(name)};
        auto it = byName.find(name);
        if (it == byName.end()) {
            row.State = stepState(false, {});
        } else {
            const auto& s = *it->second;
            row.State = stepState(true, s);
            row.CompletedAt = s.CompletedAt;
            row.Attempts = s.Attempts;
            row.LastError = s.LastError;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// With no reuse time set each call builds its own view; otherwise the caller gets a copy out of a
// shared build.
Result<DataStructures::EnrollmentView> Enrollment::GetEnrollmentView(const Context& ctx) {
    if (opts_.viewReuse <= Duration()) return buildEnrollmentView(ctx);
    auto built = sharedView(ctx);
    if (!built) return std::unexpected(built.error());
    return (*built)->view;
}

Result<std::shared_ptr<const std::string>> Enrollment::GetEnrollmentViewJSON(const Context& ctx) {
    if (opts_.viewReuse <= Duration()) return EnrollmentOperations::GetEnrollmentViewJSON(ctx);
    auto built = sharedView(ctx);
    if (!built) return std::unexpected(built.error());
    // This pointer addresses the JSON but shares ownership of the whole build, so the text stays
    // valid for the caller after the view has been forgotten.
    return std::shared_ptr<const std::string>(*built, &(*built)->json);
}

Result<std::shared_ptr<const Enrollment::BuiltView>> Enrollment::sharedView(const Context& ctx) {
    // The longer of the two times applies, so a viewKeep shorter than viewReuse has no effect
    // here.
    if (auto kept = view_.Kept(std::max(opts_.viewKeep, opts_.viewReuse))) return *kept;
    return view_.Get(ctx, true);
}

// Does not start a build: without a kept one the caller gets null and has to handle it.
std::shared_ptr<const std::string> Enrollment::RecentEnrollmentViewJSON() {
    auto built = view_.Kept(std::max(opts_.viewKeep, opts_.viewReuse));
    if (!built) return nullptr;
    return std::shared_ptr<const std::string>(*built, &(*built)->json);
}

void Enrollment::forgetView() { view_.Forget(); }

Result<std::shared_ptr<const Enrollment::BuiltView>> Enrollment::buildSharedView(
    const Context& ctx) {
    auto v = buildEnrollmentView(ctx);
    if (!v) return std::unexpected(v.error());
    // Encoded before the next line moves the view away. View and text are stored together, so both
    // callers' forms come from the same reading.
    std::string json = Json::Encode(*v);
    return std::make_shared<const BuiltView>(BuiltView{std::move(*v), std::move(json)});
}

Result<DataStructures::EnrollmentView> Enrollment::buildEnrollmentView(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/GetEnrollmentView");
    // A damaged file was moved aside by the store and reads as a missing one,
    // so the kiosk shows the start over instead of an error.
    auto [id, idErr] = opts_.stateStore->GetIdentity(ctx);
    if (idErr) return std::unexpected(idErr);
    // Whether there is a token is the holder's word, not the file's.
    auto token = opts_.credentials->Token(ctx);
    // A token that cannot be read counts as none, so a claimed terminal then shows "claimed" and
    // not "provisioning".
    id.DeviceJWT = token ? *token : "";
    auto [st, stErr] = opts_.stateStore->Get(ctx, StateStore::records::kEnrollment);
    if (stErr) return std::unexpected(stErr);
    auto steps = opts_.stateStore->GetProvisioningSteps(ctx);
    if (!steps) return std::unexpected(steps.error());

    auto preEnrollBox = upgradeView(ctx, id.Enrolled);
    auto bootBox = others_.updates.BootUpdateView(ctx, id.Enrolled);
    // A failed read here does not fail the view; it counts as no upgrade pending.
    auto [pending, pendingErr] = preEnrollUpgradePending(ctx);

    DataStructures::EnrollmentView v;
    v.State = viewState(*steps, pending && !pendingErr, id, st);
    v.Steps = viewSteps(*steps);
    for (auto& row : v.Steps)
        if (row.Name == ProvisioningStep::kPoS && row.State == "running")
            row.Progress = others_.provisioning.PoSProgress();
    v.Code = st.JoinCode;
    v.ClaimURL = st.ClaimURL;
    v.Serial = id.Serial;
    v.Hostname = id.Hostname;
    v.ExpiresAt = st.ExpiresAt;
    v.Claimed = st.ClaimState == ClaimState::kClaimed;
    v.Enrolled = id.Enrolled;
    v.PollIntervalSeconds = st.PollIntervalSeconds;
    v.AgentVersion = opts_.agentVersion;
    v.StateTimeline = st.StateTimeline;
    // The boot update takes precedence over both the pre-enrolment box and the state worked out
    // above.
    if (bootBox) {
        v.Upgrade = bootBox;
        v.State = "updating";
    } else {
        v.Upgrade = preEnrollBox;
    }

    // The kiosk polls every second: the last reads answer while new ones run.
    if (auto net = others_.network.GetNetworkStateOrLast(ctx)) {
        v.LinkUp = net->LinkUp;
        v.IPv4 = net->IPv4;
    }
    // With the link up, a join-code request that failed means the server is
    // out of reach, not the network.
    if (v.State == "waiting_network" && v.LinkUp) v.State = "requesting";
    // The link's one reading, which the enrolment's own exchanges feed: the
    // status page and the kiosk say the same.
    v.BackendReachable = others_.link.BackendReachable();
    v.BackendKnown = others_.link.BackendReachabilityKnown();
    // Looks at the finished rows, and the message is chosen after the last change to the state, so
    // that text and state agree.
    bool stepFailed = std::any_of(v.Steps.begin(), v.Steps.end(),
                                  [](const auto& row) { return row.State == "failed"; });
    v.MessageCode = EnrollmentMessage::Classify(v.State, v.LinkUp, v.BackendReachable, st.LastError,
                                                stepFailed);
    v.Message = EnrollmentMessage::Text(v.MessageCode);
    return v;
}

void Enrollment::NoteEnrollmentShown(bool panel, const std::string& shown, const std::string& held,
                                     bool local) {
    if (!panel || !local) return;
    // The two words are judged apart, and an unusable one leaves the stored value alone. The poll
    // time is updated either way, since the page is evidently alive.
    bool heldUsable = !held.empty() && held.size() <= kMaxReportedState;
    bool shownUsable = !shown.empty() && shown.size() <= kMaxReportedState;
    Time now = runtime_.now();
    MutexLock l(shownMutex_);
    shownPolledAt_ = now;
    if (heldUsable) heldState_ = held;
    // Just a change sets the time. Repeated polls with the same state must not move it, or the
    // hold would start over with each poll.
    if (shownUsable && shown != shownState_) {
        shownState_ = shown;
        shownStateAt_ = now;
        uint64_t unlogged = 0;
        Time since;
        // The report is stored by now, so a refused log line costs nothing but the line; the
        // number left out is added to a later one.
        if (!shownLog_.Admit(now, 0, unlogged, since)) return;
        if (unlogged > 0)
            Log::Info("the enrolment page is showing a state", "state", shown, "last_held", held,
                      "changes_not_logged", unlogged);
        else
            Log::Info("the enrolment page is showing a state", "state", shown, "last_held", held);
    }
}

// All four values are copied under one lock, so a state is not paired with the time of another.
ShownReports Enrollment::ShownEnrollmentState() {
    MutexLock l(shownMutex_);
    return {shownState_, heldState_, shownPolledAt_, shownStateAt_};
}

// Keeps the time of the last poll, so a wait that follows still knows that a page is there.
void Enrollment::forgetEnrollmentShownState() {
    MutexLock l(shownMutex_);
    shownState_.clear();
    heldState_.clear();
    shownStateAt_ = Time();
}

// Clears the poll time as well, after which a wait returns at once until a page polls again.
void Enrollment::forgetEnrollmentPanel() {
    MutexLock l(shownMutex_);
    shownState_.clear();
    heldState_.clear();
    shownStateAt_ = Time();
    shownPolledAt_ = Time();
}

// Returns true once the page has reported the state after since, and false when no page polls, the
// time runs out or the sleep is cut short before that.
bool Enrollment::waitForEnrollmentShown(const Context&, const std::string& state, Time since) {
    ShownReports r = ShownEnrollmentState();
    Time start = runtime_.now();
    if (r.polledAt.IsZero() || start.Sub(r.polledAt) > kPollFresh) {
        Log::Info("no enrolment page is polling, not holding the panel", "state", state,
                  "last_poll", r.polledAt, "page_acknowledged", false, "page_shown", false);
        return false;
    }
    Time heldDeadline = start.Add(kHeldWait);
    Time hardDeadline = start.Add(kHardWait);
    std::string lastHeld = r.held;
    // Reads r by reference, so each new snapshot is judged without further work. A report from
    // before since belongs to an earlier showing and does not count.
    auto hasShown = [&] { return r.shown == state && r.shownAt.After(since); };
    while (!hasShown()) {
        if (runtime_.sleep(kTick)) return false;
        r = ShownEnrollmentState();
        if (hasShown()) break;
        Time now = runtime_.now();
        // A page still working through earlier states gets more time. With changes at 2 s and 4 s
        // the deadline moves to 5 s and then 7 s, but the hard limit ends the wait after 6 s.
        if (r.held != lastHeld) {
            lastHeld = r.held;
            heldDeadline = now.Add(kHeldWait);
        }
        if (now.After(heldDeadline) || now.After(hardDeadline)) {
            Log::Info(
                "the enrolment page did not report the state in time, releasing the panel "
                "anyway",
                "state", state, "waited", roundToMillisecond(now.Sub(start)), "showing", r.shown,
                "held", lastHeld, "page_acknowledged", false, "page_shown", false);
            return false;
        }
    }
    // Kept apart because r is read again below and may then carry another state's time.
    Time shownTime = r.shownAt;
    // Time already on the screen counts: a state shown 1 s ago is held for another 0.5 s, in
    // sleeps of at most 100 ms. A sleep cut short still returns true, since the state was shown.
    for (Time now = runtime_.now(); shownTime.Add(kHold).After(now); now = runtime_.now())
        if (runtime_.sleep(std::min(shownTime.Add(kHold).Sub(now), kTick))) return true;
    // Read again for the log alone, to tell whether the page has confirmed the hold; the result
    // stays true without it.
    r = ShownEnrollmentState();
    Time now = runtime_.now();
    Log::Info("the enrolment page has held the state for its minimum, releasing the panel", "state",
              state, "hold", kHold, "on_glass", roundToMillisecond(now.Sub(shownTime)), "waited",
              roundToMillisecond(now.Sub(start)), "page_acknowledged", r.held == state,
              "page_shown", true);
    return true;
}

}  // namespace Logic

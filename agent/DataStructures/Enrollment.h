// Enrollment records: the identity, the enrollment progress with its timeline,
// the pre-enrolment upgrade and the enrollment screen's view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "base/Time.h"

namespace DataStructures {

// "identity.json".
struct Identity {
    std::string Serial;
    std::string Hostname;
    std::string DevicePublicKey;  // PEM, PKIX
    std::string DeviceJWT;        // secret
    Time JWTExpiresAt;
    // Stored in the JSON as well, but the marker file decides, so changing this member alone does
    // not enroll or release a device.
    bool Enrolled = false;  // follows the enrolled marker when read
    Time EnrolledAt;

    // The keys are the file's format: a renamed key no longer matches files already written.
    // Fields are passed by non-const reference, so one list can serve both writing and reading.
    template <class V>
    void visit(V& v) {
        v("serial", Serial);
        v("hostname", Hostname);
        v("device_public_key", DevicePublicKey);
        v("device_jwt", DeviceJWT);
        v("jwt_expires_at", JWTExpiresAt);
        v("enrolled", Enrolled);
        v("enrolled_at", EnrolledAt);
    }
};

// One entry of the enrollment state timeline.
struct EnrollmentStateEvent {
    int64_t Seq = 0;
    std::string State;
    Time At;

    // The event is part of both the stored EnrollmentState and the screen's EnrollmentView, so a
    // changed key here alters the file and the page's data together.
    template <class V>
    void visit(V& v) {
        v("seq", Seq);
        v("state", State);
        v("at", At);
    }
};

// "enrollment.json".
struct EnrollmentState {
    std::string JoinCode;
    std::string ClaimURL;
    std::string BootstrapToken;  // secret
    Time ExpiresAt;
    int64_t PollIntervalSeconds = 0;
    // Plain text with no check here, so code that compares it must cope with a value it does not
    // know.
    std::string ClaimState;
    Time RequestedAt;
    Time ClaimedAt;
    std::string LastError;
    Time LastPollOKAt;
    int64_t PollFailures = 0;
    // Stored by itself, so its value does not depend on how many events StateTimeline holds.
    int64_t StateSeq = 0;
    std::vector<EnrollmentStateEvent> StateTimeline;

    template <class V>
    void visit(V& v) {
        v("join_code", JoinCode);
        v("claim_url", ClaimURL);
        v("bootstrap_token", BootstrapToken);
        v("expires_at", ExpiresAt);
        // The key carries the unit as "_s"; the value is whole seconds, so 5 means five seconds,
        // not milliseconds.
        v("poll_interval_s", PollIntervalSeconds);
        v("claim_state", ClaimState);
        v("requested_at", RequestedAt);
        v("claimed_at", ClaimedAt);
        v("last_error", LastError);
        v("last_poll_ok_at", LastPollOKAt);
        v("poll_failures", PollFailures);
        v("state_seq", StateSeq);
        // Passed without Json::kEmptyArray, unlike the targets in CalibrationView, so an empty
        // timeline gets the default form for lists.
        v("state_timeline", StateTimeline);
    }
};

// "pre-enroll-upgrade.json".
struct PreEnrollUpgradeRecord {
    // Numbers and flags carry initial values because a default-constructed record would otherwise
    // hold indeterminate ones.
    int64_t Attempts = 0;
    Time FirstStartedAt;
    // Separate from FirstStartedAt, so a repeated attempt can set a new start without losing the
    // first.
    Time StartedAt;
    bool Finished = false;
    Time FinishedAt;
    // Independent of Finished: nothing in the record ties the two flags together, so whoever sets
    // one must see to the other.
    bool Failed = false;
    std::string Reason;

    template <class V>
    void visit(V& v) {
        v("attempts", Attempts);
        v("first_started_at", FirstStartedAt);
        v("started_at", StartedAt);
        v("finished", Finished);
        v("finished_at", FinishedAt);
        v("failed", Failed);
        v("reason", Reason);
    }
};

// The upgrade box of the enrollment screen.
struct UpgradeView {
    // Whether the box exists at all is told by the optional in EnrollmentView; a box that is
    // present can still have Active false.
    bool Active = false;
    std::string Phase;
    // Not derived from Done and Total here, so the code that fills the view has to keep the three
    // in step.
    int64_t Percent = 0;
    int64_t Done = 0;
    int64_t Total = 0;
    std::string Detail;
    Time StartedAt;
    // A number fixed when the view is filled; it does not advance until a new view is made.
    int64_t ElapsedSeconds = 0;
    bool Finished = false;
    int64_t Attempts = 0;
    std::string Reason;
    std::string Kind;

    template <class V>
    void visit(V& v) {
        v("active", Active);
        v("phase", Phase);
        v("percent", Percent);
        v("done", Done);
        v("total", Total);
        v("detail", Detail);
        v("started_at", StartedAt);
        v("elapsed_s", ElapsedSeconds);
        v("finished", Finished);
        v("attempts", Attempts);
        v("reason", Reason);
        v("kind", Kind);
    }
};

// Download progress of a provisioning step.
struct StepProgress {
    std::string Phase;
    int64_t DoneBytes = 0;
    // May be 0, the initial value, so check it before dividing DoneBytes by it for a share.
    int64_t TotalBytes = 0;
    int64_t BytesPerSecond = 0;

    template <class V>
    void visit(V& v) {
        v("phase", Phase);
        v("done_bytes", DoneBytes);
        v("total_bytes", TotalBytes);
        v("bytes_per_second", BytesPerSecond);
    }
};

// One provisioning-step row of the enrollment screen.
struct EnrollmentStepView {
    std::string Name;
    std::string State;
    Time CompletedAt;
    int64_t Attempts = 0;
    std::string LastError;
    std::optional<StepProgress> Progress;

    template <class V>
    void visit(V& v) {
        v("name", Name);
        v("state", State);
        v("completed_at", CompletedAt);
        v("attempts", Attempts);
        v("last_error", LastError);
        // kOmitEmpty leaves the key out when a step has no progress, so a reader must test for its
        // presence; the upgrade box in EnrollmentView is written as null instead.
        v("progress", Progress, Json::kOmitEmpty);
    }
};

// The enrollment screen's data.
struct EnrollmentView {
    // The view takes over neither the bootstrap token nor the device JWT, both marked secret in
    // the stored records; keep it so when adding fields for the screen.
    std::string Code;
    std::string ClaimURL;
    std::string Serial;
    std::string Hostname;
    Time ExpiresAt;
    bool Claimed = false;
    bool Enrolled = false;
    std::string State;
    std::string Message;
    std::string MessageCode;
    bool LinkUp = false;
    bool BackendReachable = false;
    // BackendReachable starts false too, so read the two together: false there says little while
    // this is also false.
    bool BackendKnown = false;
    std::string IPv4;
    int64_t PollIntervalSeconds = 0;
    std::string AgentVersion;
    std::vector<EnrollmentStepView> Steps;
    std::vector<EnrollmentStateEvent> StateTimeline;
    std::optional<UpgradeView> Upgrade;  // null when there is no box

    template <class V>
    void visit(V& v) {
        // The stored EnrollmentState calls its code "join_code", so the view's JSON and the file's
        // are not interchangeable.
        v("code", Code);
        v("claim_url", ClaimURL);
        v("serial", Serial);
        v("hostname", Hostname);
        v("expires_at", ExpiresAt);
        v("claimed", Claimed);
        v("enrolled", Enrolled);
        v("state", State);
        v("message", Message);
        v("message_code", MessageCode);
        v("link_up", LinkUp);
        v("backend_reachable", BackendReachable);
        v("backend_known", BackendKnown);
        v("ipv4", IPv4);
        v("poll_interval_s", PollIntervalSeconds);
        v("agent_version", AgentVersion);
        v("steps", Steps);
        v("state_timeline", StateTimeline);
        // Passed without kOmitEmpty, so the key is present even without a box and the page can
        // rely on finding it.
        v("upgrade", Upgrade);
    }
};

}  // namespace DataStructures

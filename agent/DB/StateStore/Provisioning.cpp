// Provisioning progress: which steps of the payload now in force were
// attempted, how often and with what outcome.
#include <algorithm>
#include <limits>

#include "agent/DB/StateStore/FileStore.h"

namespace StateStore {

using namespace DataStructures;

namespace {

ProvisioningStep* findStep(ProvisioningState& st, const std::string& name) {
    auto it = std::find_if(st.Steps.begin(), st.Steps.end(),
                           [&](const ProvisioningStep& s) { return s.Name == name; });
    return it == st.Steps.end() ? nullptr : &*it;
}

// The count comes from a file, so it may already stand at the top.
void countAttempt(ProvisioningStep& s) {
    if (s.Attempts < std::numeric_limits<decltype(s.Attempts)>::max()) s.Attempts++;
}

}  // namespace

Partial<ProvisioningState> FileStore::GetProvisioning(const Context& ctx) {
    return getOp(ctx, "StateStore/GetProvisioning", records::kProvisioning);
}

Result<std::vector<ProvisioningStep>> FileStore::GetProvisioningSteps(const Context& ctx) {
    auto steps = getWholeOp(ctx, "StateStore/GetProvisioningSteps", records::kProvisioning);
    if (!steps) return std::unexpected(steps.error());
    return std::move(steps->Steps);
}

Error FileStore::StartProvisioning(const Context& ctx, const std::string& payloadHash) {
    auto span = Trace::Start(ctx, "StateStore/StartProvisioning");
    Held held(lock_);
    ProvisioningState st;
    Error err = read(ctx, records::kProvisioning, st);
    if (err && !Is(err, kNotExist)) {
        span.RecordError(err);
        return err;
    }
    // The same payload resumes where it stopped; a new one runs every step again.
    if (st.PayloadHash == payloadHash) return {};
    err = save(ctx, records::kProvisioning, ProvisioningState{.PayloadHash = payloadHash}, held);
    span.RecordError(err);
    return err;
}

Error FileStore::BeginProvisioningStep(const Context& ctx, const std::string& step) {
    auto span = Trace::Start(ctx, "StateStore/BeginProvisioningStep");
    Held held(lock_);
    ProvisioningState st;
    Error err = read(ctx, records::kProvisioning, st);
    if (err && !Is(err, kNotExist)) {
        span.RecordError(err);
        return err;
    }
    Time t = now();
    if (ProvisioningStep* s = findStep(st, step)) {
        s->StartedAt = t;
        s->CompletedAt = Time();
        s->LastError.clear();
        s->Skipped = false;
        countAttempt(*s);
    } else {
        st.Steps.push_back(ProvisioningStep{.Name = step, .StartedAt = t, .Attempts = 1});
    }
    err = save(ctx, records::kProvisioning, st, held);
    span.RecordError(err);
    return err;
}

Error FileStore::recordProvisioningStep(const Context& ctx, const std::string& step,
                                        const std::string& errorText, bool skipped) {
    Held held(lock_);
    ProvisioningState st;
    Error err = read(ctx, records::kProvisioning, st);
    if (err && !Is(err, kNotExist)) return err;
    if (ProvisioningStep* s = findStep(st, step)) {
        // An outcome without a begun attempt still counts as one attempt.
        if (s->StartedAt.IsZero()) countAttempt(*s);
        s->StartedAt = Time();
        s->LastError = errorText;
        if (errorText.empty()) {
            s->CompletedAt = now();
            s->Skipped = skipped;
        }
    } else {
        ProvisioningStep fresh{.Name = step, .Attempts = 1, .LastError = errorText};
        if (errorText.empty()) {
            fresh.CompletedAt = now();
            fresh.Skipped = skipped;
        }
        st.Steps.push_back(std::move(fresh));
    }
    return save(ctx, records::kProvisioning, st, held);
}

Error FileStore::MarkProvisioningStep(const Context& ctx, const std::string& step) {
    auto span = Trace::Start(ctx, "StateStore/MarkProvisioningStep");
    Error err = recordProvisioningStep(ctx, step, "", false);
    span.RecordError(err);
    return err;
}

Error FileStore::SkipProvisioningStep(const Context& ctx, const std::string& step) {
    auto span = Trace::Start(ctx, "StateStore/SkipProvisioningStep");
    Error err = recordProvisioningStep(ctx, step, "", true);
    span.RecordError(err);
    return err;
}

Error FileStore::FailProvisioningStep(const Context& ctx, const std::string& step,
                                      const std::string& errorText) {
    auto span = Trace::Start(ctx, "StateStore/FailProvisioningStep");
    Error err = recordProvisioningStep(ctx, step, errorText, false);
    span.RecordError(err);
    return err;
}

Result<bool> FileStore::IsProvisioningStepDone(const Context& ctx, const std::string& step) {
    auto st = getWholeOp(ctx, "StateStore/IsProvisioningStepDone", records::kProvisioning);
    if (!st) return std::unexpected(st.error());
    // A skipped step counts as done.
    ProvisioningStep* s = findStep(*st, step);
    return s && !s->CompletedAt.IsZero();
}

}  // namespace StateStore

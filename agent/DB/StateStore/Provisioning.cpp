// Provisioning progress: which steps of the payload now in force were
// attempted, how often and with what outcome.
#include <algorithm>

#include "agent/DB/StateStore/FileStore.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

namespace {
ProvisioningStep* findStep(ProvisioningState& st, const std::string& name) {
    auto it = std::find_if(st.Steps.begin(), st.Steps.end(),
                           [&](const ProvisioningStep& s) { return s.Name == name; });
    return it == st.Steps.end() ? nullptr : &*it;
}
}  // namespace

Partial<ProvisioningState> FileStore::GetProvisioning(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetProvisioning");
    auto got = getJSON<ProvisioningState>(ctx, kProvisioningFile);
    span.RecordError(got.err);
    return got;
}

Result<std::vector<ProvisioningStep>> FileStore::GetProvisioningSteps(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetProvisioningSteps");
    auto got = getJSON<ProvisioningState>(ctx, kProvisioningFile);
    if (got.err) {
        span.RecordError(got.err);
        return std::unexpected(got.err);
    }
    return std::move(got.value.Steps);
}

Error FileStore::writeProvisioning(const Context& ctx, const ProvisioningState& st,
                                   const Held& held) {
    Json::Value v = Json::ToValue(st);
    // A fresh record shows its empty step list as [], not null.
    if (st.Steps.empty()) v["steps"] = Json::Value::array();
    return writeJSON(ctx, kProvisioningFile, v, held);
}

Error FileStore::StartProvisioning(const Context& ctx, const std::string& payloadHash) {
    auto span = Trace::Start(ctx, "StateStore/StartProvisioning");
    Held held(lock_);
    ProvisioningState st;
    Error err = readJSON(ctx, kProvisioningFile, st);
    if (err && !Is(err, kNotExist)) {
        span.RecordError(err);
        return err;
    }
    // The same payload resumes where it stopped; a new one runs every step again.
    if (st.PayloadHash == payloadHash) return {};
    err = writeProvisioning(ctx, ProvisioningState{.PayloadHash = payloadHash}, held);
    span.RecordError(err);
    return err;
}

Error FileStore::BeginProvisioningStep(const Context& ctx, const std::string& step) {
    auto span = Trace::Start(ctx, "StateStore/BeginProvisioningStep");
    Held held(lock_);
    ProvisioningState st;
    Error err = readJSON(ctx, kProvisioningFile, st);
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
        s->Attempts++;
    } else {
        st.Steps.push_back(ProvisioningStep{.Name = step, .StartedAt = t, .Attempts = 1});
    }
    err = writeProvisioning(ctx, st, held);
    span.RecordError(err);
    return err;
}

Error FileStore::recordProvisioningStep(const Context& ctx, const std::string& step,
                                        const std::string& errorText, bool skipped) {
    Held held(lock_);
    ProvisioningState st;
    Error err = readJSON(ctx, kProvisioningFile, st);
    if (err && !Is(err, kNotExist)) return err;
    if (ProvisioningStep* s = findStep(st, step)) {
        // An outcome without a begun attempt still counts as one attempt.
        if (s->StartedAt.IsZero()) s->Attempts++;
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
    return writeProvisioning(ctx, st, held);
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
    auto span = Trace::Start(ctx, "StateStore/IsProvisioningStepDone");
    auto got = getJSON<ProvisioningState>(ctx, kProvisioningFile);
    if (got.err) {
        span.RecordError(got.err);
        return std::unexpected(got.err);
    }
    // A skipped step counts as done.
    ProvisioningStep* s = findStep(got.value, step);
    return s && !s->CompletedAt.IsZero();
}

}  // namespace StateStore

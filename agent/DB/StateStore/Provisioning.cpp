// Provisioning progress: which steps of the payload now in force were
// attempted, how often and with what outcome.
#include <algorithm>
#include <limits>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Store.h"

namespace StateStore {

using namespace DataStructures;

namespace {

// Returns a pointer into st.Steps, or null if no step has that name. Adding to the list may move
// its elements, so the pointer must not be used after a push_back.
ProvisioningStep* findStep(ProvisioningState& st, const std::string& name) {
    auto it = std::find_if(st.Steps.begin(), st.Steps.end(),
                           [&](const ProvisioningStep& s) { return s.Name == name; });
    return it == st.Steps.end() ? nullptr : &*it;
}

// The count comes from a file, so it may already stand at the top.
void countAttempt(ProvisioningStep& s) {
    // At the maximum the count stays where it is, as one more would overflow.
    if (s.Attempts < std::numeric_limits<decltype(s.Attempts)>::max()) s.Attempts++;
}

}  // namespace

// Without a stored file there is no error, and the list is empty.
Result<std::vector<ProvisioningStep>> FileStore::GetProvisioningSteps(const Context& ctx) {
    auto [st, err] = Get(ctx, records::kProvisioning);
    if (err) return std::unexpected(err);
    return std::move(st.Steps);
}

Error FileStore::StartProvisioning(const Context& ctx, const std::string& payloadHash) {
    return Update(ctx, records::kProvisioning, [&](ProvisioningState& st) {
        // The same payload resumes where it stopped; a new one runs every step again.
        if (st.PayloadHash == payloadHash) return false;
        st = ProvisioningState{.PayloadHash = payloadHash};
        return true;
    });
}

// Opens an attempt: StartedAt is set and the earlier outcome is wiped, so a step interrupted from
// here on reads as not done. A step begun for the second time goes from 1 attempt to 2.
Error FileStore::BeginProvisioningStep(const Context& ctx, const std::string& step) {
    Time t = now();
    return Update(ctx, records::kProvisioning, [&](ProvisioningState& st) {
        if (ProvisioningStep* s = findStep(st, step)) {
            s->StartedAt = t;
            s->CompletedAt = Time();
            s->LastError.clear();
            s->Skipped = false;
            countAttempt(*s);
        } else {
            st.Steps.push_back(ProvisioningStep{.Name = step, .StartedAt = t, .Attempts = 1});
        }
    });
}

// Closes an attempt for Mark, Skip and Fail. After a begin the attempt is already counted, so
// begin and fail give 1; a second fail without a begin finds StartedAt zero and makes it 2.
Error FileStore::recordProvisioningStep(const Context& ctx, const std::string& step,
                                        const std::string& errorText, bool skipped) {
    Time t = now();
    return Update(ctx, records::kProvisioning, [&](ProvisioningState& st) {
        if (ProvisioningStep* s = findStep(st, step)) {
            // An outcome without a begun attempt still counts as one attempt.
            if (s->StartedAt.IsZero()) countAttempt(*s);
            // Zero marks the attempt as closed; the check above relies on it at the next outcome.
            s->StartedAt = Time();
            s->LastError = errorText;
            // An empty error text is what stands for success, and just then is a completion time
            // set.
            if (errorText.empty()) {
                s->CompletedAt = t;
                s->Skipped = skipped;
            }
        } else {
            ProvisioningStep fresh{.Name = step, .Attempts = 1, .LastError = errorText};
            if (errorText.empty()) {
                fresh.CompletedAt = t;
                fresh.Skipped = skipped;
            }
            st.Steps.push_back(std::move(fresh));
        }
    });
}

Error FileStore::MarkProvisioningStep(const Context& ctx, const std::string& step) {
    return recordProvisioningStep(ctx, step, "", false);
}

Error FileStore::SkipProvisioningStep(const Context& ctx, const std::string& step) {
    return recordProvisioningStep(ctx, step, "", true);
}

Error FileStore::FailProvisioningStep(const Context& ctx, const std::string& step,
                                      const std::string& errorText) {
    return recordProvisioningStep(ctx, step, errorText, false);
}

Result<bool> FileStore::IsProvisioningStepDone(const Context& ctx, const std::string& step) {
    auto [st, err] = Get(ctx, records::kProvisioning);
    if (err) return std::unexpected(err);
    // A skipped step counts as done.
    ProvisioningStep* s = findStep(st, step);
    // Done means a completion time is present, which skipping sets too. An unknown step is not
    // done, and beginning a step again makes it not done until its next success.
    return s && !s->CompletedAt.IsZero();
}

}  // namespace StateStore

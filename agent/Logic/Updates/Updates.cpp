// Updates: construction, the one road to "update.json", the start-up steps
// and the loop.
#include "agent/Logic/Updates/Updates.h"

#include "agent/DataStructures/Update.h"
#include "agent/pkg/config/config.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace Logic {

namespace {

constexpr Duration kUpdateCycleInterval = 15 * kMinute;

}  // namespace

Updates::Updates(Runtime& runtime, UpdatesAreas others, UpdatesOptions opts)
    : runtime_(runtime),
      link_(others.link),
      supervision_(others.supervision),
      opts_(std::move(opts)) {
    // A negative poll is replaced as well as zero, so a waiting apply never gets a pause of no
    // length; -1 s becomes 5 s, while 1 s stays.
    if (opts_.transactionPoll <= Duration{}) opts_.transactionPoll = 5 * kSecond;
}

std::string Updates::builtInVersion() const {
    return opts_.builtInVersion.empty() ? config::AgentVersion() : opts_.builtInVersion;
}

Partial<DataStructures::UpdateState> Updates::readUpdateState(const Context& ctx) {
    return opts_.stateStore->Get(ctx, StateStore::records::kUpdate);
}

Error Updates::updateUpdateState(const Context& ctx,
                                 const std::function<bool(DataStructures::UpdateState&)>& fn) {
    // The lambda holds fn by reference, so it may be called only until this call returns.
    return opts_.stateStore->Update(ctx, StateStore::records::kUpdate,
                                    [&](DataStructures::UpdateState& st) { return fn(st); });
}

// A failed report ends here as a debug line under the text in failureLog; callers get no error and
// cannot tell that the event was lost.
void Updates::sendEvent(const Context& ctx, std::string_view name,
                        const google::protobuf::Message& payload, const char* failureLog) {
    Error err = link_.ReportEvent(ctx, name, &payload);
    if (err) Log::Debug(failureLog, "error", err);
}

void Updates::removeStalePolicyRc(const Context& ctx) { (void)opts_.apt->RemoveStalePolicyRc(ctx); }

// The sleep comes first, so the first cycle starts 15 min after the loop does, and a cycle of 2
// min puts the next start 17 min after its own. A true from sleep ends the loop, which checks for
// this only between cycles.
void Updates::runUpdateLoop() {
    while (!runtime_.sleep(kUpdateCycleInterval)) RunUpdateCycle(Context::Background());
}

}  // namespace Logic

// What the server link offers the other areas and the local API: single
// events, the heartbeat, the queued results, the telemetry record and
// whether the server answers.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/Context.h"
#include "base/Error.h"

// Declared only: most areas include this header for events and never read
// the telemetry record, which names nearly every other record.
namespace DataStructures {
struct Telemetry;
}

namespace Logic {

// One check of whether the server answers.
struct ServerProbe {
    // A call went to the server; without one nothing is known of it.
    bool asked = false;
    // Why it was not answered (or, unasked, why no call was made); none when
    // the server answered.
    Error err;
};

class LinkOperations {
  public:
    virtual ~LinkOperations() = default;
    // Queues a maintenance action as a command result for the server.
    virtual Error RecordLocalAction(const Context& ctx, const std::string& requestId,
                                    const std::string& action, const Error& outcome) = 0;
    virtual Result<DataStructures::Telemetry> CollectTelemetry(const Context& ctx) = 0;
    // A successful exchange with the server less than 300 s ago.
    virtual bool BackendReachable() = 0;
    // Whether any exchange with the server has ended yet, answered or not;
    // before one has, whether the server is reachable is not known.
    virtual bool BackendReachabilityKnown() { return BackendReachable(); }
    // An exchange with the server that another area made (the enrolment's
    // join-code requests and claim polls) ended, answered or not: the one
    // reading of the server's reachability counts it.
    virtual void NoteServerExchange(bool answered) { (void)answered; }

    // Sends the event name with its payload (none when null) at once, under
    // ctx's deadline (the server client's call limit when ctx has none).
    // Nothing is queued or retried: a failure is answered to the caller,
    // which decides whether to log it.
    virtual Error ReportEvent(const Context& ctx, std::string_view name,
                              const google::protobuf::Message* payload) = 0;
    // Finishes a server command whose work ended beside or after its
    // handler (an update's end, also after a restart): its result queued as
    // the handler would have answered it, then seen with this outcome, both
    // on disk when it returns. A request that is seen already keeps its
    // answer and nothing is queued; the handler, if it still runs, answers
    // with the same outcome and time.
    virtual Error FinishCommandLater(const Context& ctx, const std::string& requestId,
                                     const google::protobuf::Message* result, const Error& err) = 0;

    // The next heartbeat goes out at once; never blocks.
    virtual void WakeHeartbeat() = 0;
    // One heartbeat now, with the steps that follow it.
    virtual Error SendHeartbeat(const Context& ctx) = 0;
    // Whether the server answers now: one heartbeat with the telemetry at
    // hand (it waits for no collection).
    virtual ServerProbe ProbeServer(const Context& ctx) = 0;
    // The running agent's version as the version report gives it; an error
    // when the report could not be read whole.
    virtual Result<std::string> AgentVersion(const Context& ctx) = 0;
    // Drops the cached version report, so the next one reads what is
    // installed now.
    virtual void InvalidateVersions() = 0;
};

}  // namespace Logic

// The command channel: keeps the server's command stream open, runs the
// commands that arrive on it one at a time, executes a request id at most
// once, and keeps every result that could not be sent until a later stream
// takes it.
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agent/DB/StateStore.h"
#include "agent/Logic/Runtime.h"
#include "agent/Logic/Shared/DeviceCredentials.h"
#include "agent/Logic/Shared/TelemetryCache.h"
#include "agent/Logic/Signals.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Partial.h"
#include "base/Required.h"
#include "proto/device.pb.h"

namespace Logic {

struct Areas;

struct CommandChannelOptions {
    Required<std::shared_ptr<StateStore::FileStore>> stateStore;
    Required<std::shared_ptr<ManagementServer::Client>> managementServer;
    // The device token's holder: a stream opens while there is a token, and
    // a change of the token opens a new one.
    Required<std::shared_ptr<DeviceCredentials>> credentials;
    // Uniform in [0, 1), for the jitter of the reconnection waits; a
    // pseudo-random source when empty.
    std::function<double()> random;
    // The period of the flushes while a stream is open (tests shorten it).
    Duration drainEvery = 5 * kSecond;
    // How long one stream must stay open after a queued result went into it
    // before the result leaves the queue (tests shorten it).
    Duration deliveredAfter = 30 * kSecond;
    // How long a stream must stay open after a queued result went into it
    // for that carriage to count; a result that kDeliveredAtCarriages such
    // carriages took leaves the queue (tests shorten it).
    Duration carriedAfter = 5 * kSecond;
};

// Carriages by streams that stayed open carriedAfter past the write after
// which a queued result leaves the queue.
inline constexpr int kDeliveredAtCarriages = 2;

// d spread by up to 20 % either way, never below 1 s; r is uniform in [0, 1).
Duration withJitter(Duration d, double r);

class CommandChannel {
  public:
    // reach: where the server's reachability is kept; heartbeatNow is poked
    // when a stream opens.
    CommandChannel(Runtime& runtime, TelemetryCache& reach, WakeUp& heartbeatNow,
                   const Areas& areas, CommandChannelOptions opts);

    // The background task: returns only when the agent stops.
    void runCommandChannel();
    // Serves one stream until it ends, or until tokenChanged ends once no
    // command is under way (a command's result goes out on the stream that
    // carried it); answers what ended it.
    Error ServeCommandChannel(const Context& ctx,
                              const Context& tokenChanged = Context::Background());

    // The dispatcher: a result (maybe with the error of recording it as
    // seen), or no result and the reason the command was rejected.
    Partial<std::optional<device::CommandResult>> ExecuteCommand(const Context& ctx,
                                                                 const device::Command& cmd)
        EXCLUDES(inFlightMutex_);
    Error QueueResult(const Context& ctx, const device::CommandResult& result);
    // A command whose work ended beside or after its handler: its result
    // queued, then recorded as seen; nothing when the request is seen
    // already, and only the seen record when its result is queued already.
    Error FinishCommandLater(const Context& ctx, const std::string& requestId,
                             const google::protobuf::Message* result, const Error& err)
        EXCLUDES(laterMutex_);
    Error FlushResultQueue(const Context& ctx, ManagementServer::CommandStream& stream)
        EXCLUDES(streamMutex_);
    // Waits until no command is being executed, at most limit: at the stop,
    // each command ends by itself (its waits end with the stop signal) and
    // queues its result or leaves itself unfinished before the store closes.
    // False when one was still running after limit.
    bool WaitForCommands(Duration limit) EXCLUDES(inFlightMutex_);

  private:
    void executeAndReport(const Context& ctx, ManagementServer::CommandStream& stream,
                          const device::Command& cmd) EXCLUDES(streamMutex_, inFlightMutex_);
    bool claimInFlight(const std::string& id) EXCLUDES(inFlightMutex_);
    void reported() EXCLUDES(inFlightMutex_);
    void releaseInFlight(const std::string& id) EXCLUDES(inFlightMutex_);
    // ExecuteCommand; queued tells that the result is in the queue already
    // (the command's work answered it while its handler ran).
    Partial<std::optional<device::CommandResult>> executeCommand(const Context& ctx,
                                                                 const device::Command& cmd,
                                                                 bool& queued)
        EXCLUDES(inFlightMutex_);
    Partial<std::optional<device::CommandResult>> finishCommand(
        const Context& ctx, const std::string& requestId, const google::protobuf::Message* result,
        const Error& err, bool& queued);
    // The fresh outcome, finished now; an error when the result does not
    // serialise.
    Result<device::CommandResult> commandResult(const std::string& requestId,
                                                const google::protobuf::Message* result,
                                                const Error& err);
    Error markSeen(const Context& ctx, const device::CommandResult& r);
    void drainQueueWhileConnected(const Context& ctx, ManagementServer::CommandStream& stream)
        EXCLUDES(streamMutex_);
    enum class Carry {
        kNone,   // not queued: nothing awaits its delivery
        kOwn,    // the command's own result, marked as awaited before its queueing
        kFlush,  // from the queue: sent only if this stream has not carried it
    };
    // Sends under streamMutex_; a queued result sent is then awaited.
    Error sendOnStream(ManagementServer::CommandStream& stream, const device::CommandResult& result,
                       Carry carry) EXCLUDES(streamMutex_);
    // What went into the current stream long enough before a moment at which
    // the stream was seen open leaves the queue.
    void confirmDelivered(const Context& ctx) EXCLUDES(streamMutex_);

    Runtime& runtime_;
    TelemetryCache& reach_;
    WakeUp& heartbeatNow_;
    const Areas& areas_;
    CommandChannelOptions opts_;

    Mutex inFlightMutex_;
    std::set<std::string> inFlight_ GUARDED_BY(inFlightMutex_);
    // Commands of the stream between their start and their result's
    // queueing: the stop waits for these too, or a result finished at the
    // stop would be recorded as seen and never queued.
    int reporting_ GUARDED_BY(inFlightMutex_) = 0;
    CondVar inFlightEnded_;
    // Held across each FinishCommandLater: its reads and writes of the
    // seen and queued records of one request do not interleave.
    Mutex laterMutex_;
    // Held around every send on the stream: the receive loop and the drain
    // both send.
    Mutex streamMutex_;
    // Queued results that went into the current stream, with the time of
    // the write. A successful write only means the transport took the bytes,
    // and a server may write a command or end the call before it reads them:
    // they leave the queue once the stream stayed open deliveredAfter past
    // the write, or once streams that stayed open carriedAfter past it
    // carried them kDeliveredAtCarriages times; they go again on the next
    // stream otherwise.
    using SteadyTime = std::chrono::steady_clock::time_point;
    struct Carriage {
        SteadyTime sentAt;  // max until the command's own send
        bool counted = false;
    };
    std::map<std::string, Carriage> awaitingDelivery_ GUARDED_BY(streamMutex_);
    // When the receive loop began waiting on the current stream; zero while
    // it does not (a command runs, or no stream is served). A receive that
    // still waits shows the stream open.
    std::atomic<SteadyTime::rep> receivingSince_{0};
};

}  // namespace Logic

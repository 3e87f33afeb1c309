#include "agent/Logic/Link/CommandChannel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <utility>

#include "agent/DataStructures/Store.h"
#include "agent/Logic/Link/Handlers.h"
#include "agent/pkg/ContextValue/ContextValue.h"
#include "agent/pkg/InternalErrors/InternalErrors.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Trace.h"
#include "proto/Contract.h"

namespace Logic {

namespace {

constexpr Duration kFirstBackoff = 5 * kSecond;
constexpr Duration kMaxBackoff = 300 * kSecond;
// The longest wait for a token before the holder is asked again.
constexpr Duration kTokenPoll = 15 * kSecond;
// Every request id is stored twice (seen record, queue) and logged: longer
// ones are refused before anything is kept.
constexpr size_t kMaxRequestIdBytes = 256;
// The most of a server-given text that a log line quotes.
constexpr size_t kMaxLoggedText = 1024;
// How long a receive must have waited before its going on waiting shows the
// stream open: the time a server's end takes to reach the waiting thread.
constexpr auto kSeenOpenAfter = std::chrono::seconds(2);

using SteadyClock = std::chrono::steady_clock;

std::string logged(std::string_view s) { return Clip(s, kMaxLoggedText); }

std::string typeName(device::CommandType t) {
    const std::string& name = device::CommandType_Name(t);
    return name.empty() ? std::to_string(static_cast<int>(t)) : name;
}

double pseudoRandom() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Closes a stream when the device token changes, though not while a command
// runs: its result goes out on the stream that carried it (a de-enrolment's
// too, after which there is no token to open another).
class StreamCloser {
  public:
    // tokenChanged ends at the change.
    StreamCloser(CancelFunc close, Context tokenChanged)
        : close_(std::move(close)), tokenChanged_(std::move(tokenChanged)) {}
    void TokenChanged() EXCLUDES(mu_) {
        MutexLock l(mu_);
        if (!busy_) close_();
    }
    void CommandStarts() EXCLUDES(mu_) {
        MutexLock l(mu_);
        busy_ = true;
    }
    void CommandEnded() EXCLUDES(mu_) {
        MutexLock l(mu_);
        busy_ = false;
        if (tokenChanged_.Done()) close_();
    }

  private:
    const CancelFunc close_;
    const Context tokenChanged_;
    Mutex mu_;
    bool busy_ GUARDED_BY(mu_) = false;
};

device::CommandResult fromQueued(const DataStructures::QueuedResult& q) {
    device::CommandResult r;
    r.set_request_id(q.RequestId);
    r.set_success(q.Success);
    r.set_message(q.Message);
    r.set_finished_at(q.FinishedAt.Unix());
    r.set_payload(std::string(q.Payload.begin(), q.Payload.end()));
    return r;
}

}  // namespace

Duration withJitter(Duration d, double r) {
    double ns = static_cast<double>(d.Nanoseconds());
    Duration out(static_cast<int64_t>(ns + (2 * r - 1) * (0.2 * ns)));
    return out < kSecond ? kSecond : out;
}

CommandChannel::CommandChannel(Runtime& runtime, TelemetryCache& reach, WakeUp& heartbeatNow,
                               const Areas& areas, CommandChannelOptions opts)
    : runtime_(runtime),
      reach_(reach),
      heartbeatNow_(heartbeatNow),
      areas_(areas),
      opts_(std::move(opts)) {
    if (!opts_.random) opts_.random = pseudoRandom;
}

void CommandChannel::runCommandChannel() {
    // The stream's context ends with the agent, so the stream and its drain
    // are torn down in order at the stop instead of being cut by the exit.
    const Context& ctx = runtime_.stopSignal().Ctx();
    Duration backoff = kFirstBackoff;
    while (!runtime_.Stopping()) {
        // Taken before the token, so a change after this read is not missed.
        Context changed = opts_.credentials->NextChange();
        auto token = opts_.credentials->Token(ctx);
        if (!token || token->empty()) {
            // A new token ends the wait; a store that could not be read is
            // asked again after it.
            if (runtime_.sleep(kTokenPoll, changed)) return;
            continue;
        }
        Error end = ServeCommandChannel(ctx, changed);
        // After a change of the token its stream, or the wait for one, comes
        // at once.
        if (changed.Done()) continue;
        if (end) Log::Debug("command channel closed", "error", end, "retry_in", backoff);
        if (runtime_.sleep(withJitter(backoff, opts_.random()), changed)) return;
        backoff = std::min(backoff * 2, kMaxBackoff);
    }
}

Error CommandChannel::ServeCommandChannel(const Context& parent, const Context& tokenChanged) {
    auto span = Trace::Start(parent, "Logic/ServeCommandChannel");
    // The commands run under ctx, the stream and its drain under streamCtx:
    // a change of the token closes the stream, never a command under way.
    auto [ctx, cancel] = WithCancel(parent);
    auto [streamCtx, closeStream] = WithCancel(ctx);
    auto opened = opts_.managementServer->OpenCommandChannel(streamCtx);
    if (!opened) {
        cancel();
        span.RecordError(opened.error());
        return opened.error();
    }
    std::unique_ptr<ManagementServer::CommandStream> stream = std::move(*opened);
    {
        MutexLock l(streamMutex_);
        awaitingDelivery_.clear();
    }
    Log::Info("command channel open");
    reach_.MarkReachable(runtime_.now());
    heartbeatNow_.Send();
    // A failed flush leaves the results queued for the drain; the stream
    // keeps taking commands, so a repair command still gets through when the
    // state directory cannot be written.
    if (Error err = FlushResultQueue(ctx, *stream))
        Log::Warn("flushing queued command results failed", "error", err);
    std::thread drain(
        [this, ctx = streamCtx, s = stream.get()] { drainQueueWhileConnected(ctx, *s); });
    StreamCloser closer(closeStream, tokenChanged);
    Context::Hook onTokenChange = tokenChanged.OnCancel([&closer] { closer.TokenChanged(); });

    Error end;
    while (true) {
        // Neither a command nor an orderly end shows that the server read
        // what went before: it may write or finish first. Only the time the
        // stream stays open after a write does (confirmDelivered).
        receivingSince_.store(SteadyClock::now().time_since_epoch().count());
        auto cmd = stream->Recv();
        receivingSince_.store(0);
        if (!cmd) {
            end = cmd.error();
            break;
        }
        reach_.MarkReachable(runtime_.now());
        Log::Info("command received", "request_id", logged(cmd->request_id()), "type",
                  typeName(cmd->type()), "issued_by", logged(cmd->issued_by()), "expires_at",
                  cmd->expires_at());
        closer.CommandStarts();
        executeAndReport(ctx, *stream, *cmd);
        closer.CommandEnded();
    }
    onTokenChange.Release();
    // The drain goes before the stream it sends on.
    cancel();
    drain.join();
    stream.reset();
    span.RecordError(end);
    return end;
}

void CommandChannel::executeAndReport(const Context& ctx, ManagementServer::CommandStream& stream,
                                      const device::Command& cmd) {
    {
        MutexLock l(inFlightMutex_);
        reporting_++;
    }
    struct Reported {
        CommandChannel* c;
        void operator()() {
            if (c) std::exchange(c, nullptr)->reported();
        }
        ~Reported() { (*this)(); }
    } reported{this};
    bool alreadyQueued = false;
    auto [result, err] = executeCommand(ctx, cmd, alreadyQueued);
    if (!result && Is(err, InternalErrors::kCommandUnfinished)) {
        Log::Info("command left unfinished, its result is queued when it ends", "request_id",
                  logged(cmd.request_id()), "type", typeName(cmd.type()));
        return;
    }
    if (!result) {
        if (!Is(err, error::kCommandAlreadyInFlight))
            Log::Warn("command rejected before execution", "request_id", logged(cmd.request_id()),
                      "error", err);
        return;
    }
    Log::Info("command finished", "request_id", cmd.request_id(), "type", typeName(cmd.type()),
              "success", result->success(), "message", logged(result->message()));
    // Queued before it is sent: a write into a stream that the server has
    // closed succeeds all the same. The drain leaves it to this send, which
    // sets the time of its write; an answer that its work queued while the
    // handler ran may have gone with the drain already, and is not queued
    // or sent twice.
    bool carried = false;
    {
        MutexLock l(streamMutex_);
        auto [at, fresh] = awaitingDelivery_.try_emplace(result->request_id());
        carried = alreadyQueued && !fresh;
        if (!carried) at->second = {.sentAt = SteadyTime::max()};
    }
    Error qErr = alreadyQueued ? Error{} : QueueResult(ctx, *result);
    reported();
    if (qErr)
        Log::Error("queueing a command result failed", "request_id", cmd.request_id(), "error",
                   qErr);
    if (carried) return;
    if (Error sendErr = sendOnStream(stream, *result, qErr ? Carry::kNone : Carry::kOwn))
        Log::Warn("command result could not be sent, queueing", "request_id", cmd.request_id(),
                  "error", sendErr);
}

Partial<std::optional<device::CommandResult>> CommandChannel::ExecuteCommand(
    const Context& ctx, const device::Command& cmd) {
    bool queued = false;
    return executeCommand(ctx, cmd, queued);
}

Partial<std::optional<device::CommandResult>> CommandChannel::executeCommand(
    const Context& parent, const device::Command& cmd, bool& queued) {
    auto span = Trace::Start(parent, "Logic/ExecuteCommand");
    const std::string& id = cmd.request_id();
    if (id.empty()) return {std::nullopt, error::kInvalidData};
    if (id.size() > kMaxRequestIdBytes)
        return {std::nullopt,
                Wrap(error::kInvalidData,
                     fmt::format("request id longer than {} bytes", kMaxRequestIdBytes))};
    Context ctx = WithValue(parent, ContextValue::RequestIdCtxKey, id);

    auto seen = opts_.stateStore->GetSeenRequest(ctx, id);
    if (!seen) return {std::nullopt, seen.error()};
    if (*seen) {
        const DataStructures::SeenRequest& s = **seen;
        device::CommandResult r;
        r.set_request_id(s.RequestId);
        r.set_success(s.Success);
        r.set_message(s.Message);
        r.set_finished_at(s.FinishedAt.Unix());
        return {r, {}};
    }

    if (!claimInFlight(id)) {
        Log::Warn("a command already in flight was delivered again, ignoring the duplicate",
                  "request_id", id, "type", typeName(cmd.type()));
        return {std::nullopt, error::kCommandAlreadyInFlight};
    }
    struct Release {
        CommandChannel* c;
        const std::string& id;
        ~Release() { c->releaseInFlight(id); }
    } release{this, id};

    if (cmd.expires_at() != 0 && runtime_.now().After(Time::FromUnix(cmd.expires_at())))
        return finishCommand(ctx, id, nullptr, error::kCommandExpired, queued);

    HandlerTable handlers = CommandHandlers(areas_, *opts_.stateStore);
    auto handler = handlers.find(cmd.type());
    if (handler == handlers.end())
        return finishCommand(ctx, id, nullptr, error::kUnsupportedCommandType, queued);
    const auto* contract = KestovaPoSProto::FindCommandContract(cmd.type());
    if (!contract || !contract->NewPayload)
        return finishCommand(ctx, id, nullptr, error::kUnsupportedCommandType, queued);
    auto payload = contract->NewPayload();
    if (!payload->ParseFromString(cmd.payload()))
        return finishCommand(ctx, id, nullptr, error::kInvalidData, queued);

    auto [msg, err] = handler->second(ctx, *payload);
    // Its work goes on beyond this process: no result and nothing seen, so a
    // redelivery joins it and its end answers it (FinishCommandLater).
    if (Is(err, InternalErrors::kCommandUnfinished)) return {std::nullopt, err};
    return finishCommand(ctx, id, msg.get(), err, queued);
}

Error CommandChannel::FinishCommandLater(const Context& ctx, const std::string& requestId,
                                         const google::protobuf::Message* result,
                                         const Error& err) {
    auto span = Trace::Start(ctx, "Logic/FinishCommandLater");
    // Two tasks that find the same end answer it once.
    MutexLock l(laterMutex_);
    auto seen = opts_.stateStore->GetSeenRequest(ctx, requestId);
    if (!seen) return seen.error();
    if (*seen) return {};
    // Queued before it is recorded as seen: the caller records the end that
    // owes this answer only after it returns, so a kill at any point leaves
    // either the end to record again or the answer queued.
    auto queued = opts_.stateStore->ListQueuedResults(ctx);
    if (!queued) return queued.error();
    for (const auto& q : *queued) {
        if (q.RequestId != requestId) continue;
        // A kill fell between the two writes: the queued answer is the one.
        Error seenErr = opts_.stateStore->MarkRequestSeen(
            ctx, {.RequestId = q.RequestId,
                  .FinishedAt = q.FinishedAt,
                  .Success = q.Success,
                  .Message = q.Message});
        span.RecordError(seenErr);
        return seenErr;
    }
    auto r = commandResult(requestId, result, err);
    if (!r) return r.error();
    if (Error queueErr = QueueResult(ctx, *r)) {
        span.RecordError(queueErr);
        return queueErr;
    }
    Log::Info("command finished after its wait", "request_id", logged(requestId), "success",
              r->success(), "message", logged(r->message()));
    Error seenErr = markSeen(ctx, *r);
    span.RecordError(seenErr);
    return seenErr;
}

bool CommandChannel::claimInFlight(const std::string& id) {
    MutexLock l(inFlightMutex_);
    return inFlight_.insert(id).second;
}

void CommandChannel::releaseInFlight(const std::string& id) {
    {
        MutexLock l(inFlightMutex_);
        inFlight_.erase(id);
    }
    inFlightEnded_.NotifyAll();
}

void CommandChannel::reported() {
    {
        MutexLock l(inFlightMutex_);
        reporting_--;
    }
    inFlightEnded_.NotifyAll();
}

bool CommandChannel::WaitForCommands(Duration limit) {
    auto until = std::chrono::steady_clock::now() + limit.Chrono();
    MutexLock l(inFlightMutex_);
    auto idle = [&]() REQUIRES(inFlightMutex_) { return inFlight_.empty() && reporting_ == 0; };
    while (!idle())
        if (!inFlightEnded_.WaitUntil(inFlightMutex_, until)) return idle();
    return true;
}

Result<device::CommandResult> CommandChannel::commandResult(
    const std::string& requestId, const google::protobuf::Message* result, const Error& err) {
    device::CommandResult r;
    r.set_request_id(requestId);
    r.set_success(InternalErrors::Benign(err));
    r.set_finished_at(runtime_.now().Unix());
    if (err) r.set_message(err.Text());
    if (result) {
        std::string bytes;
        if (!result->SerializeToString(&bytes))
            return std::unexpected(Errorf("serialising the result of {}", requestId));
        r.set_payload(std::move(bytes));
    }
    return r;
}

Error CommandChannel::markSeen(const Context& ctx, const device::CommandResult& r) {
    DataStructures::SeenRequest seen{.RequestId = r.request_id(),
                                     .FinishedAt = Time::FromUnix(r.finished_at()),
                                     .Success = r.success(),
                                     .Message = r.message()};
    Error seenErr = opts_.stateStore->MarkRequestSeen(ctx, seen);
    // Unnoticed, a repeated reboot or de-enrolment would run a second time.
    if (seenErr)
        Log::Error("recording a command as seen failed", "request_id", r.request_id(), "error",
                   seenErr);
    return seenErr;
}

Partial<std::optional<device::CommandResult>> CommandChannel::finishCommand(
    const Context& ctx, const std::string& requestId, const google::protobuf::Message* result,
    const Error& err, bool& queued) {
    auto r = commandResult(requestId, result, err);
    if (!r) return {std::nullopt, r.error()};
    // A handler whose work answered its command by itself while it ran (an
    // update's end): that answer stands, so a second copy carries the same
    // time and outcome, and while it is queued the same payload too (the
    // handler's own may have been read later, its reboot flag apart).
    if (auto seen = opts_.stateStore->GetSeenRequest(ctx, requestId); seen && *seen) {
        if (auto list = opts_.stateStore->ListQueuedResults(ctx))
            for (const auto& q : *list)
                if (q.RequestId == requestId) {
                    queued = true;
                    return {fromQueued(q), {}};
                }
        r->set_success((*seen)->Success);
        r->set_message((*seen)->Message);
        r->set_finished_at((*seen)->FinishedAt.Unix());
        return {*r, {}};
    }
    return {*r, markSeen(ctx, *r)};
}

Error CommandChannel::QueueResult(const Context& ctx, const device::CommandResult& result) {
    auto span = Trace::Start(ctx, "Logic/QueueResult");
    DataStructures::QueuedResult q;
    q.RequestId = result.request_id();
    q.Success = result.success();
    q.Message = result.message();
    q.FinishedAt = Time::FromUnix(result.finished_at());
    q.Payload.assign(result.payload().begin(), result.payload().end());
    Error err = opts_.stateStore->EnqueueResult(ctx, q);
    span.RecordError(err);
    return err;
}

Error CommandChannel::FlushResultQueue(const Context& ctx,
                                       ManagementServer::CommandStream& stream) {
    auto span = Trace::Start(ctx, "Logic/FlushResultQueue");
    auto queued = opts_.stateStore->ListQueuedResults(ctx);
    if (!queued) {
        span.RecordError(queued.error());
        return queued.error();
    }
    {
        // What this stream carried already waits for its delivery; the send
        // checks again, as a command's result may be sent meanwhile.
        MutexLock l(streamMutex_);
        std::vector<DataStructures::QueuedResult> unsent;
        for (auto& q : *queued)
            if (!awaitingDelivery_.contains(q.RequestId)) unsent.push_back(std::move(q));
        queued->swap(unsent);
    }
    if (queued->empty()) return {};
    Log::Info("flushing queued command results", "count", queued->size());
    for (const auto& q : *queued) {
        if (Error sendErr = sendOnStream(stream, fromQueued(q), Carry::kFlush)) {
            span.RecordError(sendErr);
            return sendErr;
        }
    }
    return {};
}

void CommandChannel::confirmDelivered(const Context& ctx) {
    const SteadyTime now = SteadyClock::now();
    const SteadyTime::rep since = receivingSince_.load();
    // A receive that began a while ago and still waits shows the stream open
    // up to a moment ago: its end would have ended the wait. While a command
    // runs nobody watches the stream, and nothing leaves.
    if (since == 0 || now - SteadyTime(SteadyTime::duration(since)) < kSeenOpenAfter) return;
    const SteadyTime openAt = now - kSeenOpenAfter;
    std::set<std::string> delivered, carried;
    {
        MutexLock l(streamMutex_);
        for (const auto& [id, c] : awaitingDelivery_) {
            if (c.sentAt == SteadyTime::max()) continue;
            if (c.sentAt + opts_.deliveredAfter.Chrono() <= openAt)
                delivered.insert(id);
            else if (!c.counted && c.sentAt + opts_.carriedAfter.Chrono() <= openAt)
                carried.insert(id);
        }
    }
    // They stay marked until the queue has changed, or the drain would send
    // them again meanwhile.
    if (Error err = opts_.stateStore->DropQueuedResults(ctx, delivered)) {
        Log::Warn("dropping delivered command results from the queue failed", "count",
                  delivered.size(), "error", err);
        return;
    }
    // The count is kept in the queue, so a restart does not start it over.
    Error countErr = opts_.stateStore->CountCarried(ctx, carried, kDeliveredAtCarriages);
    if (countErr)
        Log::Warn("counting carried command results failed", "count", carried.size(), "error",
                  countErr);
    MutexLock l(streamMutex_);
    for (const auto& id : delivered) awaitingDelivery_.erase(id);
    if (!countErr)
        for (const auto& id : carried)
            if (auto at = awaitingDelivery_.find(id); at != awaitingDelivery_.end())
                at->second.counted = true;
}

void CommandChannel::drainQueueWhileConnected(const Context& ctx,
                                              ManagementServer::CommandStream& stream) {
    // A failed flush does not end the drain: the queue waits for the next tick.
    while (Sleep(ctx, opts_.drainEvery) && !runtime_.Stopping()) {
        confirmDelivered(ctx);
        if (Error err = FlushResultQueue(ctx, stream))
            Log::Debug("flushing queued command results failed", "error", err);
    }
}

Error CommandChannel::sendOnStream(ManagementServer::CommandStream& stream,
                                   const device::CommandResult& result, Carry carry) {
    MutexLock l(streamMutex_);
    if (carry == Carry::kFlush && awaitingDelivery_.contains(result.request_id())) return {};
    Error err = stream.Send(result);
    // A command the server wrote before it closed may still be read after a
    // failed send: it must not count as the delivery of this result.
    if (carry != Carry::kNone) {
        if (err)
            awaitingDelivery_.erase(result.request_id());
        else
            awaitingDelivery_[result.request_id()] = {.sentAt = SteadyClock::now()};
    }
    return err;
}

}  // namespace Logic

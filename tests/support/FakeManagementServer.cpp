/*
 * Runs a gRPC server on the loopback address that answers the device service from the test's
 * scripts and records what reaches it. Unary calls pass through Service::serve, which records the
 * call, takes the next scripted reply and may hold it back. Each command channel is a
 * CommandStream: PushCommand hands commands to the newest one or keeps them until a stream opens,
 * and results come back into results_ or unread_. The server's mu_ guards these records, and
 * changes to them go through notify(), which wakes the Wait methods. Stop() ends held replies and
 * the reader thread before it shuts gRPC down.
 */
#include "tests/support/FakeManagementServer.h"

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

// c-ares (gRPC's resolver) leaks a few bytes when it answers "localhost" from
// its own table; LeakSanitizer reads this hook in every test that uses the fake.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace TestSupport {
namespace {

// Recorded names are full gRPC paths such as "/device.DeviceService/Heartbeat"; Calls() matches
// the part after the last slash.
constexpr std::string_view kServicePrefix = "/device.DeviceService/";

}  // namespace

// One open OpenCommandChannel call. gRPC runs its reactions on its own
// threads, never inline, so the stream's lock may be held across the
// Start*/Finish calls. Lock order: the server's mu_, then the stream's.
class FakeManagementServer::CommandStream
    : public grpc::ServerBidiReactor<device::CommandResult, device::Command> {
  public:
    explicit CommandStream(FakeManagementServer& owner) : owner_(owner) {}

    void Begin(std::shared_ptr<CommandStream> self) {
        std::lock_guard lock(mu_);
        // gRPC holds only a bare pointer to the reactor, so the stream owns itself from here until
        // OnDone.
        self_ = std::move(self);
        StartRead(&in_);
    }

    void Refuse(std::shared_ptr<CommandStream> self, grpc::Status status) {
        std::lock_guard lock(mu_);
        self_ = std::move(self);
        // No read is started. With the status already set and no write under way, maybeFinish ends
        // the call at once; OnDone still follows and drops self_.
        closeStatus_ = std::move(status);
        maybeFinish();
    }

    // False when the stream is closing; the caller keeps the command.
    bool Send(const device::Command& cmd) {
        std::lock_guard lock(mu_);
        if (closeStatus_) return false;
        out_.push_back(cmd);
        // gRPC allows one outstanding write per stream, so a command starts at once only when none
        // is under way; otherwise OnWriteDone gets to it. StartWrite is given the address of the
        // front element, which push_back on a deque does not move, so the front must stay put
        // until its write is done.
        if (!writing_) {
            writing_ = true;
            StartWrite(&out_.front());
        }
        return true;
    }

    void Abort(grpc::Status status) {
        std::lock_guard lock(mu_);
        // The first status wins. If a write is under way, the stream finishes only when
        // OnWriteDone arrives.
        if (!closeStatus_) closeStatus_ = std::move(status);
        maybeFinish();
    }

    void OnReadDone(bool ok) override {
        if (ok) {
            Duration lag;
            {
                // This lock is released before the stream's is taken below, since the lock order
                // forbids taking mu_ of the server second. Without a lag the result counts as
                // received here; with one it goes to delayed_ for the reader thread.
                std::lock_guard lock(owner_.mu_);
                lag = owner_.readLag_;
                if (lag <= Duration{}) {
                    (owner_.leaveUnread_ ? owner_.unread_ : owner_.results_).push_back(in_);
                    owner_.notify();
                }
            }
            std::lock_guard lock(mu_);
            if (lag > Duration{})
                delayed_.push_back({in_, std::chrono::steady_clock::now() + lag.Chrono()});
            // in_ has been copied by now, as the next read overwrites it. After Finish no new read
            // may start.
            if (!finished_) StartRead(&in_);
            return;
        }
        // Half-closed by the client or cancelled.
        std::lock_guard lock(mu_);
        if (!closeStatus_) closeStatus_ = grpc::Status::OK;
        maybeFinish();
    }

    void OnWriteDone(bool ok) override {
        // Carries the command out of the locked block, so that the server's lock is taken only
        // after the stream's is free.
        std::optional<device::Command> sent;
        {
            std::lock_guard lock(mu_);
            writing_ = false;
            // Only a successful write removes the command. After a failed one it stays at the
            // front of out_, and OnDone returns it to the pending commands.
            if (ok) {
                sent = std::move(out_.front());
                out_.pop_front();
                // Once the stream is closing no further write starts; otherwise maybeFinish would
                // have to wait for the whole queue.
                if (!out_.empty() && !closeStatus_) {
                    writing_ = true;
                    StartWrite(&out_.front());
                }
            } else if (!closeStatus_) {
                closeStatus_ = grpc::Status(grpc::StatusCode::UNAVAILABLE, "write failed");
            }
            maybeFinish();
        }
        if (sent) {
            std::lock_guard lock(owner_.mu_);
            owner_.sent_.push_back(std::move(*sent));
            owner_.notify();
        }
    }

    // The delayed results due by now; none once the stream is closing.
    std::vector<device::CommandResult> TakeDue(std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(mu_);
        std::vector<device::CommandResult> due;
        // Only the front is looked at, so results leave in the order they arrived. If the lag
        // drops from 500 ms to 10 ms, a later result still waits for the one ahead of it.
        while (!closeStatus_ && !delayed_.empty() && delayed_.front().second <= now) {
            due.push_back(std::move(delayed_.front().first));
            delayed_.pop_front();
        }
        return due;
    }

    void OnDone() override {
        std::deque<device::Command> unsent;
        std::shared_ptr<CommandStream> keep;
        std::deque<std::pair<device::CommandResult, std::chrono::steady_clock::time_point>> lost;
        {
            // The stream's state is swapped out under its own lock, and the server's lock is taken
            // only afterwards. Moving self_ into keep ends the self-ownership while the object
            // stays alive to the end of this method.
            std::lock_guard lock(mu_);
            unsent.swap(out_);
            lost.swap(delayed_);
            keep = std::move(self_);
        }
        {
            std::lock_guard lock(owner_.mu_);
            // Results still delayed when the stream ends never reach results_; the test finds them
            // through Discarded().
            for (auto& [r, at] : lost) owner_.discarded_.push_back(std::move(r));
            auto& s = owner_.streams_;
            // Finds nothing for a refused stream, which was not added to streams_.
            s.erase(std::remove(s.begin(), s.end(), keep), s.end());
            // Commands never written wait for the next stream, in order.
            owner_.pendingCommands_.insert(owner_.pendingCommands_.begin(), unsent.begin(),
                                           unsent.end());
            owner_.notify();
        }
        // keep goes last: this object may end with it.
    }

  private:
    // Under mu_.
    void maybeFinish() {
        // Each path that sets closeStatus_ or completes a write comes through here, so whichever
        // happens last ends the stream. finished_ keeps Finish to one call.
        if (closeStatus_ && !writing_ && !finished_) {
            finished_ = true;
            Finish(*closeStatus_);
        }
    }

    FakeManagementServer& owner_;
    std::shared_ptr<CommandStream> self_;  // held until OnDone

    std::mutex mu_;
    // Target of the one outstanding read; it is valid from OnReadDone until the next StartRead.
    device::CommandResult in_;
    std::deque<device::Command> out_;  // the front is being written while writing_
    bool writing_ = false;
    // Once set the stream is closing: Send refuses commands and no new write starts, though Finish
    // may still be waiting for the current write.
    std::optional<grpc::Status> closeStatus_;
    bool finished_ = false;
    // Results read off the transport that the server has not got to yet.
    std::deque<std::pair<device::CommandResult, std::chrono::steady_clock::time_point>> delayed_;
};

// The unary methods use the synchronous API, so serve() may block its thread for a held reply.
// Only the command channel uses the callback API, where a reactor takes the place of a blocked
// thread.
class FakeManagementServer::Service
    : public device::DeviceService::WithCallbackMethod_OpenCommandChannel<
          device::DeviceService::Service> {
  public:
    explicit Service(FakeManagementServer& owner) : owner_(owner) {}

    // Each unary method only pairs its name with its script. The name given must be the one tests
    // pass to Calls(), since that is what gets recorded.
    grpc::Status RequestJoinCode(grpc::ServerContext* ctx,
                                 const device::RequestJoinCodeRequest* req,
                                 device::RequestJoinCodeResponse* resp) override {
        return serve("RequestJoinCode", ctx, *req, resp, owner_.requestJoinCode);
    }
    grpc::Status PollClaim(grpc::ServerContext* ctx, const device::PollClaimRequest* req,
                           device::PollClaimResponse* resp) override {
        return serve("PollClaim", ctx, *req, resp, owner_.pollClaim);
    }
    grpc::Status Heartbeat(grpc::ServerContext* ctx, const device::HeartbeatRequest* req,
                           device::HeartbeatResponse* resp) override {
        return serve("Heartbeat", ctx, *req, resp, owner_.heartbeat);
    }
    grpc::Status ReportEvent(grpc::ServerContext* ctx, const device::ReportEventRequest* req,
                             common::Empty* resp) override {
        return serve("ReportEvent", ctx, *req, resp, owner_.reportEvent);
    }
    grpc::Status RequestBackupUpload(grpc::ServerContext* ctx,
                                     const device::RequestBackupUploadRequest* req,
                                     device::RequestBackupUploadResponse* resp) override {
        return serve("RequestBackupUpload", ctx, *req, resp, owner_.requestBackupUpload);
    }
    grpc::Status RefreshProvisioning(grpc::ServerContext* ctx,
                                     const device::RefreshProvisioningRequest* req,
                                     device::RefreshProvisioningResponse* resp) override {
        return serve("RefreshProvisioning", ctx, *req, resp, owner_.refreshProvisioning);
    }

    grpc::ServerBidiReactor<device::CommandResult, device::Command>* OpenCommandChannel(
        grpc::CallbackServerContext* ctx) override {
        // Comes before the lock below, because record() takes mu_ itself. A stream has no single
        // request message, hence the nullptr.
        owner_.record(std::string(kServicePrefix) + "OpenCommandChannel", *ctx, nullptr);
        auto stream = std::make_shared<CommandStream>(owner_);
        // Held until the pending commands are handed over, so a PushCommand from another thread
        // cannot get ahead of older ones.
        std::lock_guard lock(owner_.mu_);
        owner_.streamsOpened_++;
        // Each refusal is used by one stream, oldest first. A refused stream adds to
        // streamsOpened_ but not to streams_, and the pending commands wait for the next one.
        if (!owner_.refusals_.empty()) {
            auto status = std::move(owner_.refusals_.front());
            owner_.refusals_.pop_front();
            stream->Refuse(stream, std::move(status));
        } else {
            owner_.streams_.push_back(stream);
            stream->Begin(stream);
            while (!owner_.pendingCommands_.empty()) {
                stream->Send(owner_.pendingCommands_.front());
                owner_.pendingCommands_.pop_front();
            }
        }
        owner_.notify();
        // The bare pointer stays valid after the local shared_ptr is gone, because Refuse or Begin
        // has set self_.
        return stream.get();
    }

  private:
    template <class Req, class Resp>
    grpc::Status serve(std::string_view name, grpc::ServerContext* ctx, const Req& req, Resp* resp,
                       Script<Req, Resp>& script) {
        // Recorded before the reply is chosen or held, so a test can see the call while its client
        // is still waiting.
        auto call = owner_.record(std::string(kServicePrefix) + std::string(name), *ctx,
                                  std::make_shared<Req>(req));
        RPCReply<Resp> r = script.Next(req, call);
        // hold() returns false both when the client has cancelled and when the server is stopping;
        // either way the scripted response is dropped.
        if (r.delay > Duration{} && !owner_.hold(r.delay, [ctx] { return ctx->IsCancelled(); }))
            return grpc::Status(grpc::StatusCode::CANCELLED, "held reply abandoned");
        if (!r.status.ok()) return r.status;
        *resp = std::move(r.response);
        return grpc::Status::OK;
    }

    FakeManagementServer& owner_;
};

FakeManagementServer::FakeManagementServer() : FakeManagementServer(Options{}) {}

FakeManagementServer::FakeManagementServer(Options opts)
    : service_(std::make_unique<Service>(*this)), tls_(std::move(opts.tls)) {
    std::shared_ptr<grpc::ServerCredentials> creds;
    // With TLS the server shows its certificate but asks the client for none.
    if (tls_) {
        grpc::SslServerCredentialsOptions o;
        o.pem_key_cert_pairs.push_back({tls_->keyPEM, tls_->certPEM});
        creds = grpc::SslServerCredentials(o);
    } else {
        creds = grpc::InsecureServerCredentials();
    }
    grpc::ServerBuilder b;
    // The port is bound in BuildAndStart, which then fills port_. With opts.port 0 the system
    // chooses one; if binding fails port_ stays 0, which is checked below.
    b.AddListeningPort("127.0.0.1:" + std::to_string(opts.port), creds, &port_);
    // The agent pings an idle command stream; a default server would answer
    // the third ping within its minimum interval with GOAWAY "too_many_pings".
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0);
    b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    b.RegisterService(service_.get());
    server_ = b.BuildAndStart();
    if (!server_ || port_ == 0) throw std::runtime_error("fake management server did not start");
}

FakeManagementServer::~FakeManagementServer() { Stop(); }

void FakeManagementServer::Stop() {
    {
        // Once stopped_ is set DelayReads starts no thread, so the joinable check below cannot
        // miss one. The lock is released before the join and Shutdown, as the reader thread and
        // OnDone both need mu_ to finish.
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        notify();
    }
    if (reader_.joinable()) reader_.join();
    // A deadline of now cancels every call still open, then waits for them.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
}

void FakeManagementServer::DelayReads(Duration lag) {
    std::lock_guard lock(mu_);
    readLag_ = lag;
    // One reader thread serves until Stop(), so later calls change only the lag. Results already
    // delayed keep the due time they were given.
    if (reader_.joinable() || stopped_) return;
    reader_ = std::thread([this] {
        std::unique_lock lock(mu_);
        while (!stopped_) {
            // Releases mu_ while waiting and wakes on any notify() or after about 10 ms, so a
            // result can count a little late: due at 25 ms with wake-ups at 10, 20 and 30, it is
            // taken at 30.
            cv_.wait_for(lock, std::chrono::milliseconds(10));
            const auto now = std::chrono::steady_clock::now();
            for (auto& s : streams_) {
                // Takes the stream's lock under the server's, which is the permitted order.
                // Holding mu_ also keeps OnDone from changing streams_ during the loop.
                auto due = s->TakeDue(now);
                if (due.empty()) continue;
                // Decided when the result falls due, not when it arrived, so a LeaveResultsUnread
                // call in between applies to it.
                auto& into = leaveUnread_ ? unread_ : results_;
                into.insert(into.end(), due.begin(), due.end());
                notify();
            }
        }
    });
}

std::vector<device::CommandResult> FakeManagementServer::Discarded() const {
    std::lock_guard lock(mu_);
    return discarded_;
}

std::string FakeManagementServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::shared_ptr<grpc::Channel> FakeManagementServer::NewChannel(
    const grpc::ChannelArguments& args) const {
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (tls_) {
        grpc::SslCredentialsOptions o;
        // The client trusts the fake's own CA in place of the default roots. The target is an IP
        // address, so the certificate has to cover it unless args override the name.
        o.pem_root_certs = tls_->caPEM;
        creds = grpc::SslCredentials(o);
    } else {
        creds = grpc::InsecureChannelCredentials();
    }
    return grpc::CreateCustomChannel(Address(), creds, args);
}

RecordedCall FakeManagementServer::record(
    const std::string& method, const grpc::ServerContextBase& ctx,
    std::shared_ptr<const google::protobuf::Message> request) {
    RecordedCall c;
    c.method = method;
    for (const auto& [k, v] : ctx.client_metadata()) {
        // Metadata strings are not null-terminated, so they are copied by length.
        std::string key(k.data(), k.size()), value(v.data(), v.size());
        // Only the first authorization value is kept here; it has to be read before key and value
        // are moved below.
        if (key == "authorization" && !c.authorization) c.authorization = value;
        c.metadata.emplace(std::move(key), std::move(value));
    }
    c.peer = ctx.peer();
    auto deadline = ctx.deadline();
    // gRPC reports a call without a deadline as the largest time point; deadlineIn then stays
    // unset. Otherwise it is the time left on arrival, so a 10 s client timeout shows as slightly
    // less.
    if (deadline != std::chrono::system_clock::time_point::max())
        c.deadlineIn = Time::FromSystem(deadline).Sub(Time::Now());
    c.request = std::move(request);
    std::lock_guard lock(mu_);
    calls_.push_back(c);
    notify();
    return c;
}

void FakeManagementServer::notify() {
    // Call with mu_ held. The counter lets WaitUntil notice a change that came while it was not
    // waiting on cv_.
    events_++;
    cv_.notify_all();
}

bool FakeManagementServer::hold(Duration d, const std::function<bool()>& cancelled) {
    const auto deadline = std::chrono::steady_clock::now() + d.Chrono();
    std::unique_lock lock(mu_);
    while (!stopped_) {
        // Runs with mu_ held, so the callback must not call anything that locks the server.
        if (cancelled()) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        // The call's cancellation has no wake-up of ours: look again soon.
        cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)));
    }
    return false;
}

void FakeManagementServer::PushCommand(device::Command cmd) {
    std::lock_guard lock(mu_);
    // Only the newest stream is tried. If it is closing, Send returns false without taking the
    // command, which then waits for the next stream.
    if (streams_.empty() || !streams_.back()->Send(cmd)) pendingCommands_.push_back(std::move(cmd));
    notify();
}

void FakeManagementServer::RefuseNextStream(grpc::Status status) {
    std::lock_guard lock(mu_);
    // Calls add up: two of them refuse the next two streams.
    refusals_.push_back(std::move(status));
}

void FakeManagementServer::AbortStreams(grpc::Status status) {
    std::lock_guard lock(mu_);
    // Only starts the closing. A stream leaves streams_ in OnDone, so a test that needs it gone
    // should use WaitForOpenStreams.
    for (auto& s : streams_) s->Abort(status);
}

void FakeManagementServer::LeaveResultsUnread(bool on) {
    std::lock_guard lock(mu_);
    // Applies to results counted from now on; those already in either list stay there.
    leaveUnread_ = on;
}

std::vector<device::CommandResult> FakeManagementServer::UnreadResults() const {
    std::lock_guard lock(mu_);
    return unread_;
}

std::vector<device::CommandResult> FakeManagementServer::Results() const {
    std::lock_guard lock(mu_);
    return results_;
}

std::vector<device::Command> FakeManagementServer::SentCommands() const {
    std::lock_guard lock(mu_);
    // Commands whose write has completed, which does not show that the client has acted on them.
    return sent_;
}

int FakeManagementServer::StreamsOpened() const {
    std::lock_guard lock(mu_);
    // Includes refused and ended streams, and ClearRecords does not reset it.
    return streamsOpened_;
}

int FakeManagementServer::OpenStreams() const {
    std::lock_guard lock(mu_);
    return int(streams_.size());
}

std::vector<RecordedCall> FakeManagementServer::Calls(std::string_view name) const {
    std::lock_guard lock(mu_);
    if (name.empty()) return calls_;
    // The slash makes the match cover the whole method name: "Event" does not find ReportEvent.
    const std::string suffix = "/" + std::string(name);
    std::vector<RecordedCall> out;
    for (const auto& c : calls_)
        if (c.method.ends_with(suffix)) out.push_back(c);
    return out;
}

void FakeManagementServer::ClearRecords() {
    std::lock_guard lock(mu_);
    // Clears only what has been recorded. Pending commands, queued refusals, open streams and
    // delayed results remain.
    calls_.clear();
    results_.clear();
    unread_.clear();
    discarded_.clear();
    sent_.clear();
}

bool FakeManagementServer::WaitUntil(const std::function<bool()>& pred, Duration timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
    std::unique_lock lock(mu_);
    for (;;) {
        // The counter is read before pred runs without the lock, which it must, as the getters it
        // calls lock mu_. If seen is 7 and a result arrives while pred runs, events_ becomes 8 and
        // the wait below returns at once, so the change is not missed.
        const uint64_t seen = events_;
        lock.unlock();
        if (pred()) return true;
        lock.lock();
        if (!cv_.wait_until(lock, deadline, [&] { return events_ != seen; })) {
            lock.unlock();
            // A last look after the timeout, for a condition that came true without a notify().
            return pred();
        }
    }
}

bool FakeManagementServer::WaitForCalls(std::string_view name, size_t n, Duration timeout) const {
    // Calls already recorded count as well, so n is a total since the start or the last
    // ClearRecords.
    return WaitUntil([&] { return Calls(name).size() >= n; }, timeout);
}

bool FakeManagementServer::WaitForResults(size_t n, Duration timeout) const {
    return WaitUntil([&] { return Results().size() >= n; }, timeout);
}

bool FakeManagementServer::WaitForStreams(int opened, Duration timeout) const {
    return WaitUntil([&] { return StreamsOpened() >= opened; }, timeout);
}

bool FakeManagementServer::WaitForOpenStreams(int open, Duration timeout) const {
    // Tests for equality, since the number can fall as well as rise; a count that holds only
    // briefly can be missed.
    return WaitUntil([&] { return OpenStreams() == open; }, timeout);
}

}  // namespace TestSupport

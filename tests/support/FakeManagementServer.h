// An in-process management server for tests: DeviceService on 127.0.0.1 at
// an ephemeral port, plaintext or TLS, answering every call from a script the
// test writes and recording what the client sent, metadata included.
//
//   TestSupport::FakeManagementServer fake;
//   fake.heartbeat.Push(reply);                       // answered once, in order
//   fake.pollClaim.PushError(grpc::StatusCode::PERMISSION_DENIED, "gone");
//   fake.PushCommand(cmd);                            // now, or when a stream opens
//   ASSERT_TRUE(fake.WaitForResults(1));
//   EXPECT_EQ(fake.Calls("Heartbeat")[0].authorization, "jwt");
//
// A call with nothing queued gets the script's default (OK with an empty
// message unless SetDefault says otherwise). For a client that uses the
// system's roots, point GRPC_DEFAULT_SSL_ROOTS_FILE_PATH at the CA file.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Time.h"
#include "proto/common.pb.h"
#include "proto/device.grpc.pb.h"
#include "proto/device.pb.h"
#include "tests/support/TestCertificates.h"

namespace TestSupport {

// One call as the server saw it.
struct RecordedCall {
    std::string method;  // "/device.DeviceService/Heartbeat"
    std::multimap<std::string, std::string> metadata;
    std::optional<std::string> authorization;  // the "authorization" metadata, if sent
    std::string peer;
    // How long the call had left when it arrived; none without a deadline.
    std::optional<Duration> deadlineIn;
    // The request; null for OpenCommandChannel (its results are in Results()).
    std::shared_ptr<const google::protobuf::Message> request;

    template <class M>
    const M& As() const {
        return dynamic_cast<const M&>(*request);
    }
};

// One scripted answer to a unary call.
template <class Resp>
struct RPCReply {
    grpc::Status status = grpc::Status::OK;
    Resp response;
    // Held before answering; ends early when the server stops or the call is
    // cancelled.
    Duration delay{};

    static RPCReply Ok(Resp r) { return RPCReply{grpc::Status::OK, std::move(r), {}}; }
    static RPCReply Error(grpc::StatusCode code, std::string message) {
        return RPCReply{grpc::Status(code, std::move(message)), Resp{}, {}};
    }
};

// The answers of one unary method: queued replies first, then a handler if
// set, then the default.
template <class Req, class Resp>
class Script {
  public:
    using Handler = std::function<RPCReply<Resp>(const Req&, const RecordedCall&)>;

    void Push(RPCReply<Resp> r) {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(r));
    }
    void Push(Resp r) { Push(RPCReply<Resp>::Ok(std::move(r))); }
    void PushError(grpc::StatusCode code, std::string message) {
        Push(RPCReply<Resp>::Error(code, std::move(message)));
    }
    void SetDefault(RPCReply<Resp> r) {
        std::lock_guard lock(mu_);
        default_ = std::move(r);
    }
    void SetHandler(Handler h) {
        std::lock_guard lock(mu_);
        handler_ = std::move(h);
    }
    // Queued replies not yet used.
    size_t Pending() const {
        std::lock_guard lock(mu_);
        return queue_.size();
    }

    RPCReply<Resp> Next(const Req& req, const RecordedCall& call) {
        Handler h;
        {
            std::lock_guard lock(mu_);
            if (!queue_.empty()) {
                auto r = std::move(queue_.front());
                queue_.pop_front();
                return r;
            }
            if (!handler_) return default_;
            h = handler_;
        }
        return h(req, call);
    }

  private:
    mutable std::mutex mu_;
    std::deque<RPCReply<Resp>> queue_;
    Handler handler_;
    RPCReply<Resp> default_;
};

class FakeManagementServer {
  public:
    struct Options {
        // Serve TLS with these files (MakeTestCertificates); plaintext when unset.
        std::optional<TestCertificates> tls;
        // 0 picks a free port; a test that restarts the server passes the old one.
        int port = 0;
    };

    FakeManagementServer();  // plaintext
    explicit FakeManagementServer(Options opts);
    FakeManagementServer(const FakeManagementServer&) = delete;
    FakeManagementServer& operator=(const FakeManagementServer&) = delete;
    ~FakeManagementServer();

    // "127.0.0.1:<port>".
    std::string Address() const;
    int Port() const { return port_; }
    // A channel of a plain grpc++ client to this server (TLS trusting the
    // test CA where the server serves TLS).
    std::shared_ptr<grpc::Channel> NewChannel(const grpc::ChannelArguments& args = {}) const;

    // Cancels every open call and stops serving. The destructor calls it.
    void Stop();

    Script<device::RequestJoinCodeRequest, device::RequestJoinCodeResponse> requestJoinCode;
    Script<device::PollClaimRequest, device::PollClaimResponse> pollClaim;
    Script<device::HeartbeatRequest, device::HeartbeatResponse> heartbeat;
    Script<device::ReportEventRequest, common::Empty> reportEvent;
    Script<device::RequestBackupUploadRequest, device::RequestBackupUploadResponse>
        requestBackupUpload;
    Script<device::RefreshProvisioningRequest, device::RefreshProvisioningResponse>
        refreshProvisioning;

    // ---- The command stream ----

    // Sends on the newest open stream, or on the next one to open.
    void PushCommand(device::Command cmd);
    // The next stream to open is ended at once with this status.
    void RefuseNextStream(grpc::Status status);
    // Ends every open stream with this status (commands not yet written wait
    // for the next stream).
    void AbortStreams(grpc::Status status = grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                         "stream aborted by the test"));
    // While on, results that arrive are left unread (UnreadResults() keeps
    // them), as by a server that fails before it stores them; the streams
    // stay open and go on taking the agent's writes.
    void LeaveResultsUnread(bool on);
    // While above zero, the server gets to each result only lag after it
    // arrived, and a stream that ends before then loses it (Discarded()), as
    // a server that writes a command or ends the call before it reads.
    void DelayReads(Duration lag);
    std::vector<device::CommandResult> Discarded() const;
    // Results received on any stream, in order.
    std::vector<device::CommandResult> Results() const;
    std::vector<device::CommandResult> UnreadResults() const;
    // Commands written to a stream, in order.
    std::vector<device::Command> SentCommands() const;
    int StreamsOpened() const;
    int OpenStreams() const;

    // ---- Records ----

    // Every call in arrival order, or those whose method ends in "/" + name
    // ("Heartbeat", "OpenCommandChannel").
    std::vector<RecordedCall> Calls(std::string_view name = {}) const;
    template <class M>
    std::vector<M> Requests(std::string_view name) const {
        std::vector<M> out;
        for (const auto& c : Calls(name))
            if (c.request) out.push_back(c.As<M>());
        return out;
    }
    void ClearRecords();

    // ---- Waiting (never sleep in a test) ----

    // Re-evaluates pred after every event of the server until it holds or
    // the timeout passes; pred may call this object's accessors.
    bool WaitUntil(const std::function<bool()>& pred, Duration timeout = kSecond * 60) const;
    bool WaitForCalls(std::string_view name, size_t n, Duration timeout = kSecond * 60) const;
    bool WaitForResults(size_t n, Duration timeout = kSecond * 60) const;
    bool WaitForStreams(int opened, Duration timeout = kSecond * 60) const;
    bool WaitForOpenStreams(int open, Duration timeout = kSecond * 60) const;

  private:
    class Service;
    class CommandStream;
    friend class Service;
    friend class CommandStream;

    RecordedCall record(const std::string& method, const grpc::ServerContextBase& ctx,
                        std::shared_ptr<const google::protobuf::Message> request);
    void notify();  // under mu_
    // Waits for d; false when the server stopped or cancelled() first.
    bool hold(Duration d, const std::function<bool()>& cancelled);

    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::Server> server_;
    std::optional<TestCertificates> tls_;
    int port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    uint64_t events_ = 0;
    bool stopped_ = false;
    std::vector<RecordedCall> calls_;
    std::vector<device::CommandResult> results_;
    bool leaveUnread_ = false;
    std::vector<device::CommandResult> unread_;
    std::vector<device::Command> sent_;
    std::deque<device::Command> pendingCommands_;
    std::deque<grpc::Status> refusals_;
    std::vector<std::shared_ptr<CommandStream>> streams_;  // open, oldest first
    int streamsOpened_ = 0;
    Duration readLag_{};
    std::vector<device::CommandResult> discarded_;
    // Reads the delayed results once they are due.
    std::thread reader_;
};

}  // namespace TestSupport

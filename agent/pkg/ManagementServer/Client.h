// The agent's only way to the management server: one gRPC connection, the
// device token, and a wrapper per call of DeviceService that traces it, puts
// the token in the call's metadata where the call carries it, and reports
// the failures that nobody else reports.
//
// Connect is called once during start-up, before any other task runs; after
// that every method is safe for concurrent use.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent/pkg/ManagementServer/Errors.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "base/Time.h"
#include "proto/common.pb.h"
#include "proto/device.grpc.pb.h"
#include "proto/device.pb.h"

namespace ManagementServer {

// Every call while the client has no connection.
inline const Error kNotConnected = Error::New("management server not connected");
// A send on a command stream that has ended; Recv gives the reason.
inline const Error kStreamClosed = Error::New("command stream closed");
// The server ended the command stream without an error.
inline const Error kStreamEnded = Error::New("command stream ended by the server");

// The command channel: the agent sends results, the server sends commands.
// One thread may Recv while another Sends; sends must not overlap. The stream
// ends when its context ends or the object is destroyed.
class CommandStream {
  public:
    virtual ~CommandStream() = default;
    virtual Error Send(const device::CommandResult& result) = 0;
    // The next command; the error that ended the stream once it has ended.
    virtual Result<device::Command> Recv() = 0;
};

class Client {
  public:
    struct Settings {
        // A keepalive ping after this long without activity on the
        // connection; the connection is dead when it is not answered in
        // keepaliveTimeout. No pings while no call is open.
        Duration keepaliveTime = kSecond * 60;
        Duration keepaliveTimeout = kSecond * 20;
        // Limit of a unary call whose context has no deadline, so a server
        // that never answers cannot hang a loop. Also bounds the wait for the
        // connection when a command stream opens.
        Duration callTimeout = kSecond * 30;
    };

    // address: host and port of the server; insecure: plaintext instead of TLS.
    static std::unique_ptr<Client> New(std::string address, bool insecure);
    static std::unique_ptr<Client> New(std::string address, bool insecure, Settings settings);

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Sets up the connection; no network traffic happens here, the first call
    // connects. Fails only when the address cannot be used at all.
    Error Connect(const Context& ctx);
    // Every later call fails with the RPC layer's "closing" error.
    Error Close();

    // Replaces the device token (raw, without a scheme word); "" removes it.
    void SetDeviceJWT(std::string token);

    Result<device::RequestJoinCodeResponse> RequestJoinCode(
        const Context& ctx, const device::RequestJoinCodeRequest& req);
    Result<device::PollClaimResponse> PollClaim(const Context& ctx,
                                                const device::PollClaimRequest& req);
    Result<device::HeartbeatResponse> Heartbeat(const Context& ctx,
                                                const device::HeartbeatRequest& req);
    Error ReportEvent(const Context& ctx, const device::ReportEventRequest& req);
    Result<device::RequestBackupUploadResponse> RequestBackupUpload(
        const Context& ctx, const device::RequestBackupUploadRequest& req);
    Result<device::RefreshProvisioningResponse> RefreshProvisioning(
        const Context& ctx, const device::RefreshProvisioningRequest& req);
    // Opens the command stream once the connection is up; the stream lives
    // until ctx ends or it is destroyed.
    Result<std::unique_ptr<CommandStream>> OpenCommandChannel(const Context& ctx);

  private:
    Client(std::string address, bool insecure, Settings settings);

    // The token for the "authorization" metadata, "" for none.
    std::string withAuth() const;
    // Runs one unary call through the common steps.
    template <class Resp, class Invoke>
    Result<Resp> unary(const Context& ctx, std::string_view name, bool withToken, bool report,
                       Invoke invoke);
    // The error for a call that cannot be made now, or success.
    Error unavailable(const Context& ctx) const;

    const std::string addr_;
    const bool insecure_;
    const Settings settings_;

    mutable Mutex jwtMutex_;
    std::string deviceJWT_ GUARDED_BY(jwtMutex_);

    // Written once by Connect before any other task runs.
    std::shared_ptr<grpc::Channel> conn_;
    std::unique_ptr<device::DeviceService::Stub> device_;
    std::atomic<bool> closed_{false};
};

}  // namespace ManagementServer

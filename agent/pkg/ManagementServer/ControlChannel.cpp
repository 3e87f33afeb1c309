#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "agent/pkg/ManagementServer/Common.h"
#include "agent/pkg/ManagementServer/Text.h"
#include "base/Log.h"

namespace ManagementServer {
namespace {

int millis(Duration d) {
    return static_cast<int>(std::clamp<int64_t>(d.Milliseconds(), 1, INT32_MAX));
}

// A stream opens only on a live connection, as a unary call fails fast when
// there is none: wait while the channel connects, fail when it cannot.
Error waitReady(const Context& ctx, grpc::Channel& channel, Duration bound) {
    using std::chrono::steady_clock;
    std::optional<Duration> left = ctx.Remaining();
    auto until = steady_clock::now() + std::min(left.value_or(bound), bound).Chrono();
    grpc_connectivity_state state = channel.GetState(true);
    for (;;) {
        switch (state) {
            case GRPC_CHANNEL_READY:
                return {};
            case GRPC_CHANNEL_TRANSIENT_FAILURE:
                return FromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                               "connection to the management server failed"));
            case GRPC_CHANNEL_SHUTDOWN:
                return FromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                               "connection to the management server shut down"));
            default:
                break;
        }
        if (ctx.Done()) return FromStatus(grpc::Status(grpc::StatusCode::CANCELLED, ""), &ctx);
        auto now = steady_clock::now();
        if (now >= until) {
            return FromStatus(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                           "timed out connecting to the management server"));
        }
        // Short slices, so that the end of ctx is seen soon.
        auto slice = std::min<steady_clock::duration>(until - now, std::chrono::milliseconds(100));
        channel.WaitForStateChange(state, std::chrono::system_clock::now() + slice);
        state = channel.GetState(true);
    }
}

class GrpcCommandStream final : public CommandStream {
  public:
    using Stream = grpc::ClientReaderWriter<device::CommandResult, device::Command>;

    GrpcCommandStream(Context ctx, std::unique_ptr<detail::CallScope> scope,
                      std::unique_ptr<Stream> stream)
        : ctx_(std::move(ctx)), scope_(std::move(scope)), stream_(std::move(stream)) {}

    ~GrpcCommandStream() override {
        MutexLock lock(sendMutex_);
        if (ended_) return;
        scope_->Cancel();
        device::Command discard;
        while (stream_->Read(&discard)) {
        }
        stream_->Finish();
    }

    Error Send(const device::CommandResult& result) override {
        MutexLock lock(sendMutex_);
        if (ended_) return endError_;
        std::optional<device::CommandResult> scrubbed;
        if (!stream_->Write(Sendable(result, scrubbed))) return kStreamClosed;
        return {};
    }

    Result<device::Command> Recv() override {
        device::Command cmd;
        // Only the receiving thread sets ended_.
        if (!ended_ && stream_->Read(&cmd)) return cmd;
        MutexLock lock(sendMutex_);
        if (!ended_) {
            grpc::Status status = stream_->Finish();
            endError_ = status.ok() ? kStreamEnded : FromStatus(status, &ctx_);
            ended_ = true;
        }
        return std::unexpected(endError_);
    }

  private:
    Context ctx_;
    std::unique_ptr<detail::CallScope> scope_;
    std::unique_ptr<Stream> stream_;
    // Held by each write and by the stream's end, which gRPC does not allow
    // to overlap.
    Mutex sendMutex_;
    // Written under sendMutex_; read without it only by the receiving thread,
    // the one writer.
    std::atomic<bool> ended_ = false;
    Error endError_ GUARDED_BY(sendMutex_);
};

}  // namespace

Error Client::Connect(const Context& ctx) {
    auto span = Trace::Start(ctx, "ManagementServer/Connect");

    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, millis(settings_.keepaliveTime));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, millis(settings_.keepaliveTimeout));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    // gRPC stops pinging after two pings without data by default; the command
    // stream idles for hours and a dead peer must still be found.
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);

    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (insecure_) {
        Log::Warn("control channel is plaintext", "server", addr_, "reason",
                  "SERVER_INSECURE=true");
        creds = grpc::InsecureChannelCredentials();
    } else {
        // gRPC's TLS: at least TLS 1.2, the system's roots, the server name
        // from the address, no client certificate.
        creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
    }

    // gRPC accepts any target and fails each call later; an address that can
    // never work must fail here, so the agent knows to run offline.
    if (Error err = detail::ValidateAddress(addr_)) {
        span.RecordError(err);
        ErrorRelay::CaptureExceptionWithCtx(ctx, err);
        return err;
    }
    conn_ = grpc::CreateCustomChannel(addr_, creds, args);
    device_ = device::DeviceService::NewStub(conn_);
    return {};
}

Error Client::Close() {
    // gRPC closes a channel when its last user lets go of it; other tasks may
    // still be inside a call, so the channel stays and new calls are refused.
    if (conn_) closed_.store(true);
    return {};
}

Result<device::HeartbeatResponse> Client::Heartbeat(const Context& ctx,
                                                    const device::HeartbeatRequest& req) {
    std::optional<device::HeartbeatRequest> scrubbed;
    const auto& out = Sendable(req, scrubbed);
    return unary<device::HeartbeatResponse>(
        ctx, "Heartbeat", true, true,
        [&](auto& stub, auto* call, auto* resp) { return stub.Heartbeat(call, out, resp); });
}

Result<std::unique_ptr<CommandStream>> Client::OpenCommandChannel(const Context& ctx) {
    auto span = Trace::Start(ctx, "ManagementServer/OpenCommandChannel");
    if (Error err = unavailable(ctx)) {
        span.RecordError(err);
        return std::unexpected(err);
    }
    std::string token = withAuth();
    Error err = detail::CheckToken(token);
    if (!err) err = waitReady(ctx, *conn_, settings_.callTimeout);
    if (err) {
        span.RecordError(err);
        ErrorRelay::CaptureExceptionWithCtx(ctx, err);
        return std::unexpected(err);
    }
    // The stream has no deadline of its own: it stays open as long as ctx.
    auto scope = std::make_unique<detail::CallScope>(ctx, Duration(), token);
    auto stream = device_->OpenCommandChannel(&scope->context());
    return std::make_unique<GrpcCommandStream>(ctx, std::move(scope), std::move(stream));
}

}  // namespace ManagementServer

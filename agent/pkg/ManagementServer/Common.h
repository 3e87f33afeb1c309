// Pieces shared by the call wrappers (not part of the package's interface).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "ErrorRelay/ErrorRelay.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "base/Context.h"
#include "base/Mutex.h"
#include "base/Trace.h"

namespace ManagementServer::detail {

// The gRPC context of one call, bound to the caller's context: it carries the
// caller's deadline (or `fallback` when there is none and fallback is not
// zero), is cancelled when the caller's context ends, and holds the token.
class CallScope {
  public:
    CallScope(const Context& ctx, Duration fallback, const std::string& token);
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope();

    grpc::ClientContext& context() { return *call_; }
    void Cancel();

  private:
    // The cancel hook may run on another thread while the call ends; it
    // reaches the call only through this, under its lock.
    struct Target {
        Mutex mu;
        grpc::ClientContext* call GUARDED_BY(mu) = nullptr;
    };
    std::unique_ptr<grpc::ClientContext> call_;
    std::shared_ptr<Target> target_;
    Context::Hook hook_;
};

// gRPC aborts the process on a header value outside printable ASCII (and
// logs it): such a token fails the call instead, without showing it.
Error CheckToken(const std::string& token);

// Empty when the address can be handed to gRPC; why not otherwise.
Error ValidateAddress(std::string_view address);

}  // namespace ManagementServer::detail

namespace ManagementServer {

template <class Resp, class Invoke>
Result<Resp> Client::unary(const Context& ctx, std::string_view name, bool withToken, bool report,
                           Invoke invoke) {
    auto span = Trace::Start(ctx, fmt::format("ManagementServer/{}", name));
    if (Error err = unavailable(ctx)) {
        span.RecordError(err);
        return std::unexpected(err);
    }
    std::string token = withToken ? withAuth() : std::string();
    if (Error err = detail::CheckToken(token)) {
        span.RecordError(err);
        if (report) ErrorRelay::CaptureExceptionWithCtx(ctx, err);
        return std::unexpected(err);
    }
    detail::CallScope scope(ctx, settings_.callTimeout, token);
    Resp resp;
    grpc::Status status = invoke(*device_, &scope.context(), &resp);
    if (status.ok()) return resp;
    Error err = FromStatus(status, &ctx);
    span.RecordError(err);
    if (report) ErrorRelay::CaptureExceptionWithCtx(ctx, err);
    return std::unexpected(err);
}

}  // namespace ManagementServer

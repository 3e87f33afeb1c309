/*
 * Holds the checks and the per-call gRPC context that surround a request. Client::unary asks
 * unavailable first, then takes the token from withAuth, passes it through CheckToken and builds a
 * CallScope that lives across the stub call. The scope carries deadline and token and turns the
 * end of the caller's context into a cancel. ValidateAddress stands apart from that path and
 * judges the server address by its text alone, without a lookup.
 */
#include "agent/pkg/ManagementServer/Common.h"

#include <arpa/inet.h>

#include <chrono>

#include "base/Format.h"

namespace ManagementServer {

std::string Client::withAuth() const {
    // Returns a copy, so the lock is not held during the network call and SetDeviceJWT never waits
    // for one.
    MutexLock lock(jwtMutex_);
    return deviceJWT_;
}

Error Client::unavailable(const Context& ctx) const {
    // Tested before closed_, so a client without a stub answers kNotConnected even after Close.
    if (!device_) return kNotConnected;
    if (closed_.load()) {
        return FromStatus(
            grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
    }
    // A context that has already ended never reaches the network.
    if (ctx.Done()) return FromStatus(grpc::Status(grpc::StatusCode::CANCELLED, ""), &ctx);
    return {};
}

namespace detail {

CallScope::CallScope(const Context& ctx, Duration fallback, const std::string& token)
    : call_(std::make_unique<grpc::ClientContext>()), target_(std::make_shared<Target>()) {
    std::optional<Duration> left = ctx.Remaining();
    // A fallback of zero leaves the call without any deadline.
    if (!left && fallback > Duration()) left = fallback;
    if (left) {
        // A negative remainder is raised to 0, which makes the deadline now.
        call_->set_deadline(std::chrono::system_clock::now() +
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::max(*left, Duration()).Chrono()));
    }
    // Raw, as held: the server takes the token without a scheme word.
    if (!token.empty()) call_->AddMetadata("authorization", token);
    // Set before the hook is registered, so a cancel that comes at once finds the call.
    target_->call = call_.get();
    // Captures the shared Target and not `this`: a hook still running on another thread keeps the
    // Target alive after the scope is gone.
    hook_ = ctx.OnCancel([t = target_] {
        MutexLock lock(t->mu);
        if (t->call) t->call->TryCancel();
    });
}

CallScope::~CallScope() {
    // After the release, clearing the pointer under the lock settles a race with a running hook:
    // it either finishes TryCancel first or finds null. call_ is destroyed only after this body.
    hook_.Release();
    MutexLock lock(target_->mu);
    target_->call = nullptr;
}

void CallScope::Cancel() {
    MutexLock lock(target_->mu);
    if (target_->call) target_->call->TryCancel();
}

Error CheckToken(const std::string& token) {
    for (unsigned char c : token) {
        // Control characters count as well: a token that ends in a newline (0x0a) fails here.
        if (c < 0x20 || c > 0x7e) {
            return FromStatus(grpc::Status(
                grpc::StatusCode::INTERNAL,
                R"(header key "authorization" contains value with non-printable ASCII characters)"));
        }
    }
    return {};
}

namespace {

bool validHostname(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (const auto& label : Split(host, ".")) {
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
            if (!ok) return false;
        }
    }
    return true;
}

bool validPort(std::string_view port) {
    // Five digits keep n at 99999 or less, so the sum below cannot overflow.
    if (port.empty() || port.size() > 5) return false;
    int n = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 65535;
}

}  // namespace

Error ValidateAddress(std::string_view address) {
    auto invalid = [&](std::string_view why) {
        return Errorf("invalid management server address {}: {}", Quote(address), why);
    };
    std::string_view rest = address;
    // gRPC's own name for its default resolver.
    if (StartsWith(rest, "dns:///")) rest.remove_prefix(7);
    if (rest.empty()) return invalid("empty");
    std::string_view host = rest, port;
    if (rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return invalid("unterminated IPv6 address");
        // For "[::1]:50051" close is 4, which gives the host "::1" and leaves ":50051" as the
        // rest.
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return invalid("junk after the IPv6 address");
            port = after.substr(1);
            if (!validPort(port)) return invalid("bad port");
        }
        in6_addr a6;
        // inet_pton needs a terminated string, which a view into the address is not.
        if (!inet_pton(AF_INET6, std::string(host).c_str(), &a6))
            return invalid("bad IPv6 address");
        return {};
    }
    // The last colon splits host and port, so an IPv6 address without brackets leaves a colon in
    // the host and is caught below.
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return invalid("an IPv6 address needs brackets");
        }
        if (!validPort(port)) return invalid("bad port");
    }
    // No port: gRPC uses 443.
    if (!validHostname(host)) return invalid("bad host name");
    return {};
}

}  // namespace detail
}  // namespace ManagementServer

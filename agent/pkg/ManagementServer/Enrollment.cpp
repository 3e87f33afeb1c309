/*
 * Sends four calls of the management-server client, from asking for a join code to refreshing the
 * provisioning. Each method passes its request through Sendable, so text that is not UTF-8 goes
 * out in a scrubbed copy, then hands unary the call's name, two flags and a lambda that invokes
 * the stub. The first flag is false for the two calls made before there is a token and true for
 * the other two.
 */
#include "agent/pkg/ManagementServer/Common.h"
#include "agent/pkg/ManagementServer/Text.h"

namespace ManagementServer {

// The join code and the claim polls come before the terminal holds a token:
// they never carry one.

Result<device::RequestJoinCodeResponse> Client::RequestJoinCode(
    const Context& ctx, const device::RequestJoinCodeRequest& req) {
    // Declared outside the call because out may refer to this copy, which must live until unary
    // returns.
    std::optional<device::RequestJoinCodeRequest> scrubbed;
    const auto& out = Sendable(req, scrubbed);
    return unary<device::RequestJoinCodeResponse>(
        ctx, "RequestJoinCode", false, false,
        [&](auto& stub, auto* call, auto* resp) { return stub.RequestJoinCode(call, out, resp); });
}

Result<device::PollClaimResponse> Client::PollClaim(const Context& ctx,
                                                    const device::PollClaimRequest& req) {
    std::optional<device::PollClaimRequest> scrubbed;
    const auto& out = Sendable(req, scrubbed);
    return unary<device::PollClaimResponse>(
        ctx, "PollClaim", false, false,
        [&](auto& stub, auto* call, auto* resp) { return stub.PollClaim(call, out, resp); });
}

Error Client::ReportEvent(const Context& ctx, const device::ReportEventRequest& req) {
    std::optional<device::ReportEventRequest> scrubbed;
    const auto& out = Sendable(req, scrubbed);
    auto r = unary<common::Empty>(
        ctx, "ReportEvent", true, false,
        [&](auto& stub, auto* call, auto* resp) { return stub.ReportEvent(call, out, resp); });
    // The empty reply tells the caller nothing, so success becomes an Error that tests false.
    return r ? Error() : r.error();
}

Result<device::RefreshProvisioningResponse> Client::RefreshProvisioning(
    const Context& ctx, const device::RefreshProvisioningRequest& req) {
    std::optional<device::RefreshProvisioningRequest> scrubbed;
    const auto& out = Sendable(req, scrubbed);
    return unary<device::RefreshProvisioningResponse>(
        ctx, "RefreshProvisioning", true, false, [&](auto& stub, auto* call, auto* resp) {
            return stub.RefreshProvisioning(call, out, resp);
        });
}

}  // namespace ManagementServer

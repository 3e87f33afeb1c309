#include "agent/pkg/ManagementServer/Common.h"

namespace ManagementServer {

// The join code and the claim polls come before the terminal holds a token:
// they never carry one.

Result<device::RequestJoinCodeResponse> Client::RequestJoinCode(
    const Context& ctx, const device::RequestJoinCodeRequest& req) {
    return unary<device::RequestJoinCodeResponse>(
        ctx, "RequestJoinCode", false, false,
        [&](auto& stub, auto* call, auto* resp) { return stub.RequestJoinCode(call, req, resp); });
}

Result<device::PollClaimResponse> Client::PollClaim(const Context& ctx,
                                                    const device::PollClaimRequest& req) {
    return unary<device::PollClaimResponse>(
        ctx, "PollClaim", false, false,
        [&](auto& stub, auto* call, auto* resp) { return stub.PollClaim(call, req, resp); });
}

Error Client::ReportEvent(const Context& ctx, const device::ReportEventRequest& req) {
    auto r = unary<common::Empty>(
        ctx, "ReportEvent", true, false,
        [&](auto& stub, auto* call, auto* resp) { return stub.ReportEvent(call, req, resp); });
    return r ? Error() : r.error();
}

Result<device::RefreshProvisioningResponse> Client::RefreshProvisioning(
    const Context& ctx, const device::RefreshProvisioningRequest& req) {
    return unary<device::RefreshProvisioningResponse>(
        ctx, "RefreshProvisioning", true, false, [&](auto& stub, auto* call, auto* resp) {
            return stub.RefreshProvisioning(call, req, resp);
        });
}

}  // namespace ManagementServer

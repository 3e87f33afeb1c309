/*
 * Sends the backup upload request through Client::unary, with the device token attached and
 * failures reported to ErrorRelay.
 */
#include "agent/pkg/ManagementServer/Common.h"
#include "agent/pkg/ManagementServer/Text.h"

namespace ManagementServer {

Result<device::RequestBackupUploadResponse> Client::RequestBackupUpload(
    const Context& ctx, const device::RequestBackupUploadRequest& req) {
    // Must live until unary returns, as the lambda uses `out` during the call.
    std::optional<device::RequestBackupUploadRequest> scrubbed;
    const auto& out = Sendable(req, scrubbed);
    return unary<device::RequestBackupUploadResponse>(
        ctx, "RequestBackupUpload", true, true, [&](auto& stub, auto* call, auto* resp) {
            return stub.RequestBackupUpload(call, out, resp);
        });
}

}  // namespace ManagementServer

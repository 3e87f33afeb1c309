#include "agent/pkg/ManagementServer/Common.h"

namespace ManagementServer {

Result<device::RequestBackupUploadResponse> Client::RequestBackupUpload(
    const Context& ctx, const device::RequestBackupUploadRequest& req) {
    return unary<device::RequestBackupUploadResponse>(
        ctx, "RequestBackupUpload", true, true, [&](auto& stub, auto* call, auto* resp) {
            return stub.RequestBackupUpload(call, req, resp);
        });
}

}  // namespace ManagementServer

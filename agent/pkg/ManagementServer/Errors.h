// Call errors of the management-server client and the judgements callers make
// of them. A failed call's error reads as gRPC prints a status ("rpc error:
// code = PermissionDenied desc = ...") and wraps the error value of its code,
// so callers test the code with Code() or Is(err, CodeError(...)).
#pragma once

#include <grpcpp/support/status.h>

#include <optional>
#include <string_view>

#include "base/Context.h"
#include "base/Error.h"

namespace ManagementServer {

// The error value of one status code (codes outside the enumeration count as
// Unknown).
const Error& CodeError(grpc::StatusCode code);
// The code's name as gRPC prints it: "PermissionDenied", "Unauthenticated".
std::string_view CodeName(grpc::StatusCode code);

// The error of a call's status; success for OK. When ctx has ended, its
// error (kCanceled, kDeadlineExceeded) is wrapped too.
Error FromStatus(const grpc::Status& status, const Context* ctx = nullptr);

// The status code an error carries; nullopt for an error that did not come
// from a call (or for success).
std::optional<grpc::StatusCode> Code(const Error& err);

// The server refuses this terminal: PermissionDenied.
bool DeviceRefused(const Error& err);
// The server does not accept this terminal's identity: PermissionDenied or
// Unauthenticated.
bool IdentityRejected(const Error& err);

}  // namespace ManagementServer

/*
 * Turns gRPC statuses into Error values and reads the code back out of them. One shared Error
 * exists per code: FromStatus puts it among the causes, and Code finds it by testing an error
 * against those same values, so the text is never parsed. The two judgements at the end rest on
 * Code.
 */
#include "agent/pkg/ManagementServer/Errors.h"

#include <array>

#include "base/Format.h"

namespace ManagementServer {
namespace {

constexpr int kCodes = 17;  // OK .. Unauthenticated

// Indexed by the numeric status code, so the order must follow the enumeration: 7 is
// PermissionDenied, 16 Unauthenticated.
constexpr std::array<std::string_view, kCodes> kNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

// Keeps lookups inside both tables: 20 or -1 becomes 2, Unknown.
int index(grpc::StatusCode code) {
    int n = static_cast<int>(code);
    return n >= 0 && n < kCodes ? n : static_cast<int>(grpc::StatusCode::UNKNOWN);
}

const std::array<Error, kCodes>& codeErrors() {
    // Built once, on first use. Is must meet the same values later, as a fresh Error with equal
    // text does not match.
    static const std::array<Error, kCodes> errors = [] {
        std::array<Error, kCodes> e;
        for (int i = 0; i < kCodes; i++) e[i] = Error::New(std::string(kNames[i]));
        return e;
    }();
    return errors;
}

}  // namespace

const Error& CodeError(grpc::StatusCode code) { return codeErrors()[index(code)]; }

std::string_view CodeName(grpc::StatusCode code) { return kNames[index(code)]; }

Error FromStatus(const grpc::Status& status, const Context* ctx) {
    if (status.ok()) return {};
    grpc::StatusCode code = status.error_code();
    // The server's text may hold any bytes.
    std::string desc = ValidUTF8(status.error_message());
    Error done = ctx ? ctx->Err() : Error();
    // A call cancelled because the caller's context ended says why it ended,
    // as a deadline when that was the reason.
    if (done && code == grpc::StatusCode::CANCELLED) {
        if (Is(done, kDeadlineExceeded)) code = grpc::StatusCode::DEADLINE_EXCEEDED;
        desc = done.Text();
    }
    std::vector<Error> causes{CodeError(code)};
    // Added whatever the code is, so an Unavailable status after a cancel still answers to
    // kCanceled.
    if (done) causes.push_back(done);
    return Error::Make(fmt::format("rpc error: code = {} desc = {}", CodeName(code), desc),
                       std::move(causes));
}

std::optional<grpc::StatusCode> Code(const Error& err) {
    if (!err) return std::nullopt;
    const auto& errors = codeErrors();
    // Starts at 1 because OK is no failure. If an error wraps two codes, the lower number is
    // returned.
    for (int i = 1; i < kCodes; i++) {
        if (Is(err, errors[i])) return static_cast<grpc::StatusCode>(i);
    }
    return std::nullopt;
}

bool DeviceRefused(const Error& err) { return Code(err) == grpc::StatusCode::PERMISSION_DENIED; }

bool IdentityRejected(const Error& err) {
    auto code = Code(err);
    return code == grpc::StatusCode::PERMISSION_DENIED || code == grpc::StatusCode::UNAUTHENTICATED;
}

}  // namespace ManagementServer

// Error values to HTTP statuses and the numeric codes the web interface knows.
#pragma once

#include <string>

#include "base/Error.h"

namespace HTTPError {

enum Code {
    InternalServerError = 1,
    InvalidData = 2,
    NotFound = 3,
    Unauthorized = 4,
    FailedToInsert = 5,
    NotEnrolled = 6,
    LockedOut = 7,
    CodeReplayed = 8,
    NotImplemented = 9,
    PrinterNotFound = 10,  // in the enumeration, never sent
    CommandExpired = 11,
    UnknownCommandType = 12,
    IncorrectStatus = 13,
    SpoolerUnavailable = 14,
    StillCollecting = 15,
};

// The seconds a "still collecting" reply asks a client to wait before it
// reads again (its Retry-After).
inline constexpr int kRetryAfterSeconds = 3;

struct ErrorResponse {
    int Code = 0;
    std::string Message;
    template <class V>
    void visit(V& v) {
        v("code", Code);
        v("message", Message);
    }
};

struct Mapped {
    int status;
    ErrorResponse body;
};

// The first matching row of the table wins.
Mapped Response(const Error& err);

}  // namespace HTTPError

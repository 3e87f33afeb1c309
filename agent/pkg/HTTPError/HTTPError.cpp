/*
 * Turns an error value into an HTTP status and a JSON-ready body by scanning a fixed table from
 * top to bottom. Row order matters when an error wraps several known values.
 */
#include "agent/pkg/HTTPError/HTTPError.h"

#include "agent/pkg/enums/error.h"

namespace HTTPError {

Mapped Response(const Error& err) {
    struct Row {
        const Error* value;
        const Error* also;
        int status;
        int code;
        // When set, the body carries the text of kItemNotFound instead of the error's own, so a
        // wrapped detail such as a printer name is not sent.
        bool fixedMessage;
    };
    static const Row rows[] = {
        {&error::kInvalidData, nullptr, 400, InvalidData, false},
        {&error::kItemNotFound, &error::kPrinterNotFound, 404, NotFound, true},
        {&error::kUnauthorized, nullptr, 401, Unauthorized, false},
        {&error::kTOTPCodeAlreadyUsed, nullptr, 401, CodeReplayed, false},
        {&error::kLockedOut, nullptr, 429, LockedOut, false},
        {&error::kTerminalNotEnrolled, nullptr, 409, NotEnrolled, false},
        {&error::kIncorrectStatus, nullptr, 409, IncorrectStatus, false},
        {&error::kFailedToInsert, nullptr, 400, FailedToInsert, false},
        {&error::kCommandExpired, nullptr, 410, CommandExpired, false},
        {&error::kUnsupportedCommandType, nullptr, 400, UnknownCommandType, false},
        {&error::kNotImplemented, nullptr, 501, NotImplemented, false},
        // The agent answers; the spooler behind it did not.
        {&error::kSpoolerUnavailable, nullptr, 503, SpoolerUnavailable, false},
        {&error::kStillCollecting, nullptr, 503, StillCollecting, false},
    };
    for (const auto& r : rows) {
        if (Is(err, *r.value) || (r.also && Is(err, *r.also)))
            return {r.status, {r.code, r.fixedMessage ? error::kItemNotFound.Text() : err.Text()}};
    }
    // An error that matches no row becomes a 500 with its full text as the message.
    return {500, {InternalServerError, err.Text()}};
}

}  // namespace HTTPError

/*
 * Checks the mapping from error values to status, numeric code and message, one table entry per
 * expected reply. Bare values, wrapped values and errors that match nothing all go through the
 * same call. The entry that combines two values fixes the order of the rows in the mapping.
 */
#include "agent/pkg/HTTPError/HTTPError.h"

#include <gtest/gtest.h>

#include "agent/pkg/enums/error.h"

TEST(HTTPError, TableInOrder) {
    struct Case {
        Error err;
        // Written as plain numbers, not enumerators, so renumbering a code that clients already
        // know fails here.
        int status, code;
        // Wrapped detail follows the value's text, as in "invalid data: bad", except for not-found
        // errors, where "EPSON" must not appear.
        std::string message;
    } cases[] = {
        {Wrap(error::kInvalidData, "bad"), 400, 2, "invalid data: bad"},
        {Wrap(error::kPrinterNotFound, "EPSON"), 404, 3, "item not found"},
        {error::kItemNotFound, 404, 3, "item not found"},
        {error::kUnauthorized, 401, 4, "unauthorized"},
        {error::kTOTPCodeAlreadyUsed, 401, 8, "totp code already used"},
        {Wrap(error::kLockedOut, "wait"), 429, 7, "locked out: wait"},
        {error::kTerminalNotEnrolled, 409, 6, "terminal not enrolled"},
        {Wrap(error::kIncorrectStatus, "a calibration is already running"), 409, 13,
         "incorrect status: a calibration is already running"},
        {error::kFailedToInsert, 400, 5, "failed to insert"},
        {error::kCommandExpired, 410, 11, "command expired"},
        {error::kUnsupportedCommandType, 400, 12, "unsupported command type"},
        {error::kNotImplemented, 501, 9, "not implemented"},
        {Errorf("{}: lpstat -v: exit status 1: lpstat: Scheduler is not running.",
                error::kSpoolerUnavailable),
         503, 14,
         "the print spooler did not answer: lpstat -v: exit status 1: lpstat: Scheduler is not "
         "running."},
        {Wrap(error::kStillCollecting, "the status is being read"), 503, 15,
         "still collecting: the status is being read"},
        {error::kTerminalAlreadyEnrolled, 500, 1, "terminal already enrolled"},
        {Error::New("disk on fire"), 500, 1, "disk on fire"},
        // Two values: the earlier row wins.
        {Errorf("{}: {}", error::kIncorrectStatus, error::kInvalidData), 400, 2,
         "incorrect status: invalid data"},
    };
    for (const auto& c : cases) {
        auto m = HTTPError::Response(c.err);
        // The error text labels a failure, and EXPECT lets the remaining entries run.
        EXPECT_EQ(m.status, c.status) << c.err.Text();
        EXPECT_EQ(m.body.Code, c.code) << c.err.Text();
        EXPECT_EQ(m.body.Message, c.message) << c.err.Text();
    }
}

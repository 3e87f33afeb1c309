// The shared error values. Test for them with Is(err, error::kInvalidData),
// which sees through any wrapping; never compare their texts. (glibc's
// <error.h> declares a function error() and cannot be included beside this.)
#pragma once

#include "base/Error.h"

namespace error {

inline const Error kInternalServerError = Error::New("internal server error");
inline const Error kInvalidData = Error::New("invalid data");
inline const Error kItemNotFound = Error::New("item not found");
inline const Error kUnauthorized = Error::New("unauthorized");
inline const Error kFailedToInsert = Error::New("failed to insert");
inline const Error kTerminalNotEnrolled = Error::New("terminal not enrolled");
inline const Error kTerminalAlreadyEnrolled = Error::New("terminal already enrolled");
inline const Error kIncorrectStatus = Error::New("incorrect status");
inline const Error kTOTPCodeAlreadyUsed = Error::New("totp code already used");
inline const Error kLockedOut = Error::New("locked out");
inline const Error kPrinterNotFound = Error::New("printer not found");
inline const Error kCommandExpired = Error::New("command expired");
inline const Error kUnsupportedCommandType = Error::New("unsupported command type");
inline const Error kCommandAlreadyInFlight = Error::New("command already in flight");
inline const Error kHostnameConfirmationMismatch =
    Error::New("hostname confirmation does not match");
inline const Error kNotImplemented = Error::New("not implemented");
// Wrapped with the spooler tool's failure: its queues could not be listed.
inline const Error kSpoolerUnavailable = Error::New("the print spooler did not answer");
// A slow read still under way past what its reader waits: asked again, it
// answers once it has ended.
inline const Error kStillCollecting = Error::New("still collecting");
// Wrapped with its reason: InternalErrors::UpdateDeferred.
inline const Error kUpdateDeferred = Error::New("update deferred");
inline const Error kNothingToApply = Error::New("nothing to apply");
inline const Error kRustDeskPasswordNotApplied =
    Error::New("the rustdesk permanent password did not apply");
inline const Error kRustDeskConfigNotReadBack =
    Error::New("the rustdesk config did not read back after the restore");

}  // namespace error

// Judging command outcomes.
#pragma once

#include <string_view>

#include "base/Error.h"

namespace InternalErrors {

// A command outcome that counts as success: no error, or one that wraps
// "nothing to apply".
bool Benign(const Error& err);

// A handler that answers this leaves its command unfinished: nothing is
// recorded as seen and no result goes out; the area that ran it finishes it
// later (LinkOperations::FinishCommandLater).
inline const Error kCommandUnfinished = Error::New("command unfinished");

// "update deferred: <reason>", testable as error::kUpdateDeferred.
Error UpdateDeferred(std::string_view reason);

}  // namespace InternalErrors

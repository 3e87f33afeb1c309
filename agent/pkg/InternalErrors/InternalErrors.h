// Judging command outcomes.
#pragma once

#include <string_view>

#include "base/Error.h"

namespace InternalErrors {

// A command outcome that counts as success: no error, or one that wraps
// "nothing to apply".
bool Benign(const Error& err);

// "update deferred: <reason>", testable as error::kUpdateDeferred.
Error UpdateDeferred(std::string_view reason);

}  // namespace InternalErrors

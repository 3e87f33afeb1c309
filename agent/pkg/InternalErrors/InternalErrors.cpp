/*
 * Tells outcomes apart by error identity, not by text, so an error wrapped with a reason stays
 * testable.
 */
#include "agent/pkg/InternalErrors/InternalErrors.h"

#include "agent/pkg/enums/error.h"

namespace InternalErrors {

bool Benign(const Error& err) { return !err || Is(err, error::kNothingToApply); }

Error UpdateDeferred(std::string_view reason) { return Wrap(error::kUpdateDeferred, reason); }

}  // namespace InternalErrors

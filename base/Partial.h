// A value together with the error that cut it short. Only for the operations
// whose callers use what was obtained before a failure (a record decoded up to
// its bad member, the names moved before a write failed); everything else
// answers Result<T>. Unpacked as
//   auto [cfg, err] = store.GetConfig(ctx);
#pragma once

#include "base/Error.h"

template <class T>
struct Partial {
    T value{};
    Error err;
};

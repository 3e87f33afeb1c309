// The agent's durable state as the areas hold it: the one store over the
// files of the state directory. Nothing substitutes it; tests run it on a
// temporary directory, with its file-call layer where they need faults.
//
//   auto [cal, err] = store.Get(ctx, StateStore::records::kCalibration);
//   store.Update(ctx, StateStore::records::kUpdate, [&](UpdateState& st) { ... });
#pragma once

#include "agent/DB/StateStore/FileStore.h"

// The printers added by hand.
#include "agent/DB/StateStore/StateStore.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

DB::Loaded<std::vector<ManualPrinter>> StateStore::GetManualPrinters(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetManualPrinters");
    auto got = getJSON<std::vector<ManualPrinter>>(ctx, kPrintersFile);
    // Callers take the list without looking at the error, so a damaged file
    // must not hand them half a list.
    if (got.err) {
        span.RecordError(got.err);
        got.value.clear();
    }
    return got;
}

Error StateStore::SaveManualPrinters(const Context& ctx, const std::vector<ManualPrinter>& ps) {
    auto span = Trace::Start(ctx, "StateStore/SaveManualPrinters");
    Error err = writeRecord(ctx, kPrintersFile, ps, Json::kEmptyArray);
    span.RecordError(err);
    return err;
}

}  // namespace StateStore

// The printers added by hand.
#include "agent/DB/StateStore/FileStore.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

Result<std::vector<ManualPrinter>> FileStore::GetManualPrinters(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetManualPrinters");
    auto got = getJSON<std::vector<ManualPrinter>>(ctx, kPrintersFile);
    // A damaged file must never hand a caller half a list.
    if (got.err) {
        span.RecordError(got.err);
        return std::unexpected(got.err);
    }
    return std::move(got.value);
}

Error FileStore::SaveManualPrinters(const Context& ctx, const std::vector<ManualPrinter>& ps) {
    auto span = Trace::Start(ctx, "StateStore/SaveManualPrinters");
    Error err = writeRecord(ctx, kPrintersFile, ps, Json::kEmptyArray);
    span.RecordError(err);
    return err;
}

}  // namespace StateStore

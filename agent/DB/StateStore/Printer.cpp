// The printers added by hand.
#include "agent/DB/StateStore/FileStore.h"

namespace StateStore {

using namespace DataStructures;

// A damaged file must never hand a caller half a list.
Result<std::vector<ManualPrinter>> FileStore::GetManualPrinters(const Context& ctx) {
    return getWholeOp(ctx, "StateStore/GetManualPrinters", records::kPrinters);
}

Error FileStore::SaveManualPrinters(const Context& ctx, const std::vector<ManualPrinter>& ps) {
    return saveOp(ctx, "StateStore/SaveManualPrinters", records::kPrinters, ps);
}

}  // namespace StateStore

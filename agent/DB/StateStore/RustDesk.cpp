// The RustDesk client's salt and id as last set or learned.
#include "agent/DB/StateStore/FileStore.h"

namespace StateStore {

using namespace DataStructures;

Partial<RustDeskRecord> FileStore::GetRustDesk(const Context& ctx) {
    return getOp(ctx, "StateStore/GetRustDesk", records::kRustDesk);
}

Error FileStore::SaveRustDesk(const Context& ctx, const RustDeskRecord& rec) {
    return saveOp(ctx, "StateStore/SaveRustDesk", records::kRustDesk, rec);
}

}  // namespace StateStore

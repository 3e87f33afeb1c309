// The RustDesk client's salt and id as last set or learned.
#include "agent/DB/StateStore/FileStore.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

Partial<RustDeskRecord> FileStore::GetRustDesk(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetRustDesk");
    auto got = getJSON<RustDeskRecord>(ctx, kRustDeskFile);
    span.RecordError(got.err);
    return got;
}

Error FileStore::SaveRustDesk(const Context& ctx, const RustDeskRecord& rec) {
    auto span = Trace::Start(ctx, "StateStore/SaveRustDesk");
    Error err = writeRecord(ctx, kRustDeskFile, rec);
    span.RecordError(err);
    return err;
}

}  // namespace StateStore

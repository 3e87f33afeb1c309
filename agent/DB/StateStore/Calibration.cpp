// The touch calibration record.
#include "agent/DB/StateStore/FileStore.h"

namespace StateStore {

using namespace DataStructures;

// This, SaveCalibration and ClearCalibration must name the same record, since that is what ties
// them to one file; the string differs so each operation can be told apart.
Partial<CalibrationRecord> FileStore::GetCalibration(const Context& ctx) {
    return getOp(ctx, "StateStore/GetCalibration", records::kCalibration);
}

Error FileStore::SaveCalibration(const Context& ctx, const CalibrationRecord& rec) {
    return saveOp(ctx, "StateStore/SaveCalibration", records::kCalibration, rec);
}

Error FileStore::ClearCalibration(const Context& ctx) {
    return clearOp(ctx, "StateStore/ClearCalibration", records::kCalibration);
}

}  // namespace StateStore

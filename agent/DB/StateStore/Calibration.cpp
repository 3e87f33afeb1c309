// The touch calibration record.
#include "agent/DB/StateStore/FileStore.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

Partial<CalibrationRecord> FileStore::GetCalibration(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetCalibration");
    auto got = getJSON<CalibrationRecord>(ctx, kCalibrationFile);
    span.RecordError(got.err);
    return got;
}

Error FileStore::SaveCalibration(const Context& ctx, const CalibrationRecord& rec) {
    auto span = Trace::Start(ctx, "StateStore/SaveCalibration");
    Error err = writeRecord(ctx, kCalibrationFile, rec);
    span.RecordError(err);
    return err;
}

Error FileStore::ClearCalibration(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/ClearCalibration");
    Error err = remove(ctx, kCalibrationFile);
    span.RecordError(err);
    return err;
}

}  // namespace StateStore

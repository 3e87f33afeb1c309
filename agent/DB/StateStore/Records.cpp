// The codecs of the records in Records.h, each instantiated here once, so
// that only the store's own sources need every record's complete type.
#include "agent/DB/StateStore/Records.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "agent/DataStructures/Calibration.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Printing.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/DataStructures/Store.h"
#include "agent/DataStructures/Update.h"
#include "base/Format.h"

namespace StateStore::codec {

namespace {

// Two-space indented JSON and a line feed.
Result<std::string> dumpJSON(const Json::Value& v) {
    // An exception from the JSON writer is turned into an Error here, so an encoder fails through
    // its Result and the caller writes nothing.
    try {
        return Json::Dump(v, 2) + "\n";
    } catch (const std::exception& e) {
        return std::unexpected(Error::New(std::string("json: ") + e.what()));
    }
}

}  // namespace

// The bodies are visible in this source alone, so a record type or flag set without a matching
// line in the list below leaves its codec undefined at link time.
template <class T, unsigned Flags>
Result<std::string> JSONCodec<T, Flags>::encode(const T& v) {
    return dumpJSON(Json::ToValue(v, Flags));
}
template <class T, unsigned Flags>
Error JSONCodec<T, Flags>::decode(std::string_view text, T& v) {
    return Json::Decode(text, v);
}

using namespace DataStructures;

template struct JSONCodec<Identity>;
template struct JSONCodec<EnrollmentState>;
template struct JSONCodec<AgentConfig>;
template struct JSONCodec<ProvisioningState>;
template struct JSONCodec<PreEnrollUpgradeRecord>;
template struct JSONCodec<CalibrationRecord>;
// Flags is part of the codec's type, so it must equal the flags given to JSONRecord in Records.h;
// the same vector with other flags would be a different, undefined codec.
template struct JSONCodec<std::vector<ManualPrinter>, Json::kEmptyArray>;
template struct JSONCodec<RustDeskRecord>;
template struct JSONCodec<UpdateState>;
template struct JSONCodec<LegacyHolds>;
template struct JSONCodec<std::vector<QueuedResult>, Json::kEmptyArray>;
template struct JSONCodec<std::vector<SeenRequest>, Json::kEmptyArray>;
template struct JSONCodec<GuardActivation>;

Result<std::string> encodeMarker(const std::string& s) { return s + "\n"; }
Error decodeMarker(std::string_view text, std::string& s) {
    // Only the end is cut: "abc \r\n" gives "abc", while leading blanks stay. Text that itself
    // ends in a blank does not survive a round trip, and an empty file gives an empty string
    // without an error.
    s = TrimRight(text, "\n\r ");
    return {};
}

Result<std::string> encodeSeconds(const Time& t) { return FormatRFC3339Seconds(t) + "\n"; }
Error decodeSeconds(std::string_view text, Time& t) {
    auto parsed = ParseRFC3339(TrimSpace(text));
    if (!parsed) return parsed.error();
    // Assigned only after parsing succeeded, so a damaged file leaves the caller's time as it was.
    t = *parsed;
    return {};
}

Result<std::string> encodeBytes(const std::vector<uint8_t>& b) {
    // No line feed is added, since decodeBytes takes every byte as data and would hand it back as
    // part of the value.
    return std::string(b.begin(), b.end());
}
Error decodeBytes(std::string_view text, std::vector<uint8_t>& b) {
    b.assign(text.begin(), text.end());
    return {};
}

Result<std::string> encodeProvisioning(const ProvisioningState& st) {
    Json::Value v = Json::ToValue(st);
    // The key must stay the one that ProvisioningState's own visit uses, or the output would hold
    // a second, stray member.
    if (st.Steps.empty()) v["steps"] = Json::Value::array();
    return dumpJSON(v);
}

}  // namespace StateStore::codec

// Identity, the enrolled marker, the device key, the configuration and the
// small markers of versions, heartbeat and boot.
#include <sys/stat.h>

#include <cerrno>

#include "agent/DB/StateStore/FileStore.h"

namespace StateStore {

using namespace DataStructures;

Partial<Identity> FileStore::GetIdentity(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetIdentity");
    Partial<Identity> got;
    Error err = read(ctx, records::kIdentity, got.value);
    if (Is(err, kNotExist)) return {};
    // The marker is the truth; the member stored in the JSON never counts,
    // not even in a record that decoded only in part.
    got.value.Enrolled = !err && exists(records::kEnrolled.name);
    span.RecordError(err);
    got.err = err;
    return got;
}

Error FileStore::SaveIdentity(const Context& ctx, const Identity& id) {
    return saveOp(ctx, "StateStore/SaveIdentity", records::kIdentity, id);
}

Error FileStore::SetEnrolled(const Context& ctx, bool enrolled) {
    auto span = Trace::Start(ctx, "StateStore/SetEnrolled");
    Error err =
        enrolled ? save(ctx, records::kEnrolled, std::string("1")) : clear(ctx, records::kEnrolled);
    span.RecordError(err);
    return err;
}

Result<bool> FileStore::IsEnrolled(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/IsEnrolled");
    return exists(records::kEnrolled.name);
}

Error FileStore::ClearIdentity(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/ClearIdentity");
    Error last;
    for (const char* name :
         {records::kIdentity.name, records::kEnrollment.name, records::kDeviceKey.name,
          records::kConfig.name, records::kProvisioning.name, records::kEnrolled.name}) {
        if (Error err = remove(ctx, name)) last = err;
    }
    span.RecordError(last);
    return last;
}

// The one file whose absence is an error.
Result<std::vector<uint8_t>> FileStore::GetDeviceKey(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetDeviceKey");
    std::vector<uint8_t> key;
    if (Error err = read(ctx, records::kDeviceKey, key)) {
        span.RecordError(err);
        return std::unexpected(err);
    }
    return key;
}

Error FileStore::SaveDeviceKey(const Context& ctx, const std::vector<uint8_t>& key) {
    return saveOp(ctx, "StateStore/SaveDeviceKey", records::kDeviceKey, key);
}

Partial<AgentConfig> FileStore::GetConfig(const Context& ctx) {
    return getOp(ctx, "StateStore/GetConfig", records::kConfig);
}

Error FileStore::SaveConfig(const Context& ctx, const AgentConfig& cfg) {
    AgentConfig copy = cfg;
    copy.UpdatedAt = now();
    return saveOp(ctx, "StateStore/SaveConfig", records::kConfig, copy);
}

Result<std::string> FileStore::GetLastGoodAgentVersion(const Context& ctx) {
    return getWholeOp(ctx, "StateStore/GetLastGoodAgentVersion", records::kLastGoodAgentVersion);
}

Error FileStore::SaveLastGoodAgentVersion(const Context& ctx, const std::string& version) {
    return saveOp(ctx, "StateStore/SaveLastGoodAgentVersion", records::kLastGoodAgentVersion,
                  version);
}

Result<std::string> FileStore::GetLastRunAgentVersion(const Context& ctx) {
    return getWholeOp(ctx, "StateStore/GetLastRunAgentVersion", records::kRanAgentVersion);
}

Error FileStore::SaveLastRunAgentVersion(const Context& ctx, const std::string& version) {
    return saveOp(ctx, "StateStore/SaveLastRunAgentVersion", records::kRanAgentVersion, version);
}

Result<std::string> FileStore::GetBootId(const Context& ctx) {
    return getWholeOp(ctx, "StateStore/GetBootId", records::kBootId);
}

Error FileStore::SaveBootId(const Context& ctx, const std::string& bootId) {
    return saveOp(ctx, "StateStore/SaveBootId", records::kBootId, bootId);
}

Error FileStore::MarkHeartbeatOK(const Context& ctx) {
    return saveOp(ctx, "StateStore/MarkHeartbeatOK", records::kHeartbeatOK, now());
}

Result<Time> FileStore::GetLastHeartbeatOK(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetLastHeartbeatOK");
    // The file's time, not its text: the marker is only touched on success.
    std::string p = path(records::kHeartbeatOK.name);
    struct stat st {};
    if (env_.Stat(p, &st) != 0) {
        if (errno == ENOENT) return Time();
        Error err = report(ctx, Error::FromErrno(errno, "stat " + p));
        span.RecordError(err);
        return std::unexpected(err);
    }
    return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace StateStore

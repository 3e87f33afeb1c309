// Identity, the enrolled marker, the device key, the configuration and the
// small markers of versions, heartbeat and boot.
#include <sys/stat.h>

#include <cerrno>

#include "agent/DB/StateStore/FileStore.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

Partial<Identity> FileStore::GetIdentity(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetIdentity");
    Partial<Identity> got;
    Error err = readJSON(ctx, kIdentityFile, got.value);
    if (Is(err, kNotExist)) return {};
    // The marker is the truth; the member stored in the JSON never counts,
    // not even in a record that decoded only in part.
    got.value.Enrolled = !err && exists(kEnrolledFile);
    if (err) {
        span.RecordError(err);
        got.err = err;
        return got;
    }
    return got;
}

Error FileStore::SaveIdentity(const Context& ctx, const Identity& id) {
    auto span = Trace::Start(ctx, "StateStore/SaveIdentity");
    Error err = writeRecord(ctx, kIdentityFile, id);
    span.RecordError(err);
    return err;
}

Error FileStore::SetEnrolled(const Context& ctx, bool enrolled) {
    auto span = Trace::Start(ctx, "StateStore/SetEnrolled");
    Error err =
        enrolled ? writeAtomic(ctx, kEnrolledFile, "1\n", 0600) : remove(ctx, kEnrolledFile);
    span.RecordError(err);
    return err;
}

Result<bool> FileStore::IsEnrolled(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/IsEnrolled");
    return exists(kEnrolledFile);
}

Error FileStore::ClearIdentity(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/ClearIdentity");
    Error last;
    for (const char* name : {kIdentityFile, kEnrollmentFile, kDeviceKeyFile, kConfigFile,
                             kProvisioningFile, kEnrolledFile}) {
        if (Error err = remove(ctx, name)) last = err;
    }
    span.RecordError(last);
    return last;
}

Result<std::vector<uint8_t>> FileStore::GetDeviceKey(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetDeviceKey");
    auto text = readRaw(ctx, kDeviceKeyFile);
    if (!text) {
        span.RecordError(text.error());
        return std::unexpected(text.error());
    }
    return std::vector<uint8_t>(text->begin(), text->end());
}

Error FileStore::SaveDeviceKey(const Context& ctx, const std::vector<uint8_t>& key) {
    auto span = Trace::Start(ctx, "StateStore/SaveDeviceKey");
    Error err =
        writeAtomic(ctx, kDeviceKeyFile,
                    std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
    span.RecordError(err);
    return err;
}

Partial<AgentConfig> FileStore::GetConfig(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetConfig");
    auto got = getJSON<AgentConfig>(ctx, kConfigFile);
    span.RecordError(got.err);
    return got;
}

Error FileStore::SaveConfig(const Context& ctx, const AgentConfig& cfg) {
    auto span = Trace::Start(ctx, "StateStore/SaveConfig");
    AgentConfig copy = cfg;
    copy.UpdatedAt = now();
    Error err = writeRecord(ctx, kConfigFile, copy);
    span.RecordError(err);
    return err;
}

Result<std::string> FileStore::GetLastGoodAgentVersion(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetLastGoodAgentVersion");
    return readMarker(ctx, kLastGoodAgentVersionFile);
}

Error FileStore::SaveLastGoodAgentVersion(const Context& ctx, const std::string& version) {
    auto span = Trace::Start(ctx, "StateStore/SaveLastGoodAgentVersion");
    Error err = writeAtomic(ctx, kLastGoodAgentVersionFile, version + "\n", 0644);
    span.RecordError(err);
    return err;
}

Result<std::string> FileStore::GetLastRunAgentVersion(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetLastRunAgentVersion");
    return readMarker(ctx, kRanAgentVersionFile);
}

Error FileStore::SaveLastRunAgentVersion(const Context& ctx, const std::string& version) {
    auto span = Trace::Start(ctx, "StateStore/SaveLastRunAgentVersion");
    Error err = writeAtomic(ctx, kRanAgentVersionFile, version + "\n", 0644);
    span.RecordError(err);
    return err;
}

Result<std::string> FileStore::GetBootId(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetBootId");
    return readMarker(ctx, kBootIdFile);
}

Error FileStore::SaveBootId(const Context& ctx, const std::string& bootId) {
    auto span = Trace::Start(ctx, "StateStore/SaveBootId");
    Error err = writeAtomic(ctx, kBootIdFile, bootId + "\n", 0644);
    span.RecordError(err);
    return err;
}

Error FileStore::MarkHeartbeatOK(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/MarkHeartbeatOK");
    Error err = writeAtomic(ctx, kHeartbeatOKFile, FormatRFC3339Seconds(now()) + "\n", 0644);
    span.RecordError(err);
    return err;
}

Result<Time> FileStore::GetLastHeartbeatOK(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetLastHeartbeatOK");
    // The file's time, not its text: the marker is only touched on success.
    std::string p = path(kHeartbeatOKFile);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return Time();
        Error err = report(ctx, Error::FromErrno(errno, "stat " + p));
        span.RecordError(err);
        return std::unexpected(err);
    }
    return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace StateStore

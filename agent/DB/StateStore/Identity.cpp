// The records whose files carry more than a value: the enrolled marker, the
// device key, the configuration's updated time, the markers of times and the
// rollback guard's record.
#include <sys/stat.h>

#include <cerrno>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/DataStructures/Update.h"

namespace StateStore {

using namespace DataStructures;

Partial<Identity> FileStore::GetIdentity(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetIdentity");
    Partial<Identity> got;
    auto text = readRaw(ctx, records::kIdentity.name);
    if (!text) {
        if (Is(text.error(), kNotExist)) return {};
        got.err = text.error();
    } else if (records::kIdentity.decode(*text, got.value)) {
        // Under the lock, as every moving aside: a writer may have replaced it.
        MutexLock held(lock_);
        got.err = load(ctx, records::kIdentity, got.value);
        if (!got.err && !exists(records::kIdentity.name)) return {};
    }
    // The marker is the truth; the member stored in the JSON never counts,
    // not even in a record that decoded only in part.
    got.value.Enrolled = !got.err && exists(records::kEnrolled.name);
    span.RecordError(got.err);
    return got;
}

Error FileStore::SetEnrolled(const Context& ctx, bool enrolled) {
    return enrolled ? Save(ctx, records::kEnrolled, std::string("1"))
                    : Clear(ctx, records::kEnrolled);
}

Result<bool> FileStore::IsEnrolled(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/IsEnrolled");
    return exists(records::kEnrolled.name);
}

Error FileStore::ClearIdentity(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/ClearIdentity");
    MutexLock held(lock_);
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
    auto text = readRaw(ctx, records::kDeviceKey.name);
    if (!text) {
        span.RecordError(text.error());
        return std::unexpected(text.error());
    }
    std::vector<uint8_t> key;
    records::kDeviceKey.decode(*text, key);
    return key;
}

Error FileStore::SaveConfig(const Context& ctx, const AgentConfig& cfg) {
    AgentConfig copy = cfg;
    copy.UpdatedAt = now();
    return Save(ctx, records::kConfig, copy);
}

Result<bool> FileStore::IsPreEnrollUpgradeDone(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/IsPreEnrollUpgradeDone");
    return exists(records::kPreEnrollUpgradeDone.name);
}

Error FileStore::MarkPreEnrollUpgradeDone(const Context& ctx) {
    return Save(ctx, records::kPreEnrollUpgradeDone, now());
}

Result<Time> FileStore::PreEnrollUpgradeStartedAt(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/PreEnrollUpgradeStartedAt");
    // Best effort: anything unreadable is simply "not known", and unreported.
    auto text = File::Read(path(records::kPreEnrollUpgradeDone.name), &env_);
    Time t;
    if (!text || records::kPreEnrollUpgradeDone.decode(*text, t)) return Time();
    return t;
}

Error FileStore::MarkHeartbeatOK(const Context& ctx) {
    return Save(ctx, records::kHeartbeatOK, now());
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

Result<std::optional<GuardActivation>> FileStore::GetGuardActivation(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/GetGuardActivation");
    auto text = readRaw(ctx, records::kGuardActivated.name);
    if (!text) {
        if (Is(text.error(), kNotExist)) return std::nullopt;
        span.RecordError(text.error());
        return std::unexpected(text.error());
    }
    GuardActivation got;
    // The guard wrote the file, so it counts as an activation even when its
    // text cannot be read; the server still hears of the rollback.
    if (records::kGuardActivated.decode(*text, got))
        got = GuardActivation{.Reason = "unreadable guard breadcrumb"};
    return got;
}

}  // namespace StateStore

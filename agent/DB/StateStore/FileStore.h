// The state store over the files of the state directory: JSON records,
// plain-text markers and the device key, each replaced whole by an atomic
// write (temp file, fsync, rename, directory fsync) under the store's lock.
// Each file is described once in Records.h; Get, Save, Clear and Update work
// on any of those descriptions, and the named operations below are the ones
// whose files carry more than a value (a marker that decides, a file's time,
// a step list, a bounded collection).
//
// Every operation but the path accessors takes the caller's context and opens
// its tracing span in it. A missing file is no error and the empty value (but
// for the device key).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/DB/StateStore/Records.h"
#include "base/Context.h"
#include "base/Fsync.h"
#include "base/Json.h"
#include "base/Mutex.h"
#include "base/Partial.h"
#include "base/Time.h"
#include "base/Trace.h"

namespace DataStructures {
struct ProvisioningStep;
}  // namespace DataStructures

namespace StateStore {

inline constexpr size_t kQueueCapacity = 500;
inline constexpr size_t kSeenCapacity = 1000;
inline constexpr Duration kSeenRetention = 7 * 24 * kHour;

struct Options {
    // The clock of every time the store sets itself; Time::Now when empty.
    Clock now;
    // Every file call the store makes; the OS when nullptr. Tests inject faults here.
    File::Env* env = nullptr;
};

class FileStore final {
  public:
    explicit FileStore(std::string dir, Options opts = {});

    // Creates the directory (and its parents), sets its mode to 0700 and
    // removes the temporary files that an interrupted write left behind.
    Error Init(const Context& ctx);
    const std::string& Dir() const { return dir_; }

    // Waits for the write in progress to end and lets no other begin, so an
    // exit that follows cuts no write short; the orderly stop calls it last.
    // False when a write still held the store after limit. Reads go on.
    bool Close(Duration limit);

    // Paths of the files that the package units write; the store never opens them.
    std::string AptLogPath() const;
    std::string AptResultPath() const;

    // The record's value; what a damaged file gives is the record's Damage.
    template <class T>
    Partial<T> Get(const Context& ctx, const Record<T>& rec) EXCLUDES(lock_) {
        auto span = Trace::Start(ctx, std::string("StateStore/Get ") + rec.name);
        Partial<T> got;
        auto text = readRaw(ctx, rec.name);
        if (!text) {
            if (!Is(text.error(), kNotExist)) got.err = text.error();
        } else if (Error damage = rec.decode(*text, got.value)) {
            if (rec.damaged == Damage::kMoveAside) {
                // Only under the lock: a writer may have replaced the file
                // meanwhile, and a good file must never be moved aside.
                MutexLock held(lock_);
                got.err = load(ctx, rec, got.value);
            } else {
                got.err = report(ctx, damage);
            }
        }
        span.RecordError(got.err);
        return got;
    }

    template <class T>
    Error Save(const Context& ctx, const Record<T>& rec, const std::type_identity_t<T>& value)
        EXCLUDES(lock_) {
        auto span = Trace::Start(ctx, std::string("StateStore/Save ") + rec.name);
        MutexLock held(lock_);
        Error err = save(ctx, rec, value);
        span.RecordError(err);
        return err;
    }

    template <class T>
    Error Clear(const Context& ctx, const Record<T>& rec) EXCLUDES(lock_) {
        auto span = Trace::Start(ctx, std::string("StateStore/Clear ") + rec.name);
        MutexLock held(lock_);
        Error err = remove(ctx, rec.name);
        span.RecordError(err);
        return err;
    }

    // Reads the value (empty when the file is missing), hands it to change
    // and writes it back, all under the store's lock, so no other change of
    // the store comes between. change returns nothing (always written), a
    // bool (written when true) or an Error (nothing written when set, and
    // the error answered). A file that cannot be read is an error and change
    // is not called; one that cannot be decoded is as its record's damage
    // says.
    template <class T, class Change>
    Error Update(const Context& ctx, const Record<T>& rec, Change&& change) EXCLUDES(lock_) {
        auto span = Trace::Start(ctx, std::string("StateStore/Update ") + rec.name);
        MutexLock held(lock_);
        T value{};
        Error err = load(ctx, rec, value);
        if (!err) {
            using R = std::invoke_result_t<Change&, T&>;
            if constexpr (std::is_void_v<R>) {
                change(value);
                err = save(ctx, rec, value);
            } else if constexpr (std::is_same_v<R, bool>) {
                if (change(value)) err = save(ctx, rec, value);
            } else {
                static_assert(std::is_same_v<R, Error>, "a change returns void, bool or Error");
                err = change(value);
                if (!err) err = save(ctx, rec, value);
            }
        }
        span.RecordError(err);
        return err;
    }

    // The identity; its enrolled flag follows the "enrolled" marker, not the
    // stored member. A damaged file is moved aside and reads as a missing one.
    Partial<DataStructures::Identity> GetIdentity(const Context& ctx);
    Error SetEnrolled(const Context& ctx, bool enrolled) EXCLUDES(lock_);
    Result<bool> IsEnrolled(const Context& ctx);
    // Removes identity, enrollment, device key, configuration, provisioning
    // and the enrolled marker; every removal is attempted.
    Error ClearIdentity(const Context& ctx) EXCLUDES(lock_);
    // A missing key is an error (kNotExist).
    Result<std::vector<uint8_t>> GetDeviceKey(const Context& ctx);
    // Stores a copy whose updated time is now.
    Error SaveConfig(const Context& ctx, const DataStructures::AgentConfig& cfg) EXCLUDES(lock_);

    Result<bool> IsPreEnrollUpgradeDone(const Context& ctx);
    Error MarkPreEnrollUpgradeDone(const Context& ctx) EXCLUDES(lock_);
    Result<Time> PreEnrollUpgradeStartedAt(const Context& ctx);

    Error MarkHeartbeatOK(const Context& ctx) EXCLUDES(lock_);
    // The marker's modification time; the zero time when there is none.
    Result<Time> GetLastHeartbeatOK(const Context& ctx);

    Result<std::optional<DataStructures::GuardActivation>> GetGuardActivation(const Context& ctx);

    // Keeps the step records when the payload hash is unchanged, otherwise
    // starts over with an empty step list.
    Error StartProvisioning(const Context& ctx, const std::string& payloadHash) EXCLUDES(lock_);
    Error BeginProvisioningStep(const Context& ctx, const std::string& step) EXCLUDES(lock_);
    Error MarkProvisioningStep(const Context& ctx, const std::string& step) EXCLUDES(lock_);
    Error SkipProvisioningStep(const Context& ctx, const std::string& step) EXCLUDES(lock_);
    Error FailProvisioningStep(const Context& ctx, const std::string& step,
                               const std::string& errorText) EXCLUDES(lock_);
    Result<bool> IsProvisioningStepDone(const Context& ctx, const std::string& step);
    Result<std::vector<DataStructures::ProvisioningStep>> GetProvisioningSteps(const Context& ctx);

    Result<std::vector<DataStructures::QueuedResult>> ListQueuedResults(const Context& ctx);
    // Beyond the queue's capacity drops first the oldest results a stream
    // carried, then the oldest.
    Error EnqueueResult(const Context& ctx, const DataStructures::QueuedResult& r);
    Error DropQueuedResult(const Context& ctx, const std::string& requestId);
    // Drops the results of every one of these request ids in one write.
    Error DropQueuedResults(const Context& ctx, const std::set<std::string>& requestIds);
    // Counts one more carriage of each of these results, and drops those
    // carried deliveredAt times, in one write.
    Error CountCarried(const Context& ctx, const std::set<std::string>& requestIds,
                       int deliveredAt);

    Result<std::optional<DataStructures::SeenRequest>> GetSeenRequest(const Context& ctx,
                                                                      const std::string& requestId);
    Result<bool> IsRequestSeen(const Context& ctx, const std::string& requestId);
    // Prunes entries past the retention and beyond the capacity.
    Error MarkRequestSeen(const Context& ctx, const DataStructures::SeenRequest& r);

    // Moves the legacy member "held_packages" of "config.json" into the
    // legacy holds; answers the names that were found there, and on a
    // failure those moved before it.
    Partial<std::vector<std::string>> MoveLegacyHolds(const Context& ctx) EXCLUDES(lock_);

    // Moves a damaged file of the store aside ("<name>.corrupt-<time>"), so
    // the caller can start over; a missing file is no error.
    Error MoveAside(const Context& ctx, const std::string& name, const Error& damage)
        EXCLUDES(lock_);

  private:
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    Time now() const { return now_(); }
    // Hands err to the error reporter and returns it.
    static Error report(const Context& ctx, Error err);

    // The file's bytes; a missing file gives kNotExist unreported, any other
    // failure is reported.
    Result<std::string> readRaw(const Context& ctx, const std::string& name);
    // The file's value for a change: a missing file is the empty value and no
    // error; a file that cannot be decoded is moved aside and starts empty,
    // or for a record that keeps what decoded, the failure is reported.
    template <class T>
    Error load(const Context& ctx, const Record<T>& rec, T& out) REQUIRES(lock_) {
        out = T{};
        auto text = readRaw(ctx, rec.name);
        if (!text) return Is(text.error(), kNotExist) ? Error() : text.error();
        Error damage = rec.decode(*text, out);
        if (!damage) return {};
        if (rec.damaged != Damage::kMoveAside) return report(ctx, damage);
        out = T{};
        return moveAside(ctx, rec.name, damage);
    }
    template <class T>
    Error save(const Context& ctx, const Record<T>& rec, const T& value) REQUIRES(lock_) {
        auto bytes = rec.encode(value);
        if (!bytes) return report(ctx, bytes.error());
        return writeAtomic(ctx, rec.name, *bytes, rec.mode);
    }

    Error writeAtomic(const Context& ctx, const std::string& name, std::string_view data,
                      mode_t mode) REQUIRES(lock_);
    Error remove(const Context& ctx, const std::string& name) REQUIRES(lock_);
    bool exists(const std::string& name);
    void removeLeftovers(const Context& ctx);
    // A complete temporary file of the queue holds results that an exit
    // between the write and the rename would otherwise lose.
    void recoverQueue(const Context& ctx, const std::string& file) EXCLUDES(lock_);
    Error moveAside(const Context& ctx, const std::string& name, const Error& damage)
        REQUIRES(lock_);

    Error recordProvisioningStep(const Context& ctx, const std::string& step,
                                 const std::string& errorText, bool skipped);

    const std::string dir_;
    Clock now_;
    File::Env& env_;
    // Held around every write and every read-modify-write.
    Mutex lock_;
};

}  // namespace StateStore

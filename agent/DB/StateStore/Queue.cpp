// The offline result queue and the seen-request list. Both are shared by
// several writers, so every change reads and writes under the store's lock.
#include <algorithm>
#include <cerrno>

#include "agent/DB/StateStore/StateStore.h"
#include "base/Log.h"
#include "base/Trace.h"

namespace StateStore {

using namespace DataStructures;

Error StateStore::moveAside(const Context& ctx, const std::string& name, const Error& damage,
                            const Held&) {
    std::string aside = name + ".corrupt-" + FormatRFC3339(now());
    if (env_.Rename(path(name), path(aside)) != 0)
        return report(ctx, Error::FromErrno(errno, "rename " + path(name) + " " + path(aside)));
    // Reported, not returned: the collection carries on empty.
    report(ctx, Errorf("{} is damaged, moved aside as {}: {}", name, aside, damage));
    if (Error err = env_.SyncDir(dir_)) return report(ctx, err);
    return {};
}

template <class T>
Error StateStore::readCollection(const Context& ctx, const std::string& name, std::vector<T>& out,
                                 const Held& held) {
    out.clear();
    auto text = readRaw(ctx, name);
    if (!text) return Is(text.error(), kNotExist) ? Error() : text.error();
    Error damage = Json::Decode(*text, out);
    if (!damage) return {};
    out.clear();
    return moveAside(ctx, name, damage, held);
}

template <class T>
Error StateStore::readCollection(const Context& ctx, const std::string& name, std::vector<T>& out) {
    out.clear();
    auto text = readRaw(ctx, name);
    if (!text) return Is(text.error(), kNotExist) ? Error() : text.error();
    if (!Json::Decode(*text, out)) return {};
    // Only under the lock: a writer may have replaced the file meanwhile, and
    // a good file must never be moved aside.
    Held held(lock_);
    return readCollection(ctx, name, out, held);
}

DB::Loaded<std::vector<QueuedResult>> StateStore::ListQueuedResults(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/ListQueuedResults");
    DB::Loaded<std::vector<QueuedResult>> got;
    got.err = readCollection(ctx, kQueueFile, got.value);
    span.RecordError(got.err);
    return got;
}

Error StateStore::EnqueueResult(const Context& ctx, const QueuedResult& r) {
    auto span = Trace::Start(ctx, "StateStore/EnqueueResult");
    Held held(lock_);
    std::vector<QueuedResult> queue;
    if (Error err = readCollection(ctx, kQueueFile, queue, held)) {
        span.RecordError(err);
        return err;
    }
    queue.push_back(r);
    if (queue.size() > kQueueCapacity) {
        size_t over = queue.size() - kQueueCapacity;
        Log::Warn("result queue full, dropping oldest", "dropped", over, "capacity",
                  kQueueCapacity);
        queue.erase(queue.begin(), queue.begin() + ptrdiff_t(over));
    }
    Error err = writeJSON(ctx, kQueueFile, Json::ToValue(queue, Json::kEmptyArray), held);
    span.RecordError(err);
    return err;
}

Error StateStore::DropQueuedResult(const Context& ctx, const std::string& requestId) {
    auto span = Trace::Start(ctx, "StateStore/DropQueuedResult");
    Held held(lock_);
    std::vector<QueuedResult> queue;
    if (Error err = readCollection(ctx, kQueueFile, queue, held)) {
        span.RecordError(err);
        return err;
    }
    auto removed =
        std::erase_if(queue, [&](const QueuedResult& q) { return q.RequestId == requestId; });
    if (removed == 0) return {};
    Error err = writeJSON(ctx, kQueueFile, Json::ToValue(queue, Json::kEmptyArray), held);
    span.RecordError(err);
    return err;
}

DB::Loaded<std::vector<SeenRequest>> StateStore::listSeenRequests(const Context& ctx) {
    DB::Loaded<std::vector<SeenRequest>> got;
    got.err = readCollection(ctx, kSeenRequestsFile, got.value);
    return got;
}

DB::SeenLookup StateStore::GetSeenRequest(const Context& ctx, const std::string& requestId) {
    auto span = Trace::Start(ctx, "StateStore/GetSeenRequest");
    auto seen = listSeenRequests(ctx);
    if (seen.err) {
        span.RecordError(seen.err);
        return {.err = seen.err};
    }
    // Old entries are still found here; only a recording prunes them.
    for (auto& s : seen.value)
        if (s.RequestId == requestId) return {.request = std::move(s), .found = true};
    return {};
}

DB::Loaded<bool> StateStore::IsRequestSeen(const Context& ctx, const std::string& requestId) {
    auto span = Trace::Start(ctx, "StateStore/IsRequestSeen");
    auto got = GetSeenRequest(ctx, requestId);
    return {.value = got.found, .err = got.err};
}

Error StateStore::MarkRequestSeen(const Context& ctx, const SeenRequest& r) {
    auto span = Trace::Start(ctx, "StateStore/MarkRequestSeen");
    Held held(lock_);
    std::vector<SeenRequest> seen;
    if (Error err = readCollection(ctx, kSeenRequestsFile, seen, held)) {
        span.RecordError(err);
        return err;
    }
    SeenRequest n = r;
    Time t = now();
    if (n.FinishedAt.IsZero()) n.FinishedAt = t;
    Time cutoff = t.Add(-kSeenRetention);
    std::erase_if(seen, [&](const SeenRequest& s) {
        return s.RequestId == n.RequestId || s.FinishedAt.Before(cutoff);
    });
    seen.push_back(std::move(n));
    if (seen.size() > kSeenCapacity)
        seen.erase(seen.begin(), seen.begin() + ptrdiff_t(seen.size() - kSeenCapacity));
    Error err = writeJSON(ctx, kSeenRequestsFile, Json::ToValue(seen, Json::kEmptyArray), held);
    span.RecordError(err);
    return err;
}

}  // namespace StateStore

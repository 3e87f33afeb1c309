// The offline result queue and the seen-request list. Both are shared by
// several writers, so every change reads and writes under the store's lock.
#include <algorithm>
#include <cerrno>

#include "agent/DB/StateStore/FileStore.h"
#include "base/Log.h"

namespace StateStore {

using namespace DataStructures;

Error FileStore::moveAside(const Context& ctx, const std::string& name, const Error& damage,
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
Error FileStore::readCollection(const Context& ctx, const Record<std::vector<T>>& rec,
                                std::vector<T>& out, const Held& held) {
    out.clear();
    auto text = readRaw(ctx, rec.name);
    if (!text) return Is(text.error(), kNotExist) ? Error() : text.error();
    Error damage = rec.decode(*text, out);
    if (!damage) return {};
    out.clear();
    return moveAside(ctx, rec.name, damage, held);
}

template <class T>
Error FileStore::readCollection(const Context& ctx, const Record<std::vector<T>>& rec,
                                std::vector<T>& out) {
    out.clear();
    auto text = readRaw(ctx, rec.name);
    if (!text) return Is(text.error(), kNotExist) ? Error() : text.error();
    if (!rec.decode(*text, out)) return {};
    // Only under the lock: a writer may have replaced the file meanwhile, and
    // a good file must never be moved aside.
    Held held(lock_);
    return readCollection(ctx, rec, out, held);
}

Result<std::vector<QueuedResult>> FileStore::ListQueuedResults(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/ListQueuedResults");
    std::vector<QueuedResult> queue;
    if (Error err = readCollection(ctx, records::kQueue, queue)) {
        span.RecordError(err);
        return std::unexpected(err);
    }
    return queue;
}

Error FileStore::EnqueueResult(const Context& ctx, const QueuedResult& r) {
    auto span = Trace::Start(ctx, "StateStore/EnqueueResult");
    Held held(lock_);
    std::vector<QueuedResult> queue;
    if (Error err = readCollection(ctx, records::kQueue, queue, held)) {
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
    Error err = save(ctx, records::kQueue, queue, held);
    span.RecordError(err);
    return err;
}

Error FileStore::DropQueuedResult(const Context& ctx, const std::string& requestId) {
    auto span = Trace::Start(ctx, "StateStore/DropQueuedResult");
    Held held(lock_);
    std::vector<QueuedResult> queue;
    if (Error err = readCollection(ctx, records::kQueue, queue, held)) {
        span.RecordError(err);
        return err;
    }
    auto removed =
        std::erase_if(queue, [&](const QueuedResult& q) { return q.RequestId == requestId; });
    if (removed == 0) return {};
    Error err = save(ctx, records::kQueue, queue, held);
    span.RecordError(err);
    return err;
}

Result<std::vector<SeenRequest>> FileStore::listSeenRequests(const Context& ctx) {
    std::vector<SeenRequest> seen;
    if (Error err = readCollection(ctx, records::kSeenRequests, seen)) return std::unexpected(err);
    return seen;
}

Result<std::optional<SeenRequest>> FileStore::GetSeenRequest(const Context& ctx,
                                                             const std::string& requestId) {
    auto span = Trace::Start(ctx, "StateStore/GetSeenRequest");
    auto seen = listSeenRequests(ctx);
    if (!seen) {
        span.RecordError(seen.error());
        return std::unexpected(seen.error());
    }
    // Old entries are still found here; only a recording prunes them.
    for (auto& s : *seen)
        if (s.RequestId == requestId) return std::move(s);
    return std::nullopt;
}

Result<bool> FileStore::IsRequestSeen(const Context& ctx, const std::string& requestId) {
    auto span = Trace::Start(ctx, "StateStore/IsRequestSeen");
    auto got = GetSeenRequest(ctx, requestId);
    if (!got) return std::unexpected(got.error());
    return got->has_value();
}

Error FileStore::MarkRequestSeen(const Context& ctx, const SeenRequest& r) {
    auto span = Trace::Start(ctx, "StateStore/MarkRequestSeen");
    Held held(lock_);
    std::vector<SeenRequest> seen;
    if (Error err = readCollection(ctx, records::kSeenRequests, seen, held)) {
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
    Error err = save(ctx, records::kSeenRequests, seen, held);
    span.RecordError(err);
    return err;
}

}  // namespace StateStore

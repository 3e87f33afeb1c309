// The offline result queue and the seen-request list. Both are shared by
// several writers, so every change reads and writes under the store's lock.
#include <algorithm>
#include <cerrno>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Store.h"
#include "base/Log.h"

namespace StateStore {

using namespace DataStructures;

// Keeps two bounded lists in the store's directory, results waiting for delivery and requests
// already handled, and sets damaged files aside by renaming them. Lookups go through Get, while
// changes hand Update a callback that edits the list in place; a callback that returns false
// leaves the file unwritten. A result enters by EnqueueResult and leaves by a drop, by reaching
// the carry limit or when the queue overflows. Both lists stand in the order of recording, which
// is why trimming starts at the front.
Error FileStore::moveAside(const Context& ctx, const std::string& name, const Error& damage) {
    std::string aside = name + ".corrupt-" + FormatRFC3339(now());
    if (env_.Rename(path(name), path(aside)) != 0)
        return report(ctx, Error::FromErrno(errno, "rename " + path(name) + " " + path(aside)));
    // Reported, not returned: the collection carries on empty.
    report(ctx, Errorf("{} is damaged, moved aside as {}: {}", name, aside, damage));
    // A rename is a change to the directory, so the directory itself is synced to keep it across a
    // power loss.
    if (Error err = env_.SyncDir(dir_)) return report(ctx, err);
    return {};
}

Result<std::vector<QueuedResult>> FileStore::ListQueuedResults(const Context& ctx) {
    auto [queue, err] = Get(ctx, records::kQueue);
    if (err) return std::unexpected(err);
    // A structured binding is not moved from implicitly on return, so without the move the whole
    // list would be copied.
    return std::move(queue);
}

Error FileStore::EnqueueResult(const Context& ctx, const QueuedResult& r) {
    return Update(ctx, records::kQueue, [&](std::vector<QueuedResult>& queue) {
        queue.push_back(r);
        if (queue.size() <= kQueueCapacity) return;
        const size_t over = queue.size() - kQueueCapacity;
        Log::Warn("result queue full, dropping oldest", "dropped", over, "capacity",
                  kQueueCapacity);
        // What a stream carried has most likely been read; what none did
        // surely has not. The new result always stays.
        size_t left = over;
        std::vector<QueuedResult> kept;
        kept.reserve(kQueueCapacity);
        // Walks from the oldest and stops short of the last element, which is the result just
        // added.
        for (size_t i = 0; i + 1 < queue.size(); i++) {
            if (left > 0 && queue[i].Carried > 0) {
                left--;
                continue;
            }
            kept.push_back(std::move(queue[i]));
        }
        kept.push_back(std::move(queue.back()));
        // With a capacity of 500 and 601 entries, over is 101; if 5 were carried, left is 96 and
        // kept holds 596, so cutting 96 from the front gives exactly 500.
        kept.erase(kept.begin(), kept.begin() + ptrdiff_t(left));
        queue.swap(kept);
    });
}

Error FileStore::DropQueuedResult(const Context& ctx, const std::string& requestId) {
    return Update(ctx, records::kQueue, [&](std::vector<QueuedResult>& queue) {
        return std::erase_if(queue,
                             [&](const QueuedResult& q) { return q.RequestId == requestId; }) != 0;
    });
}

Error FileStore::DropQueuedResults(const Context& ctx, const std::set<std::string>& requestIds) {
    if (requestIds.empty()) return {};
    return Update(ctx, records::kQueue, [&](std::vector<QueuedResult>& queue) {
        return std::erase_if(queue, [&](const QueuedResult& q) {
                   return requestIds.contains(q.RequestId);
               }) != 0;
    });
}

Error FileStore::CountCarried(const Context& ctx, const std::set<std::string>& requestIds,
                              int deliveredAt) {
    if (requestIds.empty()) return {};
    return Update(ctx, records::kQueue, [&](std::vector<QueuedResult>& queue) {
        bool changed = false;
        for (auto& q : queue)
            if (requestIds.contains(q.RequestId)) {
                q.Carried++;
                changed = true;
            }
        // Counting comes first, so with a limit of 2 an entry already carried once leaves in this
        // same call.
        std::erase_if(queue, [&](const QueuedResult& q) { return q.Carried >= deliveredAt; });
        return changed;
    });
}

Result<std::optional<SeenRequest>> FileStore::GetSeenRequest(const Context& ctx,
                                                             const std::string& requestId) {
    auto [seen, err] = Get(ctx, records::kSeenRequests);
    if (err) return std::unexpected(err);
    // Old entries are still found here; only a recording prunes them.
    for (auto& s : seen)
        if (s.RequestId == requestId) return std::move(s);
    return std::nullopt;
}

Result<bool> FileStore::IsRequestSeen(const Context& ctx, const std::string& requestId) {
    auto got = GetSeenRequest(ctx, requestId);
    if (!got) return std::unexpected(got.error());
    return got->has_value();
}

Error FileStore::MarkRequestSeen(const Context& ctx, const SeenRequest& r) {
    Time t = now();
    return Update(ctx, records::kSeenRequests, [&](std::vector<SeenRequest>& seen) {
        SeenRequest n = r;
        if (n.FinishedAt.IsZero()) n.FinishedAt = t;
        Time cutoff = t.Add(-kSeenRetention);
        // Removing the earlier entry for this id makes a repeat replace it and move to the end,
        // where the size limit reaches it last. Pruning before the append also means the new
        // record stays even when its own time is before the cutoff.
        std::erase_if(seen, [&](const SeenRequest& s) {
            return s.RequestId == n.RequestId || s.FinishedAt.Before(cutoff);
        });
        seen.push_back(std::move(n));
        if (seen.size() > kSeenCapacity)
            seen.erase(seen.begin(), seen.begin() + ptrdiff_t(seen.size() - kSeenCapacity));
    });
}

}  // namespace StateStore

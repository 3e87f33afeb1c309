// What the transport logs: the access log's lines, gathered for standard
// output, and the requests and connections it refuses itself, which the
// access log never sees, at most once per peer in an interval.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>

#include "agent/pkg/HTTPServer/ServerInternal.h"
#include "base/Log.h"

namespace HTTPServer {

using detail::loop;
using detail::State;

namespace {

constexpr size_t kOutBatchBytes = 256 << 10;
constexpr size_t kRefusalPeers = 256;

struct OutBuffer {
    Mutex mu;
    std::string pending GUARDED_BY(mu);
    bool scheduled GUARDED_BY(mu) = false;
    // One writer at a time, so lines keep their order.
    Mutex writing;
};

OutBuffer& out() {
    static OutBuffer* b = new OutBuffer();  // used until the process ends
    return *b;
}

void writeAll(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(size_t(n));
    }
}

}  // namespace

void FlushOut() {
    OutBuffer& b = out();
    MutexLock w(b.writing);
    std::string data;
    {
        MutexLock l(b.mu);
        data.swap(b.pending);
        b.scheduled = false;
    }
    writeAll(data);
}

void WriteOut(std::string_view line) {
    OutBuffer& b = out();
    bool schedule = false, full = false;
    {
        MutexLock l(b.mu);
        b.pending.append(line);
        full = b.pending.size() >= kOutBatchBytes;
        if (!full && !b.scheduled) schedule = b.scheduled = true;
    }
    if (full)
        FlushOut();
    else if (schedule)
        asio::post(loop(), [] { FlushOut(); });
}

void State::noteRefusal(const std::string& host, std::string_view reason, std::string_view text) {
    auto now = std::chrono::steady_clock::now();
    std::string key = host.empty() ? "unix" : host;
    if (!refusals.count(key) && refusals.size() >= kRefusalPeers) {
        std::erase_if(refusals, [&](const auto& kv) {
            return now - kv.second.since >= opts.refusalLogInterval.Chrono();
        });
        if (refusals.size() >= kRefusalPeers) key = "other";
    }
    auto [it, fresh] = refusals.try_emplace(key);
    Refusals& r = it->second;
    r.count++;
    if (!fresh && now - r.since < opts.refusalLogInterval.Chrono()) return;
    Log::Warn("http: request refused before any route", "peer", key, "reason", reason, "request",
              text, "refused", r.count, "listener", listenerName);
    r.since = now;
    r.count = 0;
}

}  // namespace HTTPServer

#include "agent/HTTP_API/Middleware.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <unordered_map>
#include <vector>

#include "agent/HTTP_API/Routes.h"
#include "agent/pkg/ContextValue/ContextValue.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Mutex.h"

namespace HTTP_API {

namespace {

std::string hostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    return buf;
}

// Ten characters drawn once per process start.
const std::string& idPrefix() {
    static const std::string prefix = [] {
        std::random_device rd;
        for (;;) {
            std::string raw(12, '\0');
            for (auto& c : raw) c = char(rd() & 0xFF);
            std::string b = Base64Encode(raw);
            std::erase_if(b, [](char c) { return c == '+' || c == '/'; });
            if (b.size() >= 10) return b.substr(0, 10);
        }
    }();
    return prefix;
}

std::atomic<uint64_t> requestCounter{0};

std::string generateRequestId() {
    static const std::string host = hostName();
    uint64_t n = ++requestCounter;
    return fmt::format("{}/{}-{:06d}", host, idPrefix(), n);
}

// A value the client chose, fit for the one-line log: printable ASCII other
// than quotes and backslashes stays, every other byte becomes \xHH; what
// would make the result longer than max bytes is cut and marked, so a field
// of escaped bytes takes no more room than a plain one.
std::string logSafe(std::string_view s, size_t max) {
    std::string out;
    out.reserve(std::min(s.size(), max) + 3);
    for (unsigned char c : s) {
        bool plain = c > 0x20 && c < 0x7f && c != '"' && c != '\\';
        if (out.size() + (plain ? 1 : 4) > max) {
            out += "...";
            break;
        }
        if (plain)
            out.push_back(char(c));
        else
            out += fmt::format("\\x{:02x}", c);
    }
    return out;
}

// Bounds of the escaped fields, which with the fixed parts keep a line
// within kAccessLogLineMax.
constexpr size_t kLogHostMax = 64;
constexpr size_t kLogTargetMax = 256;
constexpr size_t kLogMethodMax = 16;

}  // namespace

// The one reader of "X-Request-Id": the client's id when it is one we can
// carry safely; otherwise a generated id where generate is set (the TCP
// server, whose access log names every request), else none.
HTTPServer::Middleware CarryRequestId(bool generate) {
    return [generate](HTTPServer::Handler next) -> HTTPServer::Handler {
        return [next, generate](HTTPServer::Request& req, HTTPServer::ResponseWriter& w) {
            std::string id = req.Header("X-Request-Id");
            if (!ValidRequestId(id)) id = generate ? generateRequestId() : "";
            if (!id.empty()) req.ctx = WithValue(req.ctx, ContextValue::RequestIdCtxKey, id);
            next(req, w);
        };
    };
}

namespace {

// Lines a source may write: a burst at once, then one per interval. A clock
// set back starts it full rather than keep it empty for ever.
struct LineBucket {
    size_t burst;
    Duration every;
    size_t left = 0;
    Time at;

    void refill(Time now) {
        Duration age = now.Sub(at);
        if (at.IsZero() || age < Duration()) {
            left = burst;
            at = now;
            return;
        }
        int64_t n = age.Nanoseconds() / every.Nanoseconds();
        if (n <= 0) return;
        if (uint64_t(n) >= burst - left) {
            left = burst;
            at = now;
        } else {
            left += size_t(n);
            at = at.Add(Duration(std::chrono::nanoseconds(n * every.Nanoseconds())));
        }
    }
    bool Ready(Time now) {
        refill(now);
        return left > 0;
    }
    void Take() { left--; }
    bool Full(Time now) {
        refill(now);
        return left == burst;
    }
};

// One kind of line (every request, or the refused sign-ins): each address
// has its own bucket and the kind one in total; what neither lets out is
// counted per address and named, the addresses with the most first, in one
// summary line a window. Past kTrackedPeers addresses the rest share one
// entry.
class LineBudget {
  public:
    LineBudget(const char* what, size_t peerBurst, Duration peerEvery, size_t totalBurst,
               Duration totalEvery)
        : what_(what),
          peerBurst_(peerBurst),
          peerEvery_(peerEvery),
          total_{totalBurst, totalEvery} {}

    // Whether a line of this peer goes out now; one that does not is counted.
    bool Admit(Time now, const std::string& host) {
        auto it = peers_.find(host);
        if (it == peers_.end()) {
            if (peers_.size() >= kTrackedPeers) {
                held(othersHeld_, othersSince_, now);
                return false;
            }
            it = peers_.emplace(host, Peer{LineBucket{peerBurst_, peerEvery_}}).first;
        }
        Peer& p = it->second;
        if (!p.bucket.Ready(now) || !total_.Ready(now)) {
            held(p.held, p.since, now);
            return false;
        }
        p.bucket.Take();
        total_.Take();
        return true;
    }

    // The summary of what was held back since the last one, empty when
    // nothing was; the peers with nothing left to say are forgotten.
    std::string Sweep(Time now) {
        std::vector<std::pair<uint64_t, const std::string*>> named;
        uint64_t all = othersHeld_;
        Time since = othersSince_;
        for (auto it = peers_.begin(); it != peers_.end();) {
            Peer& p = it->second;
            if (p.held) {
                named.emplace_back(p.held, &it->first);
                all = satAdd(all, p.held);
                if (since.IsZero() || p.since.Before(since)) since = p.since;
            }
            if (!p.held && p.bucket.Full(now))
                it = peers_.erase(it);
            else
                ++it;
        }
        if (!all) return "";
        size_t shown = std::min(named.size(), kNamedPeers);
        std::partial_sort(named.begin(), named.begin() + ptrdiff_t(shown), named.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        std::string out =
            fmt::format("{} access log: {} more {} not logged since {}:", FormatLocalDateTime(now),
                        all, what_, FormatLocalDateTime(since));
        uint64_t rest = all;
        for (size_t i = 0; i < shown; i++) {
            out += fmt::format(" {} from {}{}", named[i].first, *named[i].second,
                               i + 1 < shown ? "," : "");
            rest -= named[i].first;
        }
        if (rest) out += fmt::format("{} {} from other addresses", shown ? "," : "", rest);
        out += "\n";
        for (auto& [host, p] : peers_) p.held = 0;
        othersHeld_ = 0;
        othersSince_ = Time();
        return out;
    }

  private:
    struct Peer {
        LineBucket bucket;
        uint64_t held = 0;
        Time since;
    };
    static uint64_t satAdd(uint64_t a, uint64_t b) {
        return b > UINT64_MAX - a ? UINT64_MAX : a + b;
    }
    static void held(uint64_t& n, Time& since, Time now) {
        if (!n) since = now;
        n = satAdd(n, 1);
    }

    const char* what_;
    size_t peerBurst_;
    Duration peerEvery_;
    LineBucket total_;
    std::unordered_map<std::string, Peer> peers_;
    uint64_t othersHeld_ = 0;
    Time othersSince_;
};

class AccessLogBudget {
  public:
    explicit AccessLogBudget(Clock now) : now_(std::move(now)) {
        if (!now_) now_ = [] { return Time::Now(); };
    }

    void Log(const HTTPServer::Request& req, const HTTPServer::ResponseWriter& w, Duration elapsed)
        EXCLUDES(mu_) {
        Time now = now_();
        int status = w.Status() ? w.Status() : 200;
        std::string host = req.RemoteHost();
        if (host.empty()) host = "unix";
        std::string out;
        {
            MutexLock l(mu_);
            LineBudget& budget = refusedSignIn(req, status) ? signIns_ : requests_;
            if (budget.Admit(now, host)) {
                std::string url = "http://" + logSafe(req.Header("Host"), kLogHostMax) +
                                  logSafe(req.Target(), kLogTargetMax);
                out = FormatLocalDateTime(now) + " " +
                      AccessLogLine(ContextValue::GetRequestId(req.ctx),
                                    logSafe(req.Method(), kLogMethodMax), url, req.Proto(),
                                    req.RemoteAddr(), status, w.Bytes(), elapsed) +
                      "\n";
            }
            Duration since = now.Sub(lastSweep_);
            if (lastSweep_.IsZero() || since < Duration() || since >= kAccessLogWindow) {
                lastSweep_ = now;
                out += requests_.Sweep(now);
                out += signIns_.Sweep(now);
            }
        }
        if (!out.empty()) HTTPServer::WriteOut(out);
    }

  private:
    // A login the API refused: a wrong or replayed code, a bad ticket, a
    // lock-out.
    static bool refusedSignIn(const HTTPServer::Request& req, int status) {
        if (status < 400 || req.Method() != "POST") return false;
        static const std::string login = std::string(kPrefix) + "/login",
                                 ticket = std::string(kPrefix) + "/login/ticket";
        // The router takes one final "/" as none.
        std::string_view path = req.Path();
        if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
        return path == login || path == ticket;
    }

    Clock now_;
    Mutex mu_;
    LineBudget requests_ GUARDED_BY(mu_){"requests", kAccessLogPeerBurst, kAccessLogPeerEvery,
                                         kAccessLogTotalBurst, kAccessLogTotalEvery};
    LineBudget signIns_ GUARDED_BY(mu_){"refused sign-ins", kSignInLogPeerBurst,
                                        kSignInLogPeerEvery, kSignInLogTotalBurst,
                                        kSignInLogTotalEvery};
    Time lastSweep_ GUARDED_BY(mu_);
};

}  // namespace

HTTPServer::Middleware AccessLog(Clock now) {
    auto budget = std::make_shared<AccessLogBudget>(std::move(now));
    return [budget](HTTPServer::Handler next) -> HTTPServer::Handler {
        return [next, budget](HTTPServer::Request& req, HTTPServer::ResponseWriter& w) {
            auto start = std::chrono::steady_clock::now();
            next(req, w);
            budget->Log(req, w, Duration(std::chrono::steady_clock::now() - start));
        };
    };
}

HTTPServer::Middleware Recovery() {
    return [](HTTPServer::Handler next) -> HTTPServer::Handler {
        return [next](HTTPServer::Request& req, HTTPServer::ResponseWriter& w) {
            try {
                next(req, w);
            } catch (...) {
                std::string what = "unknown exception";
                try {
                    throw;
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                std::string msg = "panic: " + what + "\n";
                (void)!::write(STDERR_FILENO, msg.data(), msg.size());
                void* frames[64];
                int n = ::backtrace(frames, 64);
                ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
                if (ToLower(req.Header("Connection")).find("upgrade") == std::string::npos)
                    w.Write(500, "text/plain; charset=utf-8", "");
            }
        };
    };
}

HTTPServer::Middleware Timeout(Duration limit) {
    return [limit](HTTPServer::Handler next) -> HTTPServer::Handler {
        return [next, limit](HTTPServer::Request& req, HTTPServer::ResponseWriter& w) {
            auto [ctx, cancel] = WithTimeout(req.ctx, limit);
            Context outer = req.ctx;
            req.ctx = ctx;
            next(req, w);
            if (Is(ctx.Err(), kDeadlineExceeded) && !w.Written())
                w.Write(504, "text/plain; charset=utf-8", "");
            cancel();
            req.ctx = outer;
        };
    };
}

HTTPServer::Middleware AuditLocalAction(Logic::LinkOperations* link) {
    return [link](HTTPServer::Handler next) -> HTTPServer::Handler {
        return [next, link](HTTPServer::Request& req, HTTPServer::ResponseWriter& w) {
            if (req.Method() == "GET" || req.Method() == "HEAD") {
                next(req, w);
                return;
            }
            next(req, w);
            std::string id = ContextValue::GetRequestId(req.ctx);
            if (id.empty() || !link) return;
            std::string action = req.Method() + " " + req.Path();
            Error outcome;
            if (w.Status() >= 400)
                outcome = w.Refusal()
                              ? w.Refusal()
                              : Errorf("{}: http {}", error::kInternalServerError, w.Status());
            if (Error e = link->RecordLocalAction(WithoutCancel(req.ctx), id, action, outcome))
                Log::Warn("queueing a local maintenance audit entry failed", "request_id", id,
                          "error", e);
        };
    };
}

bool ValidRequestId(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("._:/@+=-").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

std::string AccessLogLine(const std::string& requestId, const std::string& method,
                          const std::string& url, const std::string& proto, const std::string& from,
                          int status, size_t bytes, Duration elapsed) {
    return fmt::format("[{}] \"{} {} {}\" from {} - {:03d} {}B in {}", requestId, method, url,
                       proto, from, status, bytes, elapsed.String());
}

}  // namespace HTTP_API

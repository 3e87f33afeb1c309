#include "agent/HTTP_API/Middleware.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <unordered_map>

#include "agent/Logic/Shared/LogWindow.h"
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
// than quotes and backslashes stays, every other byte becomes \xHH, and what
// lies beyond max bytes is cut and marked.
std::string logSafe(std::string_view s, size_t max) {
    std::string out;
    bool cut = s.size() > max;
    if (cut) s = s.substr(0, max);
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c > 0x20 && c < 0x7f && c != '"' && c != '\\')
            out.push_back(char(c));
        else
            out += fmt::format("\\x{:02x}", c);
    }
    if (cut) out += "...";
    return out;
}

constexpr size_t kLogHostMax = 255;
constexpr size_t kLogTargetMax = 1024;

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

// Peers with an access-log window of their own; the rest share one.
constexpr size_t kLoggedPeers = 64;
constexpr const char* kOtherPeers = "other";

class AccessLogBudget {
  public:
    explicit AccessLogBudget(Clock now) : now_(std::move(now)) {
        if (!now_) now_ = [] { return Time::Now(); };
    }

    void Log(const HTTPServer::Request& req, const HTTPServer::ResponseWriter& w, Duration elapsed)
        EXCLUDES(mu_) {
        Time now = now_();
        std::string out;
        {
            MutexLock l(mu_);
            auto [key, win] = window(req.RemoteHost());
            if (win.Full(now)) {
                // Counted without making the line.
                win.Hold();
            } else {
                std::string id = ContextValue::GetRequestId(req.ctx);
                std::string url = "http://" + logSafe(req.Header("Host"), kLogHostMax) +
                                  logSafe(req.Target(), kLogTargetMax);
                std::string line =
                    FormatLocalDateTime(now) + " " +
                    AccessLogLine(id, logSafe(req.Method(), 32), url, req.Proto(), req.RemoteAddr(),
                                  w.Status() ? w.Status() : 200, w.Bytes(), elapsed) +
                    "\n";
                uint64_t held = 0;
                Time since;
                if (win.Admit(now, line.size(), held, since)) {
                    if (held) out += summary(now, key, held, since);
                    out += line;
                }
            }
            sweep(now, out);
        }
        if (!out.empty()) HTTPServer::WriteOut(out);
    }

  private:
    std::pair<std::string, Logic::LogWindow&> window(const std::string& host) REQUIRES(mu_) {
        std::string key = host.empty() ? "unix" : host;
        auto it = peers_.find(key);
        if (it == peers_.end() && peers_.size() >= kLoggedPeers) key = kOtherPeers;
        return {key, peers_[key]};
    }

    std::string summary(Time now, const std::string& peer, uint64_t held, Time since) const {
        return fmt::format("{} access log: {} more requests from {} not logged in the {} from {}\n",
                           FormatLocalDateTime(now), held, peer,
                           Logic::LogWindow::Limits{}.window.String(), FormatLocalDateTime(since));
    }

    // Once a window: the counts of peers that went quiet, and the peers
    // with nothing left to say forgotten, so the table keeps room.
    void sweep(Time now, std::string& out) REQUIRES(mu_) {
        Duration since = now.Sub(lastSweep_);
        if (!lastSweep_.IsZero() && since >= Duration() &&
            since < Logic::LogWindow::Limits{}.window)
            return;
        lastSweep_ = now;
        for (auto it = peers_.begin(); it != peers_.end();) {
            Time start;
            if (uint64_t held = it->second.TakeEnded(now, start))
                out += summary(now, it->first, held, start);
            if (it->second.Spent(now))
                it = peers_.erase(it);
            else
                ++it;
        }
    }

    Clock now_;
    Mutex mu_;
    std::unordered_map<std::string, Logic::LogWindow> peers_ GUARDED_BY(mu_);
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

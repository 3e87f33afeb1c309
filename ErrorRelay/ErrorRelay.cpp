#include "ErrorRelay/ErrorRelay.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/Log.h"

namespace ErrorRelay {
namespace {

// Reports waiting beyond this are dropped: a reporter must never grow
// without bound while the service is unreachable.
constexpr size_t kMaxQueued = 100;
constexpr int kMaxFrames = 64;

struct Reporter {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void(const Context&, const Error&)> observer;
    std::string environment;
    Transport transport;
    std::deque<Report> queue;
    bool sending = false;
    bool senderStarted = false;
};

// Never destroyed: the process ends with _exit while the sender may run.
Reporter& reporter() {
    static Reporter* r = new Reporter;
    return *r;
}

std::atomic<uint64_t> nextId{1};

void sendLoop() {
    Reporter& r = reporter();
    std::unique_lock l(r.mu);
    while (true) {
        r.cv.wait(l, [&] { return !r.queue.empty(); });
        Report rep = std::move(r.queue.front());
        r.queue.pop_front();
        r.sending = true;
        Transport t = r.transport;
        l.unlock();
        Error err = t ? t(rep) : Error();
        // A failed send is only logged: capturing it would loop.
        if (err) Log::Warn("error report not sent", "id", rep.id, "error", err);
        l.lock();
        r.sending = false;
        r.cv.notify_all();
    }
}

std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    return out;
}

// "ns::Class::method(args) const" -> "ns::Class".
std::string modulePath(const std::string& function) {
    size_t end = function.find('(');
    std::string head = function.substr(0, end);
    size_t sep = head.rfind("::");
    return sep == std::string::npos ? "" : head.substr(0, sep);
}

std::vector<Frame> currentFrames() {
    void* addrs[kMaxFrames];
    int n = ::backtrace(addrs, kMaxFrames);
    std::vector<Frame> frames;
    frames.reserve(n);
    for (int i = 0; i < n; i++) {
        Frame f;
        f.address = reinterpret_cast<uintptr_t>(addrs[i]);
        Dl_info info{};
        if (::dladdr(addrs[i], &info) && info.dli_sname) {
            f.function = demangle(info.dli_sname);
            f.module = modulePath(f.function);
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

void addChain(const Error& err, std::vector<Exception>& out) {
    if (!err) return;
    out.push_back(Exception{.value = err.Text()});
    for (const auto& cause : err.Causes()) addChain(cause, out);
}

}  // namespace

Error Init(const std::string& environment, Transport transport) {
    if (environment.empty()) return Error::New("error reporter: no environment name");
    Reporter& r = reporter();
    std::lock_guard l(r.mu);
    r.environment = environment;
    r.transport = std::move(transport);
    if (r.transport && !r.senderStarted) {
        std::thread(sendLoop).detach();
        r.senderStarted = true;
    }
    return {};
}

std::vector<Frame> cleanFrames(const std::vector<Frame>& frames) {
    std::vector<Frame> kept;
    kept.reserve(frames.size());
    for (const auto& f : frames)
        if (f.module.find("ErrorRelay") == std::string::npos) kept.push_back(f);
    return kept;
}

Report buildReport(const Error& err, std::vector<Frame> frames) {
    Report rep;
    rep.timestamp = Time::Now();
    addChain(err, rep.exceptions);
    if (!rep.exceptions.empty() && !frames.empty())
        rep.exceptions.front().frames = cleanFrames(frames);
    return rep;
}

namespace {
// Error texts carry tool output and server replies: keep the record on one
// line so such text cannot forge log lines of its own.
std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
        else
            out += char(c);
    }
    return out;
}
}  // namespace

std::string CaptureExceptionWithCtx(const Context& ctx, const Error& err) {
    if (!err) return "";
    Civil c = Time::Now().Local();
    Log::Error(fmt::format("[SENTRY CONSOLE] {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}: {}", c.year,
                           c.month, c.day, c.hour, c.minute, c.second, oneLine(err.Text())));
    Reporter& r = reporter();
    std::function<void(const Context&, const Error&)> obs;
    bool send;
    std::string environment;
    {
        std::lock_guard l(r.mu);
        obs = r.observer;
        send = static_cast<bool>(r.transport);
        environment = r.environment;
    }
    if (obs) obs(ctx, err);
    if (!send) return "";

    Report rep = buildReport(err, currentFrames());
    rep.environment = environment;
    rep.id = fmt::format("{:016x}{:016x}", static_cast<uint64_t>(rep.timestamp.UnixNano()),
                         nextId.fetch_add(1));
    std::string id = rep.id;
    {
        std::lock_guard l(r.mu);
        if (r.queue.size() >= kMaxQueued) return "";
        r.queue.push_back(std::move(rep));
    }
    r.cv.notify_all();
    return id;
}

bool Flush(Duration timeout) {
    Reporter& r = reporter();
    std::unique_lock l(r.mu);
    return r.cv.wait_for(l, timeout.Chrono(), [&] { return r.queue.empty() && !r.sending; });
}

void SetObserver(std::function<void(const Context&, const Error&)> o) {
    Reporter& r = reporter();
    std::lock_guard l(r.mu);
    r.observer = std::move(o);
}

}  // namespace ErrorRelay

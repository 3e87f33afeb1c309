/*
 * Turns an error into one escaped log line, a call to the observer and, when a transport is set, a
 * report for one background thread. CaptureExceptionWithCtx builds the report on the caller's
 * thread, since that is the stack it must read, and pushes it on a bounded queue; sendLoop pops
 * reports in order and calls the transport with the mutex released. That mutex guards the shared
 * Reporter, and its one condition variable wakes both the sender and Flush. Nothing is queued
 * until Init has succeeded with a transport.
 */
#include "ErrorRelay/ErrorRelay.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <thread>

#include "base/Log.h"
#include "base/Mutex.h"
#include "base/Time.h"

namespace ErrorRelay {
namespace {

// Reports waiting beyond this are dropped: a reporter must never grow
// without bound while the service is unreachable.
constexpr size_t kMaxQueued = 100;
constexpr int kMaxFrames = 64;

struct Reporter {
    Mutex mu;
    CondVar cv;
    std::function<void(const Context&, const Error&)> observer GUARDED_BY(mu);
    std::string environment GUARDED_BY(mu);
    Transport transport GUARDED_BY(mu);
    std::deque<Report> queue GUARDED_BY(mu);
    // True while a popped report is with the transport; Flush needs it because that report is no
    // longer in the queue.
    bool sending GUARDED_BY(mu) = false;
    bool stopping GUARDED_BY(mu) = false;
    std::thread sender GUARDED_BY(mu);
};

// Never destroyed, so a report made late in the exit still has a place.
Reporter& reporter() {
    static Reporter* r = new Reporter;
    return *r;
}

// Ends the sender at exit, after the send under way, and joins it.
struct SenderJoin {
    ~SenderJoin() {
        Reporter& r = reporter();
        std::thread t;
        {
            MutexLock l(r.mu);
            r.stopping = true;
            // Moved out so that the join runs without the mutex, which sendLoop must take again
            // before it can see stopping.
            t = std::move(r.sender);
        }
        r.cv.NotifyAll();
        if (t.joinable()) t.join();
    }
};

std::atomic<uint64_t> nextId{1};

void sendLoop() {
    Reporter& r = reporter();
    MutexLock l(r.mu);
    while (true) {
        while (r.queue.empty() && !r.stopping) r.cv.Wait(r.mu);
        // Tested before the queue, so reports still waiting at exit stay unsent; a Flush
        // beforehand hands them over.
        if (r.stopping) return;
        Report rep = std::move(r.queue.front());
        r.queue.pop_front();
        r.sending = true;
        // Copied under the lock, as Init may replace the transport while the send runs unlocked.
        Transport t = r.transport;
        r.mu.Unlock();
        Error err = t ? t(rep) : Error();
        // A failed send is only logged: capturing it would loop.
        if (err) Log::Warn("error report not sent", "id", rep.id, "error", err);
        r.mu.Lock();
        r.sending = false;
        r.cv.NotifyAll();
    }
}

std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A plain C name such as "main" does not demangle and is kept as it is.
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    return out;
}

// "ns::Class::method(args) const" -> "ns::Class".
std::string modulePath(const std::string& function) {
    // "ErrorRelay::(anonymous namespace)::sendLoop()" is cut at its first '(' to "ErrorRelay::",
    // and the last "::" then leaves "ErrorRelay", the text cleanFrames looks for. A name without
    // '(' is taken whole, so "main" gives "".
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

// Depth first: when A wraps B and D, and B wraps C, the order is A, B, C, D. An empty error adds
// nothing.
void addChain(const Error& err, std::vector<Exception>& out) {
    if (!err) return;
    out.push_back(Exception{.value = err.Text()});
    for (const auto& cause : err.Causes()) addChain(cause, out);
}

}  // namespace

Error Init(const std::string& environment, Transport transport) {
    if (environment.empty()) return Error::New("error reporter: no environment name");
    static SenderJoin join;
    Reporter& r = reporter();
    MutexLock l(r.mu);
    r.environment = environment;
    r.transport = std::move(transport);
    // The thread starts once; a later Init only swaps the environment and transport it works with.
    // After stopping is set none is started, as SenderJoin has already run.
    if (r.transport && !r.sender.joinable() && !r.stopping) r.sender = std::thread(sendLoop);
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
    // Unsigned, so UTF-8 bytes from 0x80 up pass through; as negative chars they would fall below
    // 0x20 and be escaped. The byte 0x1B becomes "\x1b".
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
        MutexLock l(r.mu);
        // Copied so that the observer runs outside the lock and may itself call SetObserver or
        // capture.
        obs = r.observer;
        send = static_cast<bool>(r.transport);
        environment = r.environment;
    }
    if (obs) obs(ctx, err);
    if (!send) return "";

    Report rep = buildReport(err, currentFrames());
    rep.environment = environment;
    // 32 hex digits: the time in nanoseconds, then a counter that keeps apart reports made in the
    // same nanosecond.
    rep.id = fmt::format("{:016x}{:016x}", static_cast<uint64_t>(rep.timestamp.UnixNano()),
                         nextId.fetch_add(1));
    std::string id = rep.id;
    {
        MutexLock l(r.mu);
        // With 100 reports waiting the new one is dropped, not the oldest; its log line is already
        // written.
        if (r.queue.size() >= kMaxQueued) return "";
        r.queue.push_back(std::move(rep));
    }
    r.cv.NotifyAll();
    return id;
}

bool Flush(Duration timeout) {
    Reporter& r = reporter();
    const auto until = SteadyAfter(timeout);
    MutexLock l(r.mu);
    // True means handed over, not delivered: a report whose send failed has also left the queue.
    while (!r.queue.empty() || r.sending) {
        if (!r.cv.WaitUntil(r.mu, until)) return r.queue.empty() && !r.sending;
    }
    return true;
}

void SetObserver(std::function<void(const Context&, const Error&)> o) {
    Reporter& r = reporter();
    MutexLock l(r.mu);
    r.observer = std::move(o);
}

}  // namespace ErrorRelay

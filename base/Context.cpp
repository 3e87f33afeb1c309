#include "base/Context.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/Mutex.h"

namespace {
// One registered OnCancel function. Its mutex is held while the function
// runs, so releasing the hook waits for a run in progress: the function may
// use what the releasing caller is about to destroy. Recursive, so a hook may
// release itself.
struct HookState {
    RecursiveMutex mu;
    std::function<void()> fn GUARDED_BY(mu);
    bool over GUARDED_BY(mu) = false;

    void run() {
        RecursiveMutexLock l(mu);
        if (over) return;
        over = true;
        auto f = std::move(fn);
        fn = nullptr;
        f();
    }
    void release() {
        RecursiveMutexLock l(mu);
        over = true;
        fn = nullptr;
    }
};

void removeTimer(Context::SteadyTime at, uint64_t id);
}  // namespace

struct Context::Impl : std::enable_shared_from_this<Context::Impl> {
    std::shared_ptr<Impl> parent;
    bool cancellable = false;  // false for Background and WithoutCancel roots
    std::optional<SteadyTime> deadline;
    const void* key = nullptr;
    std::any value;
    bool hasValue = false;

    mutable Mutex mu;
    mutable CondVar cv;
    Error err GUARDED_BY(mu);
    uint64_t nextHook GUARDED_BY(mu) = 0;
    std::map<uint64_t, std::shared_ptr<HookState>> hooks GUARDED_BY(mu);
    // The pending deadline timer, if any.
    uint64_t timerId GUARDED_BY(mu) = 0;
    SteadyTime timerAt GUARDED_BY(mu){};
    std::vector<std::weak_ptr<Impl>> children GUARDED_BY(mu);
    std::shared_ptr<Impl> valueParent;  // for value lookup only (WithoutCancel)

    ~Impl() {
        if (timerId) removeTimer(timerAt, timerId);
    }

    void cancel(const Error& why) {
        std::map<uint64_t, std::shared_ptr<HookState>> run;
        std::vector<std::weak_ptr<Impl>> kids;
        uint64_t timer;
        SteadyTime timerWhen;
        {
            MutexLock l(mu);
            if (err) return;
            err = why;
            run.swap(hooks);
            kids.swap(children);
            timer = timerId;
            timerWhen = timerAt;
            timerId = 0;
        }
        cv.NotifyAll();
        if (timer) removeTimer(timerWhen, timer);
        for (auto& [id, hook] : run) hook->run();
        for (auto& w : kids) {
            if (auto c = w.lock()) c->cancel(why);
        }
    }
};

struct ContextAccess {
    static std::shared_ptr<Context::Impl> impl(const Context& c) { return c.impl_; }
    static Context make(std::shared_ptr<Context::Impl> i) { return Context(std::move(i)); }
};

namespace {

// One thread fires every deadline, so a context's hooks (killing a child,
// cancelling an RPC) run on time without a thread per context. A context that
// ends or goes away early takes its entry out, so long timeouts that are
// cancelled promptly do not pile up. The thread is joined at exit; a context
// used after that (from another static's destructor) arms no timer.
std::atomic<bool> timersGone{false};

class Timers {
  public:
    static Timers* get() {
        if (timersGone.load(std::memory_order_acquire)) return nullptr;
        static Timers t;
        return &t;
    }
    ~Timers() {
        timersGone.store(true, std::memory_order_release);
        {
            MutexLock l(mu_);
            stopping_ = true;
        }
        cv_.NotifyAll();
        if (thread_.joinable()) thread_.join();
    }
    void add(Context::SteadyTime at, const std::shared_ptr<Context::Impl>& c) {
        bool sooner;
        {
            MutexLock l(mu_);
            // Under both locks: a parent's cancel on another thread reads them,
            // and a context already ended needs no entry.
            MutexLock cl(c->mu);
            if (c->err || stopping_) return;
            c->timerAt = at;
            c->timerId = nextId_++;
            q_.emplace(Key{at, c->timerId}, c);
            sooner = at < wakeAt_;
            if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        }
        // The loop wakes at wakeAt_ anyway and then looks again; only an
        // earlier entry needs it sooner. Deadlines of a burst of requests
        // mostly come later, so they cost no wake-up each.
        if (sooner) cv_.NotifyOne();
    }
    void remove(Context::SteadyTime at, uint64_t id) {
        MutexLock l(mu_);
        q_.erase(Key{at, id});
    }

  private:
    using Key = std::pair<Context::SteadyTime, uint64_t>;
    void loop() {
        mu_.Lock();
        while (!stopping_) {
            if (q_.empty()) {
                wakeAt_ = Context::SteadyTime::max();
                cv_.Wait(mu_);
                continue;
            }
            auto it = q_.begin();
            // A copy: the entry may be removed while this waits.
            const Context::SteadyTime next = it->first.first;
            auto now = std::chrono::steady_clock::now();
            // An entry removed meanwhile leaves wakeAt_ where it was: the
            // wake-up then finds the queue as it is.
            if (now < wakeAt_ && wakeAt_ <= next) {
                cv_.WaitUntil(mu_, wakeAt_);
                continue;
            }
            if (now < next) {
                wakeAt_ = next;
                cv_.WaitUntil(mu_, next);
                continue;
            }
            auto w = std::move(it->second);
            q_.erase(it);
            mu_.Unlock();
            if (auto c = w.lock()) c->cancel(kDeadlineExceeded);
            mu_.Lock();
        }
        mu_.Unlock();
    }
    Mutex mu_;
    CondVar cv_;
    std::map<Key, std::weak_ptr<Context::Impl>> q_ GUARDED_BY(mu_);
    uint64_t nextId_ GUARDED_BY(mu_) = 1;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::thread thread_ GUARDED_BY(mu_);
    // When the loop wakes up next by itself.
    Context::SteadyTime wakeAt_ GUARDED_BY(mu_) = Context::SteadyTime::max();
};

void removeTimer(Context::SteadyTime at, uint64_t id) {
    if (Timers* t = Timers::get()) t->remove(at, id);
}

// A point d from now; durations beyond a century are cut to one, so "wait
// forever" values do not overflow the clock.
Context::SteadyTime after(Duration d) { return SteadyAfter(d); }

std::shared_ptr<Context::Impl> child(const std::shared_ptr<Context::Impl>& parent) {
    auto c = std::make_shared<Context::Impl>();
    c->parent = parent;
    c->cancellable = true;
    c->deadline = parent->deadline;
    Error perr;
    {
        MutexLock l(parent->mu);
        perr = parent->err;
        if (!perr && parent->cancellable) parent->children.push_back(c);
        // Drop entries of children that are gone, so long-lived parents stay small.
        if (parent->children.size() > 64 && parent->children.size() % 64 == 0) {
            std::erase_if(parent->children, [](auto& w) { return w.expired(); });
        }
    }
    if (perr) {
        MutexLock l(c->mu);
        c->err = perr;
    }
    return c;
}

}  // namespace

Context Context::Background() {
    static std::shared_ptr<Impl> bg = std::make_shared<Impl>();
    return Context(bg);
}

Error Context::Err() const {
    {
        MutexLock l(impl_->mu);
        if (impl_->err || !impl_->deadline) return impl_->err;
    }
    // Past its deadline it is done, even before the one timer thread has
    // come to it: a tool killed at that deadline must not find it alive.
    if (std::chrono::steady_clock::now() >= *impl_->deadline) return kDeadlineExceeded;
    return {};
}

std::optional<Context::SteadyTime> Context::Deadline() const { return impl_->deadline; }

std::optional<Duration> Context::Remaining() const {
    if (!impl_->deadline) return std::nullopt;
    return Duration(*impl_->deadline - std::chrono::steady_clock::now());
}

bool Context::WaitUntil(SteadyTime until) const {
    MutexLock l(impl_->mu);
    while (!impl_->err) {
        if (!impl_->cv.WaitUntil(impl_->mu, until)) break;
    }
    return static_cast<bool>(impl_->err);
}

void Context::Wait() const {
    MutexLock l(impl_->mu);
    while (!impl_->err) impl_->cv.Wait(impl_->mu);
}

const std::any* Context::Value(const void* key) const {
    for (const Impl* p = impl_.get(); p;) {
        if (p->hasValue && p->key == key) return &p->value;
        p = p->valueParent ? p->valueParent.get() : p->parent.get();
    }
    return nullptr;
}

Context::Hook::~Hook() { Release(); }

void Context::Hook::Release() {
    if (release_) {
        auto r = std::move(release_);
        release_ = nullptr;
        r();
    }
}

Context::Hook Context::OnCancel(std::function<void()> fn) const {
    Hook h;
    {
        MutexLock l(impl_->mu);
        if (!impl_->err) {
            uint64_t id = impl_->nextHook++;
            auto state = std::make_shared<HookState>();
            {
                RecursiveMutexLock sl(state->mu);
                state->fn = std::move(fn);
            }
            impl_->hooks.emplace(id, state);
            std::weak_ptr<Impl> w = impl_;
            h.release_ = [w, id, state] {
                if (auto i = w.lock()) {
                    MutexLock l2(i->mu);
                    i->hooks.erase(id);
                }
                state->release();
            };
            return h;
        }
    }
    fn();
    return h;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    auto c = child(ContextAccess::impl(parent));
    std::weak_ptr<Context::Impl> w = c;
    return {ContextAccess::make(c), [w] {
                if (auto i = w.lock()) i->cancel(kCanceled);
            }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyTime at) {
    auto c = child(ContextAccess::impl(parent));
    if (!c->deadline || at < *c->deadline) {
        c->deadline = at;
        if (at <= std::chrono::steady_clock::now()) {
            c->cancel(kDeadlineExceeded);
        } else {
            if (Timers* t = Timers::get()) t->add(at, c);
        }
    }
    std::weak_ptr<Context::Impl> w = c;
    return {ContextAccess::make(c), [w] {
                if (auto i = w.lock()) i->cancel(kCanceled);
            }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
    return WithDeadline(parent, after(d));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
    auto p = ContextAccess::impl(parent);
    auto c = child(p);
    c->key = key;
    c->value = std::move(value);
    c->hasValue = true;
    return ContextAccess::make(c);
}

Context WithoutCancel(const Context& parent) {
    auto c = std::make_shared<Context::Impl>();
    c->valueParent = ContextAccess::impl(parent);
    return ContextAccess::make(c);
}

bool Sleep(const Context& ctx, Duration d) { return !ctx.WaitUntil(after(d)); }

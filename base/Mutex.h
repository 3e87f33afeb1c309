// Locks that say what they guard. The annotations let clang's -Wthread-safety
// check that a guarded field is only touched with its lock held and that a
// function's lock contract holds at every call; other compilers see plain
// mutexes. Annotate a field with GUARDED_BY(mu), a function that expects the
// lock with REQUIRES(mu), one that takes it itself with EXCLUDES(mu).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KESTOVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTOVA_THREAD_ANNOTATION(x)
#endif

// abseil (under gRPC) defines the same names; these win where both are seen.
#undef CAPABILITY
#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef ACQUIRED_BEFORE
#undef ACQUIRED_AFTER
#undef REQUIRES
#undef REQUIRES_SHARED
#undef ACQUIRE
#undef ACQUIRE_SHARED
#undef RELEASE
#undef RELEASE_SHARED
#undef RELEASE_GENERIC
#undef TRY_ACQUIRE
#undef EXCLUDES
#undef ASSERT_CAPABILITY
#undef RETURN_CAPABILITY
#undef SCOPED_CAPABILITY
#undef NO_THREAD_SAFETY_ANALYSIS
#define CAPABILITY(x) KESTOVA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTOVA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTOVA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTOVA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KESTOVA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KESTOVA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KESTOVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KESTOVA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTOVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KESTOVA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KESTOVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KESTOVA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KESTOVA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTOVA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTOVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KESTOVA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KESTOVA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTOVA_THREAD_ANNOTATION(no_thread_safety_analysis)

class CondVar;

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  private:
    friend class CondVar;
    std::mutex mu_;
};

// A read-write lock: many readers or one writer.
class CAPABILITY("shared_mutex") SharedMutex {
  public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }
    void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

  private:
    std::shared_mutex mu_;
};

// A Mutex that its holder may take again: a hook that releases itself while
// it runs.
class CAPABILITY("mutex") RecursiveMutex {
  public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }

  private:
    std::recursive_mutex mu_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
  public:
    explicit RecursiveMutexLock(RecursiveMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    ~RecursiveMutexLock() RELEASE() { mu_.Unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

  private:
    RecursiveMutex& mu_;
};

// A Mutex whose waiter can give up at a time point.
class CAPABILITY("mutex") TimedMutex {
  public:
    TimedMutex() = default;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }
    bool TryLockUntil(std::chrono::steady_clock::time_point until) TRY_ACQUIRE(true) {
        return mu_.try_lock_until(until);
    }

  private:
    std::timed_mutex mu_;
};

// Holds a TimedMutex for its scope, or takes over one the caller holds.
class SCOPED_CAPABILITY TimedMutexLock {
  public:
    explicit TimedMutexLock(TimedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    TimedMutexLock(TimedMutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
    ~TimedMutexLock() RELEASE() { mu_.Unlock(); }
    TimedMutexLock(const TimedMutexLock&) = delete;
    TimedMutexLock& operator=(const TimedMutexLock&) = delete;

  private:
    TimedMutex& mu_;
};

// Holds a Mutex for its scope; Unlock ends the hold early.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    // Takes over a hold the caller has (a TryLock that succeeded).
    MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
    ~MutexLock() RELEASE() {
        if (held_) mu_.Unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() {
        mu_.Unlock();
        held_ = false;
    }

  private:
    Mutex& mu_;
    bool held_ = true;
};

// Holds a SharedMutex as its one writer for its scope.
class SCOPED_CAPABILITY WriterLock {
  public:
    explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    ~WriterLock() RELEASE() { mu_.Unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    SharedMutex& mu_;
};

// Holds a SharedMutex as one of its readers for its scope.
class SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
    ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

  private:
    SharedMutex& mu_;
};

// A condition variable over a Mutex that the caller holds; the waits give
// the lock up while they wait and hold it again when they return.
class CondVar {
  public:
    void NotifyAll() { cv_.notify_all(); }
    void NotifyOne() { cv_.notify_one(); }

    void Wait(Mutex& mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
        cv_.wait(l);
        l.release();
    }
    // False when the time point passed first.
    bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point until) REQUIRES(mu) {
        std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
        bool woken = cv_.wait_until(l, until) == std::cv_status::no_timeout;
        l.release();
        return woken;
    }

  private:
    std::condition_variable cv_;
};

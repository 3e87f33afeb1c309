// Cancellation tree with deadlines and typed values, in the manner of Go's
// context: a background task, a request or a command runs under one, and
// everything it starts (child processes, RPCs, transfers) ends with it.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"
#include "base/Time.h"

class Context {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    // The root: never cancelled, no deadline, no values.
    static Context Background();

    // kCanceled or kDeadlineExceeded once done; success before.
    Error Err() const;
    bool Done() const { return static_cast<bool>(Err()); }
    std::optional<SteadyTime> Deadline() const;
    // Time left until the deadline (nullopt for none).
    std::optional<Duration> Remaining() const;

    // Blocks until done or until `until`; answers whether the context is done.
    bool WaitUntil(SteadyTime until) const;
    void Wait() const;

    // The value stored under `key` by WithValue, or nullptr.
    const std::any* Value(const void* key) const;
    template <class T>
    const T* Get(const void* key) const {
        const std::any* v = Value(key);
        return v ? std::any_cast<T>(v) : nullptr;
    }

    // Registers fn to run once when the context ends (at once if it has).
    // The returned handle unregisters it when destroyed or released; if fn is
    // running at that moment, the release waits until it has returned, so fn
    // may use what its owner destroys next. fn must therefore not wait for a
    // lock that the releasing thread holds; it may release its own handle.
    class Hook {
    public:
        Hook() = default;
        Hook(Hook&&) = default;
        // Assigning over a live hook releases it first.
        Hook& operator=(Hook&& other) {
            if (this != &other) {
                Release();
                release_ = std::move(other.release_);
                other.release_ = nullptr;
            }
            return *this;
        }
        ~Hook();
        void Release();

    private:
        friend class Context;
        std::function<void()> release_;
    };
    [[nodiscard]] Hook OnCancel(std::function<void()> fn) const;

    struct Impl;

private:
    friend struct ContextAccess;
    explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyTime at);
Context WithValue(const Context& parent, const void* key, std::any value);
// Keeps the parent's values but none of its cancellation or deadline.
Context WithoutCancel(const Context& parent);

// Sleeps for d; answers false when the context ended first.
bool Sleep(const Context& ctx, Duration d);

// Injected sleep: answers false when cut short.
using SleepFn = std::function<bool(const Context&, Duration)>;

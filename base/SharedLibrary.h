// A shared library opened at its first use instead of at every start, for
// those that only rare work needs: libcurl and libarchive bring some forty
// libraries of their own, and mapping and binding them was most of the
// agent's start-up.
//
// Functions is a struct of function pointers, one per function called; fill
// resolves each of them through the handle. The library is never closed:
// what it handed out may be in use until exit.
#pragma once

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

#include "base/Error.h"
#include "base/Mutex.h"

namespace SharedLibrary {

class Handle {
  public:
    // Binds every function at once, so a missing one fails here and not in use.
    static Result<Handle> Open(const std::string& soname) {
        ::dlerror();
        void* h = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* why = ::dlerror();
            return std::unexpected(Error::New(why ? why : "cannot open " + soname));
        }
        return Handle(h, soname);
    }

    template <class F>
    Error Resolve(const char* name, F& out) const {
        void* p = ::dlsym(handle_, name);
        if (!p) return Error::New(fmt::format("{} has no {}", soname_, name));
        out = reinterpret_cast<F>(p);
        return {};
    }

  private:
    Handle(void* h, std::string soname) : handle_(h), soname_(std::move(soname)) {}
    void* handle_;
    std::string soname_;
};

template <class Functions>
class Lazy {
  public:
    using Fill = Error (*)(const Handle&, Functions&);
    Lazy(std::string soname, Fill fill) : soname_(std::move(soname)), fill_(fill) {}

    // The functions, once the library opened; a failure is tried again next time.
    Result<const Functions*> Get() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        if (ready_) return &functions_;
        auto h = Handle::Open(soname_);
        if (!h) return std::unexpected(h.error());
        Functions f;
        if (Error e = fill_(*h, f)) return std::unexpected(e);
        functions_ = f;
        ready_ = true;
        return &functions_;
    }

  private:
    const std::string soname_;
    const Fill fill_;
    Mutex mu_;
    bool ready_ GUARDED_BY(mu_) = false;
    // Not changed once ready_ is set.
    Functions functions_ GUARDED_BY(mu_){};
};

}  // namespace SharedLibrary

// For the lists of functions: a member of the struct, and its resolution
// (from a handle into out, in a function that returns an Error).
#define KESTOVA_LIBRARY_MEMBER(f) decltype(&::f) f = nullptr
#define KESTOVA_LIBRARY_RESOLVE(f)                         \
    do {                                                   \
        if (Error e = handle.Resolve(#f, out.f)) return e; \
    } while (0)

// Test fixture of the state store: a fresh state directory, a settable clock,
// a file-call layer that can fail one call, and the reported errors and log
// lines collected.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ErrorRelay/ErrorRelay.h"
#include "agent/DB/StateStore/FileStore.h"
#include "base/Log.h"
#include "tests/support/FaultEnv.h"
#include "tests/support/FileMode.h"
#include "tests/support/Testing.h"

namespace StateStoreTest {

using TestSupport::FaultEnv;

// The value of a result that must have succeeded.
template <class T>
T Ok(const Result<T>& r) {
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    // EXPECT does not stop the test, so a failed result still needs something to return; T must
    // therefore be default-constructible.
    return r ? *r : T{};
}
template <class T>
T Ok(const Partial<T>& p) {
    // A Partial has a value even beside an error, so the value is returned in both cases.
    EXPECT_FALSE(p.err) << p.err.Text();
    return p.value;
}
template <class T>
Error ErrOf(const Result<T>& r) {
    // Success gives an empty Error, which tests as false.
    return r ? Error() : r.error();
}

namespace records = StateStore::records;

class StoreTest : public ::testing::Test {
  protected:
    // The clock lambda reads clockMs at each call, so SetClock takes effect on a store that
    // already exists. The hooks are set in the body because mu and the lists are declared after
    // store and are not yet built while it is constructed; they come before Init so that what Init
    // reports is collected too.
    StoreTest()
        : store(tmp.Join("state"),
                {.now = [this] { return Time::FromUnixMilli(clockMs); }, .env = &env}) {
        ErrorRelay::SetObserver([this](const Context&, const Error& e) {
            std::lock_guard l(mu);
            reported.push_back(e);
        });
        Log::SetSink([this](std::string_view line) {
            std::lock_guard l(mu);
            lines.emplace_back(line);
        });
        EXPECT_FALSE(store.Init(ctx));
    }
    ~StoreTest() override {
        // Both hooks hold this fixture's address, so they are removed before its members are
        // destroyed.
        ErrorRelay::SetObserver(nullptr);
        Log::SetSink(nullptr);
    }

    void SetClock(Time t) { clockMs = t.UnixMilli(); }
    Time Clock() const { return Time::FromUnixMilli(clockMs); }

    std::string Path(const std::string& name) const { return store.Dir() + "/" + name; }
    std::string Read(const std::string& name) const {
        auto text = File::Read(Path(name));
        // A failed read comes back as the error text in angle brackets, so a comparison in a test
        // shows the cause.
        return text ? *text : "<" + text.error().Text() + ">";
    }
    void Put(const std::string& name, const std::string& text) {
        // ASSERT returns from Put alone; the calling test runs on after a failed write.
        ASSERT_FALSE(File::WriteAtomic(Path(name), text, {.flushDir = false}));
    }
    mode_t Mode(const std::string& name) const { return TestSupport::ModeOf(Path(name)); }
    ino_t Inode(const std::string& name) const {
        struct stat st {};
        // A missing file gives 0, so two equal results show an untouched file only when they are
        // not 0.
        if (::stat(Path(name).c_str(), &st) != 0) return 0;
        return st.st_ino;
    }
    // Names in the state directory, dot-names included, in byte order.
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        DIR* d = ::opendir(store.Dir().c_str());
        // A directory that cannot be opened looks the same as an empty one.
        if (!d) return out;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(d);
        // readdir promises no order, so the names are sorted to let tests compare whole lists.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> TempFiles() const {
        std::vector<std::string> out;
        for (const auto& n : Names())
            if (n[0] == '.') out.push_back(n);
        return out;
    }
    std::vector<Error> Reported() {
        // The copy is made under the lock, so a test can walk it while other threads still report.
        std::lock_guard l(mu);
        return reported;
    }
    std::vector<std::string> Lines() {
        std::lock_guard l(mu);
        return lines;
    }
    void ClearReports() {
        std::lock_guard l(mu);
        reported.clear();
        lines.clear();
    }

    // Members are built in this order and destroyed in reverse: store uses tmp, env and clockMs,
    // so it must stay below them.
    TestSupport::TempDir tmp{"kestova-statestore"};
    FaultEnv env;
    std::atomic<int64_t> clockMs{Time::FromCivilUTC(2026, 3, 1, 12, 0, 0).UnixMilli()};
    Context ctx = Context::Background();
    StateStore::FileStore store;

  private:
    // Guards reported and lines. The hooks take it as well and it is not recursive, so nothing may
    // log or report an error while holding it.
    std::mutex mu;
    std::vector<Error> reported;
    std::vector<std::string> lines;
};

}  // namespace StateStoreTest

// One client of each area that runs tools, through the real runner, against a
// fake tool that floods its output without end or hangs: the call ends near
// its limit with an error, and what is kept of the output stays within the
// client's cap.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "agent/Logic/RemoteDesktop/RemoteDesktop.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/Hardware/Reader.h"
#include "agent/pkg/NetworkManager/NetworkManager.h"
#include "agent/pkg/SessionBus/SessionBus.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/Udev/Udev.h"
#include "agent/pkg/config/Image.h"
#include "tests/support/FakeBin.h"

namespace {

using TestSupport::FakeBin;

// What the runner was asked to do and what it gave back, for every call.
struct Seen {
    Duration timeout;
    size_t maxOutput;
    size_t kept;
    Error error;
};

class Recorder {
  public:
    explicit Recorder(Exec::Runner real) : real_(std::move(real)) {}
    Exec::Runner Runner() {
        return [this](const Context& ctx, const Exec::Command& cmd) {
            Exec::Output out = real_(ctx, cmd);
            std::lock_guard l(mu_);
            seen_.push_back(
                {cmd.timeout, cmd.maxOutput, out.out.size() + out.err.size(), out.error});
            return out;
        };
    }
    std::vector<Seen> Calls() {
        std::lock_guard l(mu_);
        return seen_;
    }

  private:
    Exec::Runner real_;
    std::mutex mu_;
    std::vector<Seen> seen_;
};

// The call's error, or none where the client reads a failure as no answer.
using Call = std::function<Error(const Context&, const Exec::Runner&, const std::string& dir)>;

struct Client {
    const char* area;
    std::string tool;
    // The call's own limit: injected short where the client takes one,
    // otherwise its configured value, and a short deadline ends the run.
    Duration limit;
    bool injected;
    size_t cap;
    bool reportsError;
    Call call;
};

Error errorOf(const auto& result) { return result ? Error{} : result.error(); }

const std::vector<Client>& clients() {
    static const std::vector<Client> all = {
        {"service manager", "journalctl", kSecond, true, Systemd::kJournalBytes, true,
         [](const Context& ctx, const Exec::Runner& r, const std::string&) {
             Systemd::Client c({.runner = r, .commandTimeout = kSecond});
             return errorOf(c.Journal(ctx, "", 0, 0));
         }},
        {"packages", "apt-get", kSecond * 10, false, 2 << 20, true,
         [](const Context& ctx, const Exec::Runner& r, const std::string&) {
             return errorOf(Apt::Client({.runner = r}).Pending(ctx));
         }},
        {"printing", "lpstat", kSecond * 10, false, 1 << 20, false,
         [](const Context& ctx, const Exec::Runner& r, const std::string&) {
             (void)CUPS::Client({.runner = r}).StatusReport(ctx);
             return Error{};
         }},
        {"touch panel", "udevadm", kSecond * 30, false, 64 << 10, true,
         [](const Context& ctx, const Exec::Runner& r, const std::string& dir) {
             return Udev::Writer({.rulesPath = dir + "/99-test.rules", .runner = r}).Settle(ctx);
         }},
        {"hardware and diagnostics", "ip", kSecond * 10, false, Exec::kDefaultToolOutput, false,
         [](const Context& ctx, const Exec::Runner& r, const std::string&) {
             (void)Hardware::Reader({.root = "/", .runner = r}).AddressReport(ctx);
             return Error{};
         }},
        {"network", "nmcli", kSecond * 45, false, 256 << 10, true,
         [](const Context& ctx, const Exec::Runner& r, const std::string&) {
             return errorOf(NetworkManager::Client({.runner = r}).ScanWiFi(ctx));
         }},
        {"session bus", "busctl", kSecond * 5, false, 1 << 20, true,
         [](const Context& ctx, const Exec::Runner& r, const std::string&) {
             return errorOf(SessionBus::Client({.runner = r}).call(ctx, {"a", "b", "c", "d"}));
         }},
        {"remote desktop", std::string(config::kRustDeskProgram), kSecond * 30, false, 4096, true,
         [](const Context& ctx, const Exec::Runner& r, const std::string&) {
             return errorOf(Logic::getRustDeskId(ctx, r));
         }},
    };
    return all;
}

TEST(ToolBounds, AFloodingOrHangingToolEndsAtItsLimitWithinItsCap) {
    struct Behaviour {
        const char* name;
        std::string script;
    } behaviours[] = {
        // Both stop on their own after a minute, far past any limit here.
        {"floods", "exec timeout 60 cat /dev/zero"},
        {"hangs", "echo started; exec sleep 60"},
    };
    for (const auto& c : clients()) {
        for (const auto& b : behaviours) {
            SCOPED_TRACE(testing::Message() << c.area << " (" << c.tool << ") " << b.name);
            FakeBin bin({c.tool});
            bin.OnAny(c.tool, {.script = b.script});
            Recorder rec(bin.Runner());
            auto [ctx, cancel] =
                WithTimeout(Context::Background(), c.injected ? kMinute * 2 : kSecond);
            auto start = std::chrono::steady_clock::now();
            Error err = c.call(ctx, rec.Runner(), bin.Dir());
            auto took = std::chrono::steady_clock::now() - start;
            cancel();
            // Ended by the limit, not when the tool gives up after 60 s.
            EXPECT_LT(took, std::chrono::seconds(30));
            auto calls = rec.Calls();
            ASSERT_FALSE(calls.empty());
            for (const auto& s : calls) {
                EXPECT_EQ(s.timeout.Nanoseconds(), c.limit.Nanoseconds());
                EXPECT_EQ(s.maxOutput, c.cap);
                EXPECT_LE(s.kept, c.cap);
                EXPECT_TRUE(Is(s.error, kDeadlineExceeded)) << s.error.Text().substr(0, 200);
            }
            if (c.reportsError) {
                EXPECT_TRUE(Is(err, kDeadlineExceeded)) << err.Text().substr(0, 200);
                EXPECT_LT(err.Text().size(), Exec::kQuotedOutput + 512);
            }
        }
    }
}

}  // namespace

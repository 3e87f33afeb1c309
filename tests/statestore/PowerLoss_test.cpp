// The power goes at every point of a run of writes: what is left on disk is
// what was flushed. Every state file then holds the whole content of one write
// (old or new, never empty or cut), each write that had returned success is
// there, and the next start leaves no temporary file.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "ErrorRelay/ErrorRelay.h"
#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/DataStructures/Store.h"
#include "tests/support/FaultEnv.h"
#include "tests/support/Testing.h"

namespace {

using namespace DataStructures;
using Store = StateStore::FileStore;

constexpr int kRounds = 3;

// One kind of write: the file it replaces, how round v writes it, and the
// round whose write a file's content shows (-1: not a whole write).
struct Writer {
    const char* file;
    std::function<Error(Store&, const Context&, int64_t)> write;
    std::function<int64_t(const std::string&)> round;
};

// The counter in the request id of a list's last entry.
int64_t lastRequest(const std::string& text, const std::string& prefix) {
    auto list = Json::Parse(text);
    if (!list || !list->is_array() || list->empty()) return -1;
    const auto& id = list->back().value("request_id", "");
    if (!id.starts_with(prefix)) return -1;
    return std::stoll(id.substr(prefix.size()));
}

const std::vector<Writer>& writers() {
    static const std::vector<Writer> w = {
        {"config.json",
         [](Store& s, const Context& ctx, int64_t v) {
             return s.SaveConfig(ctx, {.ConfigVersion = v});
         },
         [](const std::string& text) -> int64_t {
             AgentConfig cfg;
             if (Json::Decode(text, cfg) || cfg.ConfigVersion == 0) return -1;
             return cfg.ConfigVersion;
         }},
        {"boot-id",
         [](Store& s, const Context& ctx, int64_t v) {
             return s.Save(ctx, StateStore::records::kBootId, "boot-" + std::to_string(v));
         },
         [](const std::string& text) -> int64_t {
             if (!text.starts_with("boot-") || !text.ends_with("\n")) return -1;
             return std::stoll(text.substr(5));
         }},
        {"device.key",
         [](Store& s, const Context& ctx, int64_t v) {
             std::string k = "key-" + std::to_string(v) + ";";
             return s.Save(ctx, StateStore::records::kDeviceKey,
                           std::vector<uint8_t>(k.begin(), k.end()));
         },
         [](const std::string& text) -> int64_t {
             if (!text.starts_with("key-") || !text.ends_with(";")) return -1;
             return std::stoll(text.substr(4));
         }},
        {"queue.json",
         [](Store& s, const Context& ctx, int64_t v) {
             return s.EnqueueResult(ctx, {.RequestId = "q" + std::to_string(v)});
         },
         [](const std::string& text) { return lastRequest(text, "q"); }},
        {"seen-requests.json",
         [](Store& s, const Context& ctx, int64_t v) {
             return s.MarkRequestSeen(ctx, {.RequestId = "s" + std::to_string(v)});
         },
         [](const std::string& text) { return lastRequest(text, "s"); }},
        {"provisioning.json",
         [](Store& s, const Context& ctx, int64_t) { return s.BeginProvisioningStep(ctx, "pos"); },
         [](const std::string& text) -> int64_t {
             ProvisioningState st;
             if (Json::Decode(text, st) || st.Steps.size() != 1) return -1;
             return st.Steps[0].Attempts;
         }},
    };
    return w;
}

struct Outcome {
    std::map<std::string, int64_t> acked;    // last round whose write returned success
    std::map<std::string, int64_t> started;  // last round whose write began
};

// Runs the writes until the power goes (or to the end); answers the calls made.
long run(Store& store, TestSupport::PowerLossEnv& env, Outcome& out) {
    Context ctx = Context::Background();
    for (int64_t v = 1; v <= kRounds; v++) {
        for (const auto& w : writers()) {
            if (env.Dead()) return env.Calls();
            out.started[w.file] = v;
            Error err = w.write(store, ctx, v);
            if (!err) out.acked[w.file] = v;
            if (err && !env.Dead()) ADD_FAILURE() << w.file << ": " << err.Text();
        }
    }
    return env.Calls();
}

TEST(StateStorePowerLoss, EveryFileIsOldOrNewAtEveryCut) {
    ErrorRelay::SetObserver([](const Context&, const Error&) {});
    long total = 0;
    {
        TestSupport::TempDir tmp("kestova-powerloss");
        Store init(tmp.Join("state"));
        ASSERT_FALSE(init.Init(Context::Background()));
        TestSupport::PowerLossEnv env(tmp.Join("state"));
        Store store(tmp.Join("state"), {.env = &env});
        Outcome all;
        total = run(store, env, all);
        for (const auto& w : writers()) ASSERT_EQ(all.acked[w.file], kRounds) << w.file;
    }
    ASSERT_GT(total, 50);

    for (long cut = 0; cut <= total; cut++) {
        SCOPED_TRACE("power lost after call " + std::to_string(cut));
        TestSupport::TempDir tmp("kestova-powerloss");
        const std::string dir = tmp.Join("state");
        Store init(dir);
        ASSERT_FALSE(init.Init(Context::Background()));
        TestSupport::PowerLossEnv env(dir);
        Store store(dir, {.env = &env});
        env.CutAfter(cut);
        Outcome out;
        run(store, env, out);
        env.LosePower();

        Store next(dir);
        ASSERT_FALSE(next.Init(Context::Background()));
        for (const auto& w : writers()) {
            SCOPED_TRACE(w.file);
            auto text = File::Read(dir + "/" + w.file);
            if (!text) {
                // Never written, or the first write's rename was not yet flushed.
                EXPECT_EQ(out.acked[w.file], 0);
                continue;
            }
            int64_t r = w.round(*text);
            EXPECT_GE(r, 1) << "not a whole write: " << Quote(*text);
            EXPECT_GE(r, out.acked[w.file]) << "a write that succeeded was lost";
            EXPECT_LE(r, out.started[w.file]);
        }
        auto names = File::Env::Default().List(dir);
        ASSERT_TRUE(names.has_value());
        for (const auto& n : *names) EXPECT_NE(n[0], '.') << n;
    }
    ErrorRelay::SetObserver(nullptr);
}

}  // namespace

#include "agent/Logic/Shared/DeviceCredentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/DataStructures/Enrollment.h"
#include "proto/device.pb.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

// A store on a temporary directory and a client of the fake server.
struct Bench {
    TestSupport::FakeManagementServer fake;
    TestSupport::TempDir dir;
    Context ctx = Context::Background();
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(dir.Join("state"));
    std::shared_ptr<ManagementServer::Client> client =
        ManagementServer::Client::New(fake.Address(), true);
    Bench() {
        EXPECT_FALSE(store->Init(ctx));
        EXPECT_FALSE(client->Connect(ctx));
    }
};

// Claims and renewals from several tasks at once: whichever token is stored
// last is the one the server client sends, and a restart finds it again.
TEST(DeviceCredentials, TheStoredTokenIsTheOneTheClientSends) {
    Bench b;
    auto& [fake, dir, ctx, store, client] = b;
    DeviceCredentials credentials(store, client);

    EXPECT_EQ(credentials.Replace(ctx, "").error().Text(), "the claim carried no device JWT");
    for (int round = 0; round < 20; round++) {
        std::vector<std::thread> tasks;
        for (int t = 0; t < 4; t++)
            tasks.emplace_back([&, t] {
                auto done = credentials.Replace(ctx, "token-" + std::to_string(round * 4 + t));
                EXPECT_TRUE(done.has_value());
            });
        for (auto& t : tasks) t.join();
        std::string stored = store->GetIdentity(ctx).value.DeviceJWT;
        (void)client->Heartbeat(ctx, device::HeartbeatRequest{});
        auto calls = fake.Calls("Heartbeat");
        ASSERT_EQ(calls.size(), size_t(round + 1));
        ASSERT_EQ(calls.back().authorization.value_or(""), stored) << "round " << round;
    }

    // A restart hands the stored token on; a decommission drops it.
    auto restarted = ManagementServer::Client::New(fake.Address(), true);
    ASSERT_FALSE(restarted->Connect(ctx));
    std::shared_ptr<ManagementServer::Client> shared = std::move(restarted);
    DeviceCredentials again(store, shared);
    auto [id, err] = again.Restore(ctx);
    ASSERT_FALSE(err);
    (void)shared->Heartbeat(ctx, device::HeartbeatRequest{});
    EXPECT_EQ(fake.Calls("Heartbeat").back().authorization.value_or(""), id.DeviceJWT);
    ASSERT_FALSE(again.Clear(ctx));
    (void)shared->Heartbeat(ctx, device::HeartbeatRequest{});
    EXPECT_FALSE(fake.Calls("Heartbeat").back().authorization);
    EXPECT_TRUE(store->GetIdentity(ctx).value.DeviceJWT.empty());
}

// A renewal and a change of another member of the identity at the same
// time: neither write puts back what the other replaced.
TEST(DeviceCredentials, ARenewalBesideAnotherIdentityChangeKeepsBoth) {
    Bench b;
    auto& [fake, dir, ctx, store, client] = b;
    DeviceCredentials credentials(store, client);
    for (int round = 0; round < 40; round++) {
        const std::string token = "token-" + std::to_string(round);
        const std::string host = "till-" + std::to_string(round);
        std::thread renew([&] { EXPECT_TRUE(credentials.Replace(ctx, token)); });
        EXPECT_FALSE(store->Update(ctx, StateStore::records::kIdentity,
                                   [&](DataStructures::Identity& id) { id.Hostname = host; }));
        renew.join();
        auto id = store->GetIdentity(ctx).value;
        ASSERT_EQ(id.DeviceJWT, token) << "round " << round;
        ASSERT_EQ(id.Hostname, host) << "round " << round;
    }
}

// What the users read: the store's token at the first read, then what the
// holder's own writes made it. Each change ends the context handed out
// before it, and nothing else does.
TEST(DeviceCredentials, TheTokenIsReadOnceAndEachChangeIsAnnounced) {
    Bench b;
    auto& [fake, dir, ctx, store, client] = b;
    ASSERT_FALSE(
        store->Save(ctx, StateStore::records::kIdentity, {.Serial = "S1", .DeviceJWT = "stored"}));
    DeviceCredentials credentials(store, client);
    auto replace = [&](std::string token) {
        return [&, token] {
            auto done = credentials.Replace(ctx, token);
            return done ? Error() : done.error();
        };
    };
    auto sent = [&] {
        (void)client->Heartbeat(ctx, device::HeartbeatRequest{});
        return fake.Calls("Heartbeat").back().authorization.value_or("");
    };
    struct Step {
        const char* what;
        std::function<Error()> act;
        std::string token;  // what the users read after it
        bool announced;
        std::string sent;  // what the server client sends after it
    } steps[] = {
        {"the first read", [] { return Error(); }, "stored", false, ""},
        {"a token written behind the holder's back",
         [&] {
             return store->Save(ctx, StateStore::records::kIdentity,
                                {.Serial = "S1", .DeviceJWT = "behind"});
         },
         "stored", false, ""},
        {"a claim", replace("claimed"), "claimed", true, "claimed"},
        {"the same token again", replace("claimed"), "claimed", false, "claimed"},
        {"a renewal", replace("renewed"), "renewed", true, "renewed"},
        {"a de-enrolment", [&] { return credentials.ClearStored(ctx); }, "", true, "renewed"},
        {"a new claim", replace("again"), "again", true, "again"},
        {"a decommission", [&] { return credentials.Clear(ctx); }, "", true, ""},
    };
    for (const auto& s : steps) {
        Context before = credentials.NextChange();
        ASSERT_FALSE(s.act()) << s.what;
        EXPECT_EQ(credentials.Token(ctx).value_or("(failed)"), s.token) << s.what;
        EXPECT_EQ(before.Done(), s.announced) << s.what;
        EXPECT_EQ(sent(), s.sent) << s.what;
    }
    EXPECT_TRUE(store->GetIdentity(ctx).value.DeviceJWT.empty());

    // A first read that fails is made again by the next user.
    DeviceCredentials later(store, client);
    const std::string identity = dir.Join("state/identity.json");
    ASSERT_EQ(::mkdir(identity.c_str(), 0700), 0);  // reads fail with EISDIR
    EXPECT_FALSE(later.Token(ctx).has_value());
    ASSERT_EQ(::rmdir(identity.c_str()), 0);
    ASSERT_FALSE(store->Save(ctx, StateStore::records::kIdentity, {.DeviceJWT = "repaired"}));
    EXPECT_EQ(later.Token(ctx).value_or("(failed)"), "repaired");
}

}  // namespace
}  // namespace Logic

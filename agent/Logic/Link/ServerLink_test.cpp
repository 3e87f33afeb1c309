/*
 * Queues outcomes of local actions through a link whose tasks are never started, then reads them
 * back from the file store in a temporary directory to check their order, success flag and
 * message.
 */
#include "agent/Logic/Link/ServerLink.h"

#include <gtest/gtest.h>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Store.h"
#include "tests/support/FakeAreas.h"
#include "tests/support/IdleClients.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

TEST(ServerLinkLocalAction, QueuesAResult) {
    TestSupport::TempDir dir;
    auto store = std::make_shared<StateStore::FileStore>(dir.Join("state"));
    auto ctx = Context::Background();
    // An Error tests true when it holds a failure, so ASSERT_FALSE here and below demands success.
    ASSERT_FALSE(store->Init(ctx));
    Runtime runtime({}, {});
    TestSupport::FakeAreas hb;
    TelemetryCache telemetry;
    // No server here: the queue is the store's.
    std::shared_ptr<ManagementServer::Client> client =
        ManagementServer::Client::New("127.0.0.1:1", true);
    // The link keeps references to the runtime, the cache and the areas, so all three are declared
    // before it and outlive it.
    ServerLink link(runtime, {.telemetry = telemetry, .areas = hb.areas},
                    {.stateStore = store,
                     .managementServer = client,
                     .credentials = std::make_shared<DeviceCredentials>(store, client),
                     .hardware = TestSupport::IdleHardware(dir.Path()),
                     .apt = TestSupport::IdleApt(dir.Path())});
    ASSERT_FALSE(link.RecordLocalAction(ctx, "req-1", "printer.remove", Error()));
    // The action failed but queueing its outcome must not: "boom" belongs in the entry, not in the
    // returned Error.
    ASSERT_FALSE(link.RecordLocalAction(ctx, "req-2", "printer.remove", Error::New("boom")));
    // No request id: nothing is queued and nothing fails.
    ASSERT_FALSE(link.RecordLocalAction(ctx, "", "printer.remove", Error::New("lost")));
    auto got = store->ListQueuedResults(ctx);
    ASSERT_TRUE(got.has_value());
    const auto& queued = *got;
    // Three calls leave two entries; a wrong count must stop the test here, before the indexing
    // below.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].RequestId, "req-1");
    EXPECT_TRUE(queued[0].Success);
    EXPECT_EQ(queued[0].Message, "printer.remove");
    EXPECT_EQ(queued[1].RequestId, "req-2");
    EXPECT_FALSE(queued[1].Success);
    EXPECT_EQ(queued[1].Message, "printer.remove: boom");
}

}  // namespace
}  // namespace Logic

#include "agent/Logic/Link/ServerLink.h"

#include <gtest/gtest.h>

#include "agent/DB/StateStore/StateStore.h"
#include "tests/support/TempDir.h"

namespace Logic {
namespace {

TEST(ServerLinkLocalAction, QueuesAResult) {
    TestSupport::TempDir dir;
    auto store = std::make_shared<StateStore::StateStore>(dir.Join("state"));
    auto ctx = Context::Background();
    ASSERT_FALSE(store->Init(ctx));
    Runtime runtime({}, {});
    ServerLink link(runtime, {.stateStore = store});
    ASSERT_FALSE(link.RecordLocalAction(ctx, "req-1", "printer.remove", Error()));
    ASSERT_FALSE(link.RecordLocalAction(ctx, "req-2", "printer.remove", Error::New("boom")));
    auto [queued, err] = store->ListQueuedResults(ctx);
    ASSERT_FALSE(err);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_TRUE(queued[0].Success);
    EXPECT_EQ(queued[0].Message, "printer.remove");
    EXPECT_FALSE(queued[1].Success);
    EXPECT_EQ(queued[1].Message, "boom");
}

}  // namespace
}  // namespace Logic

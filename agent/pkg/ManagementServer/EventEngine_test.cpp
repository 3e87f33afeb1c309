#include "agent/pkg/ManagementServer/EventEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace ManagementServer {
namespace {

using namespace std::chrono_literals;
using grpc_event_engine::experimental::EventEngine;

struct NoSettings : grpc_event_engine::experimental::EndpointConfig {
    absl::optional<int> GetInt(absl::string_view) const override { return absl::nullopt; }
    absl::optional<absl::string_view> GetString(absl::string_view) const override {
        return absl::nullopt;
    }
    void* GetVoidPointer(absl::string_view) const override { return nullptr; }
};

// Waits for the engine's thread to have run everything queued before.
void drain(EventEngine& e) {
    std::promise<void> done;
    e.Run([&] { done.set_value(); });
    done.get_future().wait();
}

TEST(EventEngine, RunsInOrderOnItsThreadAndCancelsWhatHasNotRun) {
    auto e = NewOneThreadEventEngine();
    EXPECT_FALSE(e->IsWorkerThread());

    // Tasks run in the order given, on the engine's thread.
    std::vector<int> order;
    bool onWorker = false;
    for (int i = 0; i < 3; i++) e->Run([&, i] { order.push_back(i); });
    e->Run([&] { onWorker = e->IsWorkerThread(); });
    drain(*e);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(onWorker);

    // A timer due now runs; one due in an hour is cancelled and what it held
    // goes at once.
    std::promise<void> due;
    e->RunAfter(0ns, [&] { due.set_value(); });
    due.get_future().wait();
    auto held = std::make_shared<int>(1);
    bool ran = false;
    auto later = e->RunAfter(1h, [&, held] { ran = true; });
    EXPECT_EQ(held.use_count(), 2);
    EXPECT_TRUE(e->Cancel(later));
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(e->Cancel(later));
    drain(*e);
    EXPECT_FALSE(ran);

    // One that already ran cannot be cancelled.
    std::promise<void> ranNow;
    auto now = e->RunAfter(0ns, [&] { ranNow.set_value(); });
    ranNow.get_future().wait();
    EXPECT_FALSE(e->Cancel(now));

    // What this engine does not do is refused through the callback, once.
    std::promise<absl::Status> connected;
    e->Connect(
        [&](absl::StatusOr<std::unique_ptr<EventEngine::Endpoint>> ep) {
            connected.set_value(ep.status());
        },
        {}, NoSettings{}, grpc_event_engine::experimental::MemoryAllocator(), 1s);
    EXPECT_FALSE(connected.get_future().get().ok());
}

}  // namespace
}  // namespace ManagementServer

// Events against the fake management server on loopback.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/Logic/Link/ServerLink.h"
#include "agent/pkg/ManagementServer/Errors.h"
#include "proto/Contract.h"
#include "proto/command.pb.h"
#include "tests/support/FakeAreas.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/IdleClients.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

// The link's clock stands still here, so the time stamped on an event can be compared exactly.
const Time kNow = Time::FromUnix(1765800000, 250000000);

// Members are destroyed in reverse order of declaration: the link goes first, then what it was
// built from, and the fake server last. Keep that order when adding a member.
struct Link {
    TestSupport::FakeManagementServer fake;
    TestSupport::TempDir dir;
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(dir.Join("state"));
    std::shared_ptr<ManagementServer::Client> client;
    Runtime runtime{[] { return kNow; }, {}};
    TestSupport::FakeAreas hb;
    TelemetryCache telemetry;
    std::unique_ptr<ServerLink> link;

    // The store is initialised and the client connected before the link is built from them. An
    // Error converts to true when it is set, so EXPECT_FALSE here means success. Tests of slow
    // servers pass a shorter call timeout than the default five seconds.
    explicit Link(Duration callTimeout = 5 * kSecond) {
        EXPECT_FALSE(store->Init(Context::Background()));
        ManagementServer::Client::Settings s;
        s.callTimeout = callTimeout;
        client = ManagementServer::Client::New(fake.Address(), true, s);
        EXPECT_FALSE(client->Connect(Context::Background()));
        link = std::make_unique<ServerLink>(
            runtime, ServerLinkAreas{.telemetry = telemetry, .areas = hb.areas},
            ServerLinkOptions{.stateStore = store,
                              .managementServer = client,
                              .credentials = std::make_shared<DeviceCredentials>(store, client),
                              .hardware = TestSupport::IdleHardware(dir.Path()),
                              .apt = TestSupport::IdleApt(dir.Path())});
    }
};

// The event type selects the message class, and the text form fills it. An empty text gives a
// message with no field set. Text that does not parse fails the test but does not stop it, because
// a function returning a value can't use ASSERT.
std::unique_ptr<google::protobuf::Message> parse(device::EventType type, const std::string& text) {
    auto m = KestovaPoSProto::FindEventPayloadType(type)();
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
    return m;
}

TEST(ReportEvent, EveryEventAsTheServerDecodesIt) {
    struct Row {
        std::string name;
        device::EventType type;
        std::string payload;  // text form of the event's payload message
    };
    const Row rows[] = {
        {"printer_added", device::EVENT_TYPE_PRINTER_ADDED,
         R"(printers { name: "kestova_receipt" state: "idle" } printers_reported: true)"},
        {"printer_removed", device::EVENT_TYPE_PRINTER_REMOVED, "printers_reported: true"},
        {"update_applied", device::EVENT_TYPE_UPDATE_APPLIED,
         R"(exit_code: 100 applied: "kestova-pos" reboot_required: true)"},
        {"guard_activated", device::EVENT_TYPE_GUARD_ACTIVATED,
         R"(agent: "1.2.3" last_apply_result: "rolled back")"},
        {"service_failed", device::EVENT_TYPE_SERVICE_FAILED,
         R"(name: "pos" state: "failed" n_restarts: 4)"},
        {"calibration_finished", device::EVENT_TYPE_CALIBRATION_FINISHED,
         R"(passed: true matrix: [1, 0, 0, 0, 1, 0] vid_pid: "0eef:0001")"},
        {"reboot_scheduled", device::EVENT_TYPE_REBOOT_SCHEDULED,
         "reboot_required: true reboot_scheduled_at: 1765803600"},
        {"provisioning_step", device::EVENT_TYPE_PROVISIONING_STEP,
         R"(name: "ssh_keys" state: "done" attempts: 1)"},
        {"de_enrolled", device::EVENT_TYPE_DE_ENROLLED, ""},
        {"rustdesk_drift", device::EVENT_TYPE_RUSTDESK_DRIFT,
         R"(fields: "password" restored: true rustdesk_id: "123456789")"},
    };
    // One link and one fake serve every row, so the requests arrive in the order of the rows and
    // can be matched by index below.
    Link l;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto payload = parse(r.type, r.payload);
        ASSERT_FALSE(l.link->ReportEvent(Context::Background(), r.name, payload.get()));
    }
    auto got = l.fake.Requests<device::ReportEventRequest>("ReportEvent");
    // This has to stop the test on a mismatch, since the loop uses the index of a request to read
    // the rows.
    ASSERT_EQ(got.size(), std::size(rows));
    for (size_t i = 0; i < got.size(); i++) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(got[i].schema_version(), device::SCHEMA_VERSION_V1);
        EXPECT_EQ(got[i].event_type(), r.name);
        EXPECT_EQ(got[i].event_type_enum(), r.type);
        EXPECT_EQ(got[i].occurred_at(), kNow.Unix());
        // The class is chosen by the number that was sent, not by the row, just as a receiver
        // would have to choose it.
        auto decoded = KestovaPoSProto::FindEventPayloadType(got[i].event_type_enum())();
        ASSERT_TRUE(decoded->ParseFromString(got[i].payload()));
        // Both sides are serialised again by the same code, so the comparison covers the whole
        // message without naming its fields.
        EXPECT_EQ(decoded->SerializeAsString(), parse(r.type, r.payload)->SerializeAsString());
    }
    // The empty payload of the de-enrolment travels as no bytes at all.
    EXPECT_EQ(got[8].payload(), "");
    EXPECT_TRUE(l.link->BackendReachable());
}

// An unknown name is not refused: the request goes out once, with the name as given, the
// unspecified number and an empty payload.
TEST(ReportEvent, NameOutsideTheTableAndNoPayload) {
    Link l;
    ASSERT_FALSE(l.link->ReportEvent(Context::Background(), "printer_exploded", nullptr));
    auto got = l.fake.Requests<device::ReportEventRequest>("ReportEvent");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event_type(), "printer_exploded");
    EXPECT_EQ(got[0].event_type_enum(), device::EVENT_TYPE_UNSPECIFIED);
    EXPECT_EQ(got[0].payload(), "");
}

TEST(ReportEvent, CarriesTheDeviceTokenOnlyWhenThereIsOne) {
    Link l;
    ASSERT_FALSE(l.link->ReportEvent(Context::Background(), "de_enrolled", nullptr));
    // The token is set on the client that the link already holds, so the second report shows that
    // it is picked up per call and not fixed when the link was built.
    l.client->SetDeviceJWT("header.claims.sig");
    ASSERT_FALSE(l.link->ReportEvent(Context::Background(), "de_enrolled", nullptr));
    auto calls = l.fake.Calls("ReportEvent");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].authorization.has_value());
    EXPECT_EQ(calls[1].authorization, "header.claims.sig");
}

TEST(ReportEvent, FailureIsAnsweredAndNotRetried) {
    Link l;
    // One error is queued for the next call. The count of one call at the end shows that the link
    // did not try again after it.
    l.fake.reportEvent.PushError(grpc::StatusCode::UNAVAILABLE, "down for maintenance");
    device::ServiceHealth h;
    h.set_name("cups");
    Error err = l.link->ReportEvent(Context::Background(), "service_failed", &h);
    ASSERT_TRUE(err);
    // The status code can still be read from the error that ReportEvent returns, so callers can
    // tell an unavailable server from other failures.
    EXPECT_EQ(ManagementServer::Code(err), grpc::StatusCode::UNAVAILABLE);
    EXPECT_FALSE(l.link->BackendReachable());
    EXPECT_EQ(l.fake.Calls("ReportEvent").size(), 1u);
}

TEST(ReportEvent, ServerThatNeverAnswersIsCutOff) {
    // The caller's deadline, and without one the client's own call limit.
    Link l(300 * kMillisecond);
    // The fake would answer OK, but only after 600 seconds, so a call that ends early was ended on
    // this side: at 200 ms by the caller's deadline, or at 300 ms by the client's limit.
    l.fake.reportEvent.SetDefault({.status = grpc::Status::OK, .delay = 600 * kSecond});
    struct Case {
        const char* name;
        bool withDeadline;
    };
    for (Case c : {Case{"caller's deadline", true}, Case{"client's limit", false}}) {
        SCOPED_TRACE(c.name);
        // WithCancel sets no deadline, which leaves the client's limit as the only thing that can
        // end the second call.
        auto [ctx, cancel] = c.withDeadline ? WithTimeout(Context::Background(), 200 * kMillisecond)
                                            : WithCancel(Context::Background());
        auto start = std::chrono::steady_clock::now();
        Error err = l.link->ReportEvent(ctx, "de_enrolled", nullptr);
        // Called only after the report has returned, so the cancellation can't be what ended the
        // call.
        cancel();
        EXPECT_EQ(ManagementServer::Code(err), grpc::StatusCode::DEADLINE_EXCEEDED) << err.Text();
        // The bound is loose enough for a slow machine, yet far below the 600 seconds that the
        // fake waits.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
    EXPECT_FALSE(l.link->BackendReachable());
}

}  // namespace
}  // namespace Logic

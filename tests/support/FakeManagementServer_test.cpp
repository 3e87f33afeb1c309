/*
 * Drives the scripted server over actual gRPC channels and checks both sides of it: what a client
 * gets back and what the server recorded. Each test owns its server, loads the scripts it needs
 * before making the call that uses them, and builds a fresh client context per call with the
 * helper at the top. Unary calls are synchronous, so their records can be read as soon as the call
 * returns. Stream traffic is handled concurrently, so those tests wait for the server to reach a
 * state before asserting on it.
 */
#include "tests/support/FakeManagementServer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/Testing.h"

namespace {

using TestSupport::FakeManagementServer;

// Returned by pointer because a ClientContext can't be copied, and it serves one call only. An
// empty token sends no "authorization" entry at all, which the server records as an absent value
// rather than an empty one.
std::unique_ptr<grpc::ClientContext> callContext(std::string token = "",
                                                 Duration timeout = kSecond * 30) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    if (!token.empty()) ctx->AddMetadata("authorization", token);
    // The deadline is an absolute time fixed here, not when the call starts. For a command stream
    // it bounds the whole life of the stream, so a read that never gets a command still ends.
    ctx->set_deadline(std::chrono::system_clock::now() + timeout.Chrono());
    return ctx;
}

device::Command command(std::string id, device::CommandType type) {
    device::Command c;
    c.set_request_id(std::move(id));
    c.set_type(type);
    return c;
}

// Three replies are queued for four calls, so the last row shows the queue running dry and the
// default taking over.
TEST(FakeManagementServer, AnswersUnaryCallsFromTheScriptInOrder) {
    FakeManagementServer fake;
    device::PollClaimResponse pending, claimed;
    pending.set_state(device::CLAIM_STATE_PENDING);
    claimed.set_state(device::CLAIM_STATE_CLAIMED);
    claimed.set_device_jwt("jwt-1");
    claimed.mutable_provisioning()->set_hostname("till-07");
    fake.pollClaim.Push(pending);
    fake.pollClaim.Push(claimed);
    fake.pollClaim.PushError(grpc::StatusCode::PERMISSION_DENIED, "decommissioned");

    auto stub = device::DeviceService::NewStub(fake.NewChannel());
    device::PollClaimRequest req;
    req.set_bootstrap_token("boot-1");
    struct Want {
        grpc::StatusCode code;
        device::ClaimState state;
    } wants[] = {
        {grpc::StatusCode::OK, device::CLAIM_STATE_PENDING},
        {grpc::StatusCode::OK, device::CLAIM_STATE_CLAIMED},
        {grpc::StatusCode::PERMISSION_DENIED, device::CLAIM_STATE_UNSPECIFIED},
        {grpc::StatusCode::OK, device::CLAIM_STATE_UNSPECIFIED},  // the default: empty OK
    };
    for (const auto& w : wants) {
        // A fresh response each round keeps an earlier state from leaking into the next check: the
        // error row and the default row both expect the unset state, right after a round that
        // returned CLAIMED.
        device::PollClaimResponse resp;
        auto ctx = callContext();
        auto st = stub->PollClaim(ctx.get(), req, &resp);
        EXPECT_EQ(st.error_code(), w.code) << st.error_message();
        EXPECT_EQ(resp.state(), w.state);
        if (w.state == device::CLAIM_STATE_CLAIMED) {
            EXPECT_EQ(resp.device_jwt(), "jwt-1");
            EXPECT_EQ(resp.provisioning().hostname(), "till-07");
        }
    }
    // Four, not three: calls answered with an error or from the default are recorded as well.
    auto polls = fake.Requests<device::PollClaimRequest>("PollClaim");
    ASSERT_EQ(polls.size(), 4u);
    EXPECT_EQ(polls[0].bootstrap_token(), "boot-1");
    EXPECT_EQ(fake.pollClaim.Pending(), 0u);
}

TEST(FakeManagementServer, RecordsMetadataAndTheAuthorizationToken) {
    FakeManagementServer fake;
    device::HeartbeatResponse renewed;
    renewed.set_device_jwt("jwt-2");
    renewed.mutable_config()->set_config_version(7);
    fake.heartbeat.Push(renewed);
    // The default applies only once the queue is empty, so the first heartbeat gets the queued
    // renewal and the second this error. The script picks the answer by order, without looking at
    // the token.
    fake.heartbeat.SetDefault(TestSupport::RPCReply<device::HeartbeatResponse>::Error(
        grpc::StatusCode::UNAUTHENTICATED, "bad token"));

    auto stub = device::DeviceService::NewStub(fake.NewChannel());
    device::HeartbeatRequest hb;
    hb.set_boot_id("boot-a");
    device::HeartbeatResponse resp;
    auto ctx = callContext("jwt-1");
    ctx->AddMetadata("x-request-id", "r-9");
    ASSERT_TRUE(stub->Heartbeat(ctx.get(), hb, &resp).ok());
    EXPECT_EQ(resp.device_jwt(), "jwt-2");
    EXPECT_EQ(resp.config().config_version(), 7);

    auto ctx2 = callContext();
    EXPECT_EQ(stub->Heartbeat(ctx2.get(), hb, &resp).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);

    device::RequestJoinCodeResponse join;
    auto ctx3 = callContext();
    ASSERT_TRUE(stub->RequestJoinCode(ctx3.get(), {}, &join).ok());

    // The calls ran one after another, so arrival order is fixed: indexes 0 and 1 are the
    // heartbeats, 2 the join code request. The name filter used below leaves 2 of the 3.
    auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "/device.DeviceService/Heartbeat");
    EXPECT_EQ(calls[0].authorization, "jwt-1");
    EXPECT_EQ(calls[0].metadata.find("x-request-id")->second, "r-9");
    // As() casts by reference, so naming the wrong message type throws instead of returning null.
    EXPECT_EQ(calls[0].As<device::HeartbeatRequest>().boot_id(), "boot-a");
    EXPECT_FALSE(calls[1].authorization.has_value());
    EXPECT_EQ(calls[2].method, "/device.DeviceService/RequestJoinCode");
    EXPECT_EQ(fake.Calls("Heartbeat").size(), 2u);
}

TEST(FakeManagementServer, HandlersAndHeldReplies) {
    FakeManagementServer fake;
    // Consulted because nothing is queued for this method; a queued reply would win over it. The
    // URL is built from the request: id "b-1" gives a path ending in "/b-1".
    fake.requestBackupUpload.SetHandler(
        [](const device::RequestBackupUploadRequest& req, const TestSupport::RecordedCall&) {
            device::RequestBackupUploadResponse r;
            r.set_upload_url("http://127.0.0.1/upload/" + req.request_id());
            return TestSupport::RPCReply<device::RequestBackupUploadResponse>::Ok(r);
        });
    TestSupport::RPCReply<common::Empty> slow;
    // Far longer than the 100 ms deadline used for this call, so the client must time out before
    // the reply, an OK, is due.
    slow.delay = kSecond * 30;
    fake.reportEvent.Push(slow);

    auto stub = device::DeviceService::NewStub(fake.NewChannel());
    device::RequestBackupUploadRequest req;
    req.set_request_id("b-1");
    device::RequestBackupUploadResponse resp;
    auto ctx = callContext();
    ASSERT_TRUE(stub->RequestBackupUpload(ctx.get(), req, &resp).ok());
    EXPECT_EQ(resp.upload_url(), "http://127.0.0.1/upload/b-1");

    // The client's deadline ends a held reply; the server lets go of it.
    common::Empty empty;
    auto short_ = callContext("", kMillisecond * 100);
    EXPECT_EQ(stub->ReportEvent(short_.get(), {}, &empty).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
}

// Left unread, a result is kept apart and the stream goes on: the next
// write succeeds and the commands still go out.
TEST(FakeManagementServer, ResultsLeftUnreadAreKeptApart) {
    FakeManagementServer fake;
    auto stub = device::DeviceService::NewStub(fake.NewChannel());
    auto ctx = callContext("jwt-u", kSecond * 30);
    auto stream = stub->OpenCommandChannel(ctx.get());
    // Opening the stream on the client doesn't mean the server has registered it yet.
    ASSERT_TRUE(fake.WaitForOpenStreams(1));

    // Set before the write, so u-1 can't arrive while results are still being read normally.
    fake.LeaveResultsUnread(true);
    device::CommandResult res;
    res.set_request_id("u-1");
    ASSERT_TRUE(stream->Write(res));
    // A successful Write says nothing about arrival. Waiting first also gives the empty Results()
    // check its meaning, since it would hold trivially before u-1 got there.
    ASSERT_TRUE(fake.WaitUntil([&] { return fake.UnreadResults().size() == 1; }));
    EXPECT_EQ(fake.UnreadResults()[0].request_id(), "u-1");
    EXPECT_TRUE(fake.Results().empty());

    fake.PushCommand(command("c-1", device::COMMAND_TYPE_REBOOT));
    device::Command got;
    ASSERT_TRUE(stream->Read(&got));
    EXPECT_EQ(got.request_id(), "c-1");

    fake.LeaveResultsUnread(false);
    res.set_request_id("u-2");
    ASSERT_TRUE(stream->Write(res));
    ASSERT_TRUE(fake.WaitForResults(1));
    EXPECT_EQ(fake.Results()[0].request_id(), "u-2");
    // Turning the switch off affects later results only: u-1 stays where it was put, and only u-2
    // shows up in Results().
    EXPECT_EQ(fake.UnreadResults().size(), 1u);
    // Ends the stream from the client side, as this test never half-closes it or calls Finish.
    ctx->TryCancel();
}

TEST(FakeManagementServer, CommandStreamDeliversCommandsAndCollectsResults) {
    FakeManagementServer fake;
    fake.PushCommand(command("c-1", device::COMMAND_TYPE_REBOOT));  // before any stream

    auto stub = device::DeviceService::NewStub(fake.NewChannel());
    auto ctx = callContext("jwt-s", kSecond * 30);
    auto stream = stub->OpenCommandChannel(ctx.get());

    device::Command got;
    ASSERT_TRUE(stream->Read(&got));
    EXPECT_EQ(got.request_id(), "c-1");
    EXPECT_EQ(got.type(), device::COMMAND_TYPE_REBOOT);

    device::CommandResult res;
    res.set_request_id("c-1");
    res.set_success(true);
    ASSERT_TRUE(stream->Write(res));
    ASSERT_TRUE(fake.WaitForResults(1));
    EXPECT_EQ(fake.Results()[0].request_id(), "c-1");

    // Pushed while the stream is open.
    fake.PushCommand(command("c-2", device::COMMAND_TYPE_NETWORK_TEST));
    fake.PushCommand(command("c-3", device::COMMAND_TYPE_SHUTDOWN));
    // Both were pushed before either is read, so this checks that they keep their order.
    for (const char* id : {"c-2", "c-3"}) {
        ASSERT_TRUE(stream->Read(&got));
        EXPECT_EQ(got.request_id(), id);
    }
    // The count of 3 includes c-1, which was queued before the stream existed. It is waited for
    // because the client's read and the server's bookkeeping run on different threads.
    ASSERT_TRUE(fake.WaitUntil([&] { return fake.SentCommands().size() == 3; }));

    // Half-closes the client's side; the server answers by ending the call with OK. The failed
    // Read confirms that no further command was pending before Finish collects the status.
    ASSERT_TRUE(stream->WritesDone());
    EXPECT_FALSE(stream->Read(&got));
    EXPECT_TRUE(stream->Finish().ok());
    ASSERT_TRUE(fake.WaitForOpenStreams(0));
    auto opens = fake.Calls("OpenCommandChannel");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].authorization, "jwt-s");
    EXPECT_EQ(opens[0].request, nullptr);
}

TEST(FakeManagementServer, StreamAbortsAndRefusals) {
    FakeManagementServer fake;
    auto stub = device::DeviceService::NewStub(fake.NewChannel());

    auto ctx = callContext("", kSecond * 30);
    auto stream = stub->OpenCommandChannel(ctx.get());
    // AbortStreams acts on streams already open, so without this wait it could find none and the
    // Read below would block until the deadline.
    ASSERT_TRUE(fake.WaitForOpenStreams(1));
    fake.AbortStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
    device::Command got;
    EXPECT_FALSE(stream->Read(&got));
    auto st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "gone");
    // The next command is meant to find no open stream, so the aborted one has to be gone first.
    ASSERT_TRUE(fake.WaitForOpenStreams(0));

    // With no stream open a command waits for the next one.
    fake.PushCommand(command("c-9", device::COMMAND_TYPE_DE_ENROLL));
    // The refusal uses up the second stream, and c-9 must survive it to be delivered on the third.
    fake.RefuseNextStream(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who"));
    auto refusedCtx = callContext();
    auto refused = stub->OpenCommandChannel(refusedCtx.get());
    EXPECT_FALSE(refused->Read(&got));
    EXPECT_EQ(refused->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);

    auto ctx3 = callContext("", kSecond * 30);
    auto third = stub->OpenCommandChannel(ctx3.get());
    ASSERT_TRUE(third->Read(&got));
    EXPECT_EQ(got.request_id(), "c-9");
    // The refused stream counts as opened too: aborted, refused, then this one.
    EXPECT_EQ(fake.StreamsOpened(), 3);
    ctx3->TryCancel();
    EXPECT_EQ(third->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST(FakeManagementServer, StopEndsOpenStreamsAndARestartKeepsThePort) {
    // Held by pointer so the server can be destroyed and started again while the channel and stub
    // live on.
    auto fake = std::make_unique<FakeManagementServer>();
    const int port = fake->Port();
    auto channel = fake->NewChannel();
    auto stub = device::DeviceService::NewStub(channel);
    auto ctx = callContext("", kSecond * 30);
    auto stream = stub->OpenCommandChannel(ctx.get());
    ASSERT_TRUE(fake->WaitForOpenStreams(1));
    // The destructor stops the server, which cancels the open stream; the client sees a failed
    // Read and a status other than OK.
    fake.reset();
    device::Command got;
    EXPECT_FALSE(stream->Read(&got));
    EXPECT_FALSE(stream->Finish().ok());

    // The same channel reaches the server started again on the port.
    fake = std::make_unique<FakeManagementServer>(FakeManagementServer::Options{.port = port});
    EXPECT_EQ(fake->Port(), port);
    device::HeartbeatResponse resp;
    auto ctx2 = callContext();
    // The channel has just lost its server and may be in a failed state, where a call would fail
    // at once. This makes it wait for the reconnect, for at most the context's 30 seconds.
    ctx2->set_wait_for_ready(true);
    EXPECT_TRUE(stub->Heartbeat(ctx2.get(), {}, &resp).ok());
}

TEST(FakeManagementServer, ServesTLSWithTheTestCA) {
    // Declared before the server, so it is destroyed after it and the certificate directory
    // outlives its user.
    TestSupport::TempDir dir;
    auto certs = TestSupport::MakeTestCertificates(dir.Path());
    ASSERT_TRUE(certs.has_value()) << certs.error().Text();
    FakeManagementServer fake({.tls = *certs});

    device::RequestJoinCodeResponse code;
    code.set_join_code("ABCD-1234");
    fake.requestJoinCode.Push(code);

    // Verified against the test CA, by the address the server listens on.
    auto stub = device::DeviceService::NewStub(fake.NewChannel());
    device::RequestJoinCodeRequest req;
    req.set_serial("SN-1");
    device::RequestJoinCodeResponse resp;
    auto ctx = callContext("tok");
    auto st = stub->RequestJoinCode(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.join_code(), "ABCD-1234");
    ASSERT_EQ(fake.Calls().size(), 1u);
    EXPECT_EQ(fake.Calls()[0].authorization, "tok");
    EXPECT_EQ(fake.Calls()[0].As<device::RequestJoinCodeRequest>().serial(), "SN-1");

    // And by name, through the CA file a client would be pointed at.
    grpc::SslCredentialsOptions o;
    // Replaces gRPC's default roots for this channel. The call succeeds only if the certificate
    // covers "localhost" as well as the address used above.
    o.pem_root_certs = certs->caPEM;
    auto byName = device::DeviceService::NewStub(
        grpc::CreateChannel("localhost:" + std::to_string(fake.Port()), grpc::SslCredentials(o)));
    auto ctxName = callContext();
    EXPECT_TRUE(byName->RequestJoinCode(ctxName.get(), req, &resp).ok());

    // A plaintext client and a client without the CA do not get through.
    auto plain = device::DeviceService::NewStub(
        grpc::CreateChannel(fake.Address(), grpc::InsecureChannelCredentials()));
    auto ctx2 = callContext("", kSecond * 2);
    EXPECT_FALSE(plain->RequestJoinCode(ctx2.get(), req, &resp).ok());
    // Empty options fall back to gRPC's default roots, so the refusal depends on
    // GRPC_DEFAULT_SSL_ROOTS_FILE_PATH not naming the test CA in this process.
    auto untrusted = device::DeviceService::NewStub(
        grpc::CreateChannel(fake.Address(), grpc::SslCredentials({})));
    auto ctx3 = callContext("", kSecond * 2);
    EXPECT_FALSE(untrusted->RequestJoinCode(ctx3.get(), req, &resp).ok());
    // Only the calls by address and by name count; the two failed connections never became calls
    // on the server.
    EXPECT_EQ(fake.Calls().size(), 2u);
}

}  // namespace

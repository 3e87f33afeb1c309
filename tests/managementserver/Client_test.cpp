// The management-server client against the fake server: which calls carry
// the token, what the errors say, how contexts end calls, the command
// stream, TLS, and keepalive on an idle stream.
#include "agent/pkg/ManagementServer/Client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "ErrorRelay/ErrorRelay.h"
#include "base/Log.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/Testing.h"

namespace {

using grpc::StatusCode;
using ManagementServer::Client;
using ManagementServer::Code;
using TestSupport::FakeManagementServer;
using TestSupport::RPCReply;
using Clock = std::chrono::steady_clock;

// The certificates of the TLS tests. gRPC reads its default roots once per
// process, so the trusted CA is put in place before any TLS channel exists.
struct Certificates : ::testing::Environment {
    // Tests use the certificate paths long after SetUp has returned, so the two directories are
    // members and live as long as the environment. Each gets its own run of MakeTestCertificates,
    // which gives two CAs that know nothing of each other.
    TestSupport::TempDir trustedDir{"kestova-mgmt-ca"}, otherDir{"kestova-mgmt-other"};
    TestSupport::TestCertificates trusted, untrusted;
    // Runs once, before the first test. A fatal failure here makes googletest run none of the
    // tests, so they cannot see empty certificates.
    void SetUp() override {
        auto t = TestSupport::MakeTestCertificates(trustedDir.Path());
        auto u = TestSupport::MakeTestCertificates(otherDir.Path());
        ASSERT_TRUE(t && u);
        trusted = *t;
        untrusted = *u;
        // The last argument overwrites a value inherited from the shell. Only the first CA is
        // named, which is what makes the second one untrusted for every TLS client in this
        // process.
        setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", trusted.caFile.c_str(), 1);
    }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS. googletest takes ownership and
// deletes the environment, so this pointer is only for reading and must not be deleted.
Certificates* certs =
    static_cast<Certificates*>(::testing::AddGlobalTestEnvironment(new Certificates));

// Silences the log and gathers the text of every error handed to ErrorRelay, so that a test can
// check both what a call returned and whether it was reported.
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Log::SetSink([](std::string_view) {});
        // Calls may run on several threads of a test, and a report arrives on the thread that
        // makes it, hence the lock around the list.
        ErrorRelay::SetObserver([this](const Context&, const Error& err) {
            std::lock_guard lock(mu);
            reported.push_back(err.Text());
        });
    }
    void TearDown() override {
        // The observer holds a pointer to this fixture, so it has to be gone before the fixture is
        // destroyed.
        ErrorRelay::SetObserver(nullptr);
        Log::SetSink(nullptr);
    }
    // Connect is expected to succeed even when nobody listens at the address:
    // AStreamOpensOnlyOnALiveConnection relies on that, and sees the failure only at its first
    // call. An Error that is false means success.
    std::unique_ptr<Client> connect(const std::string& addr, bool insecure = true,
                                    Client::Settings s = {}) {
        auto c = Client::New(addr, insecure, s);
        EXPECT_FALSE(c->Connect(Context::Background()));
        return c;
    }
    // Returns a copy made under the lock, so callers can loop over it while further reports come
    // in.
    std::vector<std::string> reports() {
        std::lock_guard lock(mu);
        return reported;
    }

    std::mutex mu;
    std::vector<std::string> reported;
};

// Brings calls that return a value to the same form as ReportEvent, which returns a bare Error:
// success becomes the empty Error, and error() is read only after a failure.
Error errorOf(const auto& r) { return r ? Error() : r.error(); }

// Calls every wrapper once; the stream is opened and seen by the server.
void callAll(Client& c, FakeManagementServer& fake) {
    auto ctx = Context::Background();
    EXPECT_FALSE(errorOf(c.RequestJoinCode(ctx, {})));
    EXPECT_FALSE(errorOf(c.PollClaim(ctx, {})));
    EXPECT_FALSE(errorOf(c.Heartbeat(ctx, {})));
    EXPECT_FALSE(c.ReportEvent(ctx, {}));
    EXPECT_FALSE(errorOf(c.RequestBackupUpload(ctx, {})));
    EXPECT_FALSE(errorOf(c.RefreshProvisioning(ctx, {})));
    // The count is taken before opening, so the wait below is for this stream and not an earlier
    // one. Without the wait the client could return before the server has recorded the call, and a
    // test that counts calls would come up one short. The stream is dropped when this function
    // returns.
    int before = fake.StreamsOpened();
    auto stream = c.OpenCommandChannel(ctx);
    ASSERT_TRUE(stream) << stream.error().Text();
    EXPECT_TRUE(fake.WaitForStreams(before + 1));
}

TEST_F(ClientTest, TheTokenTravelsRawOnTheFiveCallsThatCarryIt) {
    // Lists all seven calls that callAll makes. The number of recorded calls must equal the size
    // of this table, so a wrapper that sent its request twice, or not at all, fails the test too.
    const std::map<std::string, bool> carries = {
        {"RequestJoinCode", false},   {"PollClaim", false},          {"Heartbeat", true},
        {"ReportEvent", true},        {"RequestBackupUpload", true}, {"RefreshProvisioning", true},
        {"OpenCommandChannel", true},
    };
    FakeManagementServer fake;
    auto client = connect(fake.Address());
    for (std::string token : {"", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln"}) {
        SCOPED_TRACE("token \"" + token + "\"");
        fake.ClearRecords();
        client->SetDeviceJWT(token);
        callAll(*client, fake);
        auto calls = fake.Calls();
        ASSERT_EQ(calls.size(), carries.size());
        for (const auto& call : calls) {
            // gRPC names a method by its path, "/package.Service/Heartbeat"; what follows the last
            // slash is the key of the table.
            std::string name = call.method.substr(call.method.rfind('/') + 1);
            ASSERT_TRUE(carries.contains(name)) << call.method;
            if (carries.at(name) && !token.empty()) {
                // Compared for equality, so a scheme such as "Bearer " in front of the token would
                // fail here.
                EXPECT_EQ(call.authorization, token) << name;
            } else {
                // Not an empty entry: no entry at all.
                EXPECT_FALSE(call.authorization.has_value()) << name;
                EXPECT_FALSE(call.metadata.contains("authorization")) << name;
            }
        }
    }
    // SetDeviceJWT("") removes the token again.
    client->SetDeviceJWT("");
    // Forgets the calls of the loop, so that at(0) below is the Heartbeat sent after the token was
    // removed.
    fake.ClearRecords();
    ASSERT_TRUE(client->Heartbeat(Context::Background(), {}));
    EXPECT_FALSE(fake.Calls("Heartbeat").at(0).authorization.has_value());
}

TEST_F(ClientTest, ATokenThatCannotBeAHeaderFailsTheCallNotTheAgent) {
    FakeManagementServer fake;
    auto client = connect(fake.Address());
    // A line feed, a DEL and a two-byte UTF-8 letter: none of them is printable ASCII, which is
    // all a gRPC text header may hold. The word "secret" after each makes a leaked token easy to
    // find in an error text.
    for (std::string token : {"jwt\nsecret", "jwt\x7fsecret", "jwt\xc3\xa9secret"}) {
        client->SetDeviceJWT(token);
        auto hb = client->Heartbeat(Context::Background(), {});
        ASSERT_FALSE(hb);
        EXPECT_EQ(Code(hb.error()), StatusCode::INTERNAL) << hb.error().Text();
        EXPECT_EQ(hb.error().Text().find("secret"), std::string::npos) << hb.error().Text();
        auto stream = client->OpenCommandChannel(Context::Background());
        ASSERT_FALSE(stream);
        EXPECT_EQ(Code(stream.error()), StatusCode::INTERNAL);
        // The token-free calls go on.
        EXPECT_TRUE(client->PollClaim(Context::Background(), {}));
    }
    // One PollClaim for each of the three tokens. The three Heartbeats and three streams failed
    // inside the client, so the server saw none of them.
    EXPECT_EQ(fake.Calls().size(), 3u);
    for (const auto& r : reports()) EXPECT_EQ(r.find("secret"), std::string::npos) << r;
}

TEST_F(ClientTest, ACallCarriesTheOldOrTheNewTokenWhole) {
    FakeManagementServer fake;
    auto client = connect(fake.Address());
    // Each token is one letter repeated, so a header put together from two tokens, or cut short,
    // equals neither of them.
    const std::string a(2000, 'a'), b(2000, 'b');
    client->SetDeviceJWT(a);
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        // The first pass sets b, the next a, and so on. Since a was set before any thread started,
        // no call can find the token missing.
        for (int i = 0; !done.load(); i++) client->SetDeviceJWT(i % 2 ? a : b);
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; t++) {
        callers.emplace_back([&] {
            for (int i = 0; i < 25; i++) EXPECT_TRUE(client->Heartbeat(Context::Background(), {}));
        });
    }
    // The callers are joined before the flipper is told to stop, so the token keeps changing
    // during all 4 * 25 = 100 calls.
    for (auto& t : callers) t.join();
    done = true;
    flipper.join();
    auto calls = fake.Calls("Heartbeat");
    ASSERT_EQ(calls.size(), 100u);
    for (const auto& c : calls) {
        ASSERT_TRUE(c.authorization.has_value());
        EXPECT_TRUE(*c.authorization == a || *c.authorization == b);
    }
}

TEST_F(ClientTest, ServerErrorsKeepTheirCodeAndOnlyThreeCallsReportThem) {
    FakeManagementServer fake;
    auto client = connect(fake.Address());
    auto ctx = Context::Background();
    // One row: script queues an error at the fake, call makes the request that receives it, and
    // reported says whether the observer must hear of it. The lambdas refer to fake, client and
    // ctx, which therefore have to outlive the table.
    struct Case {
        const char* name;
        std::function<void()> script;
        std::function<Error()> call;
        StatusCode code;
        bool reported;
    };
    const std::vector<Case> cases = {
        {"PollClaim refused",
         [&] { fake.pollClaim.PushError(StatusCode::PERMISSION_DENIED, "decommissioned"); },
         [&] { return errorOf(client->PollClaim(ctx, {})); }, StatusCode::PERMISSION_DENIED, false},
        {"RequestJoinCode rejected",
         [&] { fake.requestJoinCode.PushError(StatusCode::UNAUTHENTICATED, "unknown device"); },
         [&] { return errorOf(client->RequestJoinCode(ctx, {})); }, StatusCode::UNAUTHENTICATED,
         false},
        {"ReportEvent",
         [&] { fake.reportEvent.PushError(StatusCode::INVALID_ARGUMENT, "bad payload"); },
         [&] { return client->ReportEvent(ctx, {}); }, StatusCode::INVALID_ARGUMENT, false},
        {"RefreshProvisioning",
         [&] { fake.refreshProvisioning.PushError(StatusCode::NOT_FOUND, "no payload"); },
         [&] { return errorOf(client->RefreshProvisioning(ctx, {})); }, StatusCode::NOT_FOUND,
         false},
        {"Heartbeat", [&] { fake.heartbeat.PushError(StatusCode::UNAUTHENTICATED, "expired"); },
         [&] { return errorOf(client->Heartbeat(ctx, {})); }, StatusCode::UNAUTHENTICATED, true},
        {"RequestBackupUpload",
         [&] { fake.requestBackupUpload.PushError(StatusCode::RESOURCE_EXHAUSTED, "quota"); },
         [&] { return errorOf(client->RequestBackupUpload(ctx, {})); },
         StatusCode::RESOURCE_EXHAUSTED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves only this row's reports to be counted at the end of the loop, 1 or 0.
        reported.clear();
        c.script();
        Error err = c.call();
        EXPECT_EQ(Code(err), c.code) << err.Text();
        // Refusal is the narrower of the two answers. UNAUTHENTICATED gives false here and true
        // for IdentityRejected, PERMISSION_DENIED gives true for both, and NOT_FOUND gives false
        // for both.
        EXPECT_EQ(ManagementServer::DeviceRefused(err), c.code == StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(ManagementServer::IdentityRejected(err),
                  c.code == StatusCode::PERMISSION_DENIED || c.code == StatusCode::UNAUTHENTICATED);
        // rfind with position 0 can match only at the very start, so this checks a prefix, for
        // example "rpc error: code = NotFound desc = ".
        EXPECT_EQ(err.Text().rfind("rpc error: code = " +
                                       std::string(ManagementServer::CodeName(c.code)) + " desc = ",
                                   0),
                  0u)
            << err.Text();
        EXPECT_EQ(reports().size(), c.reported ? 1u : 0u);
    }
    // The answers came back unchanged.
    fake.pollClaim.PushError(StatusCode::PERMISSION_DENIED, "decommissioned");
    EXPECT_EQ(errorOf(client->PollClaim(ctx, {})).Text(),
              "rpc error: code = PermissionDenied desc = decommissioned");
}

TEST_F(ClientTest, TheCallersContextEndsTheCall) {
    FakeManagementServer fake;
    Client::Settings quick;
    // Shorter than the 500 ms deadline used below, so the two limits can be told apart by the time
    // a call takes.
    quick.callTimeout = kMillisecond * 300;
    auto client = connect(fake.Address(), true, quick);
    auto slow = RPCReply<device::HeartbeatResponse>::Ok({});
    // Far longer than the 60 s that timed allows, so a call that ends in time was ended by its
    // context or by the default timeout, not by an answer.
    slow.delay = kSecond * 600;
    fake.heartbeat.SetDefault(slow);

    auto timed = [&](const Context& ctx) {
        auto start = Clock::now();
        Error err = errorOf(client->Heartbeat(ctx, {}));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
        return err;
    };

    // Cancelled while the server holds the answer.
    {
        auto [ctx, cancel] = WithCancel(Context::Background());
        // Waits until the server holds the request, so the cancellation meets a call in flight and
        // not one that has yet to be sent.
        std::thread canceller([&, cancel = cancel] {
            ASSERT_TRUE(fake.WaitForCalls("Heartbeat", 1));
            cancel();
        });
        Error err = timed(ctx);
        canceller.join();
        EXPECT_EQ(Code(err), StatusCode::CANCELLED) << err.Text();
        EXPECT_TRUE(Is(err, kCanceled));
    }
    // The caller's deadline, longer than the client's default.
    {
        auto start = Clock::now();
        auto [ctx, cancel] = WithTimeout(Context::Background(), kMillisecond * 500);
        Error err = timed(ctx);
        // Were the 300 ms default applied on top of the caller's deadline, the call would end too
        // early for this check. 450 instead of 500 leaves room for timer inaccuracy.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
        EXPECT_EQ(Code(err), StatusCode::DEADLINE_EXCEEDED) << err.Text();
        cancel();
    }
    // No deadline at all: the client's default ends the call.
    {
        Error err = timed(Context::Background());
        EXPECT_EQ(Code(err), StatusCode::DEADLINE_EXCEEDED) << err.Text();
    }
    // The command stream has no default deadline: it outlives callTimeout.
    {
        auto [ctx, cancel] = WithCancel(Context::Background());
        auto stream = client->OpenCommandChannel(ctx);
        ASSERT_TRUE(stream);
        // Nothing to await: the point is that nothing happens for longer than callTimeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        device::Command cmd;
        cmd.set_request_id("r-late");
        fake.PushCommand(cmd);
        auto got = (*stream)->Recv();
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(got->request_id(), "r-late");
        cancel();
        auto end = (*stream)->Recv();
        ASSERT_FALSE(end);
        EXPECT_TRUE(Is(end.error(), kCanceled)) << end.error().Text();
    }
}

TEST_F(ClientTest, CommandStreamCarriesCommandsAndResultsAndEndsWithTheServersStatus) {
    FakeManagementServer fake;
    auto client = connect(fake.Address());
    client->SetDeviceJWT("jwt-1");
    auto ctx = Context::Background();

    auto stream = client->OpenCommandChannel(ctx);
    ASSERT_TRUE(stream) << stream.error().Text();
    device::Command cmd;
    cmd.set_request_id("r-1");
    cmd.set_type(device::COMMAND_TYPE_REBOOT);
    fake.PushCommand(cmd);
    auto got = (*stream)->Recv();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->request_id(), "r-1");
    EXPECT_EQ(got->type(), device::COMMAND_TYPE_REBOOT);

    device::CommandResult res;
    res.set_request_id("r-1");
    res.set_success(true);
    EXPECT_FALSE((*stream)->Send(res));
    // Send can return before the server has read the message, so Results()[0] may be read only
    // after this wait.
    ASSERT_TRUE(fake.WaitForResults(1));
    EXPECT_EQ(fake.Results()[0].request_id(), "r-1");

    fake.AbortStreams(grpc::Status(StatusCode::UNAVAILABLE, "going away"));
    auto end = (*stream)->Recv();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Text(), "rpc error: code = Unavailable desc = going away");
    // Later sends and receives give the same end.
    EXPECT_EQ((*stream)->Send(res).Text(), end.error().Text());
    EXPECT_EQ((*stream)->Recv().error().Text(), end.error().Text());

    // A refused stream opens and ends at once with the refusal.
    fake.RefuseNextStream(grpc::Status(StatusCode::PERMISSION_DENIED, "decommissioned"));
    auto refused = client->OpenCommandChannel(ctx);
    ASSERT_TRUE(refused);
    auto why = (*refused)->Recv();
    ASSERT_FALSE(why);
    EXPECT_TRUE(ManagementServer::DeviceRefused(why.error())) << why.error().Text();

    // A stream dropped while open ends cleanly on the server too.
    auto third = client->OpenCommandChannel(ctx);
    ASSERT_TRUE(third);
    // Without this wait the server might not have noticed the stream yet, and the wait for zero
    // open streams would pass without proving anything.
    ASSERT_TRUE(fake.WaitForOpenStreams(1));
    // The arrow goes through the result to the pointer it holds, so this destroys the stream
    // itself while the result stays.
    third->reset();
    EXPECT_TRUE(fake.WaitForOpenStreams(0));
}

TEST_F(ClientTest, AStreamOpensOnlyOnALiveConnection) {
    int port;
    {
        // A server that is started and destroyed again leaves a port number where nothing listens
        // any more, so the connection is refused at once.
        FakeManagementServer gone;
        port = gone.Port();
    }
    auto client = connect("127.0.0.1:" + std::to_string(port));
    auto stream = client->OpenCommandChannel(Context::Background());
    ASSERT_FALSE(stream);
    EXPECT_EQ(Code(stream.error()), StatusCode::UNAVAILABLE) << stream.error().Text();
    // Opening a stream is a reporting call, like Heartbeat and RequestBackupUpload. The count is
    // checked before the Heartbeat below can add to it.
    EXPECT_EQ(reports().size(), 1u);

    // Unary calls fail the same way, without waiting for the server.
    auto hb = client->Heartbeat(Context::Background(), {});
    ASSERT_FALSE(hb);
    EXPECT_EQ(Code(hb.error()), StatusCode::UNAVAILABLE) << hb.error().Text();
}

TEST_F(ClientTest, TLSWithTheSystemRoots) {
    FakeManagementServer trusted({.tls = certs->trusted});
    auto tls = connect(trusted.Address(), false);
    tls->SetDeviceJWT("jwt-tls");
    ASSERT_TRUE(tls->Heartbeat(Context::Background(), {}));
    EXPECT_EQ(trusted.Calls("Heartbeat").at(0).authorization, "jwt-tls");
    // The name in the address is the one checked against the certificate.
    auto byName = connect("localhost:" + std::to_string(trusted.Port()), false);
    EXPECT_TRUE(byName->Heartbeat(Context::Background(), {}));

    // Plaintext to a TLS server does not get through.
    auto plain = connect(trusted.Address(), true);
    auto hb = plain->Heartbeat(Context::Background(), {});
    ASSERT_FALSE(hb);
    EXPECT_EQ(Code(hb.error()), StatusCode::UNAVAILABLE) << hb.error().Text();

    // A certificate from a CA the system does not trust is refused, and the
    // token never reaches that server.
    FakeManagementServer impostor({.tls = certs->untrusted});
    auto fooled = connect(impostor.Address(), false);
    fooled->SetDeviceJWT("jwt-secret");
    hb = fooled->Heartbeat(Context::Background(), {});
    ASSERT_FALSE(hb);
    EXPECT_EQ(Code(hb.error()), StatusCode::UNAVAILABLE) << hb.error().Text();
    // The TLS handshake fails before any request is sent, so the server has no call on record and
    // the token stayed with the client.
    EXPECT_TRUE(impostor.Calls().empty());
}

// A loopback TCP relay that can play dead: once frozen it swallows every
// byte, so pings go unanswered while the connection stays up.
class Relay {
  public:
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back. The accepting thread starts last because it polls both the listening socket and the
    // stop pipe.
    explicit Relay(int targetPort) : target_(targetPort) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(listen(listen_, 4), 0);
        EXPECT_EQ(getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        threads_.emplace_back([this] { accept(); });
    }
    // The byte is not read by anyone, so the pipe stays readable and ends every thread's poll, now
    // or at its next turn. Descriptors are closed only after the joins; otherwise a thread could
    // use a number that has already been given to another file.
    ~Relay() {
        EXPECT_EQ(write(stop_[1], "x", 1), 1);
        for (auto& t : threads_) t.join();
        for (int fd : fds_) close(fd);
        close(listen_);
        close(stop_[0]);
        close(stop_[1]);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    void Freeze() { frozen_ = true; }
    uint64_t Upstream() const { return upstream_.load(); }
    // Waits until the client has sent at least n bytes in all.
    bool WaitUpstream(uint64_t n, std::chrono::seconds timeout) {
        std::unique_lock lock(mu_);
        // n is a total since the relay started, not an increase, so callers add to Upstream().
        // Returns at once if the total is already reached, and false when the time runs out.
        return cv_.wait_for(lock, timeout, [&] { return upstream_.load() >= n; });
    }

  private:
    // Blocks without limit until fd has something or the relay stops. Stopping wins over waiting
    // data. A closed peer also counts as readable, and the read that follows then returns 0 and
    // ends the pump.
    bool readable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
    }
    void accept() {
        while (readable(listen_)) {
            int in = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) return;
            int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(target_);
            if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE();
            {
                std::lock_guard lock(mu_);
                fds_.push_back(in);
                fds_.push_back(out);
            }
            // Each connection gets two threads, one per direction, and only the client's direction
            // is counted.
            threads_.emplace_back([this, in, out] { pump(in, out, true); });
            threads_.emplace_back([this, in, out] { pump(out, in, false); });
        }
    }
    void pump(int from, int to, bool up) {
        char buf[16384];
        while (readable(from)) {
            ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0) break;
            // Tested after the read, so a frozen relay still empties the socket: TCP goes on
            // acknowledging, and the client sees a healthy connection without answers.
            if (frozen_) continue;
            if (up) {
                // The counter is atomic, yet it is raised under the lock: otherwise the
                // notification could fall between a waiter's check and its sleep and be lost.
                std::lock_guard lock(mu_);
                upstream_ += n;
                cv_.notify_all();
            }
            if (write(to, buf, n) != n) break;
        }
        // Passes on the end of this direction only; the opposite pump can still deliver what is
        // under way.
        shutdown(to, SHUT_WR);
    }

    int target_, port_ = 0, listen_ = -1, stop_[2] = {-1, -1};
    std::atomic<bool> frozen_{false};
    std::atomic<uint64_t> upstream_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;  // accept() adds only before the destructor runs
};

TEST_F(ClientTest, AnIdleStreamKeepsPingingAndFindsADeadPeer) {
    FakeManagementServer fake;
    // Declared after the fake and before the client, so the client is destroyed first, then the
    // relay, then the server.
    Relay relay(fake.Port());
    Client::Settings s;
    s.keepaliveTime = kMillisecond * 100;
    // Long enough for a busy machine's relay to pass every answer on.
    s.keepaliveTimeout = kSecond * 5;
    auto client = connect(relay.Address(), true, s);
    // A bound on the test only: without keepalive the last Recv would hang.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSecond * 120);

    auto stream = client->OpenCommandChannel(ctx);
    ASSERT_TRUE(stream) << stream.error().Text();
    device::Command cmd;
    cmd.set_request_id("r-1");
    fake.PushCommand(cmd);
    // Receiving the first command shows that the stream is up before the bytes of the idle phase
    // are counted.
    ASSERT_TRUE((*stream)->Recv());

    // Idle from here on: only pings travel. An HTTP/2 PING frame is 17 bytes;
    // gRPC's default would stop after two of them.
    // (gRPC spaces its pings at least 1 s apart, whatever keepaliveTime says.)
    const uint64_t pingBytes = 17, pings = 3;
    // Three pings are 3 * 17 = 51 bytes on top of the present total: from 400, the wait is for
    // 451. At one ping a second that takes a few seconds of the 60 allowed.
    ASSERT_TRUE(relay.WaitUpstream(relay.Upstream() + pings * pingBytes, std::chrono::seconds(60)))
        << "the client stopped pinging the idle stream";
    cmd.set_request_id("r-2");
    fake.PushCommand(cmd);
    // The connection must also have survived the pings: a gRPC server that finds them too frequent
    // closes it.
    auto still = (*stream)->Recv();
    ASSERT_TRUE(still) << still.error().Text();
    EXPECT_EQ(still->request_id(), "r-2");

    // The server goes silent without closing anything.
    relay.Freeze();
    auto start = Clock::now();
    auto end = (*stream)->Recv();
    ASSERT_FALSE(end);
    // The code tells who ended the stream: an unanswered ping gives UNAVAILABLE after about 5 s,
    // while the test's own 120 s limit would give DEADLINE_EXCEEDED.
    EXPECT_EQ(Code(end.error()), StatusCode::UNAVAILABLE) << end.error().Text();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    cancel();
}

}  // namespace

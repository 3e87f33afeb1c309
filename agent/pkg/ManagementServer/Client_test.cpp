/*
 * Exercises the client without any server: which addresses Connect accepts, what calls answer
 * before a connection exists, the plaintext warning, and calls made with an ended context or after
 * Close. callAll runs the whole set of wrappers, so a check that one of them lacks shows up under
 * its name. The tests replace the log sink while clients connect and hand it back with nullptr.
 */
#include "agent/pkg/ManagementServer/Client.h"

#include <gtest/gtest.h>

#include "base/Format.h"
#include "base/Log.h"

namespace ManagementServer {
namespace {

// Every wrapper, called once; answers the error it gave.
std::vector<std::pair<std::string, Error>> callAll(Client& c, const Context& ctx) {
    // A success becomes the empty Error, so wrappers that answer a Result fit in one list with
    // ReportEvent, which answers a plain Error.
    auto err = [](const auto& r) { return r ? Error() : r.error(); };
    return {
        {"RequestJoinCode", err(c.RequestJoinCode(ctx, {}))},
        {"PollClaim", err(c.PollClaim(ctx, {}))},
        {"Heartbeat", err(c.Heartbeat(ctx, {}))},
        {"ReportEvent", c.ReportEvent(ctx, {})},
        {"RequestBackupUpload", err(c.RequestBackupUpload(ctx, {}))},
        {"RefreshProvisioning", err(c.RefreshProvisioning(ctx, {}))},
        {"OpenCommandChannel", err(c.OpenCommandChannel(ctx))},
    };
}

TEST(Client, AddressesThatCanNeverWorkFailConnect) {
    struct Case {
        const char* address;
        bool ok;
    };
    // Accepted names need not resolve, since Connect causes no traffic. "::1:50051" is refused
    // because the part before its last colon, "::1", still holds a colon, which leaves the port
    // ambiguous. In the https row the last colon follows the scheme, so "//mgmt..." would have to
    // be the port.
    const std::vector<Case> cases = {
        {"mgmt.kestova.example:443", true},
        {"mgmt.kestova.example", true},  // gRPC's default port
        {"127.0.0.1:50051", true},
        {"[::1]:50051", true},
        {"[::1]", true},
        {"dns:///mgmt.kestova.example:443", true},
        {"my_host:1", true},
        {"", false},
        {":443", false},
        {"host:", false},
        {"host:0", false},
        {"host:65536", false},
        {"host:https", false},
        {"::1:50051", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[not-ip]:1", false},
        {"host name:1", false},
        {"https://mgmt.kestova.example", false},
        {"bad..dots:1", false},
        {"-lead:1", false},
        {"host:1\n", false},
    };
    Log::SetSink([](std::string_view) {});
    for (const auto& c : cases) {
        auto client = Client::New(c.address, true);
        Error err = client->Connect(Context::Background());
        EXPECT_EQ(err.Ok(), c.ok) << Quote(c.address) << ": " << err.Text();
        if (!c.ok) {
            // The prefix that ValidateAddress puts before each of its reasons; the reason itself
            // is not pinned.
            EXPECT_NE(err.Text().find("invalid management server address"), std::string::npos);
        }
    }
    Log::SetSink(nullptr);
}

TEST(Client, WithoutConnectionEveryCallIsNotConnected) {
    Log::SetSink([](std::string_view) {});
    auto never = Client::New("127.0.0.1:1", true);
    auto failed = Client::New("host:0", true);
    // An Error tests true when it holds a failure, so this expects Connect to refuse port 0.
    EXPECT_TRUE(failed->Connect(Context::Background()));
    // A failed Connect must leave the client in the same state as one that was never connected.
    for (Client* c : {never.get(), failed.get()}) {
        c->SetDeviceJWT("jwt");
        for (const auto& [name, err] : callAll(*c, Context::Background())) {
            EXPECT_TRUE(Is(err, kNotConnected)) << name << ": " << err.Text();
            // kNotConnected is made by the client and is no gRPC status, so there is no code to
            // read and nothing that says the server rejected the device.
            EXPECT_FALSE(Code(err).has_value()) << name;
            EXPECT_FALSE(IdentityRejected(err)) << name;
        }
    }
    EXPECT_FALSE(never->Close());
    Log::SetSink(nullptr);
}

TEST(Client, PlaintextIsAnnounced) {
    std::vector<std::string> lines;
    Log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    auto plain = Client::New("127.0.0.1:1", true);
    ASSERT_FALSE(plain->Connect(Context::Background()));
    auto tls = Client::New("127.0.0.1:1", false);
    ASSERT_FALSE(tls->Connect(Context::Background()));
    Log::SetSink(nullptr);
    // Two clients connected but one line is expected: the TLS client must not warn.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find(
            R"(WARN control channel is plaintext server=127.0.0.1:1 reason="SERVER_INSECURE=true")"),
        std::string::npos)
        << lines[0];
}

TEST(Client, EndedContextOrClosedClientNeverReachTheNetwork) {
    auto client = Client::New("127.0.0.1:1", true);
    Log::SetSink([](std::string_view) {});
    ASSERT_FALSE(client->Connect(Context::Background()));
    Log::SetSink(nullptr);

    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    for (const auto& [name, err] : callAll(*client, ctx)) {
        EXPECT_EQ(Code(err), grpc::StatusCode::CANCELLED) << name << ": " << err.Text();
        // The error has to match on both sides, as gRPC's CANCELLED code and as the context's own
        // kCanceled, so callers can test for either.
        EXPECT_TRUE(Is(err, kCanceled)) << name;
    }

    EXPECT_FALSE(client->Close());
    // The context here is live, so the failure can only come from the closed client.
    for (const auto& [name, err] : callAll(*client, Context::Background())) {
        EXPECT_EQ(err.Text(),
                  "rpc error: code = Canceled desc = grpc: the client connection is closing")
            << name;
    }
}

}  // namespace
}  // namespace ManagementServer

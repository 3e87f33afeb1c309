// The fake management server as a program, for local trials of the agent and
// the browser tests of its pages: plaintext DeviceService on 127.0.0.1. A
// join-code request gets a code and a claim address (valid for an hour from
// each request), a claim poll is answered "pending" for ever, so the terminal
// stays unclaimed and shows its code; every other call gets an empty success.
// Prints its address on the first line and serves until SIGINT or SIGTERM.
//
//   kestova-fake-management-server [-port N] [-join-code CODE] [-claim-url URL]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tests/support/FakeManagementServer.h"

namespace {

constexpr const char* kDefaultJoinCode = "K7Q2-9XMF";
constexpr Duration kJoinCodeLifetime = kHour;

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s [-port N] [-join-code CODE] [-claim-url URL]\n", argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    TestSupport::FakeManagementServer::Options opts;
    std::string joinCode = kDefaultJoinCode;
    std::string claimURL;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return usage(argv[0]);
        std::string_view flag = argv[i];
        if (flag == "-port")
            opts.port = std::atoi(argv[i + 1]);
        else if (flag == "-join-code")
            joinCode = argv[i + 1];
        else if (flag == "-claim-url")
            claimURL = argv[i + 1];
        else
            return usage(argv[0]);
    }
    if (claimURL.empty()) claimURL = "https://portal.kestova.example/claim?code=" + joinCode;

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    TestSupport::FakeManagementServer server(opts);
    server.requestJoinCode.SetHandler(
        [&](const device::RequestJoinCodeRequest&, const TestSupport::RecordedCall&) {
            device::RequestJoinCodeResponse r;
            r.set_join_code(joinCode);
            r.set_claim_url(claimURL);
            r.set_bootstrap_token("fake-bootstrap-token");
            r.set_expires_at(Time::Now().Add(kJoinCodeLifetime).Unix());
            return TestSupport::RPCReply<device::RequestJoinCodeResponse>::Ok(std::move(r));
        });
    device::PollClaimResponse pending;
    pending.set_state(device::CLAIM_STATE_PENDING);
    server.pollClaim.SetDefault(
        TestSupport::RPCReply<device::PollClaimResponse>::Ok(std::move(pending)));

    std::printf("%s\n", server.Address().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

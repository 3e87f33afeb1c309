// The fake management server as a program, for local trials of the agent:
// plaintext DeviceService on 127.0.0.1, answering every call with an empty
// success. Prints its address on the first line and serves until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/FakeManagementServer.h"

int main(int argc, char** argv) {
    TestSupport::FakeManagementServer::Options opts;
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "-port") == 0) opts.port = std::atoi(argv[i + 1]);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    TestSupport::FakeManagementServer server(opts);
    std::printf("%s\n", server.Address().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

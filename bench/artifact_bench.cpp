// Times one verified download: artifact_bench <url> <dir> <sha256>.
// Prints the wall time in seconds and the bytes received; removes the file.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "agent/pkg/Artifact/Artifact.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: artifact_bench <url> <dir> <sha256>\n");
        return 2;
    }
    Artifact::Client client;
    int64_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    auto path = client.DownloadWith(Context::Background(), argv[1], argv[2], argv[3], true,
                                    [&](Artifact::Progress p) { bytes = p.DoneBytes; });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!path) {
        std::fprintf(stderr, "download failed: %s\n", path.error().Text().c_str());
        return 1;
    }
    ::unlink(path->c_str());
    std::printf("%.3f %lld\n", secs, (long long)bytes);
    return 0;
}

// Times one backup of a data directory: backup_bench <data dir> <out dir>.
// Prints the wall time in seconds and the archive size.
#include <chrono>
#include <cstdio>

#include "agent/pkg/Backup/Backup.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: backup_bench <data dir> <out dir>\n");
        return 2;
    }
    Backup::CreateOptions o{argv[1], argv[2], "bench", "bench", "bench"};
    o.maxBytes = int64_t(1) << 40;
    o.keep = 1;
    auto start = std::chrono::steady_clock::now();
    auto r = Backup::Create(Context::Background(), o);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
        std::fprintf(stderr, "backup failed: %s\n", r.error().Text().c_str());
        return 1;
    }
    std::printf("%.3f %lld\n", secs, (long long)r->Bytes);
    return 0;
}

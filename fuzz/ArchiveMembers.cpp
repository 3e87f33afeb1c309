// A downloaded PoS archive (tar, gzipped or not) unpacked into a directory
// of its own, beside a sibling that must stay untouched. Whatever the
// unpack answers, nothing lands beside the directory, nothing inside it is
// more than a file, a directory or a link, no mode bit beyond 0755 is kept
// and the files stay within the size limit; an unpack that succeeds leaves
// no link that leads out. Plain tar is what the fuzzer can change; the
// gzipped seeds keep the filter in the run.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "agent/Logic/Provisioning/Unpack.h"
#include "base/Fsync.h"

namespace fs = std::filesystem;

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr Logic::UnpackLimits kLimits{.maxBytes = 1 << 20, .maxEntries = 64};

// The disk flushes cost far more than the checks under test.
struct NoFlushEnv final : File::EnvWrapper {
    NoFlushEnv() : EnvWrapper(File::Env::Default()) {}
    int Sync(int) override { return 0; }
    Error SyncDir(const std::string&) override { return {}; }
};

// Removes a tree whatever modes the archive gave its directories.
void removeTree(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(p.c_str(), 0700);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(p, ec)) removeTree(e.path());
    }
    std::error_code ec;
    fs::remove(p, ec);
}

bool below(const fs::path& p, const fs::path& root) {
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end();
}

void checkTree(const fs::path& dir, bool unpacked) {
    const fs::path root = fs::canonical(dir);
    std::set<std::pair<dev_t, ino_t>> files;
    int64_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        struct stat st {};
        require(::lstat(it->path().c_str(), &st) == 0);
        if (S_ISLNK(st.st_mode)) {
            if (!unpacked) continue;
            fs::path target = fs::read_symlink(it->path());
            require(target.is_relative());
            auto leads = fs::weakly_canonical(it->path().parent_path() / target, ec);
            require(ec || below(leads, root));
            ec.clear();
            continue;
        }
        require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
        require((st.st_mode & 07777 & ~0755) == 0);
        // Read, then opened for the walk whatever the archive allowed.
        if (S_ISDIR(st.st_mode)) ::chmod(it->path().c_str(), 0700);
        if (S_ISREG(st.st_mode) && files.emplace(st.st_dev, st.st_ino).second) bytes += st.st_size;
    }
    require(bytes <= kLimits.maxBytes);
}

// A tar header carries the sum of its bytes: without it mended, a mutated
// name, mode, type or size only reaches the reader's checksum test.
void mendChecksums(uint8_t* data, size_t size) {
    for (size_t at = 0; at + 512 <= size; at += 512) {
        uint8_t* h = data + at;
        if (std::memcmp(h + 257, "ustar", 5) != 0) continue;
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (size_t i = 0; i < 512; i++) sum += h[i];
        std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum & 0777777);
        h[155] = ' ';
    }
}

// Memory-backed where there is one: a run on disk is thirty times slower.
fs::path scratch() {
    std::error_code ec;
    if (!::getenv("TMPDIR") && fs::is_directory("/dev/shm", ec)) return "/dev/shm";
    return fs::temp_directory_path();
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    mendChecksums(data, size);
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NoFlushEnv env;
    static const fs::path where = scratch();
    std::string base = (where / "kestova-fuzz-XXXXXX").string();
    require(::mkdtemp(base.data()) != nullptr);
    const fs::path in = fs::path(base) / "in", beside = fs::path(base) / "beside";
    fs::create_directory(in);
    fs::create_directory(beside);
    std::ofstream(beside / "kept") << "kept";
    {
        std::ofstream a(fs::path(base) / "archive", std::ios::binary);
        a.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }

    Error err =
        Logic::unpackTarGz(Context::Background(), base + "/archive", in.string(), kLimits, &env);

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(base)) names.insert(e.path().filename());
    require(names == std::set<std::string>{"archive", "beside", "in"});
    names.clear();
    for (const auto& e : fs::directory_iterator(beside)) names.insert(e.path().filename());
    require(names == std::set<std::string>{"kept"} && fs::file_size(beside / "kept") == 4);
    checkTree(in, !err);

    removeTree(base);
    return 0;
}

// Construction, Init, the file primitives and the package units' paths.
#include "agent/DB/StateStore/FileStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "ErrorRelay/ErrorRelay.h"
#include "agent/DataStructures/Store.h"
#include "base/Format.h"
#include "base/Log.h"

namespace StateStore {

namespace {

// ".<name>.tmp<digits>", the temporary name of an atomic write of name.
bool isTemporaryOf(const std::string& file, std::string_view name) {
    std::string_view f = file;
    if (!f.starts_with('.')) return false;
    f.remove_prefix(1);
    if (!f.starts_with(name)) return false;
    f.remove_prefix(name.size());
    if (!f.starts_with(".tmp")) return false;
    f.remove_prefix(4);
    return !f.empty() && f.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

FileStore::FileStore(std::string dir, Options opts)
    : dir_(std::move(dir)),
      now_(opts.now ? std::move(opts.now) : Clock(Time::Now)),
      env_(opts.env ? *opts.env : File::Env::Default()) {}

Error FileStore::report(const Context& ctx, Error err) {
    if (err) ErrorRelay::CaptureExceptionWithCtx(ctx, err);
    return err;
}

Error FileStore::Init(const Context& ctx) {
    auto span = Trace::Start(ctx, "StateStore/Init");
    Error err = File::MkdirAll(dir_, 0700, &env_);
    // The directory may exist from an older install with a wider mode; it
    // holds secrets, so it is narrowed every start.
    if (!err && env_.Chmod(dir_, 0700) != 0) err = Error::FromErrno(errno, "chmod " + dir_);
    if (!err) removeLeftovers(ctx);
    span.RecordError(err);
    return report(ctx, err);
}

// A write cut short by a crash leaves its temporary file; nothing ever reads
// one, and left alone they would fill the partition over many crashes.
// Failures here are reported but never stop the start.
void FileStore::removeLeftovers(const Context& ctx) {
    auto names = env_.List(dir_);
    if (!names) {
        report(ctx, names.error());
        return;
    }
    for (const auto& file : *names) {
        for (const char* name : records::kWritten) {
            if (!isTemporaryOf(file, name)) continue;
            struct stat st {};
            if (env_.Stat(path(file), &st) != 0 || !S_ISREG(st.st_mode)) break;
            if (std::string_view(name) == records::kQueue.name) recoverQueue(ctx, file);
            report(ctx, File::Remove(path(file), &env_));
            break;
        }
    }
}

void FileStore::recoverQueue(const Context& ctx, const std::string& file) {
    auto text = File::Read(path(file), &env_);
    std::vector<DataStructures::QueuedResult> found;
    // A write cut short does not decode: it is only swept.
    if (!text || records::kQueue.decode(*text, found) || found.empty()) return;
    // The interrupted write may have been a drop: a result it took out comes
    // back and is sent again, which the server takes as a repeat.
    auto same = [](const DataStructures::QueuedResult& a, const DataStructures::QueuedResult& b) {
        return a.RequestId == b.RequestId && a.FinishedAt == b.FinishedAt;
    };
    size_t added = 0;
    Error err = Update(ctx, records::kQueue, [&](std::vector<DataStructures::QueuedResult>& queue) {
        for (auto& r : found) {
            if (std::any_of(queue.begin(), queue.end(), [&](const auto& q) { return same(q, r); }))
                continue;
            queue.push_back(std::move(r));
            added++;
        }
        if (queue.size() > kQueueCapacity)
            queue.erase(queue.begin(), queue.begin() + ptrdiff_t(queue.size() - kQueueCapacity));
        return added > 0;
    });
    if (added > 0 && !err)
        Log::Warn("queued results recovered from an interrupted write", "count", added);
}

// The lock is taken and never given back: the process ends after this.
bool FileStore::Close(Duration limit) NO_THREAD_SAFETY_ANALYSIS {
    auto until = std::chrono::steady_clock::now() + limit.Chrono();
    while (!lock_.TryLock()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

Result<std::string> FileStore::readRaw(const Context& ctx, const std::string& name) {
    auto text = File::Read(path(name), &env_);
    if (!text && !Is(text.error(), kNotExist)) report(ctx, text.error());
    return text;
}

std::string FileStore::AptLogPath() const { return path(kAptLogFile); }
std::string FileStore::AptResultPath() const { return path(kAptResultFile); }

Error FileStore::writeAtomic(const Context& ctx, const std::string& name, std::string_view data,
                             mode_t mode) {
    return report(
        ctx, File::WriteAtomic(path(name), data, {.mode = mode, .flushDir = true, .env = &env_}));
}

Error FileStore::remove(const Context& ctx, const std::string& name) {
    return report(ctx, File::Remove(path(name), &env_));
}

bool FileStore::exists(const std::string& name) { return File::Exists(path(name), &env_); }

Error FileStore::MoveAside(const Context& ctx, const std::string& name, const Error& damage) {
    auto span = Trace::Start(ctx, "StateStore/MoveAside");
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return Errorf("not a file of the state store: {}", Quote(name));
    MutexLock held(lock_);
    if (!exists(name)) return {};
    Error err = moveAside(ctx, name, damage);
    span.RecordError(err);
    return err;
}

}  // namespace StateStore

#include "agent/DB/StateStore/FileStore.h"

#include <sys/stat.h>

#include <cerrno>

#include "ErrorRelay/ErrorRelay.h"
#include "base/Trace.h"

namespace StateStore {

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
    Error err = File::MkdirAll(dir_, 0700);
    // The directory may exist from an older install with a wider mode; it
    // holds secrets, so it is narrowed every start.
    if (!err && ::chmod(dir_.c_str(), 0700) != 0) err = Error::FromErrno(errno, "chmod " + dir_);
    span.RecordError(err);
    return report(ctx, err);
}

Result<std::string> FileStore::readRaw(const Context& ctx, const std::string& name) {
    auto text = File::Read(path(name));
    if (!text && !Is(text.error(), kNotExist)) report(ctx, text.error());
    return text;
}

Error FileStore::writeJSON(const Context& ctx, const std::string& name, const Json::Value& v,
                           const Held& held) {
    std::string text;
    try {
        text = Json::Dump(v, 2);
    } catch (const std::exception& e) {
        return report(ctx, Error::New(std::string("json: ") + e.what()));
    }
    text += '\n';
    return writeAtomic(ctx, name, text, 0600, held);
}

Error FileStore::writeAtomic(const Context& ctx, const std::string& name, std::string_view data,
                             mode_t mode, const Held&) {
    return report(
        ctx, File::WriteAtomic(path(name), data, {.mode = mode, .flushDir = true, .env = &env_}));
}

Error FileStore::remove(const Context& ctx, const std::string& name) {
    return report(ctx, File::Remove(path(name)));
}

Result<std::string> FileStore::readMarker(const Context& ctx, const std::string& name) {
    auto text = readRaw(ctx, name);
    if (!text) {
        if (Is(text.error(), kNotExist)) return std::string();
        return text;
    }
    return TrimRight(*text, "\n\r ");
}

bool FileStore::exists(const std::string& name) const {
    struct stat st {};
    return ::stat(path(name).c_str(), &st) == 0;
}

}  // namespace StateStore

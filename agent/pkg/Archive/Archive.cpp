#include "agent/pkg/Archive/Archive.h"

#include <cerrno>

namespace Archive {

namespace {

Error resolve(const SharedLibrary::Handle& handle, Library& out) {
    KESTOVA_ARCHIVE_FUNCTIONS(KESTOVA_LIBRARY_RESOLVE)
    return {};
}

}  // namespace

Result<const Library*> Load() {
    // Never destroyed: a transfer or an archive may still run while statics go.
    static auto* library = new SharedLibrary::Lazy<Library>(KESTOVA_ARCHIVE_SONAME, resolve);
    return library->Get();
}

Error Failure(const Library& ar, struct archive* a, const std::string& what) {
    const char* msg = ar.archive_error_string(a);
    std::string text = what + ": " + (msg && *msg ? msg : "archive error");
    int e = ar.archive_errno(a);
    // libarchive's own codes (-1, and EILSEQ and EINVAL for bad formats and
    // calls) say nothing more than its text.
    if (e > 0 && e != EILSEQ && e != EINVAL) {
        Error os = Error::FromErrno(e);
        if (text.find(os.Text()) == std::string::npos) text += ": " + os.Text();
        return Error::Make(std::move(text), {}, e);
    }
    return Error::New(std::move(text));
}

}  // namespace Archive

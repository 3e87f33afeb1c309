#include "agent/pkg/Archive/Archive.h"

namespace Archive {

namespace {

Error resolve(const SharedLibrary::Handle& handle, Library& out) {
    KESTOVA_ARCHIVE_FUNCTIONS(KESTOVA_LIBRARY_RESOLVE)
    return {};
}

}  // namespace

Result<const Library*> Load() {
    static SharedLibrary::Lazy<Library> library(KESTOVA_ARCHIVE_SONAME, resolve);
    return library.Get();
}

}  // namespace Archive

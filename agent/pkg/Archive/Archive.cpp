#include "agent/pkg/Archive/Archive.h"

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

}  // namespace Archive

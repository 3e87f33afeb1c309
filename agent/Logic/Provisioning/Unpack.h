// Unpacking a downloaded tar.gz archive into an empty directory of our own,
// with nothing placed outside it.
#pragma once

#include <string>

#include "base/Context.h"
#include "base/Error.h"

namespace Logic {

inline const Error kUnsafeArchive = Error::New("the archive holds a member outside its directory");

// Unpacks archive into dir (which exists and is empty). Members with an
// absolute name or a ".." part, links whose target leaves dir, members
// placed through a link, and device nodes, pipes and sockets are refused
// (kUnsafeArchive). Owners are never taken from the archive, and modes keep
// only their permission bits (no set-id or sticky bit). What was unpacked
// before a failure stays for the caller to remove.
Error unpackTarGz(const Context& ctx, const std::string& archive, const std::string& dir);

}  // namespace Logic

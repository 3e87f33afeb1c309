// Unpacking a downloaded tar.gz archive into an empty directory of our own,
// with nothing placed outside it.
#pragma once

#include <cstdint>
#include <string>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Fsync.h"

namespace Logic {

inline const Error kUnsafeArchive = Error::New("the archive holds a member outside its directory");
inline const Error kArchiveTooLarge = Error::New("the archive unpacks beyond its limit");

// What one archive may unpack to: its members' bytes (the gaps of sparse
// members counted) and its entries.
struct UnpackLimits {
    int64_t maxBytes = int64_t(2) << 30;
    int64_t maxEntries = 100000;
};

// Unpacks archive into dir (which exists and is empty). Members with an
// absolute name or a ".." part, links whose target leaves dir, members
// placed through a link, and device nodes, pipes and sockets are refused
// (kUnsafeArchive); more than the limits allow is kArchiveTooLarge. Owners
// are never taken from the archive, and modes keep only 0755 of their bits.
// Every failed write fails the unpack, and what was unpacked is flushed to
// the disk before it returns. What was unpacked before a failure stays for
// the caller to remove. env (nullptr: the OS) takes the calls on files and
// directories.
Error unpackTarGz(const Context& ctx, const std::string& archive, const std::string& dir,
                  const UnpackLimits& limits = {}, File::Env* env = nullptr);

}  // namespace Logic

// A file's permission bits, for tests that check what mode a write left.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace TestSupport {

// The permission bits (07777) of path, following a link; a failure of the
// test when path cannot be read.
inline mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace TestSupport

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
#pragma once

#include <string>

namespace TestSupport {

class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "kestova-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& Path() const { return path_; }
    // Path() + "/" + rel.
    std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

}  // namespace TestSupport

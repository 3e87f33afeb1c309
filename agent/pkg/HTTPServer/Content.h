// Downloads of files: streamed from an open descriptor in pieces, with the
// length, the modification time and its conditional request, and one byte
// range.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "base/Error.h"
#include "base/Time.h"

namespace HTTPServer {

// A read-only file that stays readable for as long as a reply holds it, even
// when its name is removed meanwhile.
class File {
  public:
    // Takes fd, which must be a regular file opened for reading.
    static Result<std::shared_ptr<File>> Adopt(int fd);
    static Result<std::shared_ptr<File>> Open(const std::string& path);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    uint64_t Size() const { return size_; }
    // Up to buf.size() bytes from offset; 0 at the end of the file.
    Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) const;

  private:
    File(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    uint64_t size_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(Time t);
// The three forms HTTP/1.1 allows (IMF-fixdate, RFC 850, asctime); nullopt
// for anything else.
std::optional<Time> ParseHTTPDate(std::string_view s);

// Serves the whole file or one range of it. With a modification time the
// reply carries "Last-Modified", and "If-Modified-Since", "If-Unmodified-Since"
// and "If-Range" are honoured. A range that cannot be satisfied answers 416;
// a malformed "Range", or one of several ranges, is served whole. The bytes
// are read from the file as the reply goes out, never held whole.
void ServeContent(const Request& req, ResponseWriter& w, const std::string& contentType,
                  std::optional<Time> modTime, std::shared_ptr<File> file);

}  // namespace HTTPServer

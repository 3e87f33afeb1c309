// HTTP PUT uploads to addresses the management server hands out: the screen
// capture, diagnostics bundles and backups. Only http and https, no redirect
// followed, certificates verified, a time limit on the whole transfer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Upload {

// Wrapped by every reply outside 200 to 299, so callers can tell a refusal
// by the storage from a transport failure.
inline const Error kRejected = Error::New("upload rejected");

// Wrapped, beside the transfer's own error, by an upload that could not be
// carried through (no connection, a time-out, a reset, the context's end).
inline const Error kTransportFailed = Error::New("upload transport failed");

// The transfer's own error of a transport failure, without the "PUT <address>: "
// the upload puts before it; any other error as it is.
Error Transport(const Error& err);

struct Options {
    // The whole transfer; a nearer deadline of the context wins.
    Duration timeout = 60 * kSecond;
    // Certificate authorities to trust instead of the system's; empty: the system's.
    std::string caFile{};
    // Once the status line and headers are in, at most this much of the
    // reply body is read and dropped (0: it is closed unread), within
    // replyLimit: the status is the outcome.
    size_t replyBytes = 4096;
    Duration replyLimit = 5 * kSecond;
};

// What an upload is called in its error texts ("the screen capture") and the
// body's content type.
struct Item {
    std::string what;
    std::string contentType;
};

// PUTs body to url. A reply outside 200 to 299 gives "uploading <what>
// answered <status line text>" (such as "403 Forbidden"), wrapping kRejected.
// An address other than http(s) is refused before any connection.
Error PutBytes(const Context& ctx, const std::string& url, std::string_view body, const Item& item,
               const Options& opts = {});

// The same with the body read from fd, from its current position to its end
// (the size is taken with fstat); fd stays open.
Error PutFile(const Context& ctx, const std::string& url, int fd, const Item& item,
              const Options& opts = {});

// The same for the file at path.
Error PutPath(const Context& ctx, const std::string& url, const std::string& path, const Item& item,
              const Options& opts = {});

// "403 Forbidden" from a status line such as "HTTP/1.1 403 Forbidden"; the
// standard reason phrase when the line carries none (HTTP/2).
std::string statusText(long code, std::string_view statusLine);

}  // namespace Upload

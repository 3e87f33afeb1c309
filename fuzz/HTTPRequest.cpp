// The request target (path segments, query) and the headers of a download:
// "Range", "If-Range", "If-Modified-Since", "If-None-Match".
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/pkg/HTTPServer/Content.h"
#include "agent/pkg/HTTPServer/HTTPServer.h"

namespace {

// The descriptor is created on the first call and then shared by later inputs, so a run pays no
// set-up cost. The content is 10000 bytes of "d".
std::shared_ptr<HTTPServer::File> file() {
    static std::shared_ptr<HTTPServer::File> f = [] {
        int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
        std::string data(10000, 'd');
        (void)!::write(fd, data.data(), data.size());
        return *HTTPServer::File::Adopt(fd);
    }();
    return f;
}

// The input split at line feeds into its pieces.
std::string_view next(std::string_view& in) {
    // With no line feed left, find gives npos, the piece is the whole rest and the input becomes
    // empty; later calls then return empty pieces. "a\nb" yields "a", "b", "".
    size_t nl = in.find('\n');
    std::string_view piece = in.substr(0, nl);
    in.remove_prefix(nl == in.npos ? in.size() : nl + 1);
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view target = next(in);
    // Without a "?" this is npos, so the substr calls below take the whole target as the path.
    size_t q = target.find('?');
    HTTPServer::PathSegments(target.substr(0, q));
    HTTPServer::DecodePath(target.substr(0, q));
    if (q != target.npos) HTTPServer::ParseQuery(target.substr(q + 1));

    HTTPServer::Request req;
    req.method = "GET";
    // The order matters: index 2 is read below as the date.
    for (const char* name : {"Range", "If-Range", "If-Modified-Since", "If-None-Match"})
        req.headers.emplace_back(name, std::string(next(in)));
    HTTPServer::ParseHTTPDate(req.headers[2].second);
    HTTPServer::ResponseWriter w;
    HTTPServer::ServeContent(req, w, "application/octet-stream", Time::FromUnix(1'700'000'000),
                             file());
    auto& out = w.Out();
    if (out.source) {
        char buf[4096];
        uint64_t total = 0;
        // The cap ends the loop even if the source never does. The whole file needs at least three
        // reads: 4096 + 4096 + 1808.
        for (int i = 0; i < 16; i++) {
            auto n = out.source(std::span<char>(buf, sizeof buf));
            if (!n || *n == 0) break;
            if (*n > sizeof buf) __builtin_trap();
            total += *n;
        }
        // Only an excess is checked, since the loop may stop before the body ends.
        if (out.length && total > *out.length) __builtin_trap();
    }
    return 0;
}

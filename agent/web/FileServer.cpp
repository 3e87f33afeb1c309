/*
 * Answers GET and HEAD requests from a web bundle held in memory, choosing for each path between a
 * file, a redirect, the page shell and an error. A Tree maps names to views of bytes, which are
 * either linked into the program or owned by maps the tree shares. FileServer keeps only a pointer
 * to its tree, and the body of a served file is a view into it, so the tree must outlive both.
 * Serve settles which name is meant; ServeFile then picks the stored form, the tag and the
 * headers. Handler logs an incomplete bundle but still returns a server.
 */
#include "agent/web/FileServer.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "base/Log.h"

extern "C" {
// The records are written in assembly, where no compiler checks them against this struct: field
// order and widths must change on both sides together. The name comes with a size, whereas the
// digest is read as NUL-terminated text. A compressed form of size 0 counts as absent.
struct KestovaWebFile {
    const char* name;
    uint64_t nameSize;
    const unsigned char* data;
    uint64_t size;
    const char* digest;
    const unsigned char* gzip;
    uint64_t gzipSize;
    const unsigned char* brotli;
    uint64_t brotliSize;
};
// Written by embed.cmake into the build's EmbeddedAssets.S.
extern const KestovaWebFile kestova_web_files[];
extern const uint64_t kestova_web_file_count;
}

namespace web {

namespace {

// The asset paths that the page shell names; group 1 is the path without
// its leading "/".
const RE2& assetRef() {
    // The path ends at a quote, "?" or "#", so src="/assets/app.js?v=1" yields "assets/app.js".
    // Only double-quoted references that start with "/assets/" are seen.
    static const RE2 re(R"re((?:src|href)="/(assets/[^"?#]+)")re");
    return re;
}

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kAssetsPrefix = "assets/";
constexpr std::string_view kBuildStep =
    "run \"npm ci && npm run build\" in web/ (scripts/build does) before building the agent";

// Names the tree can hold: no empty, "." or ".." element, no leading or
// trailing "/", no backslash or NUL.
bool ValidName(std::string_view name) {
    if (name.empty()) return false;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    size_t start = 0;
    while (true) {
        size_t end = name.find('/', start);
        std::string_view part =
            name.substr(start, end == std::string_view::npos ? end : end - start);
        // One test covers several shapes: "/a", "a/" and "a//b" each produce an empty element.
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string_view ContentType(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // A dot counts only in the last path element: "v1.2/readme" has no extension and falls through
    // to the general binary type.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string_view ext = name.substr(dot);
        for (const auto& [suffix, type] : kTypes) {
            if (ext.size() == suffix.size() &&
                std::equal(ext.begin(), ext.end(), suffix.begin(), [](char a, char b) {
                    // Only the name's side is lowered, so the suffixes in kTypes must be written
                    // in lower case.
                    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                }))
                return type;
        }
    }
    return "application/octet-stream";
}

// The body is a view of text, which must therefore outlast the reply; the callers here pass
// constants.
Reply Text(int status, std::string_view text) {
    return Reply{
        status,
        {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
        text};
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) ==
                      (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
           });
}

// Whether an "Accept-Encoding" value takes coding: named (or "*") with a
// weight above zero.
bool Accepts(std::string_view header, std::string_view coding) {
    // Kept apart because an explicit refusal outweighs the wildcard: "gzip;q=0, *" refuses gzip
    // but takes br. The answer is known only once the whole list has been read, unless the coding
    // itself is refused.
    bool named = false, star = false;
    size_t start = 0;
    while (start <= header.size()) {
        size_t end = header.find(',', start);
        if (end == std::string_view::npos) end = header.size();
        std::string_view item = header.substr(start, end - start);
        start = end + 1;
        size_t semi = item.find(';');
        std::string_view token = Trim(item.substr(0, semi));
        bool refused = false;
        if (semi != std::string_view::npos) {
            std::string_view param = Trim(item.substr(semi + 1));
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                std::string_view q = Trim(param.substr(2));
                // A weight made up only of zeros and dots is zero: "0" and "0.000" refuse, while
                // "0.5" contains a 5 and does not. Weights above zero are not ranked against each
                // other.
                refused = q.find_first_not_of("0.") == std::string_view::npos;
            }
        }
        if (EqualFold(token, coding)) {
            if (refused) return false;
            named = true;
        } else if (token == "*" && !refused) {
            star = true;
        }
    }
    return named || star;
}

// Whether an "If-None-Match" value names tag (or is "*"); weak tags compare
// as their strong form, as the header's comparison asks.
bool MatchesTag(std::string_view header, std::string_view tag) {
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(',', start);
        if (end == std::string_view::npos) end = header.size();
        std::string_view item = Trim(header.substr(start, end - start));
        start = end + 1;
        // The tag is compared with its quotes, so W/"abc" is cut down to "abc" in quotes before
        // the comparison.
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == "*" || item == tag) return true;
    }
    return false;
}

Reply Redirect(std::string location) { return Reply{301, {{"Location", std::move(location)}}, {}}; }

}  // namespace

Tree Tree::FromFiles(std::map<std::string, std::string> files) {
    return FromFiles(std::move(files), {});
}

// The maps move into shared storage first and the views are taken from there; views of the
// parameters would dangle. Copies of the tree share that storage, so their views stay valid too.
// Encoded entries count only for names present in files, and only under "gzip" and "br".
Tree Tree::FromFiles(std::map<std::string, std::string> files,
                     std::map<std::string, std::map<std::string, std::string>> encoded) {
    Tree tree;
    tree.owned_ = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
    tree.ownedEncoded_ =
        std::make_shared<const std::map<std::string, std::map<std::string, std::string>>>(
            std::move(encoded));
    for (const auto& [name, data] : *tree.owned_) {
        // The tag is std::hash of the content as 16 hex digits, a value the standard promises to
        // repeat only within one run of the program.
        File f{data, {}, {}, fmt::format("{:016x}", std::hash<std::string>{}(data))};
        if (auto it = tree.ownedEncoded_->find(name); it != tree.ownedEncoded_->end()) {
            if (auto g = it->second.find("gzip"); g != it->second.end()) f.gzip = g->second;
            if (auto b = it->second.find("br"); b != it->second.end()) f.brotli = b->second;
        }
        tree.files_.emplace(name, std::move(f));
    }
    return tree;
}

// Built on the first call and kept until the program ends, which lets Handler store a pointer to
// it. The file contents are not copied; the views lead into the linked data.
const Tree& Tree::Embedded() {
    static const Tree tree = [] {
        Tree t;
        for (uint64_t i = 0; i < kestova_web_file_count; i++) {
            const KestovaWebFile& f = kestova_web_files[i];
            auto view = [](const unsigned char* p, uint64_t n) {
                return n ? std::string_view(reinterpret_cast<const char*>(p), n)
                         : std::string_view();
            };
            t.files_.emplace(std::string(f.name, f.nameSize),
                             File{view(f.data, f.size), view(f.gzip, f.gzipSize),
                                  view(f.brotli, f.brotliSize), f.digest});
        }
        return t;
    }();
    return tree;
}

// An empty file gives an empty view, which is distinct from nullopt for an unknown name.
std::optional<std::string_view> Tree::Find(std::string_view name) const {
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second.data;
}

const Tree::File* Tree::Lookup(std::string_view name) const {
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : &it->second;
}

// Directories are not stored; one exists when some file name lies below it. For "assets" the
// search starts at "assets/", and since names are sorted, the first one not less than that either
// begins with it or none does. The added slash keeps "assets2/x" from counting.
bool Tree::IsDir(std::string_view name) const {
    if (!ValidName(name)) return false;
    std::string prefix = std::string(name) + "/";
    auto it = files_.lower_bound(prefix);
    return it != files_.end() && it->first.starts_with(prefix);
}

std::vector<std::string> Tree::Names() const {
    std::vector<std::string> names;
    names.reserve(files_.size());
    for (const auto& [name, data] : files_) names.push_back(name);
    return names;
}

// Names compare with case, unlike HTTP header names, so ask with the spelling used when the header
// was added. The first match wins.
std::string_view Reply::Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return {};
}

// Without the page shell there is nothing to scan, so the shell itself is the only name returned.
// A path that the shell names twice and the tree lacks is listed twice.
std::vector<std::string> MissingBundle(const Tree& tree) {
    auto index = tree.Find(kIndex);
    if (!index) return {std::string(kIndex)};
    std::vector<std::string> missing;
    re2::StringPiece input(index->data(), index->size());
    std::string path;
    while (RE2::FindAndConsume(&input, assetRef(), &path)) {
        if (!tree.Find(path)) missing.push_back(path);
    }
    return missing;
}

FileServer::FileServer(const Tree& tree) : tree_(&tree), hasIndex_(tree.Find(kIndex).has_value()) {}

// With both headers empty neither compression nor a tag match can occur, so a file comes back
// plain and with status 200.
Reply FileServer::Serve(std::string_view method, std::string_view path) const {
    return Serve(method, path, {}, {});
}

Reply FileServer::Serve(std::string_view method, std::string_view path,
                        std::string_view acceptEncoding, std::string_view ifNoneMatch) const {
    // HEAD gets the same reply as GET, body included; leaving the body out is up to the sender.
    if (method != "GET" && method != "HEAD") {
        Reply reply = Text(405, "405 method not allowed");
        reply.headers.emplace_back("Allow", "GET, HEAD");
        return reply;
    }
    std::string_view name = path.starts_with('/') ? path.substr(1) : path;
    if (name.empty()) return ServeFile(kIndex, acceptEncoding, ifNoneMatch);

    bool found = ValidName(name) && (tree_->Find(name) || tree_->IsDir(name));
    if (!found) {
        // A missing piece of the bundle must fail as a load error, never be
        // answered with the page shell.
        if (name.starts_with(kAssetsPrefix)) return Text(404, kNotFoundText);
        if (!hasIndex_) return Text(404, kNotEmbeddedText);
        // Every other path is a page of the single-page application.
        return ServeFile(kIndex, acceptEncoding, ifNoneMatch);
    }
    // Gives the shell a single address: "/index.html" leads to "/", which is answered above
    // without a redirect.
    if (name == kIndex) return Redirect("/");
    // This cannot loop. "/assets" leads to "/assets/", whose name ends in a slash, fails ValidName
    // and gets the 404 for the assets prefix; other directories get the page shell there.
    if (tree_->IsDir(name)) return Redirect("/" + std::string(name) + "/");
    return ServeFile(name, acceptEncoding, ifNoneMatch);
}

Reply FileServer::ServeFile(std::string_view name, std::string_view acceptEncoding,
                            std::string_view ifNoneMatch) const {
    const Tree::File* file = tree_->Lookup(name);
    if (!file) return Text(404, name == kIndex ? kNotEmbeddedText : kNotFoundText);
    // Pieces carry a hash of their content in their names; the page shell and
    // the other files at the root change in place with an agent upgrade.
    std::string cache =
        name.starts_with(kAssetsPrefix) ? "public, max-age=31536000, immutable" : "no-cache";
    // Brotli comes first whenever the client takes it, whatever weights it gave; the plain form is
    // the fallback and needs no consent.
    std::string_view body = file->data, encoding;
    if (!file->brotli.empty() && Accepts(acceptEncoding, "br")) {
        body = file->brotli;
        encoding = "br";
    } else if (!file->gzip.empty() && Accepts(acceptEncoding, "gzip")) {
        body = file->gzip;
        encoding = "gzip";
    }
    // Each form of a file is its own entity, with its own tag.
    std::string etag =
        "\"" + file->digest + (encoding.empty() ? "" : "-") + std::string(encoding) + "\"";
    Reply reply{200,
                {{"Content-Type", std::string(ContentType(name))},
                 {"Cache-Control", std::move(cache)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"ETag", etag}},
                body};
    // Sent with the plain form as well, so that a shared cache does not hand one client's form to
    // another that asked differently.
    if (!file->gzip.empty() || !file->brotli.empty())
        reply.headers.emplace_back("Vary", "Accept-Encoding");
    if (!encoding.empty()) reply.headers.emplace_back("Content-Encoding", std::string(encoding));
    // The comparison uses the tag of the form chosen for this request: a client that holds the
    // gzip form but is now given brotli gets a full 200. A 304 keeps the headers and drops only
    // the body.
    if (MatchesTag(ifNoneMatch, etag)) {
        reply.status = 304;
        reply.body = {};
    }
    return reply;
}

FileServer Handler() { return Handler(Tree::Embedded()); }

// An incomplete bundle is logged, not fatal: the server is returned either way and answers what it
// can. The shell is checked first, as the references can only be read from it.
FileServer Handler(const Tree& tree) {
    FileServer server(tree);
    if (!server.HasIndex()) {
        Log::Error(
            fmt::format("web interface bundle is not embedded in this build: the kiosk page "
                        "/enroll and the maintenance interface will not render; {}",
                        kBuildStep));
        return server;
    }
    std::vector<std::string> missing = MissingBundle(tree);
    if (!missing.empty()) {
        Log::Error(fmt::format("web interface bundle named by index.html is not embedded: the "
                               "maintenance interface will not render; {}",
                               kBuildStep),
                   "missing", missing);
    }
    return server;
}

}  // namespace web

// The web interface's file server: the compiled-in tree of the built web
// interface, served on every path of the TCP listener outside the API, with
// the single-page fallback to the page shell.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// A read-only file tree. Names are relative to its root, "/"-separated,
// without a leading "/" ("index.html", "assets/index-3fa1.js").
class Tree {
  public:
    Tree() = default;
    // A tree that owns its files (tests and tools).
    static Tree FromFiles(std::map<std::string, std::string> files);
    // The same, with compressed forms of some files ("gzip", "br") by name.
    static Tree FromFiles(std::map<std::string, std::string> files,
                          std::map<std::string, std::map<std::string, std::string>> encoded);
    // The tree compiled into this program; empty when the build had none.
    static const Tree& Embedded();

    std::optional<std::string_view> Find(std::string_view name) const;
    // A file with its compressed forms (empty where there is none) and the
    // digest of its content.
    struct File {
        std::string_view data, gzip, brotli;
        std::string digest;
    };
    const File* Lookup(std::string_view name) const;
    bool IsDir(std::string_view name) const;
    bool Empty() const { return files_.empty(); }
    std::vector<std::string> Names() const;

  private:
    std::map<std::string, File, std::less<>> files_;
    std::shared_ptr<const std::map<std::string, std::string>> owned_;
    std::shared_ptr<const std::map<std::string, std::map<std::string, std::string>>> ownedEncoded_;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // Points into the tree or at a static text; for HEAD the transport sends
    // only the headers (its length stays the body's).
    std::string_view body;

    std::string_view Header(std::string_view name) const;
};

inline constexpr std::string_view kNotFoundText = "404 page not found";
inline constexpr std::string_view kNotEmbeddedText =
    "the maintenance UI is not embedded in this agent build";

// The asset paths that index.html names (src and href attributes beginning
// "/assets/") but the tree lacks, in the order they are named; {"index.html"}
// when the page shell itself is missing.
std::vector<std::string> MissingBundle(const Tree& tree);

class FileServer {
  public:
    explicit FileServer(const Tree& tree);

    // Answers one request by its method and its decoded path (no query).
    Reply Serve(std::string_view method, std::string_view path) const;
    // The same, with the request's "Accept-Encoding" (a compressed form is
    // sent where the client takes one) and "If-None-Match" (304 when the
    // client's copy is current).
    Reply Serve(std::string_view method, std::string_view path, std::string_view acceptEncoding,
                std::string_view ifNoneMatch) const;
    Reply operator()(std::string_view method, std::string_view path) const {
        return Serve(method, path);
    }
    bool HasIndex() const { return hasIndex_; }

  private:
    Reply ServeFile(std::string_view name, std::string_view acceptEncoding = {},
                    std::string_view ifNoneMatch = {}) const;

    const Tree* tree_;
    bool hasIndex_;
};

// The handler of the embedded tree, built once when the TCP router is
// assembled. Logs at ERROR when the tree lacks the page shell or pieces the
// shell names; the agent runs on either way.
FileServer Handler();
FileServer Handler(const Tree& tree);

}  // namespace web

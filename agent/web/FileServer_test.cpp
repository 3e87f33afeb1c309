/*
 * These tests drive the file server through `Serve` with small in-memory trees and compare status,
 * body and headers, mostly row by row from tables. Further tests check the list of pieces the page
 * shell names but the tree lacks, the lines logged when a handler is built, and the tree compiled
 * into the program, whose compressed forms are unpacked with external tools. A server keeps a
 * pointer to its tree and replies hold views into it, so each test keeps the tree in a variable
 * that outlives both.
 */
#include "agent/web/FileServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/Exec.h"
#include "base/Log.h"

namespace web {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Names three pieces under /assets/ and one icon outside it. The order of the three matters: the
// missing-piece tests expect names in the order they appear here.
const std::string kShell =
    "<!doctype html><html><head>"
    "<script type=\"module\" crossorigin src=\"/assets/index-AbC123.js\"></script>"
    "<link rel=\"modulepreload\" crossorigin href=\"/assets/vendor-9f8e.js\">"
    "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-Zz99.css\">"
    "<link rel=\"icon\" href=\"/logo.svg\"></head>"
    "<body><div id=\"app\"></div></body></html>";

// Holds every file that kShell names, so MissingBundle finds nothing and Handler logs nothing for
// it. A new /assets/ reference in kShell needs an entry here too.
Tree FullTree() {
    return Tree::FromFiles({
        {"index.html", kShell},
        {"logo.svg", "<svg/>"},
        {"assets/index-AbC123.js", "console.log(1)"},
        {"assets/vendor-9f8e.js", "export{}"},
        {"assets/index-Zz99.css", "body{}"},
    });
}

struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;  // "" = not checked, "SHELL" = the page shell
    std::string contentType = "";
    std::string location = "";
};

// Uses the two-argument Serve, so no row here asks for a compressed form or a 304. The trace names
// the row in a failure, since all rows share these expectations.
void Check(const FileServer& server, const Case& c) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply reply = server.Serve(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    if (c.body == "SHELL") {
        EXPECT_EQ(reply.body, kShell);
    } else if (!c.body.empty()) {
        EXPECT_EQ(reply.body, c.body);
    }
    if (!c.contentType.empty()) {
        EXPECT_EQ(reply.Header("Content-Type"), c.contentType);
    }
    // Compared in every row, unlike body and content type: a row that leaves location out asserts
    // that the reply redirects nowhere.
    EXPECT_EQ(reply.Header("Location"), c.location);
}

TEST(FileServerTest, ServesTheTreeWithTheSinglePageFallback) {
    Tree tree = FullTree();
    FileServer server(tree);
    const std::string html = "text/html; charset=utf-8";
    const std::string text = "text/plain; charset=utf-8";
    // The path's prefix decides what a miss gives. Outside /assets/ an unknown name yields the
    // shell with 200, so the page can route /status itself; "/../../etc/passwd" and "//logo.svg"
    // are such misses too. Under /assets/ a miss is a 404, so a stale script name never receives
    // HTML. "/assets" redirects to "/assets/", which is a 404 and not a listing.
    const std::vector<Case> cases = {
        {"GET", "/", 200, "SHELL", html},
        {"HEAD", "/", 200, "SHELL", html},
        {"GET", "", 200, "SHELL", html},
        {"GET", "/status", 200, "SHELL", html},
        {"GET", "/enroll", 200, "SHELL", html},
        {"GET", "/status/", 200, "SHELL", html},
        {"GET", "/no/such/page.html", 200, "SHELL", html},
        {"GET", "/../../etc/passwd", 200, "SHELL", html},
        {"GET", "//logo.svg", 200, "SHELL", html},
        {"GET", "/index.html", 301, "", "", "/"},
        {"GET", "/logo.svg", 200, "<svg/>", "image/svg+xml"},
        {"GET", "/assets/index-AbC123.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
        {"GET", "/assets/index-Zz99.css", 200, "body{}", "text/css; charset=utf-8"},
        {"GET", "/assets/index-old.js", 404, "404 page not found", text},
        {"GET", "/assets/index-AbC123.js.map", 404, "404 page not found", text},
        {"GET", "/assets/../index.html", 404, "404 page not found", text},
        {"GET", "/assets", 301, "", "", "/assets/"},
        {"GET", "/assets/", 404, "404 page not found", text},
        {"POST", "/", 405, "", text},
        {"DELETE", "/assets/index-AbC123.js", 405, "", text},
    };
    for (const Case& c : cases) Check(server, c);
}

TEST(FileServerTest, CachesOnlyHashedPiecesForever) {
    Tree tree = FullTree();
    FileServer server(tree);
    // The age is 365 days in seconds (365 * 86400). It suits a name that carries a hash, because
    // changed content arrives under a new name.
    EXPECT_EQ(server.Serve("GET", "/assets/index-AbC123.js").Header("Cache-Control"),
              "public, max-age=31536000, immutable");
    // This path answers with the shell, which names the hashed pieces; a copy kept without asking
    // again would go on naming those of an older build.
    EXPECT_EQ(server.Serve("GET", "/status").Header("Cache-Control"), "no-cache");
    EXPECT_EQ(server.Serve("GET", "/logo.svg").Header("Cache-Control"), "no-cache");
    EXPECT_EQ(server.Serve("POST", "/").Header("Allow"), "GET, HEAD");
}

// Compressed forms go to clients that take them, each with a tag of its own;
// a client whose copy carries the current tag gets 304 and no body.
TEST(FileServerTest, CompressedFormsAndTags) {
    Tree tree = Tree::FromFiles({{"index.html", kShell},
                                 {"assets/index-AbC123.js", "console.log(1)"},
                                 {"logo.svg", "<svg/>"}},
                                {{"assets/index-AbC123.js", {{"gzip", "GZ"}, {"br", "BR"}}},
                                 {"index.html", {{"gzip", "GZSHELL"}}}});
    FileServer server(tree);
    // Brotli wins over gzip whatever the order in the header: "gzip, deflate, br" gives BR. A zero
    // quality refuses a form, so "br;q=0, gzip;q=1" gives GZ and refusing both gives the plain
    // file. The shell has no brotli form, so "br, gzip" falls to gzip there.
    struct Case {
        std::string path, acceptEncoding;
        std::string body, encoding;
    } cases[] = {
        {"/assets/index-AbC123.js", "", "console.log(1)", ""},
        {"/assets/index-AbC123.js", "gzip, deflate, br", "BR", "br"},
        {"/assets/index-AbC123.js", "gzip", "GZ", "gzip"},
        {"/assets/index-AbC123.js", "GZIP;q=0.5", "GZ", "gzip"},
        {"/assets/index-AbC123.js", "br;q=0, gzip;q=1", "GZ", "gzip"},
        {"/assets/index-AbC123.js", "br;q=0.0, gzip;q=0", "console.log(1)", ""},
        {"/assets/index-AbC123.js", "*", "BR", "br"},
        {"/assets/index-AbC123.js", "identity", "console.log(1)", ""},
        {"/status", "br, gzip", "GZSHELL", "gzip"},
        {"/logo.svg", "br, gzip", "<svg/>", ""},
    };
    std::set<std::string> tags;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " / " + c.acceptEncoding);
        Reply r = server.Serve("GET", c.path, c.acceptEncoding, "");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("Content-Encoding"), c.encoding);
        // Expected even when the plain form is sent, as in the first row: a shared cache must not
        // reuse that answer for a client with another Accept-Encoding. The logo has one form only,
        // so its answer does not vary.
        EXPECT_EQ(r.Header("Vary"), c.path == "/logo.svg" ? "" : "Accept-Encoding");
        std::string tag(r.Header("ETag"));
        EXPECT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
        tags.insert(c.path + " " + c.encoding + " " + tag);

        // A match may be weak (W/), one of a list, or "*". The 304 must repeat the tag of the form
        // this client would have received.
        for (const std::string& ask : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
            Reply again = server.Serve("GET", c.path, c.acceptEncoding, ask);
            EXPECT_EQ(again.status, 304) << ask;
            EXPECT_EQ(again.body, "") << ask;
            EXPECT_EQ(again.Header("ETag"), tag) << ask;
        }
        EXPECT_EQ(server.Serve("GET", c.path, c.acceptEncoding, "\"other\"").status, 200);
    }
    // One tag per file and form.
    std::set<std::string> distinct;
    for (const auto& t : tags) distinct.insert(t.substr(t.rfind(' ') + 1));
    // Ten rows reach five forms: the script plain, gzip and brotli, the shell as gzip, and the
    // plain logo. Fewer tags would mean two forms share one; more would mean a form's tag changes
    // between requests.
    EXPECT_EQ(distinct.size(), 5u);
}

TEST(FileServerTest, TreeWithoutPageShellSaysSo) {
    Tree tree = Tree::FromFiles({{"assets/index-AbC123.js", "x"}, {"logo.svg", "<svg/>"}});
    FileServer server(tree);
    EXPECT_FALSE(server.HasIndex());
    const std::string text = "text/plain; charset=utf-8";
    const std::string notEmbedded = "the maintenance UI is not embedded in this agent build";
    // Without a shell, page paths and even /index.html, otherwise a redirect, explain the missing
    // interface. Paths under /assets/ behave as usual.
    const std::vector<Case> cases = {
        {"GET", "/", 404, notEmbedded, text},
        {"GET", "/status", 404, notEmbedded, text},
        {"GET", "/enroll", 404, notEmbedded, text},
        {"GET", "/index.html", 404, notEmbedded, text},
        {"GET", "/assets/missing.js", 404, "404 page not found", text},
        {"GET", "/assets/index-AbC123.js", 200, "x"},
    };
    for (const Case& c : cases) Check(server, c);

    Tree empty;
    FileServer none(empty);
    Check(none, {"GET", "/", 404, notEmbedded, text});
    // The tree has no assets directory at all, yet the path still gets the ordinary 404 text.
    Check(none, {"GET", "/assets/x.js", 404, "404 page not found", text});
}

TEST(MissingBundleTest, ListsNamedPiecesTheTreeLacks) {
    EXPECT_THAT(MissingBundle(FullTree()), IsEmpty());
    EXPECT_THAT(MissingBundle(Tree()), ElementsAre("index.html"));

    // logo.svg is absent as well but is not reported, being outside /assets/.
    Tree partial = Tree::FromFiles({{"index.html", kShell}, {"assets/vendor-9f8e.js", "x"}});
    EXPECT_THAT(MissingBundle(partial),
                ElementsAre("assets/index-AbC123.js", "assets/index-Zz99.css"));

    // Only plain root-relative paths under /assets/ count.
    Tree other = Tree::FromFiles({
        {"index.html",
         "<script src=\"https://cdn.example/x.js\"></script>"
         "<link href=\"/logo.svg\"><link href=\"assets/rel.css\">"
         "<script src=\"/assets/a.js?v=2\"></script><img src=\"/assets/b.png#frag\">"
         "<script src=\"/assets/c.js\"></script><script src=\"/assets/a.js\"></script>"},
        {"assets/a.js", "x"},
    });
    // b.png is not in the tree either, yet it is not listed: a reference with a fragment is
    // skipped whole, not trimmed to its path.
    EXPECT_THAT(MissingBundle(other), ElementsAre("assets/c.js"));
}

class HandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
    }
    // The sink captures this fixture, so it must be detached before lines_ is destroyed; a later
    // log line would otherwise write to a dead vector.
    void TearDown() override { Log::SetSink(nullptr); }
    std::vector<std::string> lines_;
};

TEST_F(HandlerTest, LogsAtStartWhatTheTreeLacks) {
    Tree full = FullTree();
    Handler(full);
    EXPECT_THAT(lines_, IsEmpty());

    Tree empty;
    FileServer server = Handler(empty);
    // Fatal on failure, because the next lines index lines_[0].
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0], HasSubstr(" ERROR web interface bundle is not embedded in this build"));
    EXPECT_THAT(lines_[0], HasSubstr("/enroll"));
    EXPECT_THAT(lines_[0], HasSubstr("npm run build"));
    EXPECT_EQ(server.Serve("GET", "/").body, kNotEmbeddedText);

    lines_.clear();
    Tree partial = Tree::FromFiles({{"index.html", kShell}, {"assets/vendor-9f8e.js", "x"}});
    Handler(partial);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0],
                HasSubstr(" ERROR web interface bundle named by index.html is not embedded"));
    EXPECT_THAT(lines_[0], HasSubstr("missing=\"[assets/index-AbC123.js assets/index-Zz99.css]\""));
}

// Whatever this build embedded is whole: the page shell's pieces are all
// there and the source maps are left out.
TEST(EmbeddedTreeTest, IsConsistent) {
    const Tree& tree = Tree::Embedded();
    FileServer server(tree);
    // A build without the interface is valid; the skip leaves the test here, so everything below
    // may rely on a shell.
    if (!server.HasIndex()) {
        EXPECT_EQ(server.Serve("GET", "/status").body, kNotEmbeddedText);
        GTEST_SKIP() << "this build has no web interface";
    }
    EXPECT_THAT(MissingBundle(tree), IsEmpty());
    EXPECT_TRUE(tree.Find("logo.svg").has_value());
    for (const std::string& name : tree.Names()) EXPECT_FALSE(name.ends_with(".map")) << name;
    Reply shell = server.Serve("GET", "/printers");
    EXPECT_EQ(shell.status, 200);
    // Ties the test to the title of the real page; a change of title there needs one here.
    EXPECT_THAT(std::string(shell.body), HasSubstr("<title>Kestova PoS — maintenance</title>"));

    // Every compressed form unpacks, by the tools' own decoders, to its file;
    // the page's scripts and styles all have one, but for a chunk so small
    // that compressing it gains nothing.
    bool brotli = !Exec::Run(Context::Background(), {.argv = {"brotli", "--version"}}).error;
    for (const std::string& name : tree.Names()) {
        const Tree::File* f = tree.Lookup(name);
        ASSERT_NE(f, nullptr);
        if ((name.ends_with(".js") || name.ends_with(".css") || name == "index.html") &&
            f->data.size() >= 1024) {
            EXPECT_FALSE(f->gzip.empty()) << name;
            // Without the tool only the demand that a brotli form exist is dropped; a form that is
            // present is still decoded below.
            if (brotli) {
                EXPECT_FALSE(f->brotli.empty()) << name;
            }
        }
        struct Form {
            std::string_view data;
            const char* tool;
        } forms[] = {{f->gzip, "gzip"}, {f->brotli, "brotli"}};
        for (const auto& form : forms) {
            if (form.data.empty()) continue;
            // The decoder reads the form from standard input and writes the result to standard
            // output, so no temporary files are needed; the timeout bounds a decoder that hangs.
            auto out = Exec::Run(Context::Background(), {.argv = {form.tool, "-d", "-c"},
                                                         .stdinData = std::string(form.data),
                                                         .timeout = 30 * kSecond});
            EXPECT_FALSE(out.error) << name << " " << form.tool << ": " << out.err;
            // Compared inside EXPECT_TRUE, so a mismatch prints the name and tool, not two whole
            // files.
            EXPECT_TRUE(out.out == f->data) << name << " " << form.tool;
            // Strictly smaller: a form of equal size must not be embedded.
            EXPECT_LT(form.data.size(), f->data.size()) << name;
        }
    }
}

}  // namespace
}  // namespace web

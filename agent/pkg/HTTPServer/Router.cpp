/*
 * Matches requests to routes and collects each answer in a ResponseWriter. Nested groups are
 * flattened into one table with full patterns and already wrapped handlers; Build and OnLoop share
 * that table, so a route found by OnLoop can be reused by the dispatch without a second search.
 * Raw paths are split at "/" before they are decoded, which keeps an escaped slash inside its
 * segment. Adding middleware, groups or routes drops the cached table, while handlers built
 * earlier keep the one they captured.
 */
#include <strings.h>
#include <uriparser/Uri.h>

#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "base/Format.h"

namespace HTTPServer {

// Gate for the three ways to answer: the first call fixes the status and later ones get false and
// must leave everything as it is. Status 0 becomes 200, and an empty content type adds no header.
bool ResponseWriter::begin(int status, const std::string& contentType) {
    if (Written()) return false;
    status_ = status == 0 ? 200 : status;
    out_.status = status_;
    if (!contentType.empty()) out_.headers.emplace_back("Content-Type", contentType);
    return true;
}

void ResponseWriter::Write(int status, const std::string& contentType, std::string body) {
    if (!begin(status, contentType)) return;
    bytes_ = body.size();
    out_.body = std::move(body);
}

void ResponseWriter::WriteStatic(int status, const std::string& contentType,
                                 std::string_view body) {
    if (!begin(status, contentType)) return;
    bytes_ = body.size();
    out_.view = body;
    out_.isView = true;
}

void ResponseWriter::Stream(int status, const std::string& contentType,
                            std::optional<uint64_t> length, BodySource source) {
    if (!begin(status, contentType)) return;
    // Records the announced length for the byte count, or 0 when it is unknown; the source is not
    // read here.
    bytes_ = length.value_or(0);
    out_.length = length;
    out_.source = std::move(source);
}

std::string Request::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0)
            return v;
    return "";
}

std::string Request::Query(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? "" : it->second;
}

namespace {
// Undoes percent escapes, and turns "+" into a blank only for query text. Malformed escapes such
// as "%zz" stay as they are.
std::string decode(std::string_view s, bool plusIsBlank) {
    // uriparser stops at a NUL, so the text goes in piece by piece between them.
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t nul = s.find('\0', start);
        // A copy, since uriparser rewrites the text in place and needs a terminating NUL, which a
        // view does not promise.
        std::string piece(s.substr(start, nul == s.npos ? s.npos : nul - start));
        const char* end = ::uriUnescapeInPlaceExA(piece.data(), plusIsBlank ? URI_TRUE : URI_FALSE,
                                                  URI_BR_DONT_TOUCH);
        // The length comes from the returned end pointer, so a NUL decoded from "%00" is kept and
        // does not cut the piece short.
        out.append(piece.data(), size_t(end - piece.data()));
        if (nul == s.npos) return out;
        out.push_back('\0');
        start = nul + 1;
    }
}
}  // namespace

std::string DecodePath(std::string_view s) { return decode(s, false); }

// Splits before decoding: "/a%2Fb//c" gives "a/b", "" and "c". Empty segments are kept, so "//"
// gives two of them, while "/" and "" give none.
std::vector<std::string> PathSegments(std::string_view raw) {
    std::vector<std::string> out;
    if (raw.starts_with('/')) raw.remove_prefix(1);
    if (raw.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t slash = raw.find('/', start);
        out.push_back(
            decode(raw.substr(start, slash == raw.npos ? raw.npos : slash - start), false));
        if (slash == raw.npos) return out;
        start = slash + 1;
    }
}

std::multimap<std::string, std::string> ParseQuery(std::string_view query) {
    std::multimap<std::string, std::string> out;
    size_t start = 0;
    // The bound is inclusive, and start passes it once the last piece is done; an empty query
    // makes one round and adds nothing.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view kv = query.substr(start, end - start);
        if (!kv.empty()) {
            size_t eq = kv.find('=');
            std::string_view k = kv.substr(0, eq);
            std::string_view v = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
            // Decoding after the split keeps escaped separators in the value: "a=1%262" yields
            // "1&2". Repeated keys each keep their own entry.
            out.emplace(decode(k, true), decode(v, true));
        }
        start = end + 1;
    }
    return out;
}

namespace {
// Patterns drop empty pieces, unlike request paths. That lets collect join prefixes with an extra
// "/": "/api/v1" and "/session" become "/api/v1//session" and still give three segments.
std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> out;
    for (auto& s : Split(path, "/"))
        if (!s.empty()) out.push_back(std::move(s));
    return out;
}

// Compares segment by segment and fills params. A failed match may leave some behind, which the
// next call clears.
bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
           std::map<std::string, std::string>& params) {
    params.clear();
    for (size_t i = 0; i < pattern.size(); i++) {
        const std::string& p = pattern[i];
        if (p == "*" && i + 1 == pattern.size()) {
            std::string rest;
            // A final "*" takes whatever is left, joined by "/", including empty segments or
            // nothing at all.
            for (size_t j = i; j < path.size(); j++) rest += (j > i ? "/" : "") + path[j];
            params["*"] = rest;
            return true;
        }
        // An empty segment satisfies neither a literal nor a {name}, so "/printers//test" never
        // yields an empty name.
        if (i >= path.size() || path[i].empty()) return false;
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
            params[p.substr(1, p.size() - 2)] = path[i];
        } else if (p != path[i]) {
            return false;
        }
    }
    return pattern.size() == path.size();
}

Handler wrap(Handler h, const std::vector<Middleware>& mws) {
    // Wrapping from last to first makes the first registered middleware the outermost, so it runs
    // first.
    for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
    return h;
}
}  // namespace

Router& Router::Use(Middleware mw) {
    built_.reset();
    middleware_.push_back(std::move(mw));
    return *this;
}

Router& Router::Group(const std::string& prefix, const std::function<void(Router&)>& fn) {
    built_.reset();
    auto g = std::make_shared<Router>();
    // fn fills the new router at once. Later changes to that router would not reset this one's
    // cached table, so it should be complete when fn returns.
    fn(*g);
    groups_.emplace_back(prefix, g);
    return *this;
}

Router& Router::Handle(const std::string& method, const std::string& pattern, Handler h, Runs runs,
                       LoopWhile loopWhile) {
    built_.reset();
    routes_.push_back({method, segmentsOf(pattern), std::move(h), runs, std::move(loopWhile)});
    return *this;
}

// Adds this group's routes to out with the full prefix. outer already includes this group's own
// middleware, since the caller appends it before descending.
void Router::collect(const std::string& prefix, std::vector<Middleware> outer,
                     std::vector<Route>& out) const {
    auto pre = segmentsOf(prefix);
    for (const auto& r : routes_) {
        Route full{r.method, pre, wrap(r.handler, outer), r.runs, r.loopWhile};
        full.segments.insert(full.segments.end(), r.segments.begin(), r.segments.end());
        out.push_back(std::move(full));
    }
    for (const auto& [p, g] : groups_) {
        auto mws = outer;
        mws.insert(mws.end(), g->middleware_.begin(), g->middleware_.end());
        g->collect(prefix + "/" + p, mws, out);
    }
}

namespace {
// What a request's path and method find: the route, or nothing with
// pathMatched telling 405 from 404; false when a segment decodes to a NUL.
template <class Route>
bool find(const std::vector<Route>& routes, const Request& req, const Route*& found,
          bool& pathMatched, std::map<std::string, std::string>& params) {
    found = nullptr;
    pathMatched = false;
    auto path = PathSegments(req.RawPath());
    // One final "/" is no segment of its own: a sub-router's own route
    // answers with and without it ("/network" and "/network/").
    if (!path.empty() && path.back().empty()) path.pop_back();
    for (const auto& s : path)
        if (s.find('\0') != std::string::npos) return false;
    // HEAD is looked up as GET and runs the same handler; req itself keeps its method.
    std::string_view method =
        req.Method() == "HEAD" ? std::string_view("GET") : std::string_view(req.Method());
    // Exact patterns before those that end in "*", so a catch-all never
    // hides a route or turns its 405 into something else.
    for (int pass = 0; pass < 2; pass++) {
        for (const auto& r : routes) {
            bool wildcard = !r.segments.empty() && r.segments.back() == "*";
            if (wildcard != (pass == 1)) continue;
            if (!match(r.segments, path, params)) continue;
            pathMatched = true;
            // The same path may be registered again under another method, so the search goes on
            // and only remembers that the path exists.
            if (r.method != method) continue;
            found = &r;
            return true;
        }
        if (pathMatched) break;
    }
    return true;
}
}  // namespace

std::shared_ptr<std::vector<Router::Route>> Router::all() const {
    // Handing out the same table is what lets the dispatch recognise a route index stored by
    // OnLoop.
    if (built_) return built_;
    auto routes = std::make_shared<std::vector<Route>>();
    // This router's own middleware wraps the dispatch, so it also runs for
    // 404 and 405; a group's middleware wraps its routes only.
    for (const auto& r : routes_) routes->push_back(r);
    for (const auto& [p, g] : groups_) g->collect(p, g->middleware_, *routes);
    built_ = routes;
    return routes;
}

Handler Router::Build() const {
    auto routes = all();
    Handler dispatch = [routes](Request& req, ResponseWriter& w) {
        // An index is valid only for the table it was taken from, so the pointer is compared
        // first. On a hit, params were already filled by OnLoop; otherwise the search runs here.
        if (req.routeTable == routes.get() && req.routeIndex < routes->size()) {
            (*routes)[req.routeIndex].handler(req, w);
            return;
        }
        const Route* r = nullptr;
        bool pathMatched = false;
        std::map<std::string, std::string> params;
        if (!find(*routes, req, r, pathMatched, params)) {
            w.Write(400, "text/plain; charset=utf-8", "bad request\n");
            return;
        }
        if (r) {
            req.params = std::move(params);
            r->handler(req, w);
        } else if (pathMatched) {
            w.Write(405, "text/plain; charset=utf-8", "method not allowed\n");
        } else {
            w.Write(404, "text/plain; charset=utf-8", "404 page not found\n");
        }
    };
    return wrap(dispatch, middleware_);
}

// Tells whether a request may run on the loop. A request that finds no route gets false, and the
// dispatch then produces the 400, 404 or 405.
std::function<bool(Request&)> Router::OnLoop() const {
    auto routes = all();
    return [routes](Request& req) {
        const Route* r = nullptr;
        bool pathMatched = false;
        std::map<std::string, std::string> params;
        if (!find(*routes, req, r, pathMatched, params) || !r) return false;
        req.params = std::move(params);
        // Stored before the decision, so the dispatch skips the search even when the answer below
        // is false.
        req.routeTable = routes.get();
        req.routeIndex = size_t(r - routes->data());
        if (r->runs == Runs::OnLoop) return true;
        if (!r->loopWhile) return false;
        // For a route not marked OnLoop, a non-null result allows the loop for this request and is
        // kept in req.
        req.loopHeld = r->loopWhile();
        return req.loopHeld != nullptr;
    };
}

}  // namespace HTTPServer

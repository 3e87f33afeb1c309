/*
 * Serves one route table over three listeners, a TCP port and two Unix sockets, so an operation is
 * written once and mounted wherever its access rule allows. The constructor builds the socket
 * routers, while Start builds the TCP router, which adds the access log, the request deadline, the
 * origin and sign-in checks and the web files. Handlers reach the areas through the shared
 * backend_, so none may outlive the LocalAPI. Stop raises done_ under mu_ to wake the waiter
 * thread, which shuts the TCP server down, and the destructor joins that thread.
 */
#include "agent/HTTP_API/LocalAPI.h"

#include <unistd.h>

#include <algorithm>

#include "agent/HTTP_API/Middleware.h"
#include "agent/web/FileServer.h"
#include "base/Format.h"
#include "base/Log.h"

namespace HTTP_API {

// backend_ is initialised before beyondRequest_ and reads_, so it may only store their addresses
// here. The socket routers are built in this list too, before those two members exist, so mounting
// a route must not use them. Mode 0660 admits the owner and group, 0666 every user.
LocalAPI::LocalAPI(Logic::Areas areas, std::string listenAddr, std::string privilegedSocket,
                   std::string publicSocket)
    : backend_{.areas = areas,
               .beyondRequest = &beyondRequest_,
               .reads = &reads_,
               // Read at each request, so a clock a test sets after the
               // construction counts.
               .now = [this] { return now ? now() : Time::Now(); }},
      listenAddr_(std::move(listenAddr)),
      privilegedSocket_(std::move(privilegedSocket), 0660, socketRouter(true).Build(),
                        socketRouter(true).OnLoop()),
      publicSocket_(std::move(publicSocket), 0666, socketRouter(false).Build(),
                    socketRouter(false).OnLoop()),
      reads_(areas) {
    // _exit runs no destructors or exit handlers, so the process ends without joining a thread.
    onServeFailure = [](const Error&) { ::_exit(1); };
}

LocalAPI::~LocalAPI() {
    {
        // Changed under the lock, so the waiter cannot miss the notification between testing done_
        // and going to sleep.
        MutexLock l(mu_);
        done_ = true;
    }
    cv_.NotifyAll();
    // The waiter uses tcp_ and must end before the members go. It is not joinable when Start never
    // ran or the bind failed.
    if (waiter_.joinable()) waiter_.join();
}

std::unique_ptr<LocalAPI> New(Logic::Areas areas, std::string listenAddr,
                              std::string privilegedSocket, std::string publicSocket) {
    return std::make_unique<LocalAPI>(areas, std::move(listenAddr), std::move(privilegedSocket),
                                      std::move(publicSocket));
}

HTTPServer::Handler LocalAPI::bind(const Op& op) const {
    return [this, op](HTTPServer::Request& req, HTTPServer::ResponseWriter& w) {
        op(backend_, req, w);
    };
}

// Registers the matching rows in table order. The loop condition keeps a reference to its row, so
// the table must outlive the router, and it is evaluated when called, not here.
void LocalAPI::mount(HTTPServer::Router& r, std::initializer_list<Access> access) const {
    for (const Route& route : RouteTable())
        if (std::ranges::find(access, route.access) != access.end())
            r.Handle(route.method, route.path, bind(route.op), route.runs,
                     route.loopWhile ? HTTPServer::LoopWhile(
                                           [this, &route] { return route.loopWhile(backend_); })
                                     : HTTPServer::LoopWhile());
}

// The path is given without the API prefix, as in "/updates/apply". Rows served on the sockets
// alone are passed over, and the first match wins.
HTTPServer::Handler LocalAPI::RouteHandler(std::string_view method, std::string_view path) const {
    for (const Route& route : RouteTable()) {
        bool tcp = route.access == Access::Open || route.access == Access::Portal ||
                   route.access == Access::Session;
        if (tcp && route.method == method && route.path == path) return bind(route.op);
    }
    return {};
}

HTTPServer::Router LocalAPI::tcpRouter() {
    HTTPServer::Router r;
    r.Use(CarryRequestId(true));
    r.Use(AccessLog(backend_.now));
    r.Use(Recovery());
    r.Use(Timeout(requestTimeout));
    r.Group(kPrefix, [this](HTTPServer::Router& api) {
        // First, so a test's route stands in for the table's of the same
        // method and path.
        if (extraRoutes) extraRoutes(api);
        const Logic::Areas& areas = backend_.areas;
        // A group for each access rule keeps its checks off the rows of the others.
        api.Group("/", [&](HTTPServer::Router& g) { mount(g, {Access::Open}); });
        api.Group("/", [&](HTTPServer::Router& g) {
            g.Use(AllowPortalOrigin(areas.access));
            mount(g, {Access::Portal});
        });
        api.Group("/", [&](HTTPServer::Router& g) {
            g.Use(CheckAuth(areas.access));
            g.Use(AuditLocalAction(areas.link));
            mount(g, {Access::Session});
        });
    });
    auto files =
        std::make_shared<web::FileServer>(webTree ? web::Handler(*webTree) : web::Handler());
    HTTPServer::Handler serveFiles = [files](HTTPServer::Request& req,
                                             HTTPServer::ResponseWriter& w) {
        const std::string& p = req.Path();
        // The slash matters: "/api/kestova-pos-agent/v1/nope" is a 404 here, while
        // "/api/kestova-pos-agent/v10" goes to the file server.
        if (p == kPrefix || p.starts_with(std::string(kPrefix) + "/")) {
            w.Write(404, "text/plain; charset=utf-8", "404 page not found\n");
            return;
        }
        web::Reply reply = files->Serve(req.Method(), p, req.Header("Accept-Encoding"),
                                        req.Header("If-None-Match"));
        std::string contentType = "text/plain; charset=utf-8";
        for (const auto& [k, v] : reply.headers) {
            // WriteStatic takes the content type as its own argument, so it is held out of the
            // headers, whatever its case.
            if (ToLower(k) == "content-type")
                contentType = v;
            else
                w.SetHeader(k, v);
        }
        w.WriteStatic(reply.status, contentType, reply.body);
    };
    // Every method, so an unknown API path is a 404 whatever its method. The
    // files are in memory: answered on the event loop.
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"})
        r.Handle(m, "/*", serveFiles, HTTPServer::Runs::OnLoop);
    return r;
}

// No sign-in check is mounted: the socket's file mode decides who may connect, and the privileged
// socket serves the public one's rows as well as its own.
HTTPServer::Router LocalAPI::socketRouter(bool privileged) {
    HTTPServer::Router r;
    r.Use(Recovery());
    r.Use(CarryRequestId(false));
    if (privileged)
        mount(r, {Access::PrivilegedSocket, Access::Sockets});
    else
        mount(r, {Access::Sockets});
    return r;
}

Error LocalAPI::Start() {
    auto ctx = Context::Background();
    if (Error e = privilegedSocket_.Start(ctx))
        Log::Error("privileged unix socket unavailable", "socket", privilegedSocket_.Path(),
                   "error", e);
    if (Error e = publicSocket_.Start(ctx))
        Log::Error("public unix socket unavailable", "socket", publicSocket_.Path(), "error", e);
    auto fd = HTTPServer::ListenTCP(listenAddr_);
    // The sockets opened above are not stopped on this return, so the caller still calls Stop.
    if (!fd) return fd.error();
    port_ = HTTPServer::BoundPort(*fd);
    // Built now rather than in the constructor, so extraRoutes, requestTimeout and webTree count
    // if set before Start.
    HTTPServer::Router router = tcpRouter();
    HTTPServer::Options options = tcpOptions;
    options.runOnLoop = router.OnLoop();
    tcp_ = std::make_unique<HTTPServer::Server>(router.Build(), options);
    tcp_->Serve(*fd, [this](const Error& e) {
        Log::Error(e.Text());
        if (onServeFailure) onServeFailure(e);
    });
    waiter_ = std::thread([this] {
        {
            // The loop covers spurious wake-ups, and a Stop that came before this thread first
            // waited.
            MutexLock l(mu_);
            while (!done_) cv_.Wait(mu_);
        }
        if (Error e = tcp_->Shutdown(3 * kSecond)) Log::Error(e.Text());
    });
    return {};
}

void LocalAPI::Stop() {
    {
        MutexLock l(mu_);
        done_ = true;
    }
    cv_.NotifyAll();
    if (Error e = privilegedSocket_.Stop())
        Log::Error("privileged unix socket shutdown", "error", e);
    if (Error e = publicSocket_.Stop()) Log::Error("public unix socket shutdown", "error", e);
    beyondRequest_.Stop();
    reads_.Stop();
}

}  // namespace HTTP_API

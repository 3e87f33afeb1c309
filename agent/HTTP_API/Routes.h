// The route table of the local API: every route of the TCP listener and of
// the two sockets, each named once with its method, path, access rule and
// what it calls. An operation the areas offer needs one row here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/DataStructures/Network.h"
#include "agent/DataStructures/Printing.h"
#include "agent/DataStructures/Update.h"
#include "agent/HTTP_API/PageRead.h"
#include "agent/Logic/Shared/Areas.h"
#include "agent/Logic/Shared/Tasks.h"
#include "agent/pkg/HTTPServer/HTTPServer.h"

namespace HTTP_API {

inline constexpr const char* kPrefix = "/api/kestova-pos-agent/v1";

// Who reaches a route, over which listener.
enum class Access {
    // TCP, no session: the panel and the portal reach these before anyone
    // signs in.
    Open,
    // TCP, no session, behind the configured portal origin's cross-origin
    // and private-network preflight.
    Portal,
    // TCP: the session check, then the audit of what changes state.
    Session,
    // The privileged socket only; its file mode is the check.
    PrivilegedSocket,
    // Both sockets.
    Sockets,
};

// The pages' reads that run system tools, each answered within the bound of
// the status read.
struct PageReads {
    explicit PageReads(const Logic::Areas& areas);
    void Stop();

    PageRead<DataStructures::UpdateOverview> updates;
    PageRead<std::vector<DataStructures::Printer>> printers;
    PageRead<std::vector<DataStructures::UnknownUSBDevice>> usbDevices;
    PageRead<std::vector<DataStructures::WiFiNetwork>> wifi;
};

// What a route's handler reaches besides its request.
struct Backend {
    Logic::Areas areas;
    // The work that outlasts its request: one task of each kind at a time.
    Logic::Tasks* beyondRequest = nullptr;
    PageReads* reads = nullptr;
    // The clock the de-enrolment's session age is judged by.
    Clock now;
};

using Op = std::function<void(const Backend&, HTTPServer::Request&, HTTPServer::ResponseWriter&)>;

struct Route {
    std::string method;
    // Under kPrefix on TCP, from the root on the sockets.
    std::string path;
    Access access;
    Op op;
    // Only a route that never blocks may answer on the event loop.
    HTTPServer::Runs runs = HTTPServer::Runs::OnPool;
    // On the event loop while this answers something, which the handler
    // finds as the request's loopHeld; on a worker otherwise.
    std::function<std::shared_ptr<const void>(const Backend&)> loopWhile;
};

// Every route, in no order that matters: no two rows of one listener match
// the same method and path.
const std::vector<Route>& RouteTable();

}  // namespace HTTP_API

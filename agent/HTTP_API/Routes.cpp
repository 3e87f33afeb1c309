// The route table. Handlers live with their areas; this file only mounts them.
#include "agent/HTTP_API/Controller.h"

namespace HTTP_API {

void Controller::registerAPIRoutes(HTTPServer::Router&) {}

void Controller::registerSocketRoutes(HTTPServer::Router&, bool) {}

}  // namespace HTTP_API

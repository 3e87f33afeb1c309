// Route bodies: the first JSON value of a body, decoded into the records
// the handlers take.
#include <cstdint>
#include <string>

#include "agent/DataStructures/Backup.h"
#include "agent/DataStructures/Calibration.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/HTTP_API/Body.h"

namespace {

template <class T>
void decode(const HTTPServer::Request& req) {
    T optional{}, required{};
    (void)HTTP_API::decodeOptionalJSON(req, optional);
    (void)HTTP_API::decodeJSON(req, required);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HTTPServer::Request req;
    req.body.assign(reinterpret_cast<const char*>(data), size);
    decode<DataStructures::DiagnosticsBundleRequest>(req);
    decode<DataStructures::PanelGeometry>(req);
    decode<DataStructures::AgentConfig>(req);
    return 0;
}

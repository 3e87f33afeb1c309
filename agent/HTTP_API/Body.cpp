#include "agent/HTTP_API/Body.h"

#include <sstream>

namespace HTTP_API {

Result<Json::Value> parseFirstJSONValue(const std::string& body) {
    size_t i = body.find_first_not_of(" \t\r\n");
    if (i == std::string::npos) return Json::Value();
    try {
        // One value; whatever follows it is not read.
        Json::Value v;
        std::istringstream in(body);
        in >> v;
        return v;
    } catch (const std::exception& e) {
        return std::unexpected(Wrap(Json::kSyntax, e.what()));
    }
}

}  // namespace HTTP_API

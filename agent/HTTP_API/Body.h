// Request bodies of the local API: one JSON value decoded into a record.
#pragma once

#include <string>

#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "base/Json.h"

namespace HTTP_API {

inline const Error kEmptyBody = Error::New("request body is empty");

// The body's first JSON value (null for a blank body); nothing after it is
// read.
Result<Json::Value> parseFirstJSONValue(const std::string& body);

// Decodes the body into target; an empty body is no error and leaves target
// as it is. Unknown keys are ignored; nothing after the first value is read.
template <class T>
Error decodeOptionalJSON(const HTTPServer::Request& req, T& target) {
    auto v = parseFirstJSONValue(req.Body());
    if (!v) return v.error();
    return Json::FromValue(*v, target);
}

// A required body: as decodeOptionalJSON, but an empty body is malformed.
template <class T>
Error decodeJSON(const HTTPServer::Request& req, T& target) {
    if (req.Body().find_first_not_of(" \t\r\n") == std::string::npos) return kEmptyBody;
    return decodeOptionalJSON(req, target);
}

}  // namespace HTTP_API

// The JSON reply writers every handler uses.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "base/Json.h"

namespace PrintHTTP {

// Small ad-hoc reply objects; keys written in sorted order.
using RawMap = std::map<std::string, Json::Value>;

// Compact JSON and a line feed, "application/json; charset=utf-8"; status 0
// means 200.
void WriteJSON(HTTPServer::ResponseWriter& w, int status, const Json::Value& value);
// A value encoded already (Json::Dump).
void WriteEncodedJSON(HTTPServer::ResponseWriter& w, int status, std::string_view encoded);
void WriteJSON(HTTPServer::ResponseWriter& w, int status, const RawMap& value);
template <class T>
void WriteJSON(HTTPServer::ResponseWriter& w, int status, const T& record) {
    WriteJSON(w, status, Json::ToValue(record));
}
// {"error": {"code": ..., "message": ...}} with the status of the error table.
void WriteInternalError(HTTPServer::ResponseWriter& w, const Error& err);
// {"error": "<text>"}.
void WriteErrorMessage(HTTPServer::ResponseWriter& w, int status, const std::string& text);

}  // namespace PrintHTTP

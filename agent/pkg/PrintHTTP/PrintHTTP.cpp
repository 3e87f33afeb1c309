#include "agent/pkg/PrintHTTP/PrintHTTP.h"

#include "agent/pkg/HTTPError/HTTPError.h"

namespace PrintHTTP {

void WriteJSON(HTTPServer::ResponseWriter& w, int status, const Json::Value& value) {
    // Dump never throws: invalid UTF-8 is replaced.
    WriteEncodedJSON(w, status, Json::Dump(value));
}

void WriteEncodedJSON(HTTPServer::ResponseWriter& w, int status, std::string encoded) {
    encoded += '\n';
    w.Write(status, "application/json; charset=utf-8", std::move(encoded));
}

void WriteJSON(HTTPServer::ResponseWriter& w, int status, const RawMap& value) {
    Json::Value obj = Json::Value::object();
    for (const auto& [k, v] : value) obj[k] = v;
    WriteJSON(w, status, obj);
}

void WriteInternalError(HTTPServer::ResponseWriter& w, const Error& err) {
    auto m = HTTPError::Response(err);
    WriteJSON(w, m.status, RawMap{{"error", Json::ToValue(m.body)}});
}

void WriteErrorMessage(HTTPServer::ResponseWriter& w, int status, const std::string& text) {
    WriteJSON(w, status, RawMap{{"error", text}});
}

}  // namespace PrintHTTP

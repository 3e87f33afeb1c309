/*
 * Sends values, ready-made JSON text and errors as JSON responses ending in a newline, with the
 * map and error forms all passing through the WriteJSON that takes a Json::Value.
 */
#include "agent/pkg/PrintHTTP/PrintHTTP.h"

#include "agent/pkg/HTTPError/HTTPError.h"

namespace PrintHTTP {

namespace {
constexpr const char* kJSON = "application/json; charset=utf-8";
}  // namespace

void WriteJSON(HTTPServer::ResponseWriter& w, int status, const Json::Value& value) {
    // Dump never throws: invalid UTF-8 is replaced.
    std::string body = Json::Dump(value);
    body += '\n';
    w.Write(status, kJSON, std::move(body));
}

// The text goes out as given, without being parsed, so the caller must pass complete, valid JSON.
void WriteEncodedJSON(HTTPServer::ResponseWriter& w, int status, std::string_view encoded) {
    // One allocation: the kiosk's view is sent this way at every poll.
    std::string body;
    body.reserve(encoded.size() + 1);
    body.append(encoded);
    body += '\n';
    w.Write(status, kJSON, std::move(body));
}

void WriteJSON(HTTPServer::ResponseWriter& w, int status, const RawMap& value) {
    Json::Value obj = Json::Value::object();
    for (const auto& [k, v] : value) obj[k] = v;
    WriteJSON(w, status, obj);
}

void WriteInternalError(HTTPServer::ResponseWriter& w, const Error& err) {
    auto m = HTTPError::Response(err);
    // Set before WriteJSON, which sends the response. Only a 503 tells the client when to try
    // again.
    if (m.status == 503) w.SetHeader("Retry-After", std::to_string(HTTPError::kRetryAfterSeconds));
    WriteJSON(w, m.status, RawMap{{"error", Json::ToValue(m.body)}});
}

void WriteErrorMessage(HTTPServer::ResponseWriter& w, int status, const std::string& text) {
    WriteJSON(w, status, RawMap{{"error", text}});
}

}  // namespace PrintHTTP

// What a request made with curl got back: the status, the head's fields and
// the body byte for byte, for the tests that drive the local API from outside.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/Format.h"
#include "base/Json.h"

namespace TestSupport {

struct CurlReply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The first value of a field; empty when the head has none.
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    bool Has(const std::string& name) const { return headers.count(name) > 0; }
    Json::Value JSON() const {
        auto v = Json::Parse(body);
        return v ? *v : Json::Value("<not json: " + body + ">");
    }

    // Takes the fields of the heads curl wrote (its -i or -D output, lines
    // ended by CRLF); after a redirect or an interim reply the last head counts.
    void TakeHead(std::string_view text) {
        for (std::string line : Split(text, "\n")) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.starts_with("HTTP/")) headers.clear();
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            headers.emplace(ToLower(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
        }
    }
};

}  // namespace TestSupport

#include "base/Json.h"

namespace Json {

std::string Dump(const Value& v, int indent) {
    std::string s = v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
    // These characters can only occur inside strings, so a plain scan is exact.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
                 (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else
            out += c;
    }
    return out;
}

namespace {
// Copying and writing a value recurse once per level, so deeper input from
// outside could end the process on its stack. No record here comes close.
constexpr int kMaxDepth = 1000;

bool tooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                i++;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return false;
}
}  // namespace

Result<Value> Parse(std::string_view text) {
    if (tooDeep(text)) return std::unexpected(Wrap(kSyntax, "exceeded max depth"));
    try {
        // Invalid UTF-8 inside strings reads as U+FFFD, as Go's decoder does;
        // outside strings it stays a syntax error.
        if (!IsValidUTF8(text)) {
            std::string clean = ValidUTF8(text);
            return Value::parse(clean.begin(), clean.end());
        }
        return Value::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return std::unexpected(Wrap(kSyntax, e.what()));
    }
}

namespace detail {

const char* typeName(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "bool";
        case Value::value_t::string:
            return "string";
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "object";
        default:
            return "number";
    }
}

// RFC 3339 has four-digit years. A time outside them (a wild value from a
// peer) is written as the nearest one that reads back, so the file that holds
// it never becomes unreadable.
Value encodeTime(Time t) {
    static const Time kFirst = Time::FromCivilUTC(0, 1, 1);
    static const Time kLast = Time::FromCivilUTC(9999, 12, 31, 23, 59, 59, 999999999);
    if (t < kFirst) t = kFirst;
    if (t > kLast) t = kLast;
    return FormatRFC3339(t);
}

bool decodeTime(const Value& v, Time& t) {
    if (!v.is_string()) return false;
    auto r = ParseRFC3339(v.get<std::string>());
    if (!r) return false;
    t = *r;
    return true;
}

}  // namespace detail
}  // namespace Json

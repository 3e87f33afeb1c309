// The process's structured logger: one line per record on standard error,
//   YYYY/MM/DD HH:MM:SS LEVEL message key=value ...
// in local time, minimum level INFO.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/Error.h"
#include "base/Time.h"

namespace Log {

// The numbers rise with severity and leave gaps between the levels, the spacing Go's slog uses.
enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
    std::string key;
    std::string value;
};

// Attribute values in their log form.
inline std::string ValueText(const std::string& v) { return v; }
inline std::string ValueText(std::string_view v) { return std::string(v); }
// Keeps string literals away from the bool form, which overload resolution would otherwise prefer
// to building a string. A null pointer gives an empty value.
inline std::string ValueText(const char* v) { return v ? v : ""; }
inline std::string ValueText(bool v) { return v ? "true" : "false"; }
// Has to stay above the function template Error further down, since from there on a plain Error in
// this namespace names that function and not the class.
inline std::string ValueText(const Error& e) { return e ? e.Text() : "<nil>"; }
inline std::string ValueText(Duration d) { return d.String(); }
std::string ValueText(Time t);
std::string ValueText(double v);
template <std::integral T>
    requires(!std::same_as<T, bool>)
std::string ValueText(T v) {
    return std::to_string(v);
}
template <class T>
std::string ValueText(const std::vector<T>& v) {
    std::string out = "[";
    // Elements take their own log form and a blank goes before each but the first, so {"a", "b"}
    // gives [a b] and an empty vector gives [].
    for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + ValueText(v[i]);
    return out + "]";
}

// Formats a whole line (without the final line feed).
std::string FormatLine(Time when, Level level, std::string_view msg,
                       const std::vector<Attr>& attrs);

void Write(Level level, std::string_view msg, std::vector<Attr> attrs);
bool Enabled(Level level);

// Tests read the lines here; nullptr restores standard error.
void SetSink(std::function<void(std::string_view line)> sink);
void SetMinLevel(Level level);

namespace detail {
// Ends the recursion below once no pairs are left.
inline void pack(std::vector<Attr>&) {}
// Takes one pair off the front and recurses on the rest: "n", 3, "ok", false appends n=3, then
// ok=false, so attributes keep the order of the call.
template <class K, class V, class... R>
void pack(std::vector<Attr>& out, K&& k, V&& v, R&&... rest) {
    out.push_back(Attr{std::string(k), ValueText(v)});
    pack(out, std::forward<R>(rest)...);
}
template <class... A>
void log(Level lvl, std::string_view msg, A&&... kv) {
    static_assert(sizeof...(A) % 2 == 0, "attributes come in key, value pairs");
    // Tested before any value is turned into text, so a dropped record costs no formatting; the
    // caller's arguments have been evaluated by then all the same.
    if (!Enabled(lvl)) return;
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(A) / 2);
    pack(attrs, std::forward<A>(kv)...);
    Write(lvl, msg, std::move(attrs));
}
}  // namespace detail

template <class... A>
void Debug(std::string_view msg, A&&... kv) {
    detail::log(Level::Debug, msg, std::forward<A>(kv)...);
}
template <class... A>
void Info(std::string_view msg, A&&... kv) {
    detail::log(Level::Info, msg, std::forward<A>(kv)...);
}
template <class... A>
void Warn(std::string_view msg, A&&... kv) {
    detail::log(Level::Warn, msg, std::forward<A>(kv)...);
}
template <class... A>
void Error(std::string_view msg, A&&... kv) {
    detail::log(Level::Error, msg, std::forward<A>(kv)...);
}

}  // namespace Log

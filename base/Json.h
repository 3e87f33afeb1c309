// JSON codecs for plain records. A record lists its fields once:
//
//   struct Identity {
//       std::string DeviceId;
//       Time CreatedAt;
//       template <class V> void visit(V& v) {
//           v("device_id", DeviceId);
//           v("created_at", CreatedAt);
//       }
//   };
//
// and Json::Encode / Json::Decode do the rest, with these rules: keys in the
// order listed; unknown keys ignored; a missing key or null leaves the field
// as it is; an empty list or map is written null (kEmptyArray writes []);
// std::vector<uint8_t> is standard Base64; times are RFC 3339 (UTC, fraction
// trimmed); std::optional is null when empty; '<', '>', '&' are written as
// \u003c escapes; invalid UTF-8 is replaced, never thrown.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/Error.h"
#include "base/Format.h"
#include "base/Time.h"

namespace Json {

using Value = nlohmann::ordered_json;

// Bits a record's visit passes as the third argument, or a caller passes for the top value.
// kEmptyArray is tested in encode and kOmitEmpty in Encoder, so kOmitEmpty has no effect on a
// top-level value. Decoder ignores both.
enum Flags : unsigned {
    kNone = 0,
    kEmptyArray = 1,  // write an empty list or map as [] / {} instead of null
    kOmitEmpty = 2,   // leave the key out when the value is empty/zero
};

// The error that decoding of text that is not JSON gives.
inline const Error kSyntax = Error::New("invalid JSON");

// Compact text of a value with the escapes above.
std::string Dump(const Value& v, int indent = -1);
// Parses text; never throws.
Result<Value> Parse(std::string_view text);

namespace detail {

// Visitor that does nothing, used by the concept below to ask whether T has a visit that accepts a
// visitor.
struct Probe {
    template <class F>
    void operator()(const char*, F&, unsigned = 0) {}
};
// Looks at the signature of visit and not at its body, so a field type without a codec is reported
// later, by the static_assert in encode or decode.
template <class T>
concept Record = requires(T& t, Probe& p) { t.visit(p); };

// Also true for std::vector<uint8_t>, which is why encode and decode must test for bytes before
// they test for a general list.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
// Matches maps with std::string keys, since JSON object keys are strings. A map with another key
// type ends at the static_assert.
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Shared by one whole decode call, nested values included. A mismatch is recorded here instead of
// stopping the walk, and later ones are dropped, so the caller gets the first in visiting order.
struct DecodeState {
    Error first;
    void fail(const std::string& key, const char* got, const char* want) {
        if (!first)
            first = Error::New(std::string("json: cannot unmarshal ") + got + " into field " + key +
                               " of type " + want);
    }
};

const char* typeName(const Value& v);

Value encodeTime(Time t);
// Returns false without touching t when v is not a string or does not parse, so the caller's old
// time survives.
bool decodeTime(const Value& v, Time& t);

// Declared ahead because Encoder and Decoder call these two, while the definitions below build
// those visitors to go down into nested records.
template <class T>
Value encode(const T& v, unsigned flags);
template <class T>
void decode(const Value& j, T& v, const std::string& key, DecodeState& st);

// Decides what kOmitEmpty leaves out. An optional that holds 0 is not empty, a raw Value is empty
// only when null, and a nested record never is, even with all its fields at zero.
template <class T>
bool isEmpty(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) return v.empty();
    else if constexpr (std::is_same_v<T, bool>) return !v;
    else if constexpr (std::is_arithmetic_v<T>) return v == 0;
    else if constexpr (std::is_same_v<T, Time>) return v.IsZero();
    else if constexpr (std::is_same_v<T, Duration>) return v.Nanoseconds() == 0;
    else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
    else if constexpr (IsOptional<T>::value) return !v.has_value();
    else if constexpr (std::is_same_v<T, Value>) return v.is_null();
    else return false;
}

// Visitor that adds one key per listed field. Value keeps insertion order, so the order of calls
// in visit is the order of keys in the text.
struct Encoder {
    Value& out;
    template <class F>
    void operator()(const char* key, const F& field, unsigned flags = 0) {
        // Must come before out[key], which would already insert the key with a null.
        if ((flags & kOmitEmpty) && isEmpty(field)) return;
        out[key] = encode(field, flags);
    }
};

// Visitor that looks up each listed field by name. The input's key order therefore does not
// matter, and keys the record does not list are never looked at. Errors carry the field's own key,
// not the path through outer records.
struct Decoder {
    const Value& in;
    DecodeState& st;
    template <class F>
    void operator()(const char* key, F& field, unsigned = 0) {
        auto it = in.find(key);
        if (it == in.end() || it->is_null()) return;
        decode(*it, field, key, st);
    }
};

// Picks the codec at compile time, and the first matching branch wins. The order matters: bool is
// also an integral type, and a byte vector is also a vector.
template <class T>
Value encode(const T& v, unsigned flags) {
    if constexpr (std::is_same_v<T, std::string>) {
        return v;
    } else if constexpr (std::is_same_v<T, bool>) {
        return v;
    } else if constexpr (std::is_integral_v<T>) {
        return v;
    } else if constexpr (std::is_floating_point_v<T>) {
        // Whole numbers print without ".0", as Go writes them.
        if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
            return static_cast<int64_t>(v);
        // Fractions, magnitudes from 1e15 up, NaN and infinities get here. The library writes the
        // last two as null.
        return static_cast<double>(v);
    } else if constexpr (std::is_same_v<T, Time>) {
        return encodeTime(v);
    } else if constexpr (std::is_same_v<T, Duration>) {
        // A duration is a plain count of nanoseconds: five seconds become 5000000000.
        return v.Nanoseconds();
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        if (v.empty() && !(flags & kEmptyArray)) return nullptr;
        return Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    } else if constexpr (IsVector<T>::value) {
        if (v.empty() && !(flags & kEmptyArray)) return nullptr;
        Value a = Value::array();
        // Flags are not handed down to elements, so an empty list inside a list is written null
        // even when the outer one has kEmptyArray.
        for (const auto& e : v) a.push_back(encode(e, 0));
        return a;
    } else if constexpr (IsMap<T>::value) {
        if (v.empty() && !(flags & kEmptyArray)) return nullptr;
        Value o = Value::object();
        // std::map iterates in key order, so the output is sorted whatever the order of insertion.
        for (const auto& [k, e] : v) o[k] = encode(e, 0);
        return o;
    } else if constexpr (IsOptional<T>::value) {
        if (!v) return nullptr;
        // Flags do pass through an optional, so kEmptyArray applies to a list held inside one.
        return encode(*v, flags);
    } else if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (Record<T>) {
        Value o = Value::object();
        Encoder e{o};
        // One visit serves reading and writing, so it is not const. Encoder takes its fields by
        // const reference; visit itself must not modify the record, or encoding a const object
        // would change it.
        const_cast<T&>(v).visit(e);
        return o;
    } else {
        // The condition depends on T, so it fires only when this branch is instantiated for an
        // unsupported type.
        static_assert(sizeof(T) == 0, "no JSON codec for this type");
    }
}

// Fills v from j. On a mismatch it notes the error in st and returns normally, so the caller goes
// on with the next field or element.
template <class T>
void decode(const Value& j, T& v, const std::string& key, DecodeState& st) {
    // Decoder has already skipped null fields; this covers nulls inside lists and maps. [1,null]
    // read into a vector of int gives 1 and 0.
    if (j.is_null()) return;
    if constexpr (std::is_same_v<T, std::string>) {
        if (j.is_string()) v = j.get<std::string>();
        else st.fail(key, typeName(j), "string");
    } else if constexpr (std::is_same_v<T, bool>) {
        if (j.is_boolean()) v = j.get<bool>();
        else st.fail(key, typeName(j), "bool");
    } else if constexpr (std::is_integral_v<T>) {
        // Must be tested first, because is_number_integer is true for unsigned values too. The
        // parser stores non-negative integers as unsigned, so 65536 for a uint16_t fails here
        // against the limit 65535.
        if (j.is_number_unsigned()) {
            uint64_t u = j.get<uint64_t>();
            if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) v = static_cast<T>(u);
            else st.fail(key, "number", "integer (overflow)");
        } else if (j.is_number_integer()) {
            // Parsed negative numbers arrive here, and so do positive ones in a Value built in
            // code from a signed integer. That is why both ends of the range are checked.
            int64_t s = j.get<int64_t>();
            if constexpr (std::is_signed_v<T>) {
                if (s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max())
                    v = static_cast<T>(s);
                else st.fail(key, "number", "integer (overflow)");
            } else {
                if (s >= 0 && static_cast<uint64_t>(s) <= std::numeric_limits<T>::max())
                    v = static_cast<T>(s);
                else st.fail(key, "number", "unsigned integer");
            }
        } else if (j.is_number_float()) {
            // The parser marks a number as float by its notation, so 2.0 and 1e3 are refused as
            // well, as are integers too large for 64 bits.
            st.fail(key, "number with a fraction", "integer");
        } else {
            st.fail(key, typeName(j), "integer");
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (j.is_number()) v = j.get<double>();
        else st.fail(key, typeName(j), "number");
    } else if constexpr (std::is_same_v<T, Time>) {
        if (!decodeTime(j, v)) st.fail(key, typeName(j), "RFC 3339 time");
    } else if constexpr (std::is_same_v<T, Duration>) {
        if (j.is_number_integer()) v = Duration(j.get<int64_t>());
        else st.fail(key, typeName(j), "duration");
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        std::string out;
        // Decoded into a local string first, so a bad input leaves the old bytes in v.
        if (j.is_string() && Base64Decode(j.get<std::string>(), out)) v.assign(out.begin(), out.end());
        else st.fail(key, typeName(j), "base64 bytes");
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array()) {
            st.fail(key, typeName(j), "list");
            return;
        }
        // Cleared only after the type check: a list replaces the old content, while a value of the
        // wrong type leaves it alone.
        v.clear();
        v.reserve(j.size());
        for (const auto& e : j) {
            // A fresh item each time, so a key missing from one element does not inherit the
            // previous element's value. An element that fails to decode is still added, which
            // keeps positions aligned.
            typename T::value_type item{};
            decode(e, item, key, st);
            v.push_back(std::move(item));
        }
    } else if constexpr (IsMap<T>::value) {
        if (!j.is_object()) {
            st.fail(key, typeName(j), "object");
            return;
        }
        v.clear();
        for (const auto& [k, e] : j.items()) {
            typename T::mapped_type item{};
            // Map entries extend the key in error messages, as in "counts.a"; list elements report
            // the key of the list.
            decode(e, item, key + "." + k, st);
            v.emplace(k, std::move(item));
        }
    } else if constexpr (IsOptional<T>::value) {
        typename T::value_type item{};
        // Starts from the present value, so a record inside an optional keeps the fields that the
        // input does not mention.
        if (v) item = *v;
        decode(j, item, key, st);
        v = std::move(item);
    } else if constexpr (std::is_same_v<T, Value>) {
        v = j;
    } else if constexpr (Record<T>) {
        if (!j.is_object()) {
            st.fail(key, typeName(j), "object");
            return;
        }
        // Decodes in place, so fields the input lacks keep what v already holds.
        Decoder d{j, st};
        v.visit(d);
    } else {
        static_assert(sizeof(T) == 0, "no JSON codec for this type");
    }
}

}  // namespace detail

template <class T>
Value ToValue(const T& v, unsigned flags = 0) {
    return detail::encode(v, flags);
}

// Decodes into v; fields decoded before a type error stay filled.
template <class T>
Error FromValue(const Value& j, T& v) {
    detail::DecodeState st;
    // A top-level null changes nothing and is not an error.
    if (j.is_null()) return {};
    detail::decode(j, v, "", st);
    return st.first;
}

template <class T>
std::string Encode(const T& v, unsigned flags = 0) {
    return Dump(ToValue(v, flags));
}

// Text that does not parse returns before v is touched; a type error returns after the other
// fields are filled. Is(err, kSyntax) tells the two apart.
template <class T>
Error Decode(std::string_view text, T& v) {
    auto parsed = Parse(text);
    if (!parsed) return parsed.error();
    return FromValue(*parsed, v);
}

}  // namespace Json

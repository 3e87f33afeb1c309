// Text from the system (USB serials, printer and device names) can hold
// bytes that are not UTF-8. The receiving side refuses a message whose string
// fields are not UTF-8, so such text goes out with U+FFFD in their place.
#pragma once

#include <google/protobuf/message.h>

#include <optional>

namespace ManagementServer {

bool HasInvalidUTF8(const google::protobuf::Message& m);
// Replaces invalid UTF-8 in every string field, nested messages, lists and
// maps included.
void ScrubUTF8(google::protobuf::Message& m);

// The message itself when it is clean, else a scrubbed copy kept in `copy`.
template <class M>
const M& Sendable(const M& in, std::optional<M>& copy) {
    if (!HasInvalidUTF8(in)) return in;
    copy.emplace(in);
    ScrubUTF8(*copy);
    return *copy;
}

}  // namespace ManagementServer

// The key of the technician's session tokens: drawn once per process start,
// held by the access area alone, which signs the tokens at login and checks
// them on every request of the session routes.
#pragma once

#include <string>
#include <string_view>

#include "agent/DataStructures/Local.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Logic {

class SessionKey {
  public:
    static constexpr size_t kBytes = 32;

    // kBytes from the kernel's random source.
    static Result<SessionKey> Generate();
    // A known key (tests).
    explicit SessionKey(std::string secret) : secret_(std::move(secret)) {}

    Result<std::string> Sign(const DataStructures::SessionClaims& claims) const;
    // The claims of a token this key signed, not expired and already valid at
    // now, presented from the host it was issued for; "unauthorized" otherwise.
    Result<DataStructures::SessionClaims> Verify(std::string_view token, Time now,
                                                 std::string_view clientAddr) const;

  private:
    std::string secret_;
};

}  // namespace Logic

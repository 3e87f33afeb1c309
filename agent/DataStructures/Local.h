// Records of the local maintenance API: logins, session claims and the
// portal's reachability probe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Json.h"

namespace DataStructures {

// Body of the technician's code login. The code is a secret: never log it.
struct LoginRequest {
    std::string Code;

    bool Valid() const;

    template <class V>
    void visit(V& v) {
        v("code", Code);
    }
};

// Body of the one-time-ticket login. The ticket is a secret.
struct TicketLoginRequest {
    std::string Ticket;

    bool Valid() const;

    template <class V>
    void visit(V& v) {
        v("ticket", Ticket);
    }
};

// Claims of a technician's session token: the registered claims (left out
// when empty) and the client address, always written.
struct SessionClaims {
    std::string Issuer;
    std::string Subject;
    std::vector<std::string> Audience;
    int64_t ExpiresAt = 0;  // Unix seconds
    int64_t NotBefore = 0;
    int64_t IssuedAt = 0;
    std::string ID;
    std::string RemoteIP;

    template <class V>
    void visit(V& v) {
        v("iss", Issuer, Json::kOmitEmpty);
        v("sub", Subject, Json::kOmitEmpty);
        v("aud", Audience, Json::kOmitEmpty);
        v("exp", ExpiresAt, Json::kOmitEmpty);
        v("nbf", NotBefore, Json::kOmitEmpty);
        v("iat", IssuedAt, Json::kOmitEmpty);
        v("jti", ID, Json::kOmitEmpty);
        v("remote_ip", RemoteIP);
    }
};

// Answer of the portal's reachability probe.
struct LANPing {
    bool OK = false;
    std::string DeviceId;

    template <class V>
    void visit(V& v) {
        v("ok", OK);
        v("device_id", DeviceId);
    }
};

}  // namespace DataStructures

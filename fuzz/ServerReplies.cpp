// The management server's claim, provisioning and heartbeat replies as they
// arrive, converted into the agent's records, which must then survive the
// state store's codec unchanged: what the agent kept is what it reads back.
//
// Input: one byte that picks the reply, then the reply's bytes.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>

#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Link/ServerLink.h"
#include "agent/pkg/ManagementServer/Converters.h"
#include "agent/pkg/enums/ClaimState.h"
#include "base/Json.h"
#include "proto/device.pb.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Stored and read back, the record writes the same text again.
template <class T>
void survivesTheStore(const T& record) {
    std::string stored = Json::Encode(record);
    T back{};
    require(!Json::Decode(stored, back));
    require(Json::Encode(back) == stored);
}

void claim(const device::PollClaimResponse& r) {
    auto state = ClaimState::FromProto(r.state());
    DataStructures::EnrollmentState st;
    st.ClaimState =
        state.value_or(std::string(r.claimed() ? ClaimState::kClaimed : ClaimState::kPending));
    if (r.expires_at() > 0) st.ExpiresAt = Time::FromUnix(r.expires_at());
    survivesTheStore(st);
    survivesTheStore(ManagementServer::FromGRPC(r.provisioning()));
    DataStructures::Identity id{.DeviceJWT = r.device_jwt(),
                                .JWTExpiresAt = Logic::JWTExpiry(r.device_jwt())};
    survivesTheStore(id);
}

void joinCode(const device::RequestJoinCodeResponse& r) {
    DataStructures::EnrollmentState st{.JoinCode = r.join_code(),
                                       .ClaimURL = r.claim_url(),
                                       .BootstrapToken = r.bootstrap_token()};
    if (r.expires_at()) st.ExpiresAt = Time::FromUnix(r.expires_at());
    survivesTheStore(st);
}

void heartbeat(const device::HeartbeatResponse& r) {
    DataStructures::Identity id{.DeviceJWT = r.device_jwt(),
                                .JWTExpiresAt = Logic::JWTExpiry(r.device_jwt())};
    survivesTheStore(id);
    if (r.has_config()) survivesTheStore(ManagementServer::FromGRPC(r.config()));
}

}  // namespace

// A string field that is not UTF-8 is logged by the parser; at the fuzzer's
// pace that is noise.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto* bytes = data + 1;
    const int n = int(size - 1);
    switch (data[0] % 4) {
        case 0: {
            device::PollClaimResponse r;
            if (r.ParseFromArray(bytes, n)) claim(r);
            break;
        }
        case 1: {
            device::RequestJoinCodeResponse r;
            if (r.ParseFromArray(bytes, n)) joinCode(r);
            break;
        }
        case 2: {
            device::RefreshProvisioningResponse r;
            if (r.ParseFromArray(bytes, n))
                survivesTheStore(ManagementServer::FromGRPC(r.provisioning()));
            break;
        }
        default: {
            device::HeartbeatResponse r;
            if (r.ParseFromArray(bytes, n)) heartbeat(r);
            break;
        }
    }
    return 0;
}

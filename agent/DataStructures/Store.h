// Small durable collections of the state store: provisioning progress, the
// result queue, the seen requests and the legacy package holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Json.h"
#include "base/Time.h"

namespace DataStructures {

// "legacy-holds.json".
struct LegacyHolds {
    std::vector<std::string> Packages;

    template <class V>
    void visit(V& v) {
        v("packages", Packages);
    }
};

// One provisioning step as stored.
struct ProvisioningStep {
    std::string Name;
    Time StartedAt;
    Time CompletedAt;
    int64_t Attempts = 0;
    std::string LastError;
    bool Skipped = false;

    template <class V>
    void visit(V& v) {
        v("name", Name);
        v("started_at", StartedAt);
        v("completed_at", CompletedAt);
        v("attempts", Attempts);
        v("last_error", LastError);
        v("skipped", Skipped);
    }
};

// "provisioning.json".
struct ProvisioningState {
    std::string PayloadHash;
    std::vector<ProvisioningStep> Steps;

    template <class V>
    void visit(V& v) {
        v("payload_hash", PayloadHash);
        v("steps", Steps);
    }
};

// An undelivered result in "queue.json".
struct QueuedResult {
    std::string RequestId;
    bool Success = false;
    std::string Message;
    Time FinishedAt;
    std::vector<uint8_t> Payload;  // a serialised result message
    // How many streams that stayed open a while after its write carried it.
    int Carried = 0;

    template <class V>
    void visit(V& v) {
        v("request_id", RequestId);
        v("success", Success);
        v("message", Message);
        v("finished_at", FinishedAt);
        v("payload", Payload);
        v("carried", Carried, Json::kOmitEmpty);
    }
};

// A finished command in "seen-requests.json".
struct SeenRequest {
    std::string RequestId;
    Time FinishedAt;
    bool Success = false;
    std::string Message;

    template <class V>
    void visit(V& v) {
        v("request_id", RequestId);
        v("finished_at", FinishedAt);
        v("success", Success);
        v("message", Message);
    }
};

}  // namespace DataStructures

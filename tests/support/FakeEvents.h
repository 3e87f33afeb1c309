// Events as the server link would send them, kept for the test to read; the
// sends fail while the server is down. The link's other operations are the
// stub's.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/StubAreas.h"

namespace TestSupport {

class FakeEvents : public StubLink {
  public:
    Error ReportEvent(const Context&, std::string_view name,
                      const google::protobuf::Message* payload) override {
        std::lock_guard l(mu_);
        if (down_) return Error::New("management server unavailable");
        sent_.push_back({std::string(name), payload ? payload->SerializeAsString() : ""});
        return {};
    }
    // What AgentVersion answers; nothing while empty.
    std::function<std::string()> version;
    Result<std::string> AgentVersion(const Context&) override { return version ? version() : ""; }

    void SetDown(bool down) {
        std::lock_guard l(mu_);
        down_ = down;
    }
    // The name and the serialised payload of each delivered event, in order.
    std::vector<std::pair<std::string, std::string>> Sent() const {
        std::lock_guard l(mu_);
        return sent_;
    }
    // The payloads of the delivered events of one name.
    std::vector<std::string> Payloads(std::string_view name) const {
        std::lock_guard l(mu_);
        std::vector<std::string> out;
        for (const auto& [n, p] : sent_)
            if (n == name) out.push_back(p);
        return out;
    }

  private:
    mutable std::mutex mu_;
    bool down_ = false;
    std::vector<std::pair<std::string, std::string>> sent_;
};

// Keeps every event it is handed with its payload read as Payload; answers
// each with `fail`.
template <class Payload>
class RecordingEvents final : public StubLink {
  public:
    struct Sent {
        std::string name;
        Payload payload;
    };
    Error ReportEvent(const Context&, std::string_view name,
                      const google::protobuf::Message* payload) override {
        std::lock_guard l(mu_);
        Sent s{.name = std::string(name)};
        if (payload) {
            EXPECT_TRUE(s.payload.ParseFromString(payload->SerializeAsString()));
        }
        sent_.push_back(std::move(s));
        return fail;
    }
    std::vector<Sent> sent() {
        std::lock_guard l(mu_);
        return sent_;
    }
    Error fail;

  private:
    std::mutex mu_;
    std::vector<Sent> sent_;
};

}  // namespace TestSupport

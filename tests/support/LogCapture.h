// Captures the log lines written while it lives, for tests that check what
// was logged (and what never is).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"

namespace TestSupport {

class LogCapture {
  public:
    LogCapture() {
        Log::SetSink([this](std::string_view l) {
            std::lock_guard g(mu_);
            lines_.emplace_back(l);
        });
    }
    ~LogCapture() { Log::SetSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // How many lines hold text.
    int Count(std::string_view text) const {
        std::lock_guard g(mu_);
        int n = 0;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) n++;
        return n;
    }
    std::vector<std::string> Lines() const {
        std::lock_guard g(mu_);
        return lines_;
    }
    // Every line, each ended by a line feed.
    std::string Text() const {
        std::lock_guard g(mu_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace TestSupport

// One libcurl transfer as the agent makes them: http(s) only, certificates
// verified, close-on-exec sockets, a time limit on the whole transfer, and a
// wait that a cancelled context ends.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Time.h"

namespace Curl {

struct Settings {
    // The allowed schemes, also for redirects: "http,https" or "https".
    const char* protocols = "http,https";
    // Certificate authorities to trust instead of the system's; empty: the system's.
    std::string caFile{};
    Duration timeout = 60 * kSecond;
};

class Transfer {
  public:
    // Check Ready() before use: curl may fail to set up its handles.
    explicit Transfer(const std::string& url, const Settings& settings);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool Ready() const { return easy_ && multi_; }
    CURL* Easy() const { return easy_.get(); }

    // Runs the transfer until it ends or ctx does. The transfer's own
    // outcome, or why it did not end: ctx's error or the multi interface's.
    Result<CURLcode> Run(const Context& ctx);

    // curl's detail of a failed transfer, or the code's own text.
    std::string Why(CURLcode rc) const;

  private:
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_;
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_;
    char detail_[CURL_ERROR_SIZE] = {};
};

}  // namespace Curl

// One libcurl transfer as the agent makes them: http(s) only, certificates
// verified, close-on-exec sockets, a time limit on the whole transfer, and a
// wait that a cancelled context ends. libcurl is opened with the first one.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/Context.h"
#include "base/Error.h"
#include "base/SharedLibrary.h"
#include "base/Time.h"

namespace Curl {

// The functions of libcurl that the agent calls.
#define KESTOVA_CURL_FUNCTIONS(X) \
    X(curl_global_init);          \
    X(curl_easy_init);            \
    X(curl_easy_cleanup);         \
    X(curl_easy_setopt);          \
    X(curl_easy_getinfo);         \
    X(curl_easy_strerror);        \
    X(curl_multi_init);           \
    X(curl_multi_cleanup);        \
    X(curl_multi_add_handle);     \
    X(curl_multi_remove_handle);  \
    X(curl_multi_perform);        \
    X(curl_multi_poll);           \
    X(curl_multi_wakeup);         \
    X(curl_multi_info_read);      \
    X(curl_multi_strerror);       \
    X(curl_slist_append);         \
    X(curl_slist_free_all);

struct Library {
    KESTOVA_CURL_FUNCTIONS(KESTOVA_LIBRARY_MEMBER)
};

// libcurl, opened on the first call; why not, when it cannot be.
Result<const Library*> Load();

struct Settings {
    // The allowed schemes, also for redirects: "http,https" or "https".
    const char* protocols = "http,https";
    // Certificate authorities to trust instead of the system's; empty: the system's.
    std::string caFile{};
    Duration timeout = 60 * kSecond;
};

class Transfer {
  public:
    // Check Ready() before use: libcurl may be missing or fail to set up its handles.
    explicit Transfer(const std::string& url, const Settings& settings);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool Ready() const { return easy_ && multi_; }
    // Why the transfer is not Ready().
    Error SetupError() const;

    // curl_easy_setopt and curl_easy_getinfo on the transfer.
    template <class T>
    CURLcode Set(CURLoption option, T value) {
        return curl_->curl_easy_setopt(easy_.get(), option, value);
    }
    template <class T>
    CURLcode Info(CURLINFO info, T* out) const {
        return curl_->curl_easy_getinfo(easy_.get(), info, out);
    }
    // A request header line; false when curl could not take it.
    bool AddHeader(const char* line);

    // Runs the transfer until it ends or ctx does. The transfer's own
    // outcome, or why it did not end: ctx's error or the multi interface's.
    Result<CURLcode> Run(const Context& ctx);

    // curl's detail of a failed transfer, or the code's own text.
    std::string Why(CURLcode rc) const;

  private:
    const Library* curl_ = nullptr;
    Error loadError_;
    // Freed after the handles that use it.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_{nullptr, nullptr};
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_{nullptr, nullptr};
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, nullptr};
    char detail_[CURL_ERROR_SIZE] = {};
};

}  // namespace Curl

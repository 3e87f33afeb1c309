/*
 * Opens libcurl at run time and drives one transfer through its multi interface, so that a
 * cancelled context can end the wait. Load gives the function table, the constructor takes both
 * handles and the options from it, and Run then does the work. Setup failures are kept for
 * SetupError instead of thrown, so Ready() must hold before Set or Info, which use curl_
 * unchecked.
 */
#include "agent/pkg/Curl/Curl.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/Format.h"

namespace Curl {

namespace {

Error resolve(const SharedLibrary::Handle& handle, Library& out) {
    KESTOVA_CURL_FUNCTIONS(KESTOVA_LIBRARY_RESOLVE)
    // Once, before any handle: it is not safe beside other threads' transfers.
    out.curl_global_init(CURL_GLOBAL_DEFAULT);
    return {};
}

// Connections are opened close-on-exec, like every descriptor of the agent.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

Result<const Library*> Load() {
    // Never destroyed: a transfer or an archive may still run while statics go.
    static auto* library = new SharedLibrary::Lazy<Library>(KESTOVA_CURL_SONAME, resolve);
    return library->Get();
}

Transfer::Transfer(const std::string& url, const Settings& settings) {
    auto lib = Load();
    if (!lib) {
        loadError_ = lib.error();
        return;
    }
    curl_ = *lib;
    easy_ = {curl_->curl_easy_init(), curl_->curl_easy_cleanup};
    multi_ = {curl_->curl_multi_init(), curl_->curl_multi_cleanup};
    headers_ = {nullptr, curl_->curl_slist_free_all};
    if (!Ready()) return;
    Set(CURLOPT_URL, url.c_str());
    Set(CURLOPT_PROTOCOLS_STR, settings.protocols);
    Set(CURLOPT_REDIR_PROTOCOLS_STR, settings.protocols);
    Set(CURLOPT_SSL_VERIFYPEER, 1L);
    Set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) Set(CURLOPT_CAINFO, settings.caFile.c_str());
    // curl reads 0 as no limit at all, so a timeout that comes to 0 ms or less becomes 1 ms.
    Set(CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, settings.timeout.Milliseconds())));
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_OPENSOCKETFUNCTION, openSocket);
    Set(CURLOPT_USERAGENT, "kestova-pos-agent");
    Set(CURLOPT_ERRORBUFFER, detail_);
}

Error Transfer::SetupError() const {
    if (loadError_) return Errorf("cannot set up the transfer: {}", loadError_);
    return Error::New("cannot set up the transfer");
}

// A failed append leaves the old list intact and still owned by headers_. The option is set again
// after each append, as the first line creates the list.
bool Transfer::AddHeader(const char* line) {
    if (!Ready()) return false;
    curl_slist* next = curl_->curl_slist_append(headers_.get(), line);
    if (!next) return false;
    // On success the old list is part of the new one.
    (void)headers_.release();
    headers_.reset(next);
    return Set(CURLOPT_HTTPHEADER, next) == CURLE_OK;
}

Result<CURLcode> Transfer::Run(const Context& ctx) {
    if (Error e = ctx.Err()) return std::unexpected(e);
    if (!Ready()) return std::unexpected(SetupError());
    CURL* e = easy_.get();
    CURLM* m = multi_.get();
    const Library& curl = *curl_;
    if (curl.curl_multi_add_handle(m, e) != CURLM_OK)
        return std::unexpected(Error::New("cannot set up the transfer"));
    // The empty error stands for a loop left because ctx ended; it is swapped for ctx.Err() below.
    Result<CURLcode> out = std::unexpected(Error());
    {
        // The wake-up lets a cancelled context end a transfer that is waiting.
        Context::Hook hook = ctx.OnCancel([m, wakeup = curl.curl_multi_wakeup] { wakeup(m); });
        int running = 1;
        while (!ctx.Done()) {
            CURLMcode mc = curl.curl_multi_perform(m, &running);
            if (mc != CURLM_OK) {
                out = std::unexpected(Error::New(curl.curl_multi_strerror(mc)));
                break;
            }
            if (running == 0) {
                CURLcode rc = CURLE_OK;
                int left = 0;
                // Only one easy handle was added, so the finished message found here is this
                // transfer's.
                while (CURLMsg* msg = curl.curl_multi_info_read(m, &left))
                    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
                out = rc;
                break;
            }
            // A wake-up sent before the poll starts makes it return at once, so a cancel just
            // after the Done() test is not lost.
            curl.curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        }
        hook.Release();
    }
    // curl refuses a handle that is already in a multi, so without this a second Run would fail.
    curl.curl_multi_remove_handle(m, e);
    if (!out && !out.error()) out = std::unexpected(ctx.Err());
    return out;
}

std::string Transfer::Why(CURLcode rc) const {
    if (detail_[0]) return TrimSpace(detail_);
    return curl_ ? curl_->curl_easy_strerror(rc) : "libcurl is not loaded";
}

}  // namespace Curl

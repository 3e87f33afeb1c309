#include "agent/pkg/Curl/Curl.h"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "base/Format.h"

namespace Curl {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections are opened close-on-exec, like every descriptor of the agent.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

Transfer::Transfer(const std::string& url, const Settings& settings)
    : easy_((globalInit(), curl_easy_init()), curl_easy_cleanup),
      multi_(curl_multi_init(), curl_multi_cleanup) {
    if (!Ready()) return;
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, settings.protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, settings.protocols);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     long(std::max<int64_t>(1, settings.timeout.Milliseconds())));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "kestova-pos-agent");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail_);
}

Result<CURLcode> Transfer::Run(const Context& ctx) {
    if (Error e = ctx.Err()) return std::unexpected(e);
    CURL* e = easy_.get();
    CURLM* m = multi_.get();
    if (curl_multi_add_handle(m, e) != CURLM_OK)
        return std::unexpected(Error::New("cannot set up the transfer"));
    Result<CURLcode> out = std::unexpected(Error());
    {
        // The wake-up lets a cancelled context end a transfer that is waiting.
        Context::Hook hook = ctx.OnCancel([m] { curl_multi_wakeup(m); });
        int running = 1;
        while (!ctx.Done()) {
            CURLMcode mc = curl_multi_perform(m, &running);
            if (mc != CURLM_OK) {
                out = std::unexpected(Error::New(curl_multi_strerror(mc)));
                break;
            }
            if (running == 0) {
                CURLcode rc = CURLE_OK;
                int left = 0;
                while (CURLMsg* msg = curl_multi_info_read(m, &left))
                    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
                out = rc;
                break;
            }
            curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        }
        hook.Release();
    }
    curl_multi_remove_handle(m, e);
    if (!out && !out.error()) out = std::unexpected(ctx.Err());
    return out;
}

std::string Transfer::Why(CURLcode rc) const {
    return detail_[0] ? TrimSpace(detail_) : curl_easy_strerror(rc);
}

}  // namespace Curl

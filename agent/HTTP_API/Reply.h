// The few shapes every handler of the route table answers with, so the
// handlers stay a decode, a call and one of these.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/HTTP_API/Controller.h"
#include "agent/Logic/Shared/Tasks.h"
#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "agent/pkg/PrintHTTP/PrintHTTP.h"
#include "base/Context.h"
#include "base/Json.h"
#include "base/Mutex.h"

namespace HTTP_API {

// The status alone, or the mapped error.
inline void replyEmpty(HTTPServer::ResponseWriter& w, int status, const Error& err) {
    if (err)
        PrintHTTP::WriteInternalError(w, err);
    else
        w.Write(status, "", "");
}

// The record with status, or the mapped error.
template <class T>
void replyRecord(HTTPServer::ResponseWriter& w, int status, const Result<T>& r) {
    if (!r)
        PrintHTTP::WriteInternalError(w, r.error());
    else
        PrintHTTP::WriteJSON(w, status, *r);
}

// {key: list}, null when the list is empty.
template <class T>
void replyList(HTTPServer::ResponseWriter& w, const Result<std::vector<T>>& r,
               const char* key = "items") {
    if (!r)
        PrintHTTP::WriteInternalError(w, r.error());
    else
        PrintHTTP::WriteJSON(w, 200, PrintHTTP::RawMap{{key, Json::ToValue(*r)}});
}

// A required body: false (and 400 with the decoder's text) when it is empty
// or does not decode.
template <class T>
bool requireBody(const HTTPServer::Request& req, HTTPServer::ResponseWriter& w, T& body) {
    if (Error e = decodeJSON(req, body)) {
        PrintHTTP::WriteErrorMessage(w, 400, e.Text());
        return false;
    }
    return true;
}

// An optional body: an empty one leaves body at its zero values.
template <class T>
bool optionalBody(const HTTPServer::Request& req, HTTPServer::ResponseWriter& w, T& body) {
    if (Error e = decodeOptionalJSON(req, body)) {
        PrintHTTP::WriteErrorMessage(w, 400, e.Text());
        return false;
    }
    return true;
}

// Runs op as the task of its kind under limit, on a context that keeps the
// request's values but not its deadline, and waits for it while the request's
// context lasts. A reply cut short by the request deadline (nullopt here, 504
// to the client) leaves the work running to its own end: a large backup must
// not be cut at the request deadline. While a task of the kind still runs,
// the answer is busy at once.
template <class X>
std::optional<Result<X>> runBeyondRequest(Logic::Tasks& tasks, const std::string& kind,
                                          const Error& busy, const Context& reqCtx, Duration limit,
                                          std::function<Result<X>(const Context&)> op) {
    struct Shared {
        Mutex mu;
        CondVar cv;
        std::optional<Result<X>> result GUARDED_BY(mu);
        bool cancelled GUARDED_BY(mu) = false;
    };
    auto s = std::make_shared<Shared>();
    bool started = tasks.Start(kind, WithoutCancel(reqCtx),
                               [s, limit, op = std::move(op)](const Context& owned) {
                                   auto [ctx, cancel] = WithTimeout(owned, limit);
                                   Result<X> r = op(ctx);
                                   cancel();
                                   MutexLock l(s->mu);
                                   s->result.emplace(std::move(r));
                                   s->cv.NotifyAll();
                               });
    if (!started) return Result<X>(std::unexpected(busy));
    auto hook = reqCtx.OnCancel([s] {
        MutexLock l(s->mu);
        s->cancelled = true;
        s->cv.NotifyAll();
    });
    MutexLock l(s->mu);
    while (!s->result && !s->cancelled) s->cv.Wait(s->mu);
    if (!s->result) return std::nullopt;
    return std::move(s->result);
}

}  // namespace HTTP_API

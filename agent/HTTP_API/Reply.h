// The few shapes a route of the table answers with, so a row is a decode, a
// call on an area's interface and one of these.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/HTTP_API/Body.h"
#include "agent/HTTP_API/Routes.h"
#include "agent/Logic/Shared/Tasks.h"
#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "agent/pkg/PrintHTTP/PrintHTTP.h"
#include "base/Context.h"
#include "base/Json.h"
#include "base/Mutex.h"

namespace HTTP_API {

// An operation's outcome as the reply: the status alone, or the mapped error.
inline void reply(HTTPServer::ResponseWriter& w, int status, const Error& err) {
    if (err)
        PrintHTTP::WriteInternalError(w, err);
    else
        w.Write(status, "", "");
}

// The record with status, or the mapped error.
template <class T>
void reply(HTTPServer::ResponseWriter& w, int status, const Result<T>& r) {
    if (!r)
        PrintHTTP::WriteInternalError(w, r.error());
    else
        PrintHTTP::WriteJSON(w, status, *r);
}

// A record its area encoded already (the enrolment view), or the mapped error.
inline void reply(HTTPServer::ResponseWriter& w, int status,
                  const Result<std::shared_ptr<const std::string>>& r) {
    if (!r)
        PrintHTTP::WriteInternalError(w, r.error());
    else
        PrintHTTP::WriteEncodedJSON(w, status, **r);
}

// {key: list}, null when the list is empty; or the mapped error.
template <class T>
void replyList(HTTPServer::ResponseWriter& w, int status, const Result<std::vector<T>>& r,
               const char* key) {
    if (!r)
        PrintHTTP::WriteInternalError(w, r.error());
    else
        PrintHTTP::WriteJSON(w, status, PrintHTTP::RawMap{{key, Json::ToValue(*r)}});
}

// A list is answered as {"items": list}.
template <class T>
void reply(HTTPServer::ResponseWriter& w, int status, const Result<std::vector<T>>& r) {
    replyList(w, status, r, "items");
}

// The body decoded into body: false (and 400 with the decoder's text) when
// it does not decode, or is empty and not optional; an empty optional one
// leaves body at its zero values.
template <class T>
bool readBody(const HTTPServer::Request& req, HTTPServer::ResponseWriter& w, T& body,
              bool optional) {
    if (Error e = optional ? decodeOptionalJSON(req, body) : decodeJSON(req, body)) {
        PrintHTTP::WriteErrorMessage(w, 400, e.Text());
        return false;
    }
    return true;
}

// A row that calls f(areas, request) and answers its outcome with Status.
template <int Status, class F>
Op call(F f) {
    return [f](const Backend& b, HTTPServer::Request& req, HTTPServer::ResponseWriter& w) {
        reply(w, Status, f(b.areas, req));
    };
}

// The same with the body (required unless Optional) decoded into a B first:
// f(areas, request, body).
template <class B, int Status, bool Optional = false, class F>
Op callWithBody(F f) {
    return [f](const Backend& b, HTTPServer::Request& req, HTTPServer::ResponseWriter& w) {
        B body;
        if (!readBody(req, w, body, Optional)) return;
        reply(w, Status, f(b.areas, req, body));
    };
}

// The same with an optional body.
template <class B, int Status, class F>
Op callWithOptionalBody(F f) {
    return callWithBody<B, Status, true>(std::move(f));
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

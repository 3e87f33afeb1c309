#include "agent/pkg/ContextValue/ContextValue.h"

#include <gtest/gtest.h>

namespace {

TEST(ContextValue, GetRequestId) {
    Context bg = Context::Background();
    EXPECT_EQ(ContextValue::GetRequestId(bg), "");

    Context ctx = WithValue(bg, ContextValue::RequestIdCtxKey, std::string("req-42"));
    EXPECT_EQ(ContextValue::GetRequestId(ctx), "req-42");
    // Children see it, also through a dropped cancellation.
    auto [child, cancel] = WithCancel(ctx);
    EXPECT_EQ(ContextValue::GetRequestId(WithoutCancel(child)), "req-42");
    cancel();

    // Something other than a text under the key counts as none.
    Context odd = WithValue(bg, ContextValue::RequestIdCtxKey, 42);
    EXPECT_EQ(ContextValue::GetRequestId(odd), "");
    Context cstr = WithValue(bg, ContextValue::RequestIdCtxKey, "req-43");
    EXPECT_EQ(ContextValue::GetRequestId(cstr), "");

    // The session key is a different key.
    Context sess = WithValue(bg, ContextValue::SessionCtxKey,
                             ContextValue::Session{.Id = "jti", .RemoteIP = "10.0.0.9"});
    EXPECT_EQ(ContextValue::GetRequestId(sess), "");
    const auto* s = sess.Get<ContextValue::Session>(ContextValue::SessionCtxKey);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->RemoteIP, "10.0.0.9");
    EXPECT_EQ(s->IssuedAt, 0);
}

}  // namespace

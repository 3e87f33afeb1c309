/*
 * Checks that an error made from a gRPC status has the expected text, gives back its code through
 * further wrapping, and is judged correctly as a refusal or a rejection. Other cases cover errors
 * that never came from a status, contexts that have ended, and code numbers gRPC does not define.
 */
#include "agent/pkg/ManagementServer/Errors.h"

#include <gtest/gtest.h>

namespace ManagementServer {
namespace {

using grpc::StatusCode;

TEST(Errors, CallErrorsReadLikeGRPCStatusesAndKeepTheirCode) {
    // refused is the expected DeviceRefused, rejected the expected IdentityRejected.
    // Unauthenticated is the row that tells them apart: false for the first, true for the second.
    struct Case {
        StatusCode code;
        const char* text;
        bool refused, rejected;
    };
    const std::vector<Case> cases = {
        {StatusCode::PERMISSION_DENIED, "rpc error: code = PermissionDenied desc = gone", true,
         true},
        {StatusCode::UNAUTHENTICATED, "rpc error: code = Unauthenticated desc = gone", false, true},
        {StatusCode::UNAVAILABLE, "rpc error: code = Unavailable desc = gone", false, false},
        {StatusCode::CANCELLED, "rpc error: code = Canceled desc = gone", false, false},
        {StatusCode::DEADLINE_EXCEEDED, "rpc error: code = DeadlineExceeded desc = gone", false,
         false},
        {StatusCode::UNKNOWN, "rpc error: code = Unknown desc = gone", false, false},
    };
    for (const auto& c : cases) {
        // No context is given, so even the Canceled and DeadlineExceeded rows keep the status's
        // own text.
        Error err = FromStatus(grpc::Status(c.code, "gone"));
        EXPECT_EQ(err.Text(), c.text);
        EXPECT_EQ(Code(err), c.code) << c.text;
        EXPECT_TRUE(Is(err, CodeError(c.code))) << c.text;
        EXPECT_EQ(DeviceRefused(err), c.refused) << c.text;
        EXPECT_EQ(IdentityRejected(err), c.rejected) << c.text;
        // Wrapping by a caller keeps the code readable.
        Error wrapped = Errorf("poll claim: {}", err);
        EXPECT_EQ(Code(wrapped), c.code) << c.text;
        EXPECT_EQ(DeviceRefused(wrapped), c.refused) << c.text;
        EXPECT_EQ(IdentityRejected(wrapped), c.rejected) << c.text;
    }
}

TEST(Errors, ErrorsWithoutStatusAreNeitherRefusalNorRejection) {
    // An error whose text only names a code is not a call error.
    for (const Error& err : {Error(), Error::New("management server not connected"),
                             Error::New("rpc error: code = PermissionDenied desc = x")}) {
        // The third error has the very text of a refusal but lacks the shared value as a cause, so
        // Code finds nothing.
        EXPECT_FALSE(Code(err).has_value()) << err.Text();
        EXPECT_FALSE(DeviceRefused(err)) << err.Text();
        EXPECT_FALSE(IdentityRejected(err)) << err.Text();
    }
    EXPECT_FALSE(FromStatus(grpc::Status::OK));
}

TEST(Errors, EndedContextIsWrapped) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    // The context has already ended, so its text replaces the server's "Cancelled" while the code
    // stays Canceled.
    Error err = FromStatus(grpc::Status(StatusCode::CANCELLED, "Cancelled"), &ctx);
    EXPECT_TRUE(Is(err, kCanceled));
    EXPECT_EQ(Code(err), StatusCode::CANCELLED);
    EXPECT_EQ(err.Text(), "rpc error: code = Canceled desc = context canceled");

    // A zero timeout has run out by the time the status is converted, so the code changes from
    // Canceled to DeadlineExceeded.
    auto [timed, stop] = WithTimeout(Context::Background(), Duration());
    err = FromStatus(grpc::Status(StatusCode::CANCELLED, "Cancelled"), &timed);
    EXPECT_EQ(err.Text(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    EXPECT_TRUE(Is(err, kDeadlineExceeded));
    stop();

    // A server's own Canceled stays as it was sent while the context lives.
    Context live = Context::Background();
    // Err() of a live context is empty, so neither the code nor the text is replaced and no second
    // cause is added.
    err = FromStatus(grpc::Status(StatusCode::CANCELLED, "shutting down"), &live);
    EXPECT_EQ(err.Text(), "rpc error: code = Canceled desc = shutting down");
}

TEST(Errors, CodesOutsideTheEnumerationCountAsUnknown) {
    // 20 lies past the last code, 16, so both the name and the wrapped value fall back to Unknown.
    Error err = FromStatus(grpc::Status(static_cast<StatusCode>(20), "odd"));
    EXPECT_EQ(err.Text(), "rpc error: code = Unknown desc = odd");
    EXPECT_EQ(Code(err), StatusCode::UNKNOWN);
}

}  // namespace
}  // namespace ManagementServer

#include "agent/pkg/UploadURL/UploadURL.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UploadURL, AcceptsOnlyHTTPAndHTTPSWithAHost) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://up.example.com/bundle?sig=abc", true},
        {"HTTP://10.0.0.1:8080/x", true},
        {"https://[::1]/x", true},
        {"https://[::1]:443/x", true},
        {"", false},
        {"file:///etc/shadow", false},
        {"ftp://host/x", false},
        {"https://", false},
        {"https://:443/x", false},
        {"https:///x", false},
        {"https://user:pw@host/x", false},
        {"https://host/a b", false},
        {"https://host/x\n", false},
        {"-o/tmp/x", false},
        {"host/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(UploadURL::Valid(c.url), c.ok) << c.url;
    EXPECT_FALSE(UploadURL::Valid("https://h/" + std::string(9000, 'a')));
}

}  // namespace

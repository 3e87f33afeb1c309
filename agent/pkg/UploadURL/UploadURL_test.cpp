/*
 * Checks the address rules through tables of input and expected result, one table for acceptance
 * and one for display. Each failure prints the address it concerns, so a new case needs only a new
 * row.
 */
#include "agent/pkg/UploadURL/UploadURL.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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
    // 10 bytes of prefix and 9000 of path make 9010, over the limit of 8192, while the address is
    // well formed otherwise.
    EXPECT_FALSE(UploadURL::Valid("https://h/" + std::string(9000, 'a')));
}

TEST(UploadURL, ShownWithoutQueryOrCredentials) {
    // A fragment leaves the same "?…" mark as a query, and an '@' in the path is kept because it
    // lies behind the host.
    const std::pair<std::string, std::string> cases[] = {
        {"https://cdn.example/pos/app.tar.gz", "https://cdn.example/pos/app.tar.gz"},
        {"https://cdn.example/app.tar.gz?sig=abc&exp=1", "https://cdn.example/app.tar.gz?…"},
        {"https://cdn.example/app.tar.gz#frag", "https://cdn.example/app.tar.gz?…"},
        {"https://user:pw@cdn.example/a", "https://cdn.example/a"},
        {"https://user:pw@cdn.example", "https://cdn.example"},
        {"https://cdn.example/a@b", "https://cdn.example/a@b"},
        {"", ""},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(UploadURL::Shown(url), want) << url;
}

}  // namespace

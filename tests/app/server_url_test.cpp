#include "app/server_url.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

using namespace tarnu;

TEST(ServerUrl, only_https_or_http_to_a_loopback_host_is_accepted)
{
    struct Case {
        std::string url;
        std::string result;  // the checked URL, or the error
    };
    Case const cases[] = {
        { "https://sync.tarnu.example", "https://sync.tarnu.example" },
        { "https://sync.tarnu.example/", "https://sync.tarnu.example" },
        { "HTTPS://sync.tarnu.example:8443/base", "HTTPS://sync.tarnu.example:8443/base" },
        { "http://127.0.0.1:4000", "http://127.0.0.1:4000" },
        { "http://127.1.2.3", "http://127.1.2.3" },
        { "http://localhost:4000/", "http://localhost:4000" },
        { "http://[::1]:4000", "http://[::1]:4000" },
        { "http://LocalHost:4000", "http://LocalHost:4000" },
        // Names below localhost go to the resolver like any other: plain http would carry the
        // token to whatever it answers.
        { "http://sync.localhost:4000",
            "Invalid organization server URL http://sync.localhost:4000: only https is allowed, or http to a "
            "loopback host" },
        { "http://localhost.:4000",
            "Invalid organization server URL http://localhost.:4000: only https is allowed, or http to a loopback "
            "host" },
        { "https://sync.localhost:4000", "https://sync.localhost:4000" },
        { "http://sync.tarnu.example",
            "Invalid organization server URL http://sync.tarnu.example: only https is allowed, or http to a loopback "
            "host" },
        { "http://128.0.0.1",
            "Invalid organization server URL http://128.0.0.1: only https is allowed, or http to a loopback host" },
        { "http://127.0.0.1.evil.example",
            "Invalid organization server URL http://127.0.0.1.evil.example: only https is allowed, or http to a "
            "loopback host" },
        { "ftp://127.0.0.1",
            "Invalid organization server URL ftp://127.0.0.1: only https is allowed, or http to a loopback host" },
        { "sync.tarnu.example",
            "Invalid organization server URL sync.tarnu.example: it is not an absolute http(s) URL" },
        { "https://", "Invalid organization server URL https://: it names no host" },
        { "https://user:secret@sync.tarnu.example",
            "Invalid organization server URL https://...: user information is not allowed" },
        { "https://sync.tarnu.example?x=1",
            "Invalid organization server URL https://sync.tarnu.example?x=1: a query or fragment is not allowed" },
        { "https://sync.tarnu .example",
            "Invalid organization server URL https://sync.tarnu .example: it holds blanks or control characters" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto checked = check_server_url(c.url);
        EXPECT_EQ(checked.has_value() ? *checked : checked.error(), c.result);
    }
}

TEST(ServerUrl, the_environment_overrides_the_built_in_default)
{
    {
        test::ScopedEnv env { { "TARNU_SERVER_URL", std::nullopt } };
        EXPECT_EQ(organization_server_url().value(), check_server_url(TARNU_SERVER_URL_DEFAULT).value());
    }
    {
        test::ScopedEnv env { { "TARNU_SERVER_URL", "http://127.0.0.1:5555/" } };
        EXPECT_EQ(organization_server_url().value(), "http://127.0.0.1:5555");
    }
    test::ScopedEnv env { { "TARNU_SERVER_URL", "http://evil.example" } };
    EXPECT_FALSE(organization_server_url().has_value());
}

#include "app_context.h"
#include "assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tarnu;

namespace {

std::string text_of(std::vector<std::uint8_t> const& bytes) { return { bytes.begin(), bytes.end() }; }

std::vector<std::uint8_t> brotli(std::string const& text)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(
        11, 22, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<std::uint8_t const*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string sha256_source(std::vector<std::uint8_t> const& content)
{
    EXPECT_GE(sodium_init(), 0);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, content.data(), content.size());
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + base64 + "'";
}

std::vector<std::string> split_directives(std::string const& header)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= header.size()) {
        auto end = header.find("; ", start);
        if (end == std::string::npos)
            end = header.size();
        out.push_back(header.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

CspDirectives const& policy()
{
    static AppContext context = generate_app_context(embedded_asset_table());
    return context.configuration.content_security_policy;
}

}

TEST(EmbeddedAssets, requests_resolve_to_the_table_entry_or_fall_back_to_the_page)
{
    struct Case {
        char const* request;
        char const* served;
        char const* content_type;
    };
    Case const cases[] = {
        { "/", "/index.html", "text/html" },
        { "", "/index.html", "text/html" },
        { "/index.html", "/index.html", "text/html" },
        { "/index", "/index.html", "text/html" },
        { "/debtors/123/profile", "/index.html", "text/html" },
        { "/assets/index.css", "/assets/index.css", "text/css" },
        { "/assets/index.js", "/assets/index.js", "text/javascript" },
        { "/assets/index.css/", "/assets/index.css", "text/css" },
        { "/%61ssets/index%2Ecss", "/assets/index.css", "text/css" },
        { "//assets//index.js", "/assets/index.js", "text/javascript" },
        { "/ASSETS/INDEX.CSS", "/index.html", "text/html" },
        { "/assets/%ff%fe.js", "/index.html", "text/html" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = serve_asset(embedded_asset_table(), policy(), c.request);
        ASSERT_TRUE(served) << served.error();
        EXPECT_EQ(served->path, c.served);
        EXPECT_EQ(served->content_type, c.content_type);
        EXPECT_EQ(served->content_security_policy.has_value(), std::string_view(c.served).ends_with(".html"));
        EXPECT_EQ(served->body, *asset_lookup(embedded_asset_table(), c.served));
    }
}

TEST(EmbeddedAssets, the_page_loads_the_script_and_style_sheet_that_the_table_holds)
{
    auto page = asset_lookup(embedded_asset_table(), "/index.html");
    ASSERT_TRUE(page);
    std::string const html = text_of(*page);
    EXPECT_NE(html.find("src=\"/assets/index.js\""), std::string::npos);
    EXPECT_NE(html.find("href=\"/assets/index.css\""), std::string::npos);
    EXPECT_NE(html.find("type=\"module\""), std::string::npos);
    EXPECT_TRUE(asset_lookup(embedded_asset_table(), "/assets/index.css"));
    EXPECT_FALSE(asset_lookup(embedded_asset_table(), "/assets/missing.js"));
    EXPECT_FALSE(asset_lookup(embedded_asset_table(), "index.html"));  // table paths begin with "/"
}

TEST(EmbeddedAssets, the_page_policy_has_the_eight_directives_with_the_script_bundle_hash)
{
    auto script = asset_lookup(embedded_asset_table(), "/assets/index.js");
    ASSERT_TRUE(script);
    std::string const hash = sha256_source(*script);
    EXPECT_EQ(hash.size(), 53u);
    ASSERT_EQ(page_script_hashes(embedded_asset_table(), "/index.html"), std::vector<std::string> { hash });

    auto served = serve_asset(embedded_asset_table(), policy(), "/");
    ASSERT_TRUE(served);
    ASSERT_TRUE(served->content_security_policy);
    auto directives = split_directives(*served->content_security_policy);
    std::sort(directives.begin(), directives.end());
    std::vector<std::string> const expected = {
        "connect-src 'self' " + https_origin(TARNU_SERVER_URL_DEFAULT),
        "default-src 'self'",
        "font-src 'self'",
        "img-src 'self' data: blob:",
        "media-src 'self'",
        "object-src 'none'",
        "script-src 'self' " + hash,
        "style-src 'self' 'unsafe-inline'",
    };
    EXPECT_EQ(directives, expected);
}

TEST(EmbeddedAssets, script_hashes_complete_the_script_source_directive)
{
    struct Case {
        CspDirectives configured;
        std::vector<std::string> hashes;
        char const* header;
    };
    Case const cases[] = {
        { { { "script-src", "'self'" }, { "style-src", "'self'" } }, { "'sha256-A'" },
            "script-src 'self' 'sha256-A'; style-src 'self'" },
        { { { "default-src", "'self'" } }, { "'sha256-A'", "'sha256-B'" },
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'" },
        { { { "script-src", "https://x.example" } }, { "'sha256-A'" },
            "script-src 'self' https://x.example 'sha256-A'" },
        { { { "script-src", "'self'" } }, {}, "script-src 'self'" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(content_security_policy(c.configured, c.hashes), c.header);
    }
}

TEST(EmbeddedAssets, a_stream_that_does_not_decode_falls_through_to_the_page)
{
    std::string const page = "<!doctype html><title>page</title>" + std::string(20000, 'x');
    std::string const other = "<p>other</p>" + std::string(9000, 'y');
    auto const page_stream = brotli(page);
    auto const other_stream = brotli(other);
    std::vector<std::uint8_t> const truncated(other_stream.begin(), other_stream.begin() + other_stream.size() / 2);
    std::vector<std::uint8_t> const garbage = { 0xff, 0x00, 0x13, 0x37, 0x42 };
    std::vector<std::uint8_t> with_trailing_junk = other_stream;
    with_trailing_junk.push_back(0x00);

    AssetEntry const entries[] = {
        { "/cut.html", truncated, "text/html" },
        { "/garbage.css", garbage, "text/css" },
        { "/whole.html", other_stream, "text/html" },
        { "/index.html", page_stream, "text/html" },
    };
    std::string_view const hashes[] = { "'sha256-X'" };
    AssetTable const table { entries, hashes };

    EXPECT_FALSE(asset_lookup(table, "/cut.html"));
    EXPECT_FALSE(asset_lookup(table, "/garbage.css"));
    ASSERT_TRUE(asset_lookup(table, "/whole.html"));
    EXPECT_EQ(text_of(*asset_lookup(table, "/whole.html")), other);

    for (char const* request : { "/cut.html", "/cut", "/garbage.css", "/nothing/here" }) {
        SCOPED_TRACE(request);
        auto served = serve_asset(table, policy(), request);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->path, "/index.html");
        EXPECT_EQ(text_of(served->body), page);
    }
    auto whole = serve_asset(table, policy(), "/whole");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->path, "/whole.html");
}

TEST(EmbeddedAssets, without_a_decodable_page_the_request_fails)
{
    std::vector<std::uint8_t> const garbage = { 0xff, 0xff, 0xff };
    AssetEntry const entries[] = { { "/index.html", garbage, "text/html" } };
    AssetTable const table { entries, {} };
    auto served = serve_asset(table, policy(), "/missing");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), "asset not found: missing");
}

TEST(AppConfiguration, only_event_listening_and_the_file_open_dialog_are_granted_to_the_main_window)
{
    auto context = generate_app_context(embedded_asset_table());
    struct Case {
        char const* window;
        char const* operation;
        bool allowed;
    };
    Case const cases[] = {
        { "main", "plugin:event|listen", true },
        { "main", "plugin:event|unlisten", true },
        { "main", "plugin:dialog|open", true },
        { "main", "plugin:event|emit", false },
        { "main", "plugin:window|set_title", false },
        { "main", "plugin:window|close", false },
        { "main", "plugin:app|exit", false },
        { "main", "plugin:store|get", false },
        { "main", "plugin:fs|read_file", false },
        { "main", "plugin:dialog|save", false },
        { "other", "plugin:event|listen", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.operation);
        EXPECT_EQ(context.permissions.allows(c.window, c.operation), c.allowed);
    }
    EXPECT_EQ(permission_denied_text("plugin:window|set_title", "main"),
        "plugin:window|set_title not allowed on window \"main\": the operation is not granted to this window");
    auto const& window = context.configuration.main_window;
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "TARNU Agent");
    EXPECT_EQ(std::pair(window.width, window.height), std::pair(1280, 800));
    EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(1024, 600));
    EXPECT_EQ(context.configuration.identifier, "com.tarnu.agent");
}

TEST(AppConfiguration, the_policy_names_only_the_https_origin_of_the_server)
{
    struct Case {
        char const* url;
        char const* origin;
    };
    Case const cases[] = {
        { "https://sync.tarnu.example", "https://sync.tarnu.example" },
        { "https://sync.tarnu.example/api/v1?x=1", "https://sync.tarnu.example" },
        { "https://host.example:8443/", "https://host.example:8443" },
        { "https://user:secret@host.example/", "https://host.example" },
        { "http://127.0.0.1:8080", "" },
        { "https://", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(https_origin(c.url), c.origin);
    }
}

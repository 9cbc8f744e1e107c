/*
 * Runs decode_body_text over a table of bodies, content types and expected UTF-8 texts. The
 * strings hold raw bytes, which reach the decoder through a span, and a trace line names the row
 * that fails.
 */
#include "base/charset.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace tarnu;
using namespace std::string_literals;

namespace {

// The span borrows the characters, so the string behind it must outlive the call.
std::span<std::uint8_t const> bytes(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

}

TEST(Charset, bodies_are_read_in_their_declared_charset)
{
    struct Case {
        std::string body;
        std::optional<std::string> content_type;
        std::string text;
    };
    // Latin-1 labels decode as windows-1252: 0x80 becomes U+20AC, while 0x81 stays U+0081. A
    // truncated F0 9F 98 gives one U+FFFD, but ED A0 80 gives three, since A0 cannot follow ED.
    // The mark literal is split because the c of "caf" would extend the \xBF escape.
    Case const cases[] = {
        { "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9" },
        { "caf\xC3\xA9", "application/json", "caf\xC3\xA9" },
        { "caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9" },
        { "\x80\x81\x9F", "text/plain;charset=\"Latin1\"", "\xE2\x82\xAC\xC2\x81\xC5\xB8" },
        { "caf\xE9", "text/plain; charset=ISO-8859-1 ", "caf\xC3\xA9" },
        { "caf\xE9", "text/plain; charset=no-such-label", "caf\xEF\xBF\xBD" },
        { "caf\xE9", "text/plain; charset=iso-8859-1; x", "caf\xEF\xBF\xBD" },        // not a media type
        { "caf\xE9", "text/plain; charset=iso-8859-1 \xC3\xA9", "caf\xEF\xBF\xBD" },  // not visible ASCII
        { "caf\xE9", "text; charset=iso-8859-1", "caf\xEF\xBF\xBD" },
        { "\xEF\xBB\xBF"
          "caf\xC3\xA9",
            "text/plain; charset=iso-8859-1", "caf\xC3\xA9" },  // the mark wins
        { "\xFF\xFE"
          "h\0i\0"s,
            "text/plain", "hi" },
        { "\xFE\xFF"
          "\0h\0i"s,
            std::nullopt, "hi" },
        { "h\0i\0"s, "text/plain; charset=utf-16", "hi" },
        { "\xC3\x28 \xF0\x9F\x98", std::nullopt, "\xEF\xBF\xBD( \xEF\xBF\xBD" },
        { "\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "\xC0\xFA", "text/plain; charset=koi8-r", "\xD1\x8E\xD0\x97" },
        { "", "text/plain", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("(none)") + " " + c.body);
        EXPECT_EQ(decode_body_text(bytes(c.body), c.content_type), c.text);
    }
}

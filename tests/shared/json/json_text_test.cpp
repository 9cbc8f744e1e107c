#include "json/json_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarnu;

namespace {

// nlohmann's writer escapes strings the same way (short escapes, lower-case \u00xx, U+FFFD for a
// byte outside UTF-8): the reference.
std::string reference(std::string const& text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}

// The writer copies plain runs eight bytes at a time: whatever needs an escape or a check must be
// found at every offset of such a run, and at the ends.
TEST(JsonText, a_string_needing_an_escape_anywhere_in_a_long_plain_run_is_written_right)
{
    std::string const plain = "abcdefghijklmnopqrstu";  // 21 bytes: two words and a tail
    std::string const specials[] = { "\"", "\\", std::string(1, '\0'), "\x01", "\x1f", "\n", "\x7f", "\xC3\xA9",
        "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xED\xA0\x80" };
    for (auto const& special : specials) {
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string const text = plain.substr(0, at) + special + plain.substr(at);
            SCOPED_TRACE(testing::Message()
                << "byte " << static_cast<int>(static_cast<unsigned char>(special[0])) << " at " << at);
            std::string out;
            append_json_string(out, text);
            EXPECT_EQ(out, reference(text));
        }
    }
    std::string out;
    append_json_string(out, plain);
    EXPECT_EQ(out, "\"" + plain + "\"");
    out.clear();
    append_json_string(out, "");
    EXPECT_EQ(out, "\"\"");
}

TEST(JsonText, the_plain_run_ends_at_the_first_byte_that_is_not_plain)
{
    std::string const plain(40, 'x');
    for (char special : { '"', '\\', '\0', '\x1f', '\x80', '\xff' }) {
        for (std::size_t at = 0; at < plain.size(); ++at) {
            std::string text = plain;
            text[at] = special;
            for (std::size_t from = 0; from <= at; from += 3)
                EXPECT_EQ(plain_json_run_end(text, from), at)
                    << "byte " << static_cast<int>(special) << " at " << at << " from " << from;
        }
    }
    EXPECT_EQ(plain_json_run_end(plain, 0), plain.size());
    EXPECT_EQ(plain_json_run_end(plain, plain.size()), plain.size());
    EXPECT_EQ(plain_json_run_end(" ~\x7f", 0), 3u);
}

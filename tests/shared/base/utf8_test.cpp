/*
 * Checks UTF-8 validation, two kinds of repair, decoding and encoding of single code points, and
 * white-space trimming, all on byte strings written out as escapes. One table, CASES, holds for
 * each input the verdict and both repaired texts, so the validator, the sanitizer and the lossy
 * decoder are held to the same idea of what is well formed. The later tests aim at single risks:
 * the validator's eight-byte steps, the length reported for a cut sequence, the code points where
 * the encoded length changes, and trimming next to damaged bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarnu;

namespace {

// The span points into the caller's text without copying it, so it must not outlive that text.
std::span<std::uint8_t const> bytes_of(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

std::string replaced(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += FFFD;
    return out;
}

// The two repairs differ on cut sequences: E2 82 is two bad bytes but one unfinished sequence, so
// sanitizing gives two U+FFFD and lossy decoding one. In valid rows both equal the input.
struct Case {
    std::string_view name;
    std::string_view input;
    bool valid;
    std::string sanitized;  // each bad byte is one U+FFFD
    std::string lossy;      // each maximal ill-formed subpart is one U+FFFD
};

// E0, ED and F4 each limit the byte that may follow. In E0 80 80 the first 80 is already not
// allowed, so E0 stands alone and lossy decoding also gives three marks. Some literals are split
// because a hex escape swallows every hex digit after it: \x80 followed by b would be read as one
// escape.
std::vector<Case> const CASES = {
    { "empty", "", true, "", "" },
    { "ascii", "plain text", true, "plain text", "plain text" },
    { "every sequence length", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
        "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" },
    { "largest scalar value", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF" },
    { "lone continuation byte",
        "a\x80"
        "b",
        false, "a" + replaced(1) + "b", "a" + replaced(1) + "b" },
    { "overlong slash", "\xC0\xAF", false, replaced(2), replaced(2) },
    { "overlong three-byte form", "\xE0\x80\x80", false, replaced(3), replaced(3) },
    { "surrogate", "\xED\xA0\x80", false, replaced(3), replaced(3) },
    { "past U+10FFFF", "\xF4\x90\x80\x80", false, replaced(4), replaced(4) },
    { "lead byte F5", "\xF5\x80", false, replaced(2), replaced(2) },
    { "truncated three-byte sequence", "\xE2\x82", false, replaced(2), replaced(1) },
    { "truncated four-byte sequence before ascii",
        "\xF0\x9F\x98"
        "x",
        false, replaced(3) + "x", replaced(1) + "x" },
    { "sequence cut by a new lead", "\xE2\x82\xC3\xA9", false, replaced(2) + "\xC3\xA9", replaced(1) + "\xC3\xA9" },
};

}

TEST(Utf8, validation_sanitizing_and_lossy_decoding_agree_on_what_is_well_formed)
{
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_utf8(c.input), c.valid);
        EXPECT_EQ(is_utf8(bytes_of(c.input)), c.valid);
        EXPECT_EQ(sanitize_utf8(c.input), c.sanitized);
        EXPECT_EQ(decode_utf8_lossy(bytes_of(c.input)), c.lossy);
    }
}

TEST(Utf8, a_bad_byte_is_found_wherever_it_falls_among_runs_of_ascii)
{
    // Validation takes eight plain bytes at a time: a bad byte or a sequence cut by the end must
    // be found at every offset, and a sequence may straddle any eight-byte step.
    for (std::size_t prefix = 0; prefix <= 17; ++prefix) {
        // Offsets 0 to 17 put the damage at every position of the first two eight-byte steps and
        // at the start of a third.
        SCOPED_TRACE(prefix);
        std::string const ascii(prefix, 'a');
        // The nine bytes after the bad one make the step that holds it a full one, so the fast
        // path must see it.
        EXPECT_FALSE(is_utf8(ascii + "\x80" + std::string(9, 'b')));
        EXPECT_FALSE(is_utf8(ascii + "\xE2\x82"));
        // Lead and continuation bytes look right here; only the range of the second byte shows
        // that this encodes the surrogate U+D800.
        EXPECT_FALSE(is_utf8(ascii + "\xED\xA0\x80" + std::string(8, 'c')));
        // With a prefix of 6 the three bytes take positions 6 to 8 and cross from the first step
        // into the second.
        EXPECT_TRUE(is_utf8(ascii + "\xE2\x82\xAC" + std::string(prefix, 'd')));
        EXPECT_TRUE(is_utf8(ascii));
    }
}

TEST(Utf8, a_sequence_reports_its_code_point_or_its_ill_formed_length)
{
    auto euro = utf8_sequence_at("x\xE2\x82\xAC", 1);
    EXPECT_TRUE(euro.well_formed);
    EXPECT_EQ(euro.code_point, U'\u20AC');
    EXPECT_EQ(euro.length, 3u);

    // F0 9F could begin a four-byte sequence, so both bytes count as one ill-formed unit; the
    // letter after them is not part of it.
    auto cut = utf8_sequence_at("\xF0\x9F"
                                "a",
        0);
    EXPECT_FALSE(cut.well_formed);
    EXPECT_EQ(cut.length, 2u);
}

TEST(Utf8, appending_a_code_point_round_trips_through_the_decoder)
{
    // The values lie around the points where the encoding grows by a byte: 7F to 80, 7FF to 800,
    // and below and at 10000, plus both ends of the range.
    for (char32_t code_point :
        { U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF' }) {
        SCOPED_TRACE(static_cast<std::uint32_t>(code_point));
        std::string text;
        append_code_point(text, code_point);
        auto sequence = utf8_sequence_at(text, 0);
        EXPECT_TRUE(sequence.well_formed);
        EXPECT_EQ(sequence.code_point, code_point);
        EXPECT_EQ(sequence.length, text.size());
    }
}

TEST(Utf8, trimming_removes_unicode_white_space_at_both_ends_and_stops_at_anything_else)
{
    struct TrimCase {
        std::string_view name;
        std::string_view input;
        std::string_view trimmed;
    };
    // In the last row the final three bytes are U+2000, a white space, and go; the cut E2 80
    // before them stays. The zero width space shares its first two bytes with real white space, so
    // the whole code point has to decide.
    TrimCase const cases[] = {
        { "empty", "", "" },
        { "only white space", " \t\r\n\v\f", "" },
        { "ascii blanks", "  a b  ", "a b" },
        { "no-break space and ideographic space",
            "\xC2\xA0"
            "a\xE3\x80\x80",
            "a" },
        { "line and paragraph separators",
            "\xE2\x80\xA8"
            "a\xE2\x80\xA9",
            "a" },
        { "next line",
            "\xC2\x85"
            "a\xC2\x85",
            "a" },
        { "inner white space is kept",
            "a\xE2\x80\x83"
            "b",
            "a\xE2\x80\x83"
            "b" },
        { "zero width space is not white space",
            "\xE2\x80\x8B"
            "a",
            "\xE2\x80\x8B"
            "a" },
        { "a bad byte stops the trim at the front", " \x80 a", "\x80 a" },
        { "a bad byte stops the trim at the back", "a \xE2\x80 ", "a \xE2\x80" },
        { "a cut sequence before a space", "\xE2\x80\xE2\x80\x80", "\xE2\x80" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_white_space(c.input), c.trimmed);
    }
}

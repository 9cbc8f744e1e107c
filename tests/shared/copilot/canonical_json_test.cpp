/*
 * Checks the conversion of a parsed JSON value into the one canonical text of RFC 8785, where
 * equal values must give equal bytes. Tests that expect a text go through jcs, which reports an
 * unexpected error and carries on with an empty string; the tests for refused input call
 * to_jcs_string themselves to compare its error text. Numbers, whether held as integers or as
 * floating values, are expected in the form of the double they convert to. The tests share no
 * state and can run in any order.
 */
#include "copilot/canonical_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tarnu {
namespace {

std::string jcs(nlohmann::json const& value)
{
    auto text = to_jcs_string(value);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
}

TEST(CanonicalJson, rfc_primitive_example_is_written_byte_for_byte)
{
    // The example of RFC 8785 section 3.2.2, parsed from its own source text.
    auto input = nlohmann::json::parse(R"({
      "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
      "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
      "literals": [null, true, false]
    })");
    EXPECT_EQ(jcs(input),
        "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
        "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

TEST(CanonicalJson, members_are_sorted_by_utf16_code_units_as_in_the_rfc_example)
{
    auto input = nlohmann::json::parse(R"({
      "\u20ac": "Euro Sign",
      "\r": "Carriage Return",
      "\ufb33": "Hebrew Letter Dalet With Dagesh",
      "1": "One",
      "\ud83d\ude00": "Emoji: Grinning Face",
      "\u0080": "Control",
      "\u00f6": "Latin Small Letter O With Diaeresis"
    })");
    // The emoji U+1F600 comes before U+FB33 because its first UTF-16 unit is the surrogate 0xD83D,
    // which is less than 0xFB33. By UTF-8 bytes, the order in which nlohmann::json keeps its
    // members, F0 would follow EF and the two would swap, so the library's own order is not
    // enough.
    EXPECT_EQ(jcs(input),
        "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
        "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
        "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");
}

TEST(CanonicalJson, nested_objects_are_sorted_at_every_level_and_arrays_keep_their_order)
{
    nlohmann::json input = { { "b", { { "y", 1 }, { "x", { { "q", 1 }, { "p", 2 } } } } }, { "a", { 3, 1, 2 } },
        { "ab", nlohmann::json::object() }, { "e", nlohmann::json::array() } };
    EXPECT_EQ(jcs(input), R"({"a":[3,1,2],"ab":{},"b":{"x":{"p":2,"q":1},"y":1},"e":[]})");
}

TEST(CanonicalJson, equal_values_from_different_source_texts_give_equal_bytes)
{
    auto first = nlohmann::json::parse(R"({"b": [1, {"d": true, "c": null}], "a": "x"})");
    // The parser holds 1 as an integer and 1.0 as a floating value, so equal bytes need both kinds
    // written the same way.
    auto second = nlohmann::json::parse("{\n\"a\":\"x\",\t\"b\":[1.0,{\"c\":null,\"d\":true}]}");
    EXPECT_EQ(jcs(first), jcs(second));
}

TEST(CanonicalJson, string_escapes_are_the_minimal_set)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // The NUL case passes its length, as a string built from the bare literal would end before
    // that byte. Control characters without a short escape take four lowercase hex digits; 0x7f,
    // the slash and UTF-8 text stay as they are.
    Case const cases[] = {
        { std::string("\x1f"), "\"\\u001f\"" },
        { std::string("\0", 1), "\"\\u0000\"" },
        { "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\"" },
        { "\x7f", "\"\x7f\"" },
        { "a/b", "\"a/b\"" },
        { "\"\\", "\"\\\"\\\\\"" },
        { "\xC3\xBC", "\"\xC3\xBC\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(jcs(nlohmann::json(c.input)), c.expected);
    }
}

// The doubles are given by their bits so that direct neighbours can be told apart: the values
// ending in 4e, 4f and 50 step up to 1e21, where plain digits give way to an exponent. Negative
// zero loses its sign.
TEST(CanonicalJson, numbers_take_the_ecma_script_form_of_their_double)
{
    struct Case {
        std::uint64_t bits;
        char const* expected;
    };
    // The IEEE 754 table of RFC 8785 appendix B.
    Case const cases[] = {
        { 0x0000000000000000, "0" },
        { 0x8000000000000000, "0" },
        { 0x0000000000000001, "5e-324" },
        { 0x8000000000000001, "-5e-324" },
        { 0x7fefffffffffffff, "1.7976931348623157e+308" },
        { 0xffefffffffffffff, "-1.7976931348623157e+308" },
        { 0x4340000000000000, "9007199254740992" },
        { 0xc340000000000000, "-9007199254740992" },
        { 0x4430000000000000, "295147905179352830000" },
        { 0x44b52d02c7e14af5, "9.999999999999997e+22" },
        { 0x44b52d02c7e14af6, "1e+23" },
        { 0x44b52d02c7e14af7, "1.0000000000000001e+23" },
        { 0x444b1ae4d6e2ef4e, "999999999999999700000" },
        { 0x444b1ae4d6e2ef4f, "999999999999999900000" },
        { 0x444b1ae4d6e2ef50, "1e+21" },
        { 0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7" },
        { 0x3eb0c6f7a0b5ed8d, "0.000001" },
        { 0x41b3de4355555553, "333333333.3333332" },
        { 0x41b3de4355555554, "333333333.33333325" },
        { 0x41b3de4355555555, "333333333.3333333" },
        { 0x41b3de4355555556, "333333333.3333334" },
        { 0x41b3de4355555557, "333333333.33333343" },
        { 0xbecbf647612f3696, "-0.0000033333333333333333" },
        { 0x43143ff3c1cb0959, "1424953923781206.2" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(jcs(nlohmann::json(std::bit_cast<double>(c.bits))), c.expected);
    }
}

TEST(CanonicalJson, integers_and_floats_of_one_value_are_written_alike)
{
    struct Case {
        nlohmann::json value;
        char const* expected;
    };
    // The largest 64-bit value, 18446744073709551615, rounds to the double 2^64 =
    // 18446744073709551616. The shortest digits that read back as that double are
    // 18446744073709552, filled up with zeros to 18446744073709552000.
    Case const cases[] = {
        { 100, "100" },
        { 100.0, "100" },
        { 0.1, "0.1" },
        { -0.0, "0" },
        { 1e20, "100000000000000000000" },
        { 1e21, "1e+21" },
        { 0.000001, "0.000001" },
        { 1e-7, "1e-7" },
        { 1.5e-7, "1.5e-7" },
        { -2.5, "-2.5" },
        { -7, "-7" },
        { std::uint64_t { 9007199254740993 }, "9007199254740992" },  // 2^53 + 1 takes the nearest double
        { std::numeric_limits<std::uint64_t>::max(), "18446744073709552000" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(jcs(c.value), c.expected);
    }
}

TEST(CanonicalJson, nan_and_infinities_are_refused)
{
    for (double value :
        { std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity() }) {
        // The bad number sits in an array inside an object, so the error has to come up through
        // both levels. The library's own dump() would write null here instead of failing.
        auto text = to_jcs_string(nlohmann::json { { "a", { 1, value } } });
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "invalid float value");
    }
}

TEST(CanonicalJson, a_member_name_that_is_not_utf8_is_refused)
{
    nlohmann::json value = nlohmann::json::object();
    // The byte 0xff occurs in no valid UTF-8 text. The member is set directly because the
    // library's parser would refuse such a name.
    value["\xff"] = 1;
    auto text = to_jcs_string(value);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "invalid UTF-8 key");
}

TEST(CanonicalJson, nesting_beyond_the_reader_limit_is_refused_not_recursed_into)
{
    nlohmann::json value = 1;
    // array() is spelled out because braces around a single json value can copy it rather than
    // wrap it, depending on the compiler, and the 200 levels would then be missing.
    for (int i = 0; i < 200; ++i)
        value = nlohmann::json::array({ value });
    auto text = to_jcs_string(value);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "nesting too deep");
}

}
}

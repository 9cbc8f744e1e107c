/*
 * Checks that stored JSON text taken over as text reads exactly as if it had been parsed and
 * written again. The helper that does parse and write supplies the expected text, and tables run
 * through it, the canonical-form check and the raw value. Text already in the written form must
 * come through unchanged, other valid text is normalised, and text that does not parse or nests
 * too deeply becomes null. Comparison with a JSON tree and values built from one are covered as
 * well.
 */
#include "json/raw_json.h"

#include "json/ipc_json.h"
#include "json/json_text.h"
#include "json/stored_json.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tarnu;
using nlohmann::json;

namespace {

// What the reply carried before stored text was kept as text: parse, then write.
std::string parsed_then_written(std::string_view text)
{
    // Uses the depth-limited parser, so text beyond 128 levels becomes "null" here just like
    // malformed text.
    auto parsed = parse_bounded_json(text);
    if (!parsed)
        return "null";
    std::string out;
    append_json_text(out, *parsed);
    return out;
}

// A depth of 2 gives [[]]; the casts turn the signed depth into the string's size type.
std::string nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

}

TEST(RawJson, stored_text_reads_as_the_text_a_parse_and_write_would_give)
{
    struct Case {
        std::string text;
        bool copied;  // already in the written form
    };
    // The rows marked true have members in byte order without repeats, no blanks, the shortest
    // escapes and numbers as the writer prints them; "Z", "_", "a", "é" is in order because their
    // first bytes are 5A, 5F, 61 and C3. The middle group parses but breaks one of these rules,
    // such as 1e+16 where the writer prints 1e16. At 128 levels nested text is copied, at 129 it
    // is null.
    Case const cases[] = {
        { R"({"a":1,"b":[true,false,null],"c":{"d":"x"}})", true },
        { R"({"Z":1,"_":2,"a":3,"é":4})", true },
        { R"({"":1,"a":2})", true },
        { R"("quote \" backslash \\ \b\f\n\r\t \u0001 \u001f")", true },
        { "\"caf\xC3\xA9 \xF0\x9F\x98\x80 del \x7F\"", true },
        { R"([0,-1,18446744073709551615,-9223372036854775808])", true },
        { R"([123456789012345678,-123456789012345678,9223372036854775807,-1234567890123456789])", true },
        { "\"plain for a while, then \\\" and \\\\ and \\u0001\"", true },
        { "\"plain for a while, then caf\xC3\xA9\"", true },
        { R"([0.1,100.0,-0.0,1.5e-7,1e16,0.00001,12.5])", true },
        { "[]", true },
        { "{}", true },
        { "42", true },
        { "null", true },
        { nested(128), true },
        // Not in the written form: normalised.
        { R"({"b":1,"a":2})", false },
        { R"({"a":1,"a":2})", false },
        { R"({ "a" : 1 })", false },
        { " 1", false },
        { R"("\/ \u0041 \u001F \u0008 \u00e9")", false },
        { R"({"\u0062":1,"a":2})", false },
        { R"([1e+16,1e-05,1.5e-07,1E2,1.50,0.10])", false },
        { R"([-0,18446744073709551616,-9223372036854775809])", false },
        // Does not parse: null.
        { "", false },
        { "{", false },
        { R"({"a":1} trailing)", false },
        { "nul", false },
        { "01", false },
        { "\"bad \xFF byte\"", false },
        { "\"surrogate \xED\xA0\x80\"", false },
        { "\"raw\ttab\"", false },
        { "\"plain for a while, then a raw\ttab\"", false },
        { "\"plain for a while, then a bad \xFF\"", false },
        { R"([-00,00,-0.0e0])", false },
        { nested(129), false },
    };
    RawJson reused;  // a list's one record, read row after row
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(is_canonical_json_text(c.text), c.copied);
        auto raw = RawJson::from_stored(c.text);
        EXPECT_EQ(raw.text(), parsed_then_written(c.text));
        // The same object takes each row in turn, so text left over from a longer or a null row
        // would show as a difference.
        reused.assign_stored(c.text);
        EXPECT_EQ(reused.text(), raw.text());
        if (c.copied) {
            EXPECT_EQ(raw.text(), c.text);
        }
    }
}

TEST(RawJson, what_the_writers_store_is_copied_as_it_is)
{
    // The stored form is the library's own compact dump; its floats differ from the reply's.
    json const values[] = {
        json::parse(R"({"contacts":{"phone1":"+1 555 0001","email1":"a@example.com"},"score":7,"optOutEmail":false,
                        "notes":"Prefers contact in the morning.","address":{"zip":"12345","city":"Springfield"}})"),
        json::parse(R"({"opt_out":{"sms":true},"tags":["x","y"],"n":null,"amount":10.25,"big":1e300})"),
        json::array({ std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max() }),
        json(0.1),
        json(1e16),
        json(1e-5),
    };
    // Floats are where the two forms part: nlohmann dumps 1e16 as 1e+16, and reading that back
    // must still give the text written straight from the value.
    for (auto const& value : values) {
        auto const stored = to_stored_json(value);
        SCOPED_TRACE(stored);
        auto raw = RawJson::from_stored(stored);
        EXPECT_EQ(raw.text(), RawJson(value).text());
        EXPECT_EQ(raw.parse(), value);
    }
    auto const first = to_stored_json(values[0]);
    // The first value holds no floating-point number, so its stored text already has the written
    // form.
    EXPECT_TRUE(is_canonical_json_text(first));
}

TEST(RawJson, text_nested_far_deeper_than_the_limit_reads_as_null_without_exhausting_the_stack)
{
    std::string deep;
    for (int i = 0; i < 100'000; ++i)
        deep += R"({"a":)";
    // The braces balance, so the text is valid JSON and only its depth can make it null.
    deep += "1" + std::string(100'000, '}');
    EXPECT_TRUE(RawJson::from_stored(deep).is_null());
    EXPECT_TRUE(RawJson::from_stored(nested(100'000)).is_null());
}

TEST(RawJson, compares_with_the_tree_it_stands_for)
{
    auto raw = RawJson::from_stored(R"({"b":[1,2],"a":"x"})");
    // The stored text has "b" first and the tree has "a" first; member order plays no part in
    // equality.
    EXPECT_EQ(raw, json::parse(R"({"a":"x","b":[1,2]})"));
    EXPECT_FALSE(raw == json::parse(R"({"a":"y","b":[1,2]})"));
    EXPECT_TRUE(RawJson().is_null());
    EXPECT_EQ(RawJson(json::object()).text(), "{}");
}

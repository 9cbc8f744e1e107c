/*
 * Pins down the strict JSON reader and the record decoder built on it, above all the exact error
 * texts and positions. The reader yields a tree that keeps repeated members, number kinds and the
 * line and column where values and keys end. RecordFields then picks declared fields out of such a
 * tree under rules for shape and for unknown or missing members, and uses those positions in its
 * errors. A last test covers the variant that returns an ordinary nlohmann tree with the same
 * errors.
 */
#include "json/strict_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>

using namespace tarnu;

namespace {

// An input that parses unexpectedly gives "(parsed)", which no expected text matches, so the
// mismatch shows in the comparison.
std::string error_of(std::string_view input)
{
    auto parsed = parse_strict_json(input);
    return parsed.has_value() ? std::string("(parsed)") : parsed.error();
}

}

TEST(StrictJson, malformed_input_is_refused_with_a_located_description)
{
    struct Case {
        std::string input;
        std::string error;
    };
    // Lines and columns start at 1 and a column counts bytes. Running out of input is placed one
    // past the last byte: "[1, 2" has five bytes and reports column 6. A broken literal is placed
    // at the byte that breaks it, so in "  tru}" that is the brace at column 6. With 200 open
    // brackets the 129th is the one refused.
    Case const cases[] = {
        { "",
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
            "column 1" },
        { "   ",
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
            "column 4" },
        { "{\"a\": 1} x",
            "syntax error while parsing value - invalid literal; expected end of input at line 1 column 10" },
        { "{\"a\": 1}}",
            "syntax error while parsing value - unexpected '}'; expected end of input at line 1 column 9" },
        { "{\"a\":\n  tru}", "syntax error while parsing value - invalid literal at line 2 column 6" },
        { "\xEF\xBB\xBF{}", "expected a value, found a byte-order mark at line 1 column 1" },
        { "{\"a\": 1,}",
            "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 9" },
        { "[1, 2", "syntax error while parsing array - unexpected end of input; expected ']' at line 1 column 6" },
        { "// c\n{}", "syntax error while parsing value - invalid literal at line 1 column 1" },
        { "{\"a\": \"\xFF\"}",
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 8" },
        { std::string(200, '['), "nesting deeper than 128 levels at line 1 column 129" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(error_of(c.input), c.error);
    }
}

TEST(StrictJson, error_texts_never_quote_the_input)
{
    // The second and third hold the text that follows nlohmann's quote of the token.
    std::string const inputs[] = {
        "{\"token\": \"secret-value\x01\"}",
        "{\"token\": \"secret'; expected more-secret\x01\"}",
        "[\"secret'; expected \", \"a\"b]",
        "{\"amount\": 1e99999}",
    };
    for (auto const& input : inputs) {
        auto error = error_of(input);
        SCOPED_TRACE(error);
        EXPECT_FALSE(error.empty());
        // Neither a broken string nor a number too large for a double may bring its text into the
        // message.
        EXPECT_EQ(error.find("secret"), std::string::npos);
        EXPECT_EQ(error.find("99999"), std::string::npos);
        // Also catches an input that parsed by mistake, since "(parsed)" carries no position.
        EXPECT_NE(error.find(" at line 1 column "), std::string::npos);
    }
}

// Positions are carried along while reading: these pin them where lines, numbers that end a
// line and values after long lines meet.
TEST(StrictJson, positions_count_lines_and_bytes_across_the_whole_input)
{
    auto parsed = parse_strict_json("[1,\n22\n,\n\"abc\",\n  {\"k\":\n4}]");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    auto const& e = parsed->elements;
    ASSERT_EQ(e.size(), 4u);
    // Joins line and column into a pair so that one comparison covers both.
    auto at = [](JsonPosition p) { return std::pair { p.line, p.column }; };
    EXPECT_EQ(at(e[0].end), std::pair(std::size_t { 1 }, std::size_t { 2 }));
    EXPECT_EQ(at(e[1].end), std::pair(std::size_t { 2 }, std::size_t { 2 }));  // the newline after it was read too
    EXPECT_EQ(at(e[2].end), std::pair(std::size_t { 4 }, std::size_t { 5 }));
    // Two blanks and the brace come first, so the key "k" takes columns 4 to 6 and ends on its
    // closing quote.
    EXPECT_EQ(at(e[3].members[0].key_end), std::pair(std::size_t { 5 }, std::size_t { 6 }));
    EXPECT_EQ(at(e[3].members[0].value.end), std::pair(std::size_t { 6 }, std::size_t { 1 }));
    EXPECT_EQ(at(e[3].end), std::pair(std::size_t { 6 }, std::size_t { 2 }));
    EXPECT_EQ(at(parsed->end), std::pair(std::size_t { 6 }, std::size_t { 3 }));

    // The long first line must not leak into the second, where the column starts again: blank, 2,
    // comma, blank, then x at column 5.
    std::string long_line = "[" + std::string(100000, ' ') + "1,\n 2, x]";
    EXPECT_EQ(error_of(long_line), "syntax error while parsing value - invalid literal at line 2 column 5");
}

TEST(StrictJson, blanks_tabs_and_line_breaks_around_the_value_are_accepted)
{
    // Blank, tab, carriage return and line feed are the four whitespace characters JSON permits,
    // here on both sides of the value.
    auto parsed = parse_strict_json(" \t\r\n{\"a\": true}\r\n \t");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->kind, StrictJson::Kind::Object);
}

TEST(StrictJson, number_kinds_stay_apart)
{
    // The spelling decides the kind: no sign gives Unsigned, a minus gives Integer even for -0,
    // and a fraction or exponent gives Float even when the value is whole, as in 1e2.
    auto parsed = parse_strict_json("[5, -5, 1.5, 18446744073709551615, 1e2, -0]");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    auto const& e = parsed->elements;
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].kind, StrictJson::Kind::Unsigned);
    EXPECT_EQ(e[0].unsigned_integer, 5u);
    EXPECT_EQ(e[1].kind, StrictJson::Kind::Integer);
    EXPECT_EQ(e[1].integer, -5);
    EXPECT_EQ(e[2].kind, StrictJson::Kind::Float);
    // A floating-point number is checked through the text it was written with, so no rounding
    // comes into it.
    EXPECT_EQ(e[2].text, "1.5");
    EXPECT_EQ(e[3].kind, StrictJson::Kind::Unsigned);
    // The largest unsigned 64-bit value, 2^64 - 1, must arrive exactly; a double could not hold
    // it.
    EXPECT_EQ(e[3].unsigned_integer, 18446744073709551615u);
    EXPECT_EQ(e[4].kind, StrictJson::Kind::Float);
    EXPECT_EQ(e[5].kind, StrictJson::Kind::Integer);
}

TEST(StrictJson, objects_keep_members_in_order_with_duplicates_and_positions)
{
    auto parsed = parse_strict_json("{\"b\": 1,\n \"a\": \"x\",\n \"b\": [true, null]}");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    auto const& members = parsed->members;
    // Three members, not two: the repeated "b" stays in the list, which is what lets the record
    // decoder report a duplicate.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");
    EXPECT_EQ(members[0].value.end.line, 1u);
    EXPECT_EQ(members[0].value.end.column, 7u);  // the digit, not the comma after it
    EXPECT_EQ(members[1].key_end.line, 2u);
    // The key's end is its closing quote, at column 4 after a blank, and the value "x" on the same
    // line ends at column 9.
    EXPECT_EQ(members[1].key_end.column, 4u);
    EXPECT_EQ(members[1].value.end.column, 9u);
    EXPECT_EQ(members[2].value.elements.size(), 2u);
    EXPECT_TRUE(members[2].value.elements[1].is_null());
    EXPECT_EQ(parsed->end.line, 3u);
    EXPECT_EQ(parsed->end.column, 19u);
}

namespace {

// The order matters: a record given as an array is read by it, and missing members are reported in
// it under the exact rules.
constexpr std::array<std::string_view, 3> FIELDS = { "id", "name", "note" };

// Names the field that may be absent under the exact rules; the other two then have to be present.
constexpr std::array<std::string_view, 1> OPTIONAL_NOTE = { "note" };

// Reads {id: string, name: string, note: optional string} by `rules`; "id|name|note" or the error.
std::string decode_by(std::string_view input, RecordRules rules)
{
    // Parsing, reading the record and fetching the fields follow one another, and the first error
    // ends the decoding, so each expected text also shows which stage refuses first.
    auto parsed = parse_strict_json(input);
    if (!parsed)
        return parsed.error();
    auto fields = RecordFields::read(*parsed, "Person", FIELDS, rules);
    if (!fields)
        return fields.error();
    auto id = fields->required_string("id");
    // If the id failed, its error is passed on as the name's result, so the single check below
    // covers both fields and a bad id is reported before a bad name.
    auto name = id ? fields->required_string("name") : id;
    if (!name)
        return name.error();
    // A missing note and a null note both come back as success without a value and print as
    // "(none)"; only a value of another type is an error.
    auto note = fields->optional_string("note");
    if (!note)
        return note.error();
    return *id + "|" + *name + "|" + note->value_or("(none)");
}

std::string decode(std::string_view input) { return decode_by(input, {}); }

}

TEST(RecordFields, records_decode_from_objects_or_arrays_with_exact_errors)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // Under the default rules undeclared members are skipped, even when repeated, so "Id" is
    // ignored and "id" counts as missing, reported at the closing brace in column 23. An array
    // needs all three elements, with null standing for no note. In the last row the repeated key
    // is reported at its own end, column 27, before the wrong type of its value is considered.
    Case const cases[] = {
        { R"({"id":"1","name":"Ann"})", "1|Ann|(none)" },
        { R"({"name":"Ann","note":null,"id":"1"})", "1|Ann|(none)" },
        { R"({"id":"1","name":"Ann","note":"hi","extra":{"deep":[1,{"x":2}]},"extra":3})", "1|Ann|hi" },
        { R"(["1","Ann","hi"])", "1|Ann|hi" },
        { R"(["1","Ann",null])", "1|Ann|(none)" },
        { R"({"Id":"1","name":"Ann"})", "missing field `id` at line 1 column 23" },
        { R"({"id":"1"})", "missing field `name` at line 1 column 10" },
        { R"({"id":"1","id":"2","name":"Ann"})", "duplicate field `id` at line 1 column 14" },
        { R"({"id":1,"name":"Ann"})",
            "invalid type for field `id`: expected a string, found integer 1 at line 1 column 7" },
        { R"({"id":null,"name":"Ann"})",
            "invalid type for field `id`: expected a string, found null at line 1 column 10" },
        { R"({"id":"1","name":["Ann"]})",
            "invalid type for field `name`: expected a string, found an array at line 1 column 24" },
        { R"({"id":"1","name":"Ann","note":false})",
            "invalid type for field `note`: expected a string, found boolean false at line 1 column 35" },
        { R"(["1","Ann"])", "invalid length 2, expected an array of 3 elements for Person at line 1 column 11" },
        { R"("Ann")", "expected Person as an object or an array, found a string at line 1 column 5" },
        { R"({"id":"1","name":"Ann","id":2.5})", "duplicate field `id` at line 1 column 27" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode(c.input), c.expected);
    }
}

TEST(RecordFields, exact_records_refuse_unknown_missing_and_repeated_members_in_input_order)
{
    // The shape is left at its default, so arrays are still accepted here.
    RecordRules const exact { .members = RecordMembers::Exact, .optional_fields = OPTIONAL_NOTE };
    struct Case {
        std::string input;
        std::string expected;
    };
    // The row with the number 5 as id has two faults, a wrong type and no name, and the missing
    // name wins because presence is checked before values are read. With only a note both other
    // fields are missing, and id is named because it is declared first.
    Case const cases[] = {
        { R"({"id":"1","name":"Ann"})", "1|Ann|(none)" },
        { R"({"note":"hi","name":"Ann","id":"1"})", "1|Ann|hi" },
        { R"(["1","Ann",null])", "1|Ann|(none)" },
        { R"({"id":"1","name":"Ann","extra":1})", "unknown field `extra` in Person at line 1 column 30" },
        { R"({"Id":"1","name":"Ann"})", "unknown field `Id` in Person at line 1 column 5" },
        // Whichever comes first in the input is reported.
        { R"({"id":"1","id":"2","x":0})", "duplicate field `id` at line 1 column 14" },
        { R"({"x":0,"id":"1","id":"2"})", "unknown field `x` in Person at line 1 column 4" },
        // Missing members are found before any value is read, in declaration order.
        { R"({"id":5})", "missing field `name` in Person at line 1 column 8" },
        { R"({"note":"hi"})", "missing field `id` in Person at line 1 column 13" },
        { R"({"id":"1","name":"Ann","note":5})",
            "invalid type for field `note`: expected a string or null, found integer 5 at line 1 column 31" },
        { R"(["1"])", "invalid length 1, expected an array of 3 elements for Person at line 1 column 5" },
        { R"(null)", "invalid type: null, expected struct Person at line 1 column 4" },
        { R"(5)", "invalid type: integer 5, expected struct Person at line 1 column 1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode_by(c.input, exact), c.expected);
    }
}

TEST(RecordFields, object_only_records_refuse_arrays_and_keep_the_first_undeclared_member)
{
    RecordRules const object { .shape = RecordShape::Object };
    // Restricting the shape does not restrict the members: the undeclared "x" is still passed
    // over.
    EXPECT_EQ(decode_by(R"({"id":"1","name":"Ann","x":1})", object), "1|Ann|(none)");
    EXPECT_EQ(
        decode_by(R"(["1","Ann","hi"])", object), "expected Person as an object, found an array at line 1 column 16");
    EXPECT_EQ(decode_by(R"(true)", object), "expected Person as an object, found boolean true at line 1 column 4");

    auto parsed = parse_strict_json(R"({"b":1,"id":"1","a":2})");
    ASSERT_TRUE(parsed);
    auto fields = RecordFields::read(*parsed, "Person", FIELDS, object);
    ASSERT_TRUE(fields);
    ASSERT_NE(fields->first_undeclared(), nullptr);
    // "b" comes first in the input, ahead of "a", so input order decides and not the alphabet.
    EXPECT_EQ(fields->first_undeclared()->key, "b");
    auto declared_only = parse_strict_json(R"({"id":"1"})");
    ASSERT_TRUE(declared_only);
    // Nothing undeclared gives a null pointer. The record also lacks a name, yet reading succeeds,
    // because under the default rules an absent field is an error only when it is asked for.
    EXPECT_EQ(RecordFields::read(*declared_only, "Person", FIELDS)->first_undeclared(), nullptr);
}

TEST(RecordFields, integer_and_string_list_fields_name_what_they_expected)
{
    constexpr std::array<std::string_view, 2> LIST_FIELDS = { "count", "tags" };
    struct Case {
        std::string input;
        std::string expected;  // "count|tag,tag" or the error
    };
    // 9223372036854775807 is the largest signed 64-bit value and the next integer is refused, not
    // wrapped to a negative one. 1.0 is refused although it is whole. A wrong list element is
    // placed at that element: the 2 in ["a",2] is at column 24.
    Case const cases[] = {
        { R"({"count":-3,"tags":["a","b"]})", "-3|a,b" },
        { R"({"count":9223372036854775807,"tags":[]})", "9223372036854775807|" },
        { R"({"count":9223372036854775808,"tags":[]})",
            "invalid type for field `count`: expected i64, found integer 9223372036854775808 at line 1 column 28" },
        { R"({"count":1.0,"tags":[]})",
            "invalid type for field `count`: expected i64, found floating point 1.0 at line 1 column 12" },
        { R"({"count":1,"tags":"a"})",
            "invalid type for field `tags`: expected a sequence, found a string at line 1 column 21" },
        { R"({"count":1,"tags":["a",2]})",
            "invalid type for field `tags`: expected a string, found integer 2 at line 1 column 24" },
        { R"({"tags":[]})", "missing field `count` at line 1 column 11" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = parse_strict_json(c.input);
        ASSERT_TRUE(parsed);
        auto fields = RecordFields::read(*parsed, "Counted", LIST_FIELDS);
        ASSERT_TRUE(fields);
        auto count = fields->required_int64("count");
        // A failed count is wrapped as a failed list, which gives both branches the same type and
        // leaves one result to check. When the tags are present, the count is therefore present
        // too.
        auto tags
            = count ? fields->required_string_array("tags") : Result<std::vector<std::string>>(fail(count.error()));
        std::string got;
        if (!tags) {
            got = tags.error();
        } else {
            got = std::to_string(*count) + "|";
            for (std::size_t i = 0; i < tags->size(); ++i)
                got += (i ? "," : "") + (*tags)[i];
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(StrictJsonTree, the_tree_keeps_the_last_repeated_member_and_the_readers_errors)
{
    // The two members named "a" become one in an nlohmann object, and the later value is the one
    // that remains.
    auto tree = parse_strict_json_tree(R"({"a":1,"a":[-2,3.5,"x",null,true],"b":{"c":18446744073709551615}})");
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(*tree, nlohmann::json::parse(R"({"a":[-2,3.5,"x",null,true],"b":{"c":18446744073709551615}})"));
    // Equality alone could pass for a rounded floating-point number, so the unsigned kind is
    // checked separately.
    EXPECT_TRUE((*tree)["b"]["c"].is_number_unsigned());

    // One input for each sort of refusal: a byte-order mark, too much depth and a syntax error.
    // The 129 brackets are never closed, but the depth is noticed before the end of the input.
    for (std::string const& input :
        { std::string("\xEF\xBB\xBF{}"), std::string(129, '['), std::string("{\"a\":1,}") }) {
        SCOPED_TRACE(input);
        auto refused = parse_strict_json_tree(input);
        ASSERT_FALSE(refused);
        // The message must match the strict reader's word for word, position included.
        EXPECT_EQ(refused.error(), error_of(input));
    }
}

/*
 * Checks the conversion between JSON values and the compact text kept in storage, in both
 * directions. Writing sorts members by their bytes at each depth, and a value that cannot be
 * written becomes an empty object. Reading turns malformed or too deeply nested text into null, so
 * neither direction reports an error to its caller.
 */
#include "json/stored_json.h"

#include <gtest/gtest.h>

using namespace tarnu;
using nlohmann::json;

TEST(StoredJson, is_compact_with_members_in_byte_order_at_every_depth)
{
    auto value = json::parse(R"({
        "zeta": 1, "Zeta": 2, "alpha": {"b": [ {"y": null, "x": true} ], "a": "text"},
        "\u00e9": 3, "aa": 4, "a": 5, "_": 6
    })");
    // Byte order puts capitals before the underscore, that before small letters, and é (C3 A9)
    // last; "a" precedes "aa" as its prefix.
    EXPECT_EQ(to_stored_json(value),
        R"({"Zeta":2,"_":6,"a":5,"aa":4,"alpha":{"a":"text","b":[{"x":true,"y":null}]},"zeta":1,"é":3})");
}

TEST(StoredJson, keeps_scalars_and_arrays_as_they_are)
{
    struct Case {
        json value;
        char const* expected;
    };
    Case const cases[] = {
        { json(nullptr), "null" },
        { json::array({ 3, 1, 2 }), "[3,1,2]" },
        { json::object(), "{}" },
        { json("line\nbreak \"quoted\""), R"("line\nbreak \"quoted\"")" },
        { json(12.5), "12.5" },
        { json(-7), "-7" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(to_stored_json(c.value), c.expected);
    }
}

TEST(StoredJson, a_value_that_cannot_be_written_falls_back_to_an_empty_object)
{
    // The byte FF never occurs in UTF-8. The whole value is given up, not just the offending
    // member.
    json value = { { "name", std::string("bad \xff byte") } };
    EXPECT_EQ(to_stored_json(value), "{}");
}

TEST(StoredJson, text_that_does_not_parse_reads_back_as_null)
{
    for (auto text : { "", "{", "{\"a\":1} trailing", "nul", "{'a':1}" }) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(from_stored_json(text).is_null());
    }
    EXPECT_EQ(from_stored_json(R"({"b":[1,{"c":null}],"a":"x"})"), json::parse(R"({"a":"x","b":[1,{"c":null}]})"));
    EXPECT_EQ(from_stored_json("42"), json(42));
}

TEST(StoredJson, stored_text_reads_back_to_the_same_value)
{
    auto value = json::parse(R"({"opt_out":{"email":true,"sms":false},"debts":[{"amount":10.25,"id":"x"}],"n":null})");
    EXPECT_EQ(from_stored_json(to_stored_json(value)), value);
}

TEST(StoredJson, text_nested_deeper_than_the_limit_reads_back_as_null)
{
    std::string deep;
    for (int i = 0; i < 100'000; ++i)
        deep += R"({"a":)";
    deep += "1" + std::string(100'000, '}');
    EXPECT_TRUE(from_stored_json(deep).is_null());
    // Exactly 128 levels is still accepted and survives the round trip.
    auto at_limit = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(to_stored_json(from_stored_json(at_limit)), at_limit);
}

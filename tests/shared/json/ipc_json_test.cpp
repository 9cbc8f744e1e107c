// The request parser of the transports: the same tree as the general parser, except that a
// plain byte array under "file_content" becomes one binary value.
#include "json/ipc_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnu {
namespace {

using nlohmann::json;

// The tree with every binary value turned back into its array of numbers.
json as_arrays(json value)
{
    if (value.is_binary()) {
        json array = json::array();
        for (auto byte : value.get_binary())
            array.push_back(byte);
        return array;
    }
    if (value.is_array() || value.is_object()) {
        for (auto& element : value)
            element = as_arrays(element);
    }
    return value;
}

TEST(IpcJsonParser, GivesTheGeneralParsersTreeWithPlainByteArraysAsBinary)
{
    struct Case {
        char const* text;
        std::vector<std::vector<std::uint8_t>> binaries;  // the binary values, in document order
    };
    Case const cases[] = {
        { R"({"cmd":"upload_document","args":{"input":{"file_content":[0,1,255]}}})", { { 0, 1, 255 } } },
        { R"({"file_content" : [ 7 ,	8 ] , "other":[1,2]})", { { 7, 8 } } },
        { R"({"file_content":[]})", { {} } },
        { R"({"a":{"file_content":[1]},"b":[{"file_content":[2,3]}]})", { { 1 }, { 2, 3 } } },
        // Left to the general parser, so that the readers can name the odd element.
        { R"({"file_content":[1,256]})", {} },
        { R"({"file_content":[1,-1]})", {} },
        { R"({"file_content":[1.5]})", {} },
        { R"({"file_content":[1e2]})", {} },
        { R"({"file_content":[1,2,3,4,5,6,7,8,9,10,100,1000]})", {} },
        { R"({"file_content":[1,[2]]})", {} },
        { R"({"file_content":"[1,2]"})", {} },
        { R"({"x":"file_content","y":[1,2]})", {} },
        { R"(["file_content",[1,2]])", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_ipc_json(c.text);
        ASSERT_FALSE(parsed.is_discarded());
        EXPECT_EQ(as_arrays(parsed), json::parse(c.text));
        std::vector<std::vector<std::uint8_t>> binaries;
        auto collect = [&](auto& self, json const& value) -> void {
            if (value.is_binary())
                binaries.emplace_back(value.get_binary().begin(), value.get_binary().end());
            else if (value.is_array() || value.is_object())
                for (auto const& element : value)
                    self(self, element);
        };
        collect(collect, parsed);
        EXPECT_EQ(binaries, c.binaries);
    }
}

TEST(IpcJsonParser, DiscardsWhatIsNotJsonLikeTheGeneralParser)
{
    char const* const texts[] = { "", "{", R"({"file_content":[1,2],)", R"({"file_content":[1,2]} x)", "[1,2", R"({"file_content":[1,2])" };
    for (auto const* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parse_ipc_json(text).is_discarded());
        EXPECT_TRUE(json::parse(text, nullptr, false).is_discarded());
    }
}

}
}

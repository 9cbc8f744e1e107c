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
    // nlohmann treats a binary value and an array of numbers as different even when the bytes
    // match, so the binary has to be rebuilt before a comparison with the general parser's tree.
    if (value.is_binary()) {
        json array = json::array();
        for (auto byte : value.get_binary())
            array.push_back(byte);
        return array;
    }
    if (value.is_array() || value.is_object()) {
        // The parameter is already a copy, so its elements can be replaced in place without
        // touching the caller's tree. For an object the loop visits the member values and leaves
        // the keys alone.
        for (auto& element : value)
            element = as_arrays(element);
    }
    return value;
}

TEST(IpcJsonParser, gives_the_general_parsers_tree_with_plain_byte_arrays_as_binary)
{
    struct Case {
        char const* text;
        std::vector<std::vector<std::uint8_t>> binaries;  // the binary values, in document order
    };
    // One element that is not a plain integer from 0 to 255 keeps the entire array as numbers:
    // [1,256] yields no binary, not a binary of one byte. 1e2 equals 100 but is written as a
    // floating-point number, so it does not qualify either. An empty array gives one empty binary.
    // The last two rows hold the name as a value, not as a key.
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
        // A failed parse is reported through a discarded value rather than an exception, so this
        // must hold before the tree is compared.
        ASSERT_FALSE(parsed.is_discarded());
        EXPECT_EQ(as_arrays(parsed), json::parse(c.text));
        std::vector<std::vector<std::uint8_t>> binaries;
        // A lambda cannot name itself, so it receives itself as the first argument to recurse.
        // Objects are visited in key order; that equals document order here because the row with
        // two members writes "a" before "b". A new row needs its keys in sorted order too.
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

TEST(IpcJsonParser, a_request_read_as_it_arrives_gives_what_the_whole_text_gives_wherever_its_pieces_end)
{
    std::string large = R"({"cmd":"upload_document","args":{"input":{"file_content":[)";
    // Spreads the values over 0 to 255 so that numbers of one, two and three digits occur and
    // pieces end inside them. For i = 0, 1, 2 and 16 the values are 0, 151, 46 and 113.
    for (int i = 0; i < 3000; ++i)
        large += (i ? "," : "") + std::to_string((i * 151 + (i >> 4)) & 0xff);
    // The file name contains the escaped key and a bracketed number inside a string, which must
    // not be taken for another byte array.
    large += R"(],"file_name":"a \"file_content\" [1].pdf"}}})";
    std::string const texts[] = {
        large,
        R"({"cmd":"upload_document","args":{"input":{"file_content":[0,1,255]}}})",
        R"({"file_content" : [ 7 ,	8 ] , "other":[1,2]})",
        R"({"file_content":[]})",
        R"({"file_content":[ ]})",
        R"({"a":{"file_content":[1]},"b":[{"file_content":[2,3]}]})",
        R"({"file_content":[1,256]})",
        R"({"file_content":[1,-1],"x":[2]})",
        R"({"file_content":[1.5]})",
        R"({"file_content":[1,]})",
        R"({"file_content":[,1]})",
        R"({"file_content":[01]})",
        R"({"file_content":[1,2,3,4,5,6,7,8,9,10,100,1000]})",
        R"({"file_content":[1,[2]]})",
        R"({"file_content":"[1,2]"})",
        R"({"x":"file_content","y":[1,2]})",
        R"({"x":"\"file_content\":[1]","file_content":[2]})",
        R"(["file_content",[1,2]])",
        R"({"file_content":[1,2],"n":18446744073709551616})",
        // Not JSON, or cut short: the same failure either way.
        R"({"file_content":[1,2],)",
        R"({"file_content":[1,2])",
        R"({"file_content":[1,2)",
        R"({"file_content)",
        "",
    };
    for (auto const& text : texts) {
        // Cuts the trace to 80 bytes because the first text holds 3000 numbers.
        SCOPED_TRACE(text.substr(0, 80));
        // The one-pass result is the reference for each step size, for failures as well as for
        // trees.
        auto const whole = parse_ipc_request(text);
        // A step of 1 ends a piece after each byte, so inside keys, escapes and numbers. With 64,
        // a text of 64 bytes or fewer never reaches advance and is handled by finish alone.
        for (std::size_t step : { 1, 2, 3, 7, 64 }) {
            SCOPED_TRACE(step);
            IpcRequestReader reader(text.size());
            // Each call passes the whole prefix received so far, not just the new piece. Five
            // bytes at step 2 give prefixes of 2 and 4 bytes, and finish then gets all 5.
            for (std::size_t arrived = step; arrived < text.size(); arrived += step)
                reader.advance(std::string_view(text).substr(0, arrived));
            auto const read = reader.finish(text);
            // Both must agree on success first, since the branches below read the value or the
            // error of both results.
            ASSERT_EQ(read.has_value(), whole.has_value());
            if (whole)
                EXPECT_EQ(*read, *whole);
            else
                EXPECT_EQ(read.error(), whole.error());
        }
    }
}

// The bytes held by every binary value of the tree (their capacity, not their size).
std::size_t binary_capacity(json const& value)
{
    std::size_t held = 0;
    // Passes itself along to recurse, and adds up capacity because spare room left by a
    // reservation would not show in the size.
    auto visit = [&](auto& self, json const& node) -> void {
        if (node.is_binary())
            held += node.get_binary().capacity();
        else if (node.is_array() || node.is_object())
            for (auto const& element : node)
                self(self, element);
    };
    visit(visit, value);
    return held;
}

// Each plain array once reserved room for the rest of the text: many small arrays in one
// request held hundreds of times the request's size.
TEST(IpcJsonParser, the_byte_arrays_hold_no_more_than_the_request_holds)
{
    // Two arrays of two bytes give
    // {"cmd":"get_debtors","args":{"a":[{"file_content":[7,7]},{"file_content":[7,7]}]}}. The
    // closing text ends the list, the args object and the request.
    auto request = [](std::size_t arrays, std::size_t bytes_each) {
        std::string text = R"({"cmd":"get_debtors","args":{"a":[)";
        for (std::size_t i = 0; i < arrays; ++i) {
            text += i ? ",{\"file_content\":[" : "{\"file_content\":[";
            for (std::size_t b = 0; b < bytes_each; ++b)
                text += b ? ",7" : "7";
            text += "]}";
        }
        return text + "]}}";
    };
    struct Case {
        std::size_t arrays;
        // From many tiny arrays to a single large one. The bound allows twice the bytes plus 16
        // for each array, so that the minimum allocation of a tiny array fits: 2 * 2000 + 16 *
        // 2000 = 36000 for the first case and 200016 for the last.
        std::size_t bytes_each;
    } const cases[] = { { 2000, 1 }, { 200, 100 }, { 1, 100000 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.arrays << " arrays of " << c.bytes_each);
        auto const text = request(c.arrays, c.bytes_each);
        // Doubling as the bytes come: at most twice the bytes, and the bytes are under half the text.
        std::size_t const bound = 2 * c.arrays * c.bytes_each + 16 * c.arrays;
        auto const whole = parse_ipc_request(text);
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_LE(binary_capacity(*whole), bound) << "for a request of " << text.size() << " bytes";
        EXPECT_EQ((*whole)["args"]["a"].size(), c.arrays);

        // The same bound has to hold when the request is read in 4096-byte pieces, where the
        // arrays grow across several calls.
        IpcRequestReader reader(text.size());
        for (std::size_t arrived = 4096; arrived < text.size(); arrived += 4096)
            reader.advance(std::string_view(text).substr(0, arrived));
        auto const read = reader.finish(text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_LE(binary_capacity(*read), bound) << "for a request of " << text.size() << " bytes";
        EXPECT_EQ(*read, *whole);
    }
}

TEST(IpcJsonParser, wiping_the_strings_of_a_request_zeroes_each_in_place)
{
    auto request = parse_ipc_request(
        R"({"cmd":"login","args":{"email":"a@b.example","password":"secret words","list":["more secret"]}})");
    ASSERT_TRUE(request) << request.error();
    // A reference into the tree, not a copy, so the checks after the wipe look at the very string
    // that was wiped.
    auto const& password = (*request)["args"]["password"].get_ref<std::string const&>();
    char const* const where = password.data();
    wipe_strings(*request);
    EXPECT_EQ(password.data(), where);  // the same buffer, zeroed: no copy was made and left
    // The length is kept: "secret words" has 12 characters and becomes 12 zero bytes, not an empty
    // string.
    EXPECT_EQ(password, std::string(12, '\0'));
    // A string inside a nested list is reached as well.
    EXPECT_EQ((*request)["args"]["list"][0], std::string(11, '\0'));
    // The wipe covers ordinary strings such as the command too, so whatever is still needed from a
    // request has to be taken out beforehand.
    EXPECT_EQ((*request)["cmd"], std::string(5, '\0'));
    EXPECT_TRUE((*request)["args"].contains("email"));  // keys stay
}

TEST(IpcJsonParser, discards_what_is_not_json_like_the_general_parser)
{
    char const* const texts[]
        = { "", "{", R"({"file_content":[1,2],)", R"({"file_content":[1,2]} x)", "[1,2", R"({"file_content":[1,2])" };
    for (auto const* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parse_ipc_json(text).is_discarded());
        // The third argument turns exceptions off, so nlohmann returns a discarded value that can
        // be compared with the result above.
        EXPECT_TRUE(json::parse(text, nullptr, false).is_discarded());
    }
}

// Gives balanced brackets: a depth of 3 is [[[]]].
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(IpcJsonParser, refuses_nesting_deeper_than_the_limit_at_any_place)
{
    struct Case {
        char const* name;
        std::string text;
        bool accepted;
    };
    // Arrays and objects count towards the same limit: 128 arrays around one object make 129
    // levels. The 100,000-level rows put the depth next to a byte array, inside one and before the
    // command, so that no position in the request escapes the count.
    Case const cases[] = {
        { "128 levels", arrays(128), true },
        { "129 levels", arrays(129), false },
        { "objects, 129 levels", std::string(128, '[') + R"({"a":1})" + std::string(128, ']'), false },
        { "deep beside an upload's bytes", R"({"file_content":[1,2],"x":)" + arrays(100'000) + "}", false },
        { "deep inside an upload's array", R"({"file_content":)" + arrays(100'000) + "}", false },
        { "a deep id", R"({"id":)" + arrays(100'000) + R"(,"cmd":"x"})", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_ipc_request(c.text);
        if (c.accepted) {
            ASSERT_TRUE(parsed) << parsed.error();
            // The accepted text is compact already, so writing the tree must reproduce it exactly.
            EXPECT_EQ(parsed->dump(), c.text);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), "nesting deeper than 128 levels");
            // This entry point has no error text, so the same refusal shows only as a discarded
            // value.
            EXPECT_TRUE(parse_ipc_json(c.text).is_discarded());
        }
    }
    EXPECT_EQ(parse_ipc_request("{").error(), "not JSON");
    EXPECT_EQ(parse_bounded_json(arrays(129)).error(), "nesting deeper than 128 levels");
}

TEST(IpcJsonParser, keeps_integers_beyond_sixty_four_bits_as_integers_until_made_plain)
{
    struct Case {
        char const* text;
        char const* digits;  // "" = an ordinary number
    };
    // The first two rows lie one beyond the ends of the 64-bit ranges and the next two lie exactly
    // on them. 1e20 and the row ending in .0 are larger still, but an exponent or a fraction makes
    // them ordinary floating-point numbers.
    Case const cases[] = {
        { "18446744073709551616", "18446744073709551616" },
        { "-9223372036854775809", "-9223372036854775809" },
        { "18446744073709551615", "" },  // the largest unsigned 64-bit integer
        { "-9223372036854775808", "" },
        { "1e20", "" },
        { "18446744073709551616.0", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_ipc_request(std::string("[") + c.text + "]");
        ASSERT_TRUE(parsed) << parsed.error();
        auto digits = out_of_range_integer((*parsed)[0]);
        EXPECT_EQ(digits.value_or(""), std::string_view(c.digits));
        // An integer that fits no 64-bit type is held as a binary node carrying its digits, so
        // being binary does not by itself mean a byte array.
        EXPECT_TRUE((*parsed)[0].is_binary() == (*c.digits != 0));
        // Made plain, the value is the number the general parser gives.
        to_plain_json(*parsed);
        EXPECT_EQ(*parsed, json::parse(std::string("[") + c.text + "]"));
    }
    // Byte arrays become numbers again, wherever they sit.
    auto upload = parse_ipc_request(R"({"a":[{"file_content":[1,2]}],"n":18446744073709551616})");
    ASSERT_TRUE(upload);
    // Both uses of a binary node meet in this tree, and each must return to its own form: the
    // bytes to an array, the digits to the number nlohmann reads.
    to_plain_json(*upload);
    EXPECT_EQ(*upload, json::parse(R"({"a":[{"file_content":[1,2]}],"n":18446744073709551616})"));
}

}
}

#include "json/ipc_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarnu {

namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Fast path for `file_content`: a structural scan of the request text finds each plain byte
// array under that key and decodes it straight into bytes. Anything unusual in such an array (a
// sign, a fraction, another kind of value) leaves it to the general parser and reader.

bool is_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Skips a string starting at text[i] == '"'; returns the index after the closing quote, or npos.
std::size_t skip_string(std::string_view text, std::size_t i)
{
    ++i;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == '"')
            return i + 1;
        ++i;
    }
    return std::string_view::npos;
}

// Decodes "[1, 2, 255]"; nothing when an element is not a plain integer from 0 to 255, so that
// the general parser and reader produce the exact message.
std::optional<std::vector<std::uint8_t>> decode_plain_bytes(std::string_view array)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(array.size() / 2);
    std::size_t i = 1;
    std::size_t const last = array.size() - 1;  // the ']'
    auto skip_space = [&] {
        while (i < last && is_json_space(array[i]))
            ++i;
    };
    skip_space();
    if (i == last)
        return bytes;
    while (true) {
        skip_space();
        std::size_t const start = i;
        unsigned value = 0;
        while (i < last && array[i] >= '0' && array[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(array[i] - '0');
            ++i;
        }
        if (i == start || value > 255 || (array[start] == '0' && i - start > 1))
            return std::nullopt;
        skip_space();
        if (i == last) {
            bytes.push_back(static_cast<std::uint8_t>(value));
            return bytes;
        }
        if (array[i] != ',')
            return std::nullopt;  // a fraction, an exponent, a fourth digit or anything else
        bytes.push_back(static_cast<std::uint8_t>(value));
        ++i;
    }
}

// Every plain "file_content" array of a request text: cut out, decoded, and marked by a
// placeholder string that cannot occur in the page's text (it carries a fresh random nonce).
struct CutArrays {
    std::string text;                                  // the request with placeholders
    std::string marker;                                // common prefix of the placeholders
    std::vector<std::vector<std::uint8_t>> arrays;     // in placeholder order
};

std::optional<CutArrays> cut_file_content_arrays(std::string_view text)
{
    CutArrays cut;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        auto after = skip_string(text, i);
        if (after == std::string_view::npos)
            return std::nullopt;
        auto content = text.substr(i + 1, after - i - 2);
        i = after;
        if (content != "file_content")
            continue;
        std::size_t j = after;
        while (j < text.size() && is_json_space(text[j]))
            ++j;
        if (j >= text.size() || text[j] != ':')
            continue;  // a string value, not a key
        ++j;
        while (j < text.size() && is_json_space(text[j]))
            ++j;
        if (j >= text.size() || text[j] != '[')
            continue;
        auto end = j + 1;
        while (end < text.size() && text[end] != ']' && text[end] != '[' && text[end] != '{' && text[end] != '"')
            ++end;
        if (end >= text.size() || text[end] != ']')
            continue;
        auto decoded = decode_plain_bytes(text.substr(j, end + 1 - j));
        if (!decoded)
            continue;  // left to the parser and the reader, for their exact messages
        if (cut.marker.empty()) {
            std::random_device random;
            cut.marker = fmt::format("\\u0000file_content:{:08x}{:08x}{:08x}:", random(), random(), random());
        }
        cut.text.append(text.substr(copied, j - copied));
        cut.text += fmt::format("\"{}{}\"", cut.marker, cut.arrays.size());
        cut.arrays.push_back(std::move(*decoded));
        copied = end + 1;
        i = end + 1;
    }
    if (cut.arrays.empty())
        return std::nullopt;
    cut.text.append(text.substr(copied));
    return cut;
}

void restore_arrays(Json& value, std::string_view marker, std::vector<std::vector<std::uint8_t>>& arrays)
{
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        if (text.starts_with(marker)) {
            std::size_t index = 0;
            auto digits = std::string_view(text).substr(marker.size());
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
            if (error == std::errc() && end == digits.data() + digits.size() && index < arrays.size())
                value = Json::binary(std::move(arrays[index]));
        }
        return;
    }
    if (value.is_array() || value.is_object()) {
        for (auto& element : value)
            restore_arrays(element, marker, arrays);
    }
}

}

Json parse_ipc_json(std::string_view text)
{
    auto cut = cut_file_content_arrays(text);
    if (!cut)
        return Json::parse(text, nullptr, false);
    auto parsed = Json::parse(cut->text, nullptr, false);
    if (parsed.is_discarded())
        return parsed;
    // The marker as the parsed string holds it: the escape \u0000 is one NUL character.
    std::string marker = std::string(1, '\0') + cut->marker.substr(6);
    restore_arrays(parsed, marker, cut->arrays);
    return parsed;
}

}

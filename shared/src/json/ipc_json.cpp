#include "json/ipc_json.h"

#include "json/strict_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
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

// Builds the tree from the parser's events, refusing nesting deeper than MAX_JSON_DEPTH.
class TreeBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit TreeBuilder(bool mark_out_of_range) : m_mark_out_of_range(mark_out_of_range) { }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
    bool number_float(number_float_t value, string_t const& lexeme)
    {
        // An integer too large for 64 bits reaches us as a float; keep what was written.
        if (!m_mark_out_of_range)
            return put(Json(value));
        auto digits = std::string_view(lexeme);
        if (digits.starts_with('-'))
            digits.remove_prefix(1);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
            return put(Json::binary(Json::binary_t::container_type(lexeme.begin(), lexeme.end()), OUT_OF_RANGE_INTEGER));
        return put(Json(value));
    }
    bool string(string_t& value) { return put(Json(std::move(value))); }
    bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(string_t& key)
    {
        m_key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, std::string const&, Json::exception const&) { return false; }

    bool too_deep() const { return m_too_deep; }
    Json take() { return std::move(m_root); }

private:
    Json* put(Json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_open.back();
        if (parent.is_object()) {
            Json& slot = parent[m_key];
            slot = std::move(value);
            return &slot;
        }
        parent.push_back(std::move(value));
        return &parent.back();
    }
    bool open(Json container)
    {
        if (m_open.size() >= MAX_JSON_DEPTH) {
            m_too_deep = true;
            return false;
        }
        // Only the innermost open container grows, so the pointers to its ancestors stay valid.
        m_open.push_back(put(std::move(container)));
        return true;
    }
    bool close()
    {
        m_open.pop_back();
        return true;
    }

    Json m_root;
    std::vector<Json*> m_open;
    std::string m_key;
    bool m_too_deep { false };
    bool m_mark_out_of_range;
};

Result<Json> parse_tree(std::string_view text, bool mark_out_of_range = true)
{
    TreeBuilder builder(mark_out_of_range);
    bool const parsed = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
    if (builder.too_deep())
        return fail(fmt::format("nesting deeper than {} levels", MAX_JSON_DEPTH));
    if (!parsed)
        return fail(std::string("not JSON"));
    return builder.take();
}

// Calls visit(Json&) on every value below `root` (root included), parents before children.
template<typename Visit>
void for_each_value(Json& root, Visit visit)
{
    std::vector<Json*> pending { &root };
    while (!pending.empty()) {
        Json* value = pending.back();
        pending.pop_back();
        visit(*value);
        if (value->is_array() || value->is_object()) {
            for (auto& element : *value)
                pending.push_back(&element);
        }
    }
}

void restore_arrays(Json& root, std::string_view marker, std::vector<std::vector<std::uint8_t>>& arrays)
{
    for_each_value(root, [&](Json& value) {
        if (!value.is_string())
            return;
        auto const& text = value.get_ref<std::string const&>();
        if (!text.starts_with(marker))
            return;
        std::size_t index = 0;
        auto digits = std::string_view(text).substr(marker.size());
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (error == std::errc() && end == digits.data() + digits.size() && index < arrays.size())
            value = Json::binary(std::move(arrays[index]));
    });
}

}

Result<Json> parse_ipc_request(std::string_view text)
{
    auto cut = cut_file_content_arrays(text);
    if (!cut)
        return parse_tree(text);
    auto parsed = TRY(parse_tree(cut->text));
    // The marker as the parsed string holds it: the escape \u0000 is one NUL character.
    std::string marker = std::string(1, '\0') + cut->marker.substr(6);
    restore_arrays(parsed, marker, cut->arrays);
    return parsed;
}

Json parse_ipc_json(std::string_view text)
{
    auto parsed = parse_ipc_request(text);
    if (!parsed)
        return Json(Json::value_t::discarded);
    return std::move(*parsed);
}

Result<Json> parse_bounded_json(std::string_view text)
{
    return parse_tree(text, false);
}

std::optional<std::string_view> out_of_range_integer(Json const& value)
{
    if (!value.is_binary())
        return std::nullopt;
    auto const& binary = value.get_binary();
    if (!binary.has_subtype() || binary.subtype() != OUT_OF_RANGE_INTEGER)
        return std::nullopt;
    return std::string_view(reinterpret_cast<char const*>(binary.data()), binary.size());
}

void to_plain_json(Json& root)
{
    for_each_value(root, [](Json& value) {
        if (!value.is_binary())
            return;
        if (auto digits = out_of_range_integer(value)) {
            value = std::strtod(std::string(*digits).c_str(), nullptr);
            return;
        }
        Json array = Json::array();
        auto& elements = array.get_ref<Json::array_t&>();
        elements.reserve(value.get_binary().size());
        for (auto byte : value.get_binary())
            elements.emplace_back(static_cast<std::uint64_t>(byte));
        value = std::move(array);
    });
}

}

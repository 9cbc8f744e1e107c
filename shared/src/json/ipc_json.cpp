#include "json/ipc_json.h"

#include "json/open_containers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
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

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

// Every plain "file_content" array of a request text: cut out, decoded, and marked by a
// placeholder string that cannot occur in the page's text (it carries a fresh random nonce).
struct CutArrays {
    std::string text;                               // the request with placeholders
    std::string marker;                             // common prefix of the placeholders
    std::vector<std::vector<std::uint8_t>> arrays;  // in placeholder order
};

// A "file_content" array being decoded. Outside ArrayCutter: clang will not default-construct a
// nested class with member initializers before its enclosing class is complete.
struct OpenArray {
    std::size_t start { 0 };  // the '['
    std::size_t next { 0 };   // where the next element (or the space before it) starts
    std::vector<std::uint8_t> bytes;
};

}

// Cuts the plain arrays out of a text that may still be arriving: `scan` takes the text's start
// as far as it has arrived, goes as far as that allows and keeps its place for the next call.
// A plain array is "[1, 2, 255]": integers 0..255 without sign, fraction, exponent or leading
// zero, between commas. Anything else in it leaves it to the general parser and reader, for
// their exact messages.
class ArrayCutter {
public:
    enum class Scanned { more, done, unreadable };

    // `text` is the text's start (the same bytes each call, only longer), `final` when it is all
    // of it.
    Scanned scan(std::string_view text, bool final)
    {
        while (true) {
            if (m_array && !decode(text, final))
                return Scanned::more;
            if (m_array)
                continue;
            if (m_at >= text.size())
                return final ? Scanned::done : Scanned::more;
            if (text[m_at] != '"') {
                m_at = std::min(text.size(), text.find('"', m_at));
                continue;
            }
            auto const after = skip_string(text, m_at);
            if (after == std::string_view::npos)
                return final ? Scanned::unreadable : Scanned::more;
            if (text.substr(m_at + 1, after - m_at - 2) != "file_content") {
                m_at = after;
                continue;
            }
            // A key only if a colon follows; its value an array only if a bracket does.
            std::size_t j = skip_space(text, after);
            if (j < text.size() && text[j] == ':')
                j = skip_space(text, j + 1);
            else if (j < text.size()) {
                m_at = after;
                continue;
            }
            if (j >= text.size() && !final)
                return Scanned::more;  // the key again once more text has come
            m_at = after;
            if (j < text.size() && text[j] == '[')
                open(j);
        }
    }

    // What is cut so far, with the text after the last array appended: once all is scanned.
    CutArrays take(std::string_view text)
    {
        m_cut.text.append(text.substr(m_copied));
        return std::move(m_cut);
    }
    bool cut_any() const { return !m_cut.arrays.empty(); }

private:
    static std::size_t skip_space(std::string_view text, std::size_t i)
    {
        while (i < text.size() && is_json_space(text[i]))
            ++i;
        return i;
    }

    // No room is reserved ahead: the array's end is not known yet, and room for the rest of the
    // text, once per array, made a request of many small arrays cost hundreds of times its size.
    // Doubling as the bytes come keeps each array within twice its bytes.
    void open(std::size_t start)
    {
        m_array.emplace();
        m_array->start = start;
        m_array->next = start + 1;
    }

    // Reads the elements that have arrived whole; false when it waits for more text, true when
    // the array is closed or found not plain.
    bool decode(std::string_view text, bool final)
    {
        OpenArray& array = *m_array;
        std::size_t const end = text.size();
        std::size_t i = array.next;
        while (true) {
            i = skip_space(text, i);
            if (i < end && text[i] == ']' && array.next == array.start + 1) {
                close(text, i);  // "[]", "[ ]"
                return true;
            }
            std::size_t const start = i;
            unsigned value = 0;
            while (i < end && text[i] >= '0' && text[i] <= '9' && i - start < 3)
                value = value * 10 + static_cast<unsigned>(text[i++] - '0');
            std::size_t const digits = i - start;
            i = skip_space(text, i);
            if (i >= end) {
                if (final)
                    m_array.reset();  // never closed: not plain
                return final;
            }
            char const c = text[i];
            if (digits == 0 || value > 255 || (text[start] == '0' && digits > 1) || (c != ',' && c != ']')) {
                m_array.reset();  // scanning goes on after the key, as for any other text
                return true;
            }
            array.bytes.push_back(static_cast<std::uint8_t>(value));
            if (c == ']') {
                close(text, i);
                return true;
            }
            array.next = ++i;
        }
    }

    void close(std::string_view text, std::size_t bracket)
    {
        if (m_cut.marker.empty()) {
            std::random_device random;
            m_cut.marker = fmt::format("\\u0000file_content:{:08x}{:08x}{:08x}:", random(), random(), random());
        }
        m_cut.text.append(text.substr(m_copied, m_array->start - m_copied));
        m_cut.text += fmt::format("\"{}{}\"", m_cut.marker, m_cut.arrays.size());
        m_cut.arrays.push_back(std::move(m_array->bytes));
        m_copied = bracket + 1;
        m_at = bracket + 1;
        m_array.reset();
    }

    std::size_t m_at { 0 };      // where scanning goes on
    std::size_t m_copied { 0 };  // how much of the text is in the cut text or an array
    std::optional<OpenArray> m_array;
    CutArrays m_cut;
};

namespace {

// Builds the tree from the parser's events, refusing nesting deeper than MAX_JSON_DEPTH before
// the container that would pass it is built.
class TreeBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit TreeBuilder(bool mark_out_of_range)
        : m_mark_out_of_range(mark_out_of_range)
    {
    }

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
            return put(
                Json::binary(Json::binary_t::container_type(lexeme.begin(), lexeme.end()), OUT_OF_RANGE_INTEGER));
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

    bool too_deep() const { return m_open.too_deep(); }
    Json take() { return std::move(m_root); }

private:
    Json* put(Json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = m_open.innermost();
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
        if (!m_open.may_open())
            return false;
        m_open.open(put(std::move(container)));
        return true;
    }
    bool close()
    {
        m_open.close();
        return true;
    }

    Json m_root;
    OpenContainers<Json> m_open;
    std::string m_key;
    bool m_mark_out_of_range;
};

Result<Json> parse_tree(std::string_view text, bool mark_out_of_range = true)
{
    TreeBuilder builder(mark_out_of_range);
    bool const parsed = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
    if (builder.too_deep())
        return fail(nesting_error_text());
    if (!parsed)
        return fail(std::string("not JSON"));
    return builder.take();
}

// Calls visit(Json&) on every value below `root` (root included), parents before children.
template <typename Visit> void for_each_value(Json& root, Visit visit)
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

namespace {

Result<Json> finish_parse(std::string_view text, ArrayCutter& cutter)
{
    if (cutter.scan(text, true) == ArrayCutter::Scanned::unreadable || !cutter.cut_any())
        return parse_tree(text);
    auto cut = cutter.take(text);
    auto parsed = TRY(parse_tree(cut.text));
    // The marker as the parsed string holds it: the escape \u0000 is one NUL character.
    std::string marker = std::string(1, '\0') + cut.marker.substr(6);
    restore_arrays(parsed, marker, cut.arrays);
    return parsed;
}

}

Result<Json> parse_ipc_request(std::string_view text)
{
    ArrayCutter cutter;
    return finish_parse(text, cutter);
}

IpcRequestReader::IpcRequestReader(std::size_t size)
    : m_size(size)
    , m_cutter(std::make_unique<ArrayCutter>())
{
}

IpcRequestReader::~IpcRequestReader() = default;

void IpcRequestReader::advance(std::string_view start)
{
    if (!m_finished && start.size() <= m_size)
        m_cutter->scan(start, false);
}

Result<Json> IpcRequestReader::finish(std::string_view text)
{
    if (m_finished || text.size() != m_size)
        return parse_ipc_request(text);
    m_finished = true;
    return finish_parse(text, *m_cutter);
}

Json parse_ipc_json(std::string_view text)
{
    auto parsed = parse_ipc_request(text);
    if (!parsed)
        return Json(Json::value_t::discarded);
    return std::move(*parsed);
}

Result<Json> parse_bounded_json(std::string_view text) { return parse_tree(text, false); }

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

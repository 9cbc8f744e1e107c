/*
 * Scans stored JSON text once and keeps it as it stands only if the reply writer would give back
 * the same bytes; otherwise the text is parsed and written again, or replaced by null.
 * CanonicalScan moves one cursor, m_pos, through the text without building a tree: value() reads a
 * value and goes down through first children, while run() handles what follows each finished
 * value. Both work on a stack of open containers lent by the caller. A wrong "no" costs only the
 * slower path, but a wrong "yes" would let text in another form reach a reply.
 */
#include "json/raw_json.h"

#include "base/utf8.h"

#include "json/ipc_json.h"
#include "json/json_text.h"
#include "json/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ostream>
#include <system_error>
#include <vector>

namespace tarnu {

namespace {

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// One pass over the text; any doubt answers false (the caller then parses and writes again).
class CanonicalScan {
public:
    // last_key views the scanned text. Its data() is null until the first key is read, which tells
    // "no key yet" from the valid empty key "".
    struct Open {
        bool object;
        std::string_view last_key;
    };

    // `open` is the caller's stack of open containers, emptied first: a list scans one text a
    // row, and a stack kept from row to row saves an allocation each.
    CanonicalScan(std::string_view text, std::vector<Open>& open)
        : m_text(text)
        , m_open(open)
    {
        // A scan that answered false leaves its containers on the stack, with key views into the
        // earlier text; they must go before this scan looks at the stack.
        m_open.clear();
    }

    // Each turn of the loop stands just after a complete value, where only a comma or the
    // innermost container's closing bracket may follow. For [1,[2]], value() opens the outer array
    // and reads 1, the comma leads to the inner array and 2, and two turns then close both.
    bool run()
    {
        if (!value())
            return false;
        while (!m_open.empty()) {
            if (at_end())
                return false;
            Open& top = m_open.back();
            char const c = m_text[m_pos];
            if (c == (top.object ? '}' : ']')) {
                ++m_pos;
                m_open.pop_back();
                continue;
            }
            if (c != ',')
                return false;
            ++m_pos;
            if (!member_or_element())
                return false;
        }
        // With no container open the text must be used up: "1 " or "1,2" is refused here.
        return at_end();
    }

private:
    bool at_end() const { return m_pos >= m_text.size(); }

    // After '{', '[' or ',': an object's key and ':' first, then a value.
    bool member_or_element()
    {
        if (m_open.back().object) {
            if (at_end() || m_text[m_pos] != '"')
                return false;
            // string() stops after the closing quote, so the key ends one byte before m_pos. With
            // the opening quote of "ab" at 5, start is 6, m_pos becomes 9 and the length is 9 - 1
            // - 6 = 2.
            std::size_t const start = m_pos + 1;
            bool escaped = false;
            if (!string(escaped) || escaped)  // escaped keys: ordering of the text is not of the key
                return false;
            std::string_view const key = m_text.substr(start, m_pos - 1 - start);
            Open& top = m_open.back();
            // The order is strict, so a repeated key is refused as well: a parsed object holds it
            // once and would be written shorter.
            if (top.last_key.data() != nullptr && !key_before(top.last_key, key))
                return false;
            top.last_key = key;
            if (at_end() || m_text[m_pos] != ':')
                return false;
            ++m_pos;
        }
        return value();
    }

    // Recursion through member_or_element() follows first children only, and the depth check below
    // bounds it. Whitespace has no case of its own: it falls to number(), which finds no digit and
    // refuses it, and so does the bracket after a trailing comma.
    bool value()
    {
        if (at_end())
            return false;
        char const c = m_text[m_pos];
        switch (c) {
        case '{':
        case '[': {
            if (m_open.size() >= MAX_JSON_DEPTH)
                return false;
            ++m_pos;
            bool const object = c == '{';
            m_open.push_back({ object, {} });
            // An empty container is closed here, because member_or_element() insists on a key or a
            // value and would refuse {} and [].
            if (!at_end() && m_text[m_pos] == (object ? '}' : ']')) {
                ++m_pos;
                m_open.pop_back();
                return true;
            }
            return member_or_element();
        }
        case '"': {
            bool escaped = false;
            return string(escaped);
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    // Byte order; keys are short, so a loop beats a call to memcmp.
    static bool key_before(std::string_view a, std::string_view b)
    {
        // The bytes are compared unsigned, so that UTF-8 bytes from 0x80 up sort after ASCII even
        // where char is signed. When one key begins the other the shorter comes first: "a" before
        // "ab".
        std::size_t const common = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (a[i] != b[i])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
        return a.size() < b.size();
    }

    bool literal(std::string_view word)
    {
        // value() has checked that m_pos is inside the text, so the subtraction cannot wrap. What
        // follows the word is left to run(), which refuses the x of "truex".
        if (m_text.size() - m_pos < word.size())
            return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (m_text[m_pos + i] != word[i])
                return false;
        }
        m_pos += word.size();
        return true;
    }

    // At the opening quote; leaves m_pos after the closing one.
    bool string(bool& escaped)
    {
        ++m_pos;
        auto const* bytes = reinterpret_cast<unsigned char const*>(m_text.data());
        std::size_t const size = m_text.size();
        while (m_pos < size) {
            unsigned char const c = bytes[m_pos];
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c < 0x20)
                return false;
            // This byte is already known to be plain, so the fast search starts at the next one.
            if (c < 0x80 && c != '\\') {
                m_pos = plain_json_run_end(m_text, m_pos + 1);
                continue;
            }
            if (c >= 0x80) {
                auto const sequence = utf8_sequence_at(m_text, m_pos);
                if (!sequence.well_formed)
                    return false;
                m_pos += sequence.length;
                continue;
            }
            // The writer's escapes only: \" \\ \b \f \n \r \t, and \u00xx (lower-case hex) for
            // the other control characters.
            escaped = true;
            if (m_pos + 1 >= size)
                return false;
            char const e = m_text[m_pos + 1];
            if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                m_pos += 2;
                continue;
            }
            // The other escapes JSON allows, such as an escaped slash, are refused: the writer
            // puts those characters down unescaped. The length check covers all six bytes of the
            // escape before substr reads its digits.
            if (e != 'u' || m_pos + 6 > size)
                return false;
            auto hex = m_text.substr(m_pos + 2, 4);
            if (hex[0] != '0' || hex[1] != '0' || !is_hex_lower(hex[2]) || !is_hex_lower(hex[3]))
                return false;
            unsigned code = 0;
            std::from_chars(hex.data(), hex.data() + 4, code, 16);
            if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t')
                return false;
            m_pos += 6;
        }
        return false;
    }

    // Checks the JSON number grammar first, then whether the writer would give the same characters
    // for the parsed value. Leading zeros, as in 01, and a point or exponent without digits are
    // refused.
    bool number()
    {
        std::size_t const start = m_pos;
        std::size_t const size = m_text.size();
        bool const negative = m_text[m_pos] == '-';
        if (negative)
            ++m_pos;
        std::size_t const digits_start = m_pos;
        while (m_pos < size && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
            ++m_pos;
        std::size_t const integer_digits = m_pos - digits_start;
        if (integer_digits == 0)
            return false;
        if (integer_digits > 1 && m_text[digits_start] == '0')
            return false;
        bool fraction_or_exponent = false;
        if (m_pos < size && m_text[m_pos] == '.') {
            fraction_or_exponent = true;
            ++m_pos;
            std::size_t const fraction_start = m_pos;
            while (m_pos < size && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
                ++m_pos;
            if (m_pos == fraction_start)
                return false;
        }
        if (m_pos < size && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            fraction_or_exponent = true;
            ++m_pos;
            if (m_pos < size && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
                ++m_pos;
            std::size_t const exponent_start = m_pos;
            while (m_pos < size && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
                ++m_pos;
            if (m_pos == exponent_start)
                return false;
        }
        std::string_view const token = m_text.substr(start, m_pos - start);
        // An integer of at most 18 digits fits either way; only "-0" is not in form.
        if (!fraction_or_exponent && integer_digits <= 18)
            return !(negative && integer_digits == 1 && m_text[digits_start] == '0');
        if (!fraction_or_exponent) {
            // Integers the parser keeps as integers come back digit for digit; "-0" becomes 0.
            if (negative) {
                std::int64_t parsed = 0;
                auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), parsed);
                return error == std::errc() && end == token.data() + token.size() && parsed != 0;
            }
            // 18446744073709551615 still fits and is kept; one more is out of range and goes the
            // slow way.
            std::uint64_t parsed = 0;
            auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), parsed);
            return error == std::errc() && end == token.data() + token.size();
        }
        double parsed = 0;
        auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), parsed);
        if (error != std::errc() || end != token.data() + token.size())
            return false;
        m_number.clear();
        // Floats are settled by writing them again: 0.1 comes back the same, while 1e2 comes back
        // as 100.0 and 1.50 as 1.5, so those two are refused.
        append_json_float(m_number, parsed);
        return m_number == token;
    }

    std::string_view m_text;
    std::size_t m_pos { 0 };
    std::vector<Open>& m_open;
    std::string m_number;
};

}

RawJson::RawJson(nlohmann::json const& value)
{
    // m_text starts out as "null" and the writer appends, so the default has to be cleared first.
    m_text.clear();
    append_json_text(m_text, value);
}

RawJson RawJson::from_stored(std::string text)
{
    RawJson raw;
    if (is_canonical_json_text(text))
        raw.m_text = std::move(text);
    else
        raw.rewrite(text);
    return raw;
}

void RawJson::assign_stored(std::string_view text)
{
    if (is_canonical_json_text(text))
        m_text.assign(text);
    else
        rewrite(text);
}

// The parse is complete before m_text is cleared, so `text` is not read after the buffer changes.
void RawJson::rewrite(std::string_view text)
{
    auto parsed = parse_bounded_json(text);
    m_text.clear();
    if (parsed)
        append_json_text(m_text, *parsed);
    else
        m_text = "null";
}

nlohmann::json RawJson::parse() const
{
    auto parsed = parse_bounded_json(m_text);
    return parsed ? std::move(*parsed) : nlohmann::json();
}

std::ostream& operator<<(std::ostream& out, RawJson const& raw) { return out << raw.text(); }

bool is_canonical_json_text(std::string_view text)
{
    // One stack per thread keeps its capacity between calls without a lock. Its entries mean
    // nothing once run() returns, as the next scan clears them.
    thread_local std::vector<CanonicalScan::Open> open;
    return CanonicalScan(text, open).run();
}

}

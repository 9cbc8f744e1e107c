/*
 * Writes nlohmann JSON trees as compact text, appending to a string the caller owns. append_any
 * walks the containers and hands each leaf to append_scalar, which picks the integer, float,
 * string or binary form; object keys go through the same string writer as string values. Invalid
 * UTF-8 is replaced and non-finite floats become null, so neither stops the output. Both tree
 * types share one template, so their text differs only in member order: ordered_json keeps
 * insertion order, while json sorts its keys.
 */
#include "json/json_text.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tarnu {

namespace {

// Appends the text without the surrounding quotes. Each pass consumes at least one byte: a plain
// run, one escaped character, one well-formed sequence or one bad byte.
void append_utf8_checked(std::string& out, std::string_view text)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Runs of plain characters are copied at once.
        std::size_t const run = plain_json_run_end(text, i);
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = bytes[i];
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += fmt::format("\\u{:04x}", c);
            }
            ++i;
            continue;
        }
        // A well-formed multi-byte sequence is copied; anything else becomes U+FFFD.
        auto const sequence = utf8_sequence_at(text, i);
        if (sequence.well_formed) {
            out.append(text.substr(i, sequence.length));
            i += sequence.length;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so the scan picks up again right behind it. For the bytes
            // C3 28 the result is U+FFFD followed by "(", and the parenthesis is not lost.
            ++i;
        }
    }
}

template <typename Integer> void append_integer(std::string& out, Integer value)
{
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the
    // conversion always fits and the error code needs no check.
    std::array<char, 24> buffer {};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), end);
}

template <typename Value> void append_scalar(std::string& out, Value const& value)
{
    using Kind = typename Value::value_t;
    switch (value.type()) {
    case Kind::boolean:
        out += value.template get<bool>() ? "true" : "false";
        return;
    case Kind::number_integer:
        append_integer(out, value.template get<std::int64_t>());
        return;
    case Kind::number_unsigned:
        append_integer(out, value.template get<std::uint64_t>());
        return;
    case Kind::number_float:
        append_json_float(out, value.template get<double>());
        return;
    case Kind::string:
        append_json_string(out, value.template get_ref<std::string const&>());
        return;
    case Kind::binary: {
        auto const& binary = value.get_binary();
        // Such a binary value already holds JSON text and is copied unchanged. Nothing is checked
        // here, so whoever stores it must supply one complete JSON value, or the whole output
        // becomes invalid.
        if (binary.has_subtype() && binary.subtype() == JSON_TEXT_SUBTYPE) {
            out.append(reinterpret_cast<char const*>(binary.data()), binary.size());
            return;
        }
        // Other binary values are written as an array of numbers: the bytes 1 and 255 give
        // [1,255], and no bytes give [].
        out += '[';
        bool first = true;
        for (auto byte : value.get_binary()) {
            if (!first)
                out += ',';
            first = false;
            append_integer(out, static_cast<unsigned>(byte));
        }
        out += ']';
        return;
    }
    // Null and discarded values end up here. Objects and arrays do not, since append_any opens
    // those itself.
    default:
        out += "null";
        return;
    }
}

// Depth-first with an explicit stack of open containers.
template <typename Value> void append_any(std::string& out, Value const& root)
{
    // One open container, with the position to resume from once a nested child is finished. It
    // points into the tree, which must not change during the walk.
    struct Frame {
        Value const* container;
        typename Value::const_iterator next;
        bool first;
    };
    std::vector<Frame> stack;
    auto open = [&](Value const& value) {
        if (value.is_object() || value.is_array()) {
            out += value.is_object() ? '{' : '[';
            stack.push_back({ &value, value.cbegin(), true });
        } else {
            append_scalar(out, value);
        }
    };
    // A scalar root is written at once and leaves the stack empty, so the loop below does not run.
    open(root);
    while (!stack.empty()) {
        auto& frame = stack.back();
        if (frame.next == frame.container->cend()) {
            out += frame.container->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (!frame.first)
            out += ',';
        frame.first = false;
        // The iterator moves on before the child is opened, so when this frame is on top again it
        // continues with the next element and not with the same child.
        auto it = frame.next++;
        if (frame.container->is_object()) {
            append_json_string(out, it.key());
            out += ':';
        }
        open(*it);  // may grow the stack: `frame` is not used after this
    }
}

}

void append_json_string(std::string& out, std::string_view text)
{
    out += '"';
    // Most texts need no escape at all: one copy.
    if (plain_json_run_end(text, 0) == text.size())
        out.append(text);
    else
        append_utf8_checked(out, text);
    out += '"';
}

void append_json_float(std::string& out, double value)
{
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Zero would otherwise fall below the 1e-5 limit and come out as "0e0". The sign of negative
    // zero is kept.
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form: "d[.ddd]e[-]x".
    std::array<char, 64> buffer {};
    auto [end, error]
        = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    bool const negative = scientific.front() == '-';
    if (negative)
        scientific.remove_prefix(1);
    auto e = scientific.find('e');
    std::array<char, 32> digit_buffer {};
    std::size_t digit_count = 0;
    for (char c : scientific.substr(0, e))
        if (c != '.')
            digit_buffer[digit_count++] = c;
    std::string_view digits(digit_buffer.data(), digit_count);
    int exponent = 0;
    auto exponent_text = scientific.substr(e + 1);
    // from_chars accepts a leading minus but not a plus, so "+03" must lose its sign first.
    if (!exponent_text.empty() && exponent_text.front() == '+')
        exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    if (negative)
        out += '-';
    double const magnitude = std::fabs(value);
    // From 1e-5 up to, but not including, 1e16 the number is written without an exponent. 0.05 has
    // digits "5" and point -1, giving "0." + "0" + "5"; 1500 has digits "15" and point 4, giving
    // "15" + "00" + ".0"; 123.45 has point 3 and is split after "123".
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        int const point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            // The ".0" keeps a whole number recognizable as a float when the text is parsed again.
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return;
    }
    out += digits.front();
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    // Written as a plain integer, the exponent loses its padding and plus sign: 1.5e-07 becomes
    // "1.5e-7" and 1e+16 becomes "1e16".
    append_integer(out, exponent);
}

std::string format_json_float(double value)
{
    std::string out;
    append_json_float(out, value);
    return out;
}

void append_json_text(std::string& out, nlohmann::ordered_json const& value) { append_any(out, value); }

void append_json_text(std::string& out, nlohmann::json const& value) { append_any(out, value); }

std::string json_text(nlohmann::ordered_json const& value)
{
    std::string out;
    append_any(out, value);
    return out;
}

}

/*
 * Writes a JSON value as text in one recursive pass, where equal values come out as equal bytes.
 * to_jcs_string starts write_value at depth 0; it appends to a shared output string and calls
 * itself for array elements and object members. Integers and floats alike go through
 * ecmascript_number, and both names and string values through write_string. An error at any level
 * ends the whole pass, and the partial text is dropped.
 */
#include "copilot/canonical_json.h"

#include "json/strict_json.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

Result<std::string> ecmascript_number(double value)
{
    if (!std::isfinite(value))
        return fail("invalid float value");
    // Negative zero also compares equal to 0, so it leaves here before the sign test and gets no
    // minus.
    if (value == 0)
        return std::string("0");
    std::string out;
    if (value < 0) {
        out += '-';
        value = -value;
    }
    // Shortest round-trip digits in scientific form, "d.ddde±x", then laid out by ECMA-262's rules.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc())
        return fail("invalid float value");
    std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.')
            digits += c;
    int exponent = 0;
    auto exponent_text = scientific.substr(e + 1);
    // std::from_chars does not accept a leading plus; left in place, it would stop the parse and
    // leave the exponent at 0.
    if (exponent_text.starts_with('+'))
        exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    int const k = static_cast<int>(digits.size());
    // For 1234.5 the scientific form is 1.2345e+03, so digits is "12345", k is 5 and n is 4: the
    // point belongs after the fourth digit.
    int const n = exponent + 1;  // value = 0.d1...dk × 10^n
    // Whole numbers are padded with zeros: 1500 has digits "15" and n 4, so two zeros follow. 1e20
    // has n 21 and is still written out; 1e21 has n 22 and takes the exponent form.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        // 0.000001 has n -5 and gets five zeros before its digit. 1e-7 has n -6 and falls to the
        // exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        // n - 1 is not 0 here, because n = 1 is taken by the branches above. std::to_string also
        // drops the padding of to_chars, so 1.5e-07 ends as "1.5e-7".
        out += n - 1 > 0 ? '+' : '-';
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

namespace {

void write_string(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and pass for
        // control characters. As it is, they stay in the current run and are copied unchanged.
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(run_start, i - run_start));
        run_start = i + 1;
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
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    out.append(text.substr(run_start));
    out += '"';
}

Result<std::u16string> utf16_units(std::string const& name)
{
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    // The first call only measures, so a buffer overflow status is the expected result. An empty
    // name gives length 0 without that error, which is why both outcomes are let through.
    u_strFromUTF8(nullptr, 0, &length, name.data(), static_cast<std::int32_t>(name.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return fail("invalid UTF-8 key");
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(units.data(), length, nullptr, name.data(), static_cast<std::int32_t>(name.size()), &status);
    if (U_FAILURE(status))
        return fail("invalid UTF-8 key");
    return units;
}

Result<void> write_value(std::string& out, nlohmann::json const& value, std::size_t depth)
{
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded:
        out += "null";
        return {};
    case Type::boolean:
        out += value.get<bool>() ? "true" : "false";
        return {};
    case Type::number_integer:
        // Going through double makes 1 and 1.0 the same text. 9007199254740993 has no double of
        // its own and is written as 9007199254740992.
        out += TRY(ecmascript_number(static_cast<double>(value.get<std::int64_t>())));
        return {};
    case Type::number_unsigned:
        out += TRY(ecmascript_number(static_cast<double>(value.get<std::uint64_t>())));
        return {};
    case Type::number_float:
        out += TRY(ecmascript_number(value.get<double>()));
        return {};
    case Type::string:
        write_string(out, value.get_ref<std::string const&>());
        return {};
    case Type::binary:
        return fail("binary values have no JSON text");
    case Type::array: {
        // depth counts the containers around this one, so MAX_JSON_DEPTH nested levels pass and
        // the next one fails. Scalars are not limited.
        if (depth >= MAX_JSON_DEPTH)
            return fail("nesting too deep");
        out += '[';
        bool first = true;
        for (auto const& element : value) {
            if (!first)
                out += ',';
            first = false;
            TRY(write_value(out, element, depth + 1));
        }
        out += ']';
        return {};
    }
    case Type::object: {
        if (depth >= MAX_JSON_DEPTH)
            return fail("nesting too deep");
        // Each member's text is finished before the object is laid out in UTF-16 order.
        std::vector<std::pair<std::u16string, std::string>> members;
        // The library's default object order is by bytes, which differs from UTF-16 order: U+1F600
        // starts with unit D83D and must come before U+FB33, though its UTF-8 bytes are larger.
        members.reserve(value.size());
        for (auto const& [name, member] : value.items()) {
            std::string text;
            write_string(text, name);
            text += ':';
            TRY(write_value(text, member, depth + 1));
            // The sort key is the raw name, not the escaped text written above; sorting the
            // escaped form would misplace names with quotes or control characters.
            members.emplace_back(TRY(utf16_units(name)), std::move(text));
        }
        // char16_t compares as an unsigned 16-bit unit; a proper prefix sorts first.
        std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0)
                out += ',';
            out += members[i].second;
        }
        out += '}';
        return {};
    }
    }
    return fail("unknown JSON value");
}

}

Result<std::string> to_jcs_string(nlohmann::json const& value)
{
    std::string out;
    out.reserve(128);
    TRY(write_value(out, value, 0));
    return out;
}

}

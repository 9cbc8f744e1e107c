/*
 * Encodes text for form bodies, URL paths and Base64, and picks text and members out of provider
 * replies. The percent encoders work on bytes, not characters, so "é" in UTF-8 becomes "%C3%A9".
 */
#include "connectors/provider_text.h"

#include <sodium.h>
#include <unicode/unistr.h>

namespace tarnu {

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

// Spelled out as ranges because std::isalnum depends on the locale.
bool is_ascii_alphanumeric(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void append_percent(std::string& out, unsigned char c)
{
    out.push_back('%');
    // The high four bits come first: 0x2F gives "%2F". The parameter is unsigned so that bytes
    // from 0x80 up do not become negative indexes.
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0x0F]);
}

void append_form_component(std::string& out, std::string_view text)
{
    for (unsigned char c : text) {
        // A literal "+" is not in this set and becomes "%2B", which keeps it distinct from an
        // encoded space.
        if (is_ascii_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out.push_back(static_cast<char>(c));
        else if (c == ' ')
            out.push_back('+');
        else
            append_percent(out, c);
    }
}

}

std::string form_urlencode(std::vector<std::pair<std::string, std::string>> const& pairs)
{
    std::string out;
    for (auto const& [name, value] : pairs) {
        // Marks the first pair reliably, since even an empty name and value leave "=" in the
        // output.
        if (!out.empty())
            out.push_back('&');
        append_form_component(out, name);
        out.push_back('=');
        append_form_component(out, value);
    }
    return out;
}

std::string percent_encode_segment(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            append_percent(out, c);
    }
    // "." and ".." are dot segments that a URL parser would resolve away.
    if (out == ".")
        return "%2E";
    if (out == "..")
        return "%2E%2E";
    return out;
}

std::string base64_encode(std::string_view text)
{
    // The length reported by sodium includes the terminating NUL: three bytes need 5, of which 4
    // remain after the resize. Empty input needs 1 and ends as an empty string.
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(text.data()), text.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string lossy_utf8_prefix(std::span<std::uint8_t const> bytes, std::size_t max_scalars)
{
    auto text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(reinterpret_cast<char const*>(bytes.data()), static_cast<std::int32_t>(bytes.size())));
    std::int32_t const count = text.countChar32();
    // ICU strings are indexed in UTF-16 units, so moveIndex32 converts the scalar count into an
    // index. A character stored as a surrogate pair counts once and is not split.
    if (static_cast<std::size_t>(count) > max_scalars)
        text.truncate(text.moveIndex32(0, static_cast<std::int32_t>(max_scalars)));
    std::string out;
    text.toUTF8String(out);
    return out;
}

StrictJson const* find_member(StrictJson const& object, std::string_view key)
{
    if (object.kind != StrictJson::Kind::Object)
        return nullptr;
    // The loop runs to the end so that a later duplicate replaces an earlier one: "id" in
    // {"id":1,"id":2} finds 2. The pointer refers into `object` and is valid only while that stays
    // alive and unchanged.
    StrictJson const* found = nullptr;
    for (auto const& member : object.members) {
        if (member.key == key)
            found = &member.value;
    }
    return found;
}

}

/*
 * Turns the bytes of a received body into UTF-8 text. A byte-order mark decides first; otherwise
 * the media type is parsed for a charset label, the label is trimmed, folded and looked up, and
 * the encoding name found there selects a decoder. A few encodings are decoded by loops here,
 * UTF-8 goes to a helper, and the remaining names go to an ICU converter whose UTF-16 output
 * passes through the local UTF-16 decoder again. A missing label, an unknown label and a failed
 * conversion all end in lossy UTF-8 decoding, so the caller gets a string in each case. The lookup
 * tables are built on first use and only read afterwards.
 */
#include "base/charset.h"

#include "base/utf8.h"

#include <unicode/ucnv.h>

#include <array>
#include <cctype>
#include <map>
#include <string_view>
#include <vector>

namespace tarnu {

namespace {

constexpr char32_t REPLACEMENT = REPLACEMENT_CHARACTER;

// Holds a lead surrogate back in `lead` until the next unit shows whether the two form a pair. For
// example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. An unpaired surrogate of
// either kind becomes one U+FFFD.
std::string decode_utf16(std::span<std::uint8_t const> bytes, bool big_endian)
{
    std::string out;
    std::optional<char16_t> lead;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        char16_t const unit = big_endian ? static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1])
                                         : static_cast<char16_t>(bytes[i + 1] << 8 | bytes[i]);
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_code_point(out, 0x10000 + ((char32_t(*lead) - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // The held lead got no trail. It is replaced, and the current unit then falls through
            // to be judged by itself, so D800 0041 gives U+FFFD followed by "A" and the "A" is not
            // swallowed.
            append_code_point(out, REPLACEMENT);
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            lead = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            append_code_point(out, REPLACEMENT);
        else
            append_code_point(out, unit);
    }
    // A lead still waiting or an odd last byte means the input was cut short. Both at once, as in
    // big-endian D8 3D DE, still give a single U+FFFD.
    if (lead || i < bytes.size())
        append_code_point(out, REPLACEMENT);
    return out;
}

// windows-1252 as the WHATWG index has it (0x80..0x9F; the rest is Latin-1).
constexpr std::array<char16_t, 32> WINDOWS_1252_HIGH = {
    0x20AC,
    0x0081,
    0x201A,
    0x0192,
    0x201E,
    0x2026,
    0x2020,
    0x2021,
    0x02C6,
    0x2030,
    0x0160,
    0x2039,
    0x0152,
    0x008D,
    0x017D,
    0x008F,
    0x0090,
    0x2018,
    0x2019,
    0x201C,
    0x201D,
    0x2022,
    0x2013,
    0x2014,
    0x02DC,
    0x2122,
    0x0161,
    0x203A,
    0x0153,
    0x009D,
    0x017E,
    0x0178,
};

// Each byte has a mapping, so no input counts as malformed here: 0x80 is looked up and gives
// U+20AC, while 0xE9 lies outside the table's range and stands for U+00E9 directly.
std::string decode_windows_1252(std::span<std::uint8_t const> bytes)
{
    std::string out;
    for (auto byte : bytes)
        append_code_point(out, byte >= 0x80 && byte <= 0x9F ? WINDOWS_1252_HIGH[byte - 0x80] : char32_t(byte));
    return out;
}

// Converts the whole body in one call. A converter that cannot be opened and a conversion that
// fails are treated alike: the original bytes are decoded as lossy UTF-8.
std::string decode_with_icu(std::span<std::uint8_t const> bytes, char const* converter_name)
{
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(converter_name, &status);
    if (U_FAILURE(status) || !converter)
        return decode_utf8_lossy(bytes);
    // The output buffer is sized before the call because ICU does not grow it. Output that did not
    // fit would be reported as an overflow failure and would send the body to the UTF-8 fallback.
    std::u16string units(bytes.size() * 2 + 16, u'\0');
    status = U_ZERO_ERROR;
    int32_t length = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()),
        reinterpret_cast<char const*>(bytes.data()), static_cast<int32_t>(bytes.size()), &status);
    // Closed before the status is examined, so the failure return below does not leak the
    // converter.
    ucnv_close(converter);
    if (U_FAILURE(status))
        return decode_utf8_lossy(bytes);
    // Cuts the unused tail; otherwise its zero units would be decoded as NUL characters.
    units.resize(static_cast<std::size_t>(length));
    // The units are laid out low byte first whatever the host's byte order, to match the `false`
    // passed to decode_utf16. That call joins surrogate pairs and replaces lone ones just as it
    // does for a UTF-16 body.
    std::vector<std::uint8_t> little_endian;
    little_endian.reserve(units.size() * 2);
    for (char16_t unit : units) {
        little_endian.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        little_endian.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return decode_utf16(little_endian, false);
}

// The WHATWG encoding labels, by encoding name.
std::map<std::string_view, std::string_view> const& encoding_labels()
{
    // The map is built once, under the language's guarantee for function statics, so concurrent
    // first callers are fine. It is never deleted, and its keys and values view string literals,
    // so the views handed out stay valid until the process ends.
    static auto const* table = [] {
        auto* labels = new std::map<std::string_view, std::string_view>;
        // Labels must be written in lower case, because resolve_label folds its input before the
        // lookup and an upper-case key could not match. The encoding names keep their exact
        // spelling: decode_body_text compares them and may pass them on to ICU. A label listed
        // twice would belong to the later call.
        auto add = [&](std::string_view encoding, std::initializer_list<std::string_view> names) {
            for (auto name : names)
                (*labels)[name] = encoding;
        };
        add("UTF-8", { "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8" });
        add("IBM866", { "866", "cp866", "csibm866", "ibm866" });
        add("ISO-8859-2",
            { "csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
                "latin2" });
        add("ISO-8859-3",
            { "csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
                "latin3" });
        add("ISO-8859-4",
            { "csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
                "latin4" });
        add("ISO-8859-5",
            { "csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
                "iso_8859-5:1988" });
        add("ISO-8859-6",
            { "arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
                "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
                "iso_8859-6:1987" });
        add("ISO-8859-7",
            { "csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
                "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek" });
        add("ISO-8859-8",
            { "csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
                "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual" });
        add("ISO-8859-8-I", { "csiso88598i", "iso-8859-8-i", "logical" });
        add("ISO-8859-10", { "csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6" });
        add("ISO-8859-13", { "iso-8859-13", "iso8859-13", "iso885913" });
        add("ISO-8859-14", { "iso-8859-14", "iso8859-14", "iso885914" });
        add("ISO-8859-15", { "csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9" });
        add("ISO-8859-16", { "iso-8859-16" });
        add("KOI8-R", { "cskoi8r", "koi", "koi8", "koi8-r", "koi8_r" });
        add("KOI8-U", { "koi8-ru", "koi8-u" });
        add("macintosh", { "csmacintosh", "mac", "macintosh", "x-mac-roman" });
        add("windows-874", { "dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874" });
        add("windows-1250", { "cp1250", "windows-1250", "x-cp1250" });
        add("windows-1251", { "cp1251", "windows-1251", "x-cp1251" });
        // The ASCII and Latin-1 labels resolve here too, so byte 0x80 in a body labelled
        // iso-8859-1 comes out as the euro sign and not as a control character.
        add("windows-1252",
            { "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
                "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
                "x-cp1252" });
        add("windows-1253", { "cp1253", "windows-1253", "x-cp1253" });
        add("windows-1254",
            { "cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
                "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254" });
        add("windows-1255", { "cp1255", "windows-1255", "x-cp1255" });
        add("windows-1256", { "cp1256", "windows-1256", "x-cp1256" });
        add("windows-1257", { "cp1257", "windows-1257", "x-cp1257" });
        add("windows-1258", { "cp1258", "windows-1258", "x-cp1258" });
        add("x-mac-cyrillic", { "x-mac-cyrillic", "x-mac-ukrainian" });
        add("GBK",
            { "chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
                "x-gbk" });
        add("gb18030", { "gb18030" });
        add("Big5", { "big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5" });
        add("EUC-JP", { "cseucpkdfmtjapanese", "euc-jp", "x-euc-jp" });
        add("ISO-2022-JP", { "csiso2022jp", "iso-2022-jp" });
        add("Shift_JIS",
            { "csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis" });
        add("EUC-KR",
            { "cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
                "ksc5601", "ksc_5601", "windows-949" });
        // These labels have no decoder: a body that carries one of them is reduced to a single
        // U+FFFD.
        add("replacement",
            { "csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement" });
        add("UTF-16BE", { "unicodefffe", "utf-16be" });
        // Plain "utf-16" means little-endian. A big-endian body under that label is read correctly
        // only if it starts with a byte-order mark, which is tested before labels are.
        add("UTF-16LE", { "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le" });
        add("x-user-defined", { "x-user-defined" });
        return labels;
    }();
    return *table;
}

// Takes the label by value because it trims and folds it in place: " Latin1 " becomes "latin1" and
// resolves to windows-1252. The result views a literal, not the parameter, so it outlives the
// call.
std::string_view resolve_label(std::string label)
{
    auto const is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!label.empty() && is_space(label.front()))
        label.erase(label.begin());
    while (!label.empty() && is_space(label.back()))
        label.pop_back();
    for (auto& c : label)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto const& labels = encoding_labels();
    auto found = labels.find(label);
    return found == labels.end() ? std::string_view("UTF-8") : found->second;
}

bool is_token_char(char c)
{
    // Where plain char is signed, bytes from 0x80 up are negative. The cast makes them compare as
    // large values, so the range test rejects them.
    unsigned char const u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F)
        return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The charset parameter of a media type, or nullopt when there is none or the text does not
// parse as "type/subtype *( ; name=value )".
std::optional<std::string> charset_of(std::string_view content_type)
{
    // The whole value is vetted before parsing, so a control or non-ASCII byte anywhere makes it
    // unusable, even inside quotes or after a good charset.
    for (char c : content_type) {
        unsigned char const u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E))
            return std::nullopt;
    }
    // Both lambdas below advance this one cursor. `token` returns an empty view and leaves the
    // cursor in place when no token character is there, which the callers take as a syntax error.
    std::size_t i = 0;
    auto const skip_space = [&] {
        while (i < content_type.size() && (content_type[i] == ' ' || content_type[i] == '\t'))
            ++i;
    };
    auto const token = [&] {
        std::size_t start = i;
        while (i < content_type.size() && is_token_char(content_type[i]))
            ++i;
        return content_type.substr(start, i - start);
    };
    skip_space();
    if (token().empty() || i >= content_type.size() || content_type[i] != '/')
        return std::nullopt;
    ++i;
    if (token().empty())
        return std::nullopt;
    // Each turn consumes one ";name=value". The charset is returned only once the end is reached,
    // so a malformed later parameter discards one already found: "text/html; charset=latin1; x"
    // gives nullopt.
    std::optional<std::string> charset;
    for (;;) {
        skip_space();
        if (i == content_type.size())
            return charset;
        if (content_type[i] != ';')
            return std::nullopt;
        ++i;
        skip_space();
        if (i == content_type.size())
            return charset;  // a trailing ";" is tolerated
        std::string name(token());
        // No space is skipped around "=", so "charset = utf-8" is rejected.
        if (name.empty() || i >= content_type.size() || content_type[i] != '=')
            return std::nullopt;
        ++i;
        std::string value;
        // A quoted value may hold spaces and separators and may be empty, while a bare one must be
        // a non-empty token.
        if (i < content_type.size() && content_type[i] == '"') {
            ++i;
            bool closed = false;
            while (i < content_type.size()) {
                char c = content_type[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash takes the next character literally, so an escaped quote does not
                // close the value.
                if (c == '\\' && i < content_type.size())
                    c = content_type[i++];
                value.push_back(c);
            }
            if (!closed)
                return std::nullopt;
        } else {
            value = token();
            if (value.empty())
                return std::nullopt;
        }
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The first charset wins and later ones are ignored. Only the name is folded here; the
        // value keeps its case until resolve_label.
        if (name == "charset" && !charset)
            charset = value;
    }
}

}

std::string decode_body_text(std::span<std::uint8_t const> body, std::optional<std::string> const& content_type)
{
    // Each size test precedes the indexing, so short and empty bodies are not read past their end.
    // A body that is only a mark gives empty text.
    if (body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF)
        return decode_utf8_lossy(body.subspan(3));
    if (body.size() >= 2 && body[0] == 0xFE && body[1] == 0xFF)
        return decode_utf16(body.subspan(2), true);
    if (body.size() >= 2 && body[0] == 0xFF && body[1] == 0xFE)
        return decode_utf16(body.subspan(2), false);

    std::optional<std::string> charset = content_type ? charset_of(*content_type) : std::nullopt;
    std::string_view const encoding = charset ? resolve_label(*charset) : std::string_view("UTF-8");
    if (encoding == "UTF-8")
        return decode_utf8_lossy(body);
    if (encoding == "windows-1252")
        return decode_windows_1252(body);
    if (encoding == "UTF-16LE")
        return decode_utf16(body, false);
    if (encoding == "UTF-16BE")
        return decode_utf16(body, true);
    if (encoding == "replacement") {
        std::string out;
        if (!body.empty())
            append_code_point(out, REPLACEMENT);
        return out;
    }
    // Bytes from 0x80 up map one to one into the private use area, 0x80 to U+F780 and 0xFF to
    // U+F7FF, so the original bytes can be recovered from the text.
    if (encoding == "x-user-defined") {
        std::string out;
        for (auto byte : body)
            append_code_point(out, byte < 0x80 ? char32_t(byte) : char32_t(0xF780 + byte - 0x80));
        return out;
    }
    // Lists the encodings whose ICU converter is asked for under a different name; the others are
    // passed to ICU under the name from the label table.
    static std::map<std::string_view, char const*> const icu_names = {
        { "IBM866", "ibm-866" },
        { "ISO-8859-8-I", "ISO-8859-8" },
        { "windows-874", "windows-874-2000" },
        { "GBK", "windows-936-2000" },
        { "Big5", "Big5-HKSCS" },
        { "Shift_JIS", "ibm-943_P15A-2003" },
        { "EUC-KR", "windows-949-2000" },
    };
    auto mapped = icu_names.find(encoding);
    std::string name = mapped == icu_names.end() ? std::string(encoding) : std::string(mapped->second);
    return decode_with_icu(body, name.c_str());
}

}

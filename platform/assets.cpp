/*
 * Turns a request path into a decoded asset with its response headers. serve_asset cleans the path
 * and tries a fixed list of candidate names; each goes through table_path to get the table's
 * spelling, then through asset_lookup, which finds the entry and has decode unpack it. The first
 * candidate that decodes is the answer, and an HTML answer also gets the policy built by
 * content_security_policy. The functions work on their arguments alone, so they need no set-up
 * call.
 */
#include "assets.h"

#include "base/hex.h"
#include "base/utf8.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace tarnu {

namespace {

constexpr std::size_t CHUNK = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

// Feeds the stream in pieces of at most CHUNK bytes, so 10000 stored bytes go in as 4096, 4096 and
// 1808. Only a stream that reaches its own end gives a result; empty input counts as cut short.
std::optional<std::vector<std::uint8_t>> decode(std::span<std::uint8_t const> stored)
{
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(stored.size());
    std::uint8_t buffer[CHUNK];
    std::size_t offset = 0;
    while (true) {
        std::size_t const chunk = std::min(CHUNK, stored.size() - offset);
        std::size_t available_in = chunk;
        std::uint8_t const* next_in = stored.data() + offset;
        BrotliDecoderResult result;
        // The decoder may hold more output than the buffer takes, so it is called again with the
        // whole buffer free until it wants input, finishes or fails.
        do {
            std::size_t available_out = CHUNK;
            std::uint8_t* next_out = buffer;
            result = BrotliDecoderDecompressStream(
                decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
            out.insert(out.end(), buffer, next_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        // The decoder has lowered available_in to what it left unread, so the difference is what
        // it consumed.
        offset += chunk - available_in;
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return out;
        if (result == BROTLI_DECODER_RESULT_ERROR)
            return std::nullopt;
        // NEEDS_MORE_INPUT with the stored bytes used up: the stream was cut short.
        if (offset >= stored.size())
            return std::nullopt;
    }
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the '%'. Anything else is copied as it stands, so
        // "%41" gives "A" while "%4" and "%zz" stay unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int const high = hex_digit_value(text[i + 1]);
            int const low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The name's path components joined by "/", with a "/" in front.
std::string table_path(std::string_view name)
{
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        // Empty components are skipped, so "a//b/" becomes "/a/b".
        if (end > start) {
            out += '/';
            out.append(name.substr(start, end - start));
        }
        start = end + 1;
    }
    return out.empty() ? std::string("/") : out;
}

AssetEntry const* find_entry(AssetTable const& table, std::string_view path)
{
    for (auto const& entry : table.entries) {
        if (entry.path == path)
            return &entry;
    }
    return nullptr;
}

std::string content_type_for(std::string_view path, AssetEntry const* entry)
{
    if (entry && !entry->content_type.empty())
        return std::string(entry->content_type);
    if (path.ends_with(".html"))
        return "text/html";
    if (path.ends_with(".css"))
        return "text/css";
    if (path.ends_with(".js"))
        return "text/javascript";
    return "application/octet-stream";
}

}

std::optional<std::vector<std::uint8_t>> asset_lookup(AssetTable const& table, std::string_view path)
{
    auto const* entry = find_entry(table, path);
    if (!entry)
        return std::nullopt;
    return decode(entry->compressed);
}

std::vector<std::string> page_script_hashes(AssetTable const& table, std::string_view)
{
    return { table.script_hashes.begin(), table.script_hashes.end() };
}

std::string content_security_policy(CspDirectives const& configured, std::vector<std::string> const& script_hashes)
{
    CspDirectives directives = configured;
    if (!script_hashes.empty()) {
        auto it
            = std::find_if(directives.begin(), directives.end(), [](auto const& d) { return d.first == "script-src"; });
        if (it == directives.end()) {
            directives.emplace_back("script-src", "");
            // emplace_back may move the elements and invalidates the end iterator, so the position
            // is taken afresh.
            it = directives.end() - 1;
        }
        std::string& sources = it->second;
        // Hashes admit only the scripts they match, so 'self' is added to let the application's
        // own script files load as well.
        if (sources.find("'self'") == std::string::npos)
            sources = sources.empty() ? std::string("'self'") : "'self' " + sources;
        for (auto const& hash : script_hashes)
            sources += " " + hash;
    }
    std::string header;
    for (auto const& [name, sources] : directives) {
        if (!header.empty())
            header += "; ";
        header += name;
        if (!sources.empty())
            header += " " + sources;
    }
    return header;
}

Result<ServedAsset> serve_asset(AssetTable const& table, CspDirectives const& policy, std::string_view request_path)
{
    std::string_view path = request_path;
    if (path.ends_with('/'))
        path.remove_suffix(1);
    // Sanitising comes after decoding because the escapes can spell bytes that are not valid
    // UTF-8.
    std::string name = sanitize_utf8(percent_decode(path));
    if (name.empty())
        name = "index.html";
    else if (name.front() == '/')
        name.erase(0, 1);

    // A request for "/index" tries the keys "/index", "/index.html", "/index/index.html" and
    // "/index.html" again. The last entry does not depend on the request and is the fallback to
    // the page for unknown paths.
    std::string const candidates[] = { name, name + ".html", name + "/index.html", "index.html" };
    for (auto const& candidate : candidates) {
        std::string const key = table_path(candidate);
        auto body = asset_lookup(table, key);
        // An entry that exists but does not decode is passed over just like a missing one.
        if (!body)
            continue;
        ServedAsset served;
        served.path = key;
        served.content_type = content_type_for(key, find_entry(table, key));
        served.body = std::move(*body);
        // The test is on the key that answered, not on the requested path, so a fallback to the
        // page carries the policy too.
        if (key.ends_with(".html") && !policy.empty())
            served.content_security_policy = content_security_policy(policy, page_script_hashes(table, key));
        return served;
    }
    return fail("asset not found: " + name);
}

}

// assets: look-up, decoding and serving of the embedded front end (see asset_table.h).
//
// Serving resolves a request path the way the window expects: "/" and unknown paths fall back
// to the page, "/index" finds "/index.html", and the page's response carries the content
// security policy with the script hashes of the table. Nothing is cached: each call decodes anew.
// Thread safety: pure functions over constant data; callable from any thread.
#pragma once

#include "asset_table.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

// Directive name and its sources, e.g. {"script-src", "'self'"}. Order is the header's order.
using CspDirectives = std::vector<std::pair<std::string, std::string>>;

// Exact, case-sensitive look-up and Brotli decoding. A missing path, a stream that fails to
// decode or one cut short all give nothing.
std::optional<std::vector<std::uint8_t>> asset_lookup(AssetTable const&, std::string_view path);

// The CSP hashes that apply to a page: the table's global script hashes (the embedded page has
// no inline content of its own).
std::vector<std::string> page_script_hashes(AssetTable const&, std::string_view page_path);

// The "Content-Security-Policy" header value: each directive as "name sources", joined by "; ",
// with script-src extended by `script_hashes` ('self' first when it had no sources; created
// when missing). No hashes: the directives as configured.
std::string content_security_policy(CspDirectives const&, std::vector<std::string> const& script_hashes);

struct ServedAsset {
    std::string path;  // the table path that answered
    std::string content_type;
    std::vector<std::uint8_t> body;                      // decoded
    std::optional<std::string> content_security_policy;  // only for pages (".html")
};

// Answers one request of the web view for the application's own origin. `request_path` is the
// URI's path, still percent-encoded. Fails with "asset not found: {path}" only when not even the
// page can be served.
[[nodiscard]] Result<ServedAsset> serve_asset(AssetTable const&, CspDirectives const&, std::string_view request_path);

}

// charset: the text of a received body in the character set its Content-Type names, as UTF-8.
// Thread safety: pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarnu {

// Charset from the Content-Type's charset parameter (WHATWG labels; UTF-8 when absent or
// unusable), a byte-order mark winning over the label and removed, malformed sequences replaced
// by U+FFFD. Never fails.
std::string decode_body_text(std::span<std::uint8_t const> body, std::optional<std::string> const& content_type);

}

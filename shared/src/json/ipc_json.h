// ipc_json: parsing the JSON text of one IPC request, shared by every transport (the window,
// the headless host's JSON lines and HTTP modes).
//
// `parse_ipc_json` behaves as nlohmann::json::parse(text, nullptr, false) does (a discarded value
// when the text is not JSON), but is fast for uploads: an array under any key "file_content"
// whose elements are all plain integers 0..255 is decoded straight into a binary value instead
// of one tree node per byte. Any other array is parsed as usual, so out-of-range or odd elements
// still reach the record readers, which give their exact messages.
//
// Pure: no shared state, callable from any thread; never throws.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace tarnu {

[[nodiscard]] nlohmann::json parse_ipc_json(std::string_view text);

}

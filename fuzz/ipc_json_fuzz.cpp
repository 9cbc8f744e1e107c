// The IPC JSON reader against nlohmann's own parse of the same bytes: both accept or both
// refuse, and an accepted text gives the same value once ours is made plain (binary byte arrays
// and out-of-range integers back to numbers). Only nesting beyond the limit may differ.
#include "json/ipc_json.h"
#include "json/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Deepest nesting of arrays and objects, counted outside strings.
std::size_t depth_of(std::string_view text)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    nlohmann::json ours = tarnu::parse_ipc_json(input);
    nlohmann::json theirs = nlohmann::json::parse(input, nullptr, false);
    bool const too_deep = depth_of(input) > tarnu::MAX_JSON_DEPTH;
    if (ours.is_discarded() != theirs.is_discarded()) {
        if (too_deep && ours.is_discarded())
            return 0;
        std::abort();
    }
    if (ours.is_discarded())
        return 0;
    tarnu::to_plain_json(ours);
    if (ours != theirs)
        std::abort();
    // A plain reread of its own output gives the same value.
    if (nlohmann::json::parse(ours.dump(), nullptr, false) != theirs)
        std::abort();
    return 0;
}

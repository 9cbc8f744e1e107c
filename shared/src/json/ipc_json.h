// ipc_json: parsing the JSON text of one IPC request, shared by every transport (the window,
// the headless host's JSON lines and HTTP modes).
//
// Nesting is limited to MAX_JSON_DEPTH (strict_json.h) open arrays and objects: deeper input is
// refused before any tree of it is built, so nothing downstream can recurse or copy without
// bound. Two things are kept that a plain parse loses:
// - An array under any key "file_content" whose elements are all plain integers 0..255 is
//   decoded straight into a binary value (no subtype) instead of one tree node per byte. Any
//   other array is parsed as usual, so odd elements still reach the record readers.
// - An integer written without fraction or exponent that lies outside the 64-bit ranges is held
//   as a binary value of subtype OUT_OF_RANGE_INTEGER carrying its digits, so that readers can
//   call it an invalid integer value rather than a float.
// `to_plain_json` turns both back into ordinary JSON (arrays of numbers, floats) for values kept
// as free-form data.
//
// Pure: no shared state, callable from any thread; never throws.
#pragma once

#include "base/result.h"
#include "base/wipe.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnu {

inline constexpr std::uint8_t OUT_OF_RANGE_INTEGER = 1;

// Errors: "not JSON", "nesting deeper than 128 levels".
[[nodiscard]] Result<nlohmann::json> parse_ipc_request(std::string_view text);
class ArrayCutter;

// parse_ipc_request for a text that arrives front to back (a large request in parts): `advance`
// with the text's start, as far as it has arrived, does the byte arrays' share of the work on
// what is new, so that `finish` with the whole text (of the size given) has little left to do.
// Gives exactly what parse_ipc_request gives. One thread at a time.
class IpcRequestReader {
public:
    explicit IpcRequestReader(std::size_t size);
    ~IpcRequestReader();
    IpcRequestReader(IpcRequestReader const&) = delete;
    IpcRequestReader& operator=(IpcRequestReader const&) = delete;

    // `start` holds the same bytes each call, only more of them.
    void advance(std::string_view start);
    [[nodiscard]] Result<nlohmann::json> finish(std::string_view text);

private:
    std::size_t m_size;
    bool m_finished { false };
    std::unique_ptr<ArrayCutter> m_cutter;
};

// The same, with a discarded value for any failure.
[[nodiscard]] nlohmann::json parse_ipc_json(std::string_view text);

// Any other JSON text from outside or from storage: the same nesting limit and errors, a plain
// tree (no binary values; an out-of-range integer is a float, as nlohmann reads it). Text whose
// errors must be located goes through parse_strict_json_tree (strict_json.h) instead.
[[nodiscard]] Result<nlohmann::json> parse_bounded_json(std::string_view text);

// The digits ("18446744073709551616", "-9223372036854775809") of an out-of-range integer.
std::optional<std::string_view> out_of_range_integer(nlohmann::json const&);

// Binary values become arrays of numbers, out-of-range integers floats; in place, without
// recursion.
void to_plain_json(nlohmann::json&);

// Zeroes every string value below the value (not the keys: field names), in place and without
// recursion, before a request or a reply that may carry a secret is freed. Any nlohmann tree
// (json, ordered_json).
template <typename Json> void wipe_strings(Json& root)
{
    std::vector<Json*> pending { &root };
    while (!pending.empty()) {
        Json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            auto& text = value->template get_ref<typename Json::string_t&>();
            wipe_bytes(text.data(), text.size());
        } else if (value->is_array() || value->is_object()) {
            for (auto& element : *value)
                pending.push_back(&element);
        }
    }
}

}

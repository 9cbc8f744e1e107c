// The strict JSON reader on any bytes: it must return a value or an error, never crash, and an
// error text must end with its position and never quote the input (seeds carry the marker
// "SECRET" inside strings, literals and numbers for the fuzzer to move around).
#include "json/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto parsed = tarnu::parse_strict_json(input);
    if (parsed)
        return 0;
    std::string const& error = parsed.error();
    if (error.find(" at line ") == std::string::npos)
        std::abort();
    if (input.find("SECRET") != std::string_view::npos && error.find("SECRET") != std::string::npos)
        std::abort();
    return 0;
}

#include "json/stored_json.h"

#include "json/ipc_json.h"

namespace tarnu {

// nlohmann::json keeps object members in a std::map<std::string>, whose order is byte order.
std::string to_stored_json(nlohmann::json const& value)
{
    try {
        return value.dump();
    } catch (nlohmann::json::exception const&) {
        return "{}";
    }
}

nlohmann::json from_stored_json(std::string_view text)
{
    // Text nested deeper than the limit (a peer's, say) reads as text that does not parse.
    auto parsed = parse_bounded_json(text);
    return parsed ? std::move(*parsed) : nlohmann::json();
}

}

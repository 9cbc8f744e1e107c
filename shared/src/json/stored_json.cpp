#include "json/stored_json.h"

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
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

}

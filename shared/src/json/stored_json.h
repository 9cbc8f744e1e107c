// stored_json: the form of JSON kept in the database's data columns.
//
// Written compact, object members in ascending byte order of their keys at every depth;
// a value that cannot be written (e.g. text that is not UTF-8) falls back to "{}".
// Stored text that does not parse, or nests deeper than MAX_JSON_DEPTH, reads back as null.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarnu {

std::string to_stored_json(nlohmann::json const&);
nlohmann::json from_stored_json(std::string_view);

}

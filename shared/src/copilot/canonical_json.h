// canonical_json: the RFC 8785 (JSON Canonicalization Scheme) text of a JSON value, for the texts
// that are hashed or handed to an AI provider, where equal values must give equal bytes.
//
// No white space; object members sorted by the UTF-16 code units of their names; strings with
// the minimal escaping of RFC 8785; every number written from its IEEE 754 double in the
// ECMAScript Number-to-String form (integers beyond 2^53 take the nearest double).
// Pure; callable from any thread.
#pragma once

#include "base/result.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tarnu {

// Errors: "invalid float value" (NaN or an infinity), "invalid UTF-8 key" (a member name that is
// not UTF-8), "nesting too deep" (beyond MAX_JSON_DEPTH levels).
[[nodiscard]] Result<std::string> to_jcs_string(nlohmann::json const& value);

// The ECMAScript form of one finite double ("1e+21", "0.000001", "-2.5", "0" for -0).
// Error: "invalid float value" for NaN and infinities.
[[nodiscard]] Result<std::string> ecmascript_number(double);

}

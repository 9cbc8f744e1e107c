// timestamps: RFC 3339 texts of UTC time in the one form the records use.
//
// Form: YYYY-MM-DDTHH:MM:SS, then a fraction only when the sub-second part is not zero
// (3 digits for whole milliseconds, else 6 for whole microseconds, else 9), then "+00:00".
#pragma once

#include "base/result.h"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnu {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string format_rfc3339(UtcTime);
// The current UTC time in the form above. Take it once per operation and reuse the text.
std::string now_rfc3339();
// Parses RFC 3339 date-times with any offset ("Z" or ±HH:MM, fraction of any length) and the
// database's own "YYYY-MM-DD HH:MM:SS" form (taken as UTC). Error: a text naming the input.
[[nodiscard]] Result<UtcTime> parse_rfc3339(std::string_view);

}

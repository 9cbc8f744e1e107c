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
// The application clock: the current UTC time, moved ahead by the clock offset.
UtcTime now_utc();
// now_utc() in the form above. Take it once per operation and reuse the text.
std::string now_rfc3339();
// Runs the application clock this far ahead of the system clock (a test host's seam, so a test
// can age records; the application never sets it). Set it before the first command runs.
void set_clock_offset(std::chrono::seconds);
// Parses RFC 3339 date-times with any offset ("Z" or ±HH:MM, fraction of any length) and the
// database's own "YYYY-MM-DD HH:MM:SS" form (taken as UTC). Error: a text naming the input.
[[nodiscard]] Result<UtcTime> parse_rfc3339(std::string_view);

}

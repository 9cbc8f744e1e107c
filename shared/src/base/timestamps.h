// timestamps: RFC 3339 texts of UTC time in the one form the records use.
//
// Form: YYYY-MM-DDTHH:MM:SS, then a fraction only when the sub-second part is not zero
// (3 digits for whole milliseconds, else 6 for whole microseconds, else 9), then "+00:00".
//
// A time is held as nanoseconds since the epoch in 128 bits: every instant of the years 0000 to
// 9999 at the nanosecond precision the texts carry, and sums and differences of such instants
// (a due date in 9999 minus the current time) without overflow.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnu {

__extension__ typedef __int128 UtcTicks;
using UtcDuration = std::chrono::duration<UtcTicks, std::nano>;
using UtcTime = std::chrono::sys_time<UtcDuration>;

// The instants the texts can show: from 0000-01-01T00:00:00 up to (not including) the year 10000.
inline constexpr UtcTime EARLIEST_UTC_TIME { std::chrono::sys_days { std::chrono::year { 0 } / 1 / 1 } };
inline constexpr UtcTime END_OF_UTC_TIME { std::chrono::sys_days { std::chrono::year { 10000 } / 1 / 1 } };
bool in_text_range(UtcTime);

// A time outside the texts' range (only sums with durations can make one) is written as the
// nearest end of the range, so the text still parses and still sorts in time order.
std::string format_rfc3339(UtcTime);
// The application clock: the current UTC time, moved ahead by the clock offset.
UtcTime now_utc();
// now_utc() in the form above. Take it once per operation and reuse the text.
std::string now_rfc3339();
// Runs the application clock this far ahead of the system clock (a test host's seam, so a test
// can age records; the application never sets it). Set it before the first command runs.
void set_clock_offset(std::chrono::seconds);
// Parses RFC 3339 date-times with any offset ("Z" or ±HH:MM, fraction of any length) and the
// database's own "YYYY-MM-DD HH:MM:SS" form (taken as UTC). An instant whose UTC date falls
// outside the years 0000 to 9999 is refused like a malformed text. Error: a text naming the input.
[[nodiscard]] Result<UtcTime> parse_rfc3339(std::string_view);

// Whole milliseconds since the epoch, rounded down (so a time before 1970 keeps its second), and
// back. Every time in the texts' range fits.
std::int64_t unix_milliseconds(UtcTime);
UtcTime from_unix_milliseconds(std::int64_t);

}

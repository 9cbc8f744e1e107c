/*
 * Converts UtcTime to and from RFC 3339 text and Unix milliseconds, and reads the current time.
 * The parser walks the text with one position that read_digits and expect advance, then checks the
 * result against the same range that formatting clamps to. The clock offset is the only shared
 * state; now_utc adds it on every call, so now_rfc3339 follows it too.
 */
#include "base/timestamps.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fmt/format.h>

namespace tarnu {

bool in_text_range(UtcTime time) { return time >= EARLIEST_UTC_TIME && time < END_OF_UTC_TIME; }

std::string format_rfc3339(UtcTime time)
{
    using namespace std::chrono;
    // The end of the range is exclusive, hence one tick less as the upper bound.
    time = std::clamp(time, EARLIEST_UTC_TIME, END_OF_UTC_TIME - UtcDuration { 1 });
    // Rounding down keeps the time of day non-negative before 1970: one second before the epoch is
    // 23:59:59 on 1969-12-31.
    auto day = floor<days>(time);
    year_month_day date { day };
    hh_mm_ss clock { duration_cast<nanoseconds>(time - day) };
    auto nanos = clock.subseconds().count();
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
        clock.minutes().count(), clock.seconds().count());
    if (nanos != 0) {
        // The shortest of three, six or nine digits that loses nothing: 500'000'000 gives .500 and
        // 1'500'000 gives .001500.
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

std::int64_t unix_milliseconds(UtcTime time)
{
    // Rounds towards the past on both sides of the epoch: half a millisecond before it gives -1,
    // not 0.
    return static_cast<std::int64_t>(std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count());
}

UtcTime from_unix_milliseconds(std::int64_t ms) { return UtcTime { std::chrono::milliseconds { ms } }; }

namespace {
// Atomic, so one thread may set it while others read the time.
std::atomic<std::int64_t> g_clock_offset_seconds { 0 };
}

void set_clock_offset(std::chrono::seconds offset) { g_clock_offset_seconds = offset.count(); }

UtcTime now_utc()
{
    return std::chrono::time_point_cast<UtcDuration>(std::chrono::system_clock::now())
        + std::chrono::seconds(g_clock_offset_seconds.load());
}

std::string now_rfc3339() { return format_rfc3339(now_utc()); }

namespace {

// Takes exactly `count` digits, with no sign or space. `pos` moves only on success, but `value`
// may be overwritten on failure.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value)
{
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c)
{
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

}

Result<UtcTime> parse_rfc3339(std::string_view text)
{
    using namespace std::chrono;
    auto invalid = [&] { return fail(fmt::format("invalid date-time: {}", text)); };
    std::size_t pos = 0;
    int y, mo, d, h, mi, s;
    if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo)
        || !expect(text, pos, '-') || !read_digits(text, pos, 2, d))
        return invalid();
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
        return invalid();
    // Only the form with a space may end without an offset; after a T one is required.
    bool database_form = text[pos] == ' ';
    ++pos;
    if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi)
        || !expect(text, pos, ':') || !read_digits(text, pos, 2, s))
        return invalid();
    year_month_day date { year { y }, month { static_cast<unsigned>(mo) }, day { static_cast<unsigned>(d) } };
    // date.ok() refuses days such as 2023-02-29. Second 60 is let through for leap seconds and
    // carries over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || h > 23 || mi > 59 || s > 60)
        return invalid();
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // ".25" adds 200'000'000 and 50'000'000. After nine digits the scale is 0, so further
            // digits are consumed without effect.
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return invalid();
    }
    minutes offset { 0 };
    if (pos == text.size() && database_form) {
        // the database's CURRENT_TIMESTAMP form: UTC without an offset
    } else if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) || oh > 23
            || om > 59)
            return invalid();
        // The sign covers hours and minutes alike: -05:30 is -330 minutes. Subtracting it turns
        // 12:00 into 17:30 UTC.
        offset = minutes { sign * (oh * 60 + om) };
    } else {
        return invalid();
    }
    if (pos != text.size())
        return invalid();
    // Whole seconds fit 64 bits for any four-digit year; the nanoseconds join in the wide form.
    UtcTime time { sys_days { date } + hours { h } + minutes { mi } + seconds { s } - offset };
    time += UtcDuration { nanos };
    // Checked after the offset is applied, since that can cross a year boundary: 23:30 on 31
    // December at -01:00 is already 1 January in UTC.
    if (!in_text_range(time))
        return invalid();
    return time;
}

}

/*
 * Checks the conversions between date-time text, UtcTime instants and Unix milliseconds, through
 * tables of cases looped under SCOPED_TRACE so that a failure names its row. The expected instants
 * in the early tests come from the helper at(), which uses only std::chrono arithmetic and so does
 * not lean on the parser or formatter under test. The formatter is checked first, then the parser,
 * then the two against each other, and last at the ends of the years 0000 to 9999. A refused text
 * comes back as an error string in the parse result, and the tests compare that string whole.
 */
#include "base/timestamps.h"

#include "text_shapes.h"

#include <gtest/gtest.h>

using namespace tarnu;
using namespace tarnu::test;
using namespace std::chrono;

namespace {

// Takes its fields as UTC and does not check them, so callers must pass a real date.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t nanos)
{
    // sys_days turns the date into a count of days from 1970-01-01, to which the time of day is
    // simply added; earlier dates give a negative count and need no path of their own.
    UtcTime whole { sys_days { year { y } / mo / d } + hours { h } + minutes { mi } + seconds { s } };
    return whole + nanoseconds { nanos };
}

}

TEST(Timestamps, the_fraction_has_zero_three_six_or_nine_digits_whichever_shows_it_exactly)
{
    struct Case {
        std::int64_t nanos;
        char const* expected;
    };
    // The shortest exact form wins: 100'000 ns is no whole millisecond but is 100 whole
    // microseconds, hence six digits, .000100. 512'345'600 ns leaves 600 ns beyond the
    // microseconds, so it needs all nine and keeps its trailing zeros.
    Case const cases[] = {
        { 0, "2025-03-04T09:15:02+00:00" },
        { 512'000'000, "2025-03-04T09:15:02.512+00:00" },
        { 1'000'000, "2025-03-04T09:15:02.001+00:00" },
        { 512'345'000, "2025-03-04T09:15:02.512345+00:00" },
        { 100'000, "2025-03-04T09:15:02.000100+00:00" },
        { 512'345'600, "2025-03-04T09:15:02.512345600+00:00" },
        { 1, "2025-03-04T09:15:02.000000001+00:00" },
        { 999'999'999, "2025-03-04T09:15:02.999999999+00:00" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_rfc3339(at(2025, 3, 4, 9, 15, 2, c.nanos)), c.expected);
    }
    // This instant is -0.5 s from the epoch. It must split by rounding down, into second -1 plus
    // 500 ms; rounding toward zero would give second 0 and a negative fraction.
    EXPECT_EQ(format_rfc3339(at(1969, 12, 31, 23, 59, 59, 500'000'000)), "1969-12-31T23:59:59.500+00:00");
    EXPECT_EQ(format_rfc3339(at(2024, 2, 29, 0, 0, 0, 0)), "2024-02-29T00:00:00+00:00");
}

TEST(Timestamps, now_is_in_the_one_form_and_between_two_clock_readings)
{
    // The two readings must enclose the call. The bounds are inclusive because the clock may not
    // tick in between, and the lower one also needs the text to keep the clock's precision: digits
    // cut off could put it before this reading.
    UtcTime before { system_clock::now() };
    auto text = now_rfc3339();
    UtcTime after { system_clock::now() };
    EXPECT_TRUE(is_program_timestamp(text)) << text;
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_LE(before, *parsed);
    EXPECT_LE(*parsed, after);
}

TEST(Timestamps, parser_reads_offsets_fractions_and_the_database_form)
{
    struct Case {
        char const* text;
        UtcTime expected;
    };
    // The offset is subtracted to reach UTC: 11:15:02+02:00 is 09:15:02, and 00:15:02-09:30 is
    // 09:45:02. Fraction digits count by position, so .5 is 500'000'000 ns, and a tenth digit is
    // dropped. The form with a space and no offset is read as UTC.
    Case const cases[] = {
        { "2025-03-04T09:15:02+00:00", at(2025, 3, 4, 9, 15, 2, 0) },
        { "2025-03-04T09:15:02Z", at(2025, 3, 4, 9, 15, 2, 0) },
        { "2025-03-04t09:15:02z", at(2025, 3, 4, 9, 15, 2, 0) },
        { "2025-03-04T11:15:02+02:00", at(2025, 3, 4, 9, 15, 2, 0) },
        { "2025-03-04T00:15:02-09:30", at(2025, 3, 4, 9, 45, 2, 0) },
        { "2025-03-04T09:15:02.5Z", at(2025, 3, 4, 9, 15, 2, 500'000'000) },
        { "2025-03-04T09:15:02.512345600+00:00", at(2025, 3, 4, 9, 15, 2, 512'345'600) },
        { "2025-03-04T09:15:02.1234567891Z", at(2025, 3, 4, 9, 15, 2, 123'456'789) },
        { "2024-05-01 13:45:00", at(2024, 5, 1, 13, 45, 0, 0) },
        { "2024-02-29T23:59:59Z", at(2024, 2, 29, 23, 59, 59, 0) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(Timestamps, parser_refuses_malformed_texts_naming_them)
{
    // Each row breaks one rule of the form: a field out of its range, a dot with no digit after
    // it, an offset without its colon or with hour 24, other separators, or text left over at the
    // end.
    char const* refused[] = {
        "",
        "2025-03-04",
        "2025-03-04T09:15:02",   // no offset outside the database form
        "2025-02-29T00:00:00Z",  // not a leap year
        "2025-13-01T00:00:00Z",
        "2025-03-04T24:00:00Z",
        "2025-03-04T09:60:00Z",
        "2025-03-04T09:15:02.Z",
        "2025-03-04T09:15:02+0000",
        "2025-03-04T09:15:02+24:00",
        "2025-03-04T09:15:02Z trailing",
        "2025/03/04T09:15:02Z",
        "20250304T091502Z",
    };
    for (auto text : refused) {
        SCOPED_TRACE(text);
        auto parsed = parse_rfc3339(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), std::string("invalid date-time: ") + text);
    }
}

TEST(Timestamps, formatted_texts_parse_back_to_the_same_instant)
{
    // Between them these values need zero, three, six and nine fraction digits, so each length the
    // formatter can write is read back.
    for (std::int64_t nanos : { 0ll, 7'000'000ll, 7'000ll, 7ll, 123'456'789ll }) {
        SCOPED_TRACE(nanos);
        auto time = at(2031, 12, 31, 23, 59, 58, nanos);
        EXPECT_EQ(parse_rfc3339(format_rfc3339(time)).value(), time);
    }
}

TEST(Timestamps, every_instant_of_the_years_0000_to_9999_reads_and_writes_without_overflow)
{
    struct Case {
        char const* text;
        // nullptr: the text must be refused, and unix_ms is then ignored.
        char const* formatted;
        // Rounded down, not toward zero: the instant 1 ns before 1970 is millisecond -1, not 0.
        std::int64_t unix_ms;
    };
    // A signed 64-bit count of nanoseconds from 1970 ends at 2262-04-11T23:47:16.854775807 and
    // begins within the second 1677-09-21T00:12:43, so rows sit on and beyond both limits. The
    // year range applies after the offset: 9999-12-31T22:59:59-01:00 is the last second of 9999
    // and passes, while 23:00:00-01:00 would be the year 10000.
    Case const cases[] = {
        { "0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00", -62'167'219'200'000 },
        { "0000-02-29T12:00:00+00:00", "0000-02-29T12:00:00+00:00", -62'162'078'400'000 },  // year 0 is a leap year
        { "1600-03-01T00:00:00.000000001Z", "1600-03-01T00:00:00.000000001+00:00", -11'670'912'000'000 },
        { "1677-09-21T00:12:43Z", "1677-09-21T00:12:43+00:00", -9'223'372'037'000 },
        { "1969-12-31T23:59:59.9999999995Z", "1969-12-31T23:59:59.999999999+00:00", -1 },
        { "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00", 0 },
        { "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807+00:00", 9'223'372'036'854 },
        { "2262-04-12T00:00:00Z", "2262-04-12T00:00:00+00:00", 9'223'372'800'000 },
        { "2300-01-01T00:00:00+00:00", "2300-01-01T00:00:00+00:00", 10'413'792'000'000 },
        { "3025-06-01T00:00:00.512345600Z", "3025-06-01T00:00:00.512345600+00:00", 33'305'644'800'512 },
        { "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999+00:00", 253'402'300'799'999 },
        { "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00", 253'402'300'799'999 },
        { "9999-12-31 23:59:59", "9999-12-31T23:59:59+00:00", 253'402'300'799'000 },
        { "0001-01-01T00:59:59+01:00", "0000-12-31T23:59:59+00:00", -62'135'596'801'000 },
        { "9999-12-31T22:59:59-01:00", "9999-12-31T23:59:59+00:00", 253'402'300'799'000 },
        // Texts whose UTC instant falls outside the years 0000 to 9999, or whose year has five digits,
        // are refused like any malformed text.
        { "0000-01-01T00:59:59+01:00", nullptr, 0 },
        { "9999-12-31T23:00:00-01:00", nullptr, 0 },
        { "9999-12-31T23:59:60Z", nullptr, 0 },
        { "10000-01-01T00:00:00Z", nullptr, 0 },
        { "+10000-01-01T00:00:00+00:00", nullptr, 0 },
        { "-0001-12-31T00:00:00Z", nullptr, 0 },
        { "99999-12-31T00:00:00Z", nullptr, 0 },
        { "2300-13-01T00:00:00Z", nullptr, 0 },
        { "2300-01-01", nullptr, 0 },
        { "9999-12-31T23:59:59.999 ", nullptr, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_rfc3339(c.text);
        if (!c.formatted) {
            // The streamed text is evaluated only when the assertion fails, which is when parsed
            // does hold a value.
            ASSERT_FALSE(parsed.has_value()) << format_rfc3339(*parsed);
            EXPECT_EQ(parsed.error(), std::string("invalid date-time: ") + c.text);
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(format_rfc3339(*parsed), c.formatted);
        EXPECT_EQ(unix_milliseconds(*parsed), c.unix_ms);
        EXPECT_EQ(parse_rfc3339(c.formatted).value(), *parsed);
        // Milliseconds can restore only an instant that is a whole number of them, so rows such as
        // .512345600 skip the way back. floor keeps the test right for times before 1970 too.
        if (*parsed == floor<milliseconds>(*parsed)) {
            EXPECT_EQ(from_unix_milliseconds(c.unix_ms), *parsed);
        }
    }
}

TEST(Timestamps, times_far_apart_compare_and_subtract_exactly)
{
    auto first = parse_rfc3339("0000-01-01T00:00:00Z").value();
    auto last = parse_rfc3339("9999-12-31T23:59:59.999999999Z").value();
    auto now = parse_rfc3339("2024-06-01T12:00:00Z").value();
    EXPECT_LT(first, now);
    EXPECT_LT(now, last);
    // The 10000 years hold 25 * 146'097 = 3'652'425 days. The last instant is 1 ns short of that,
    // and the cast drops the unfinished day.
    EXPECT_EQ(duration_cast<days>(last - first).count(), 3'652'424);
    EXPECT_EQ(duration_cast<seconds>(now - first).count(), 63'884'462'400);
    // A sum past either end (a window or a lifetime added to an extreme time) writes the end.
    EXPECT_EQ(format_rfc3339(last + hours { 720 }), "9999-12-31T23:59:59.999999999+00:00");
    // 720 hours is 30 days, so without the limit this would fall in the year before 0000, which
    // the parser refuses.
    EXPECT_EQ(format_rfc3339(first - hours { 720 }), "0000-01-01T00:00:00+00:00");
}

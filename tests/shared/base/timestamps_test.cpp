#include "base/timestamps.h"

#include "text_shapes.h"

#include <gtest/gtest.h>


using namespace tarnu;
using namespace tarnu::test;
using namespace std::chrono;

namespace {

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t nanos)
{
    return sys_days { year { y } / mo / d } + hours { h } + minutes { mi } + seconds { s } + nanoseconds { nanos };
}

}

TEST(Timestamps, the_fraction_has_zero_three_six_or_nine_digits_whichever_shows_it_exactly)
{
    struct Case {
        std::int64_t nanos;
        char const* expected;
    };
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
    EXPECT_EQ(format_rfc3339(at(1969, 12, 31, 23, 59, 59, 500'000'000)), "1969-12-31T23:59:59.500+00:00");
    EXPECT_EQ(format_rfc3339(at(2024, 2, 29, 0, 0, 0, 0)), "2024-02-29T00:00:00+00:00");
}

TEST(Timestamps, now_is_in_the_one_form_and_between_two_clock_readings)
{
    auto before = time_point_cast<nanoseconds>(system_clock::now());
    auto text = now_rfc3339();
    auto after = time_point_cast<nanoseconds>(system_clock::now());
    EXPECT_TRUE(is_program_timestamp(text))
        << text;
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
    char const* refused[] = {
        "",
        "2025-03-04",
        "2025-03-04T09:15:02",          // no offset outside the database form
        "2025-02-29T00:00:00Z",         // not a leap year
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
    for (std::int64_t nanos : { 0ll, 7'000'000ll, 7'000ll, 7ll, 123'456'789ll }) {
        SCOPED_TRACE(nanos);
        auto time = at(2031, 12, 31, 23, 59, 58, nanos);
        EXPECT_EQ(parse_rfc3339(format_rfc3339(time)).value(), time);
    }
}

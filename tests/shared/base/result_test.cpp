/*
 * Checks how TRY and lift_error carry errors between functions whose error types differ. TRY
 * yields the value inside an expression or returns early from the enclosing lambda, and lift_error
 * changes the error type while keeping the value. The first tests use plain text and a two-way
 * variant. The last adds a variant that cannot be built from text directly, and a TextErrorAs
 * specialization that selects the alternative.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <variant>

using namespace tarnu;

namespace {

struct DbError {
    std::string message;
};
struct NotFound { };
using StoreError = std::variant<NotFound, DbError>;
using StoreResult = std::expected<int, StoreError>;

Result<int> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return fail(std::string("not a digit: ") + c);
    return c - '0';
}

// Gives lift_error a move-only value: it can only be passed on by moving, never by copying.
Result<std::unique_ptr<int>> boxed(int value) { return std::make_unique<int>(value); }

}

TEST(Result, try_yields_the_value_or_returns_the_error_into_the_callers_error_type)
{
    // Counts the calls that got past their TRY statements. In sum the increment sits between two
    // TRYs: ('2','3') and ('2','y') pass it, ('x','3') does not, which makes 2.
    int reached = 0;
    // The same text error type, and a store error built from a lifted DbError or passed on as is.
    auto sum = [&](char a, char b) -> Result<int> {
        auto first = TRY(parse_digit(a));
        ++reached;
        return first + TRY(parse_digit(b));
    };
    auto store_read = [&](char c, bool missing) -> StoreResult {
        if (missing)
            return std::unexpected(StoreError(NotFound {}));
        // The text is first wrapped in DbError, which converts to StoreError on return. The next
        // line already has the caller's error type and needs no lifting.
        auto digit = TRY(lift_error<DbError>(parse_digit(c)));
        auto again = TRY(StoreResult(digit));
        ++reached;
        return again;
    };

    EXPECT_EQ(sum('2', '3'), 5);
    EXPECT_EQ(sum('x', '3'), fail("not a digit: x"));
    EXPECT_EQ(sum('2', 'y'), fail("not a digit: y"));
    EXPECT_EQ(reached, 2);  // the early return skipped what follows the failing TRY

    EXPECT_EQ(store_read('7', false), 7);
    auto failed = store_read('z', false);
    ASSERT_FALSE(failed);
    ASSERT_TRUE(std::holds_alternative<DbError>(failed.error()));
    EXPECT_EQ(std::get<DbError>(failed.error()).message, "not a digit: z");
    EXPECT_TRUE(std::holds_alternative<NotFound>(store_read('7', true).error()));
    // Only store_read('7', false) added to the count; the missing and the non-digit calls returned
    // before the increment.
    EXPECT_EQ(reached, 3);
}

TEST(Result, lift_error_keeps_the_value_and_rewraps_only_the_error)
{
    auto moved = lift_error<DbError>(boxed(4));
    // Tests the expected first and the pointer second, so the dereference below cannot hit an
    // error or a null.
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ(**moved, 4);

    EXPECT_TRUE(lift_error<DbError>(Result<void>()).has_value());
    auto void_failure = lift_error<DbError>(Result<void>(fail("disk full")));
    ASSERT_FALSE(void_failure);
    EXPECT_EQ(void_failure.error().message, "disk full");

    // With a callable instead of a type, the new error type is whatever the callable returns, here
    // the length of the text: 14 for "not a digit: -".
    auto counted = lift_error(parse_digit('-'), [](std::string text) { return text.size(); });
    static_assert(std::is_same_v<decltype(counted), std::expected<int, std::size_t>>);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error(), std::string("not a digit: -").size());
    EXPECT_EQ(lift_error(parse_digit('8'), [](std::string text) { return text.size(); }), 8);
}

namespace {

// Two alternatives that each hold one string: a text converts to neither without being told which.
struct Conflict {
    std::string with;
};
struct Storage {
    std::string message;
};
using LedgerError = std::variant<NotFound, Conflict, Storage>;
template <typename T> using LedgerResult = std::expected<T, LedgerError>;

}

// Names the alternative that receives a plain text when TRY returns from a function with
// LedgerError. It has to be declared before the first use that would instantiate the primary
// template for this type.
template <> struct tarnu::TextErrorAs<LedgerError> {
    using type = Storage;
};

TEST(Result, try_lifts_a_lower_text_error_into_the_alternative_its_error_type_names)
{
    // Guards the premise of the test: if text converted by itself, the specialization would not be
    // needed to make the cases below pass.
    static_assert(!std::is_convertible_v<std::string, LedgerError>);
    auto record = [](char c) -> LedgerResult<int> {
        if (c == '!')
            return std::unexpected(LedgerError(Conflict { "another" }));
        auto digit = TRY(parse_digit(c));
        // TRY must also work as a statement on a void result, with a text error here and with the
        // caller's own error type on the next line.
        TRY(Result<void>());
        TRY(LedgerResult<void>());
        return digit;
    };
    auto checked = [](char c) -> LedgerResult<void> {
        TRY(Result<void>(fail(std::string("disk full at ") + c)));
        return {};
    };
    // The inner error already has the caller's type and passes through unchanged: '!' stays a
    // Conflict and is not turned into Storage.
    auto doubled = [&](char c) -> LedgerResult<int> { return TRY(record(c)) * 2; };
    // Text errors still pass on unchanged where the caller's error type is text.
    auto relayed = [&](char c) -> Result<int> { return TRY(parse_digit(c)) + 1; };

    EXPECT_EQ(record('4'), 4);
    auto failed = record('q');
    ASSERT_FALSE(failed);
    ASSERT_TRUE(std::holds_alternative<Storage>(failed.error()));
    EXPECT_EQ(std::get<Storage>(failed.error()).message, "not a digit: q");
    EXPECT_EQ(doubled('3'), 6);
    ASSERT_TRUE(std::holds_alternative<Conflict>(doubled('!').error()));
    EXPECT_EQ(std::get<Conflict>(doubled('!').error()).with, "another");
    EXPECT_EQ(std::get<Storage>(doubled('z').error()).message, "not a digit: z");
    EXPECT_EQ(std::get<Storage>(checked('c').error()).message, "disk full at c");
    EXPECT_EQ(relayed('1'), 2);
    EXPECT_EQ(relayed('w'), fail("not a digit: w"));
}

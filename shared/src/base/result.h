// result: the one error-carrying type that crosses module boundaries, and the one early return.
//
// A fallible operation returns Result<T>: the value, or the error text that the caller shows or
// passes on unchanged. A module whose callers tell its errors apart returns std::expected<T, E>
// with an error type of its own.
//
// TRY(expr) works for any std::expected: it yields the value, or returns the error from the
// caller, converted to the caller's error type (which must be constructible from it). A lower
// layer's error that is not is lifted once, at the module's edge, with lift_error:
//     auto statement = TRY(lift_error<DbError>(db.prepare(sql)));
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace tarnu {

template <typename T> using Result = std::expected<T, std::string>;

// Shorthand for the error branch: `return fail("Database not unlocked");`
inline std::unexpected<std::string> fail(std::string message)
{
    return std::unexpected<std::string>(std::move(message));
}

// The same value, or the error rewrapped by `rewrap(error)`.
template <typename T, typename E, typename Rewrap>
[[nodiscard]] std::expected<T, std::invoke_result_t<Rewrap, E&&>> lift_error(
    std::expected<T, E>&& result, Rewrap&& rewrap)
{
    using Lifted = std::expected<T, std::invoke_result_t<Rewrap, E&&>>;
    if (!result.has_value())
        return std::unexpected(std::invoke(std::forward<Rewrap>(rewrap), std::move(result).error()));
    if constexpr (std::is_void_v<T>)
        return Lifted();
    else
        return Lifted(std::in_place, std::move(result).value());
}

// The same value, or the error as ToError { error }: lift_error<DbError>(db.prepare(sql)).
template <typename ToError, typename T, typename E>
[[nodiscard]] std::expected<T, ToError> lift_error(std::expected<T, E>&& result)
{
    return lift_error(std::move(result), [](E&& error) { return ToError { std::move(error) }; });
}

}

// GNU statement expression: evaluates to the value, or returns the error from the caller.
#define TRY(expression)                                                                                                \
    ({                                                                                                                 \
        auto&& _tarnu_result = (expression);                                                                           \
        if (!_tarnu_result.has_value())                                                                                \
            return std::unexpected(std::move(_tarnu_result).error());                                                  \
        std::move(_tarnu_result).value();                                                                              \
    })

// result: the one error-carrying type that crosses module boundaries, and the one early return.
//
// A fallible operation returns Result<T>: the value, or the error text that the caller shows or
// passes on unchanged. A module whose callers tell its errors apart returns std::expected<T, E>
// with an error type of its own.
//
// TRY(expr) works for any std::expected: it yields the value, or returns the error from the
// caller, converted to the caller's error type E. An error that converts to E is passed on as is.
// A module whose E cannot be built from a lower layer's text (a variant of aggregates is, at best,
// ambiguous) names once, beside E, the alternative that such a text becomes:
//     template <> struct TextErrorAs<StoreError> { using type = store_error::DbError; };
// and TRY returns E(type { text }). Any other lift, with context of its own, uses lift_error:
//     auto value = TRY(lift_error(db.prepare(sql), [&](std::string text) { return fault(text); }));
#pragma once

#include <concepts>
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

// The alternative of error type E that a lower layer's text error becomes when TRY returns it
// from a function whose error type is E. Unspecialized: no such lift, the text must convert to E.
template <typename E> struct TextErrorAs;

// The error types that name an alternative for a lower layer's text.
template <typename E>
concept LiftsText = requires
{
    typename TextErrorAs<E>::type;
};

// E is what TRY may return an error of type From as: From converts to it, or From is text and E
// lifts text.
template <typename E, typename From>
concept PropagatedAs = std::is_convertible_v<From&&, E> || (std::same_as<From, std::string> && LiftsText<E>);

// What TRY returns: the error, to become the caller's std::expected<T, E> on conversion.
template <typename From> class PropagatedError {
public:
    template <typename Error>
    explicit PropagatedError(Error&& error)
        : m_error(std::forward<Error>(error))
    {
    }

    template <typename T, PropagatedAs<From> E> operator std::expected<T, E>() &&
    {
        if constexpr (std::is_convertible_v<From&&, E>)
            return std::unexpected<E>(std::move(m_error));
        else
            return std::unexpected<E>(E(typename TextErrorAs<E>::type { std::move(m_error) }));
    }

private:
    From m_error;
};
template <typename Error> PropagatedError(Error&&) -> PropagatedError<std::remove_cvref_t<Error>>;

}

// GNU statement expression: evaluates to the value, or returns the error from the caller.
#define TRY(expression)                                                                                                \
    ({                                                                                                                 \
        auto&& _tarnu_result = (expression);                                                                           \
        if (!_tarnu_result.has_value())                                                                                \
            return ::tarnu::PropagatedError(std::move(_tarnu_result).error());                                         \
        std::move(_tarnu_result).value();                                                                              \
    })

// result: the one error-carrying type that crosses module boundaries.
//
// A fallible operation returns Result<T>: the value, or the error text that the caller
// shows or passes on unchanged. TRY(expr) returns the error early or yields the value.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarnu {

template<typename T>
using Result = std::expected<T, std::string>;

// Shorthand for the error branch: `return fail("Database not unlocked");`
inline std::unexpected<std::string> fail(std::string message)
{
    return std::unexpected<std::string>(std::move(message));
}

}

// GNU statement expression: evaluates to the value, or returns the error from the caller.
#define TRY(expression)                                                  \
    ({                                                                   \
        auto&& _tarnu_result = (expression);                             \
        if (!_tarnu_result.has_value())                                  \
            return std::unexpected<std::string>(std::move(_tarnu_result).error()); \
        std::move(_tarnu_result).value();                                \
    })

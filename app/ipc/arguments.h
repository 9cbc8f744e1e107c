// arguments: reading a command's JSON arguments, by camelCase key at the top level of the
// argument object, with the shell's argument error texts.
//
// Every failure is "invalid args `{key}` for command `{command}`: " + reason, where the reason
// describes what was met and what was wanted, e.g. "invalid type: integer `5`, expected a
// string" (the same description the record readers of record_table.h use). Argument records
// (`input`) are read whole by read_record (record_table.h) through the `record<R>(key)` spec.
//
// Threads: an Args belongs to the one command call that reads it.
#pragma once

#include "app/ipc/reply_stream.h"
#include "base/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace tarnu {

struct CommandRequest {
    std::string name;                        // as sent by the page
    nlohmann::json args;                     // normally an object keyed by camelCase argument names
    bool bytes_payload { false };            // the page sent raw bytes instead of a JSON object
    std::shared_ptr<ReplyStream> stream {};  // set by a host that sends long replies as they are written
};

// "invalid args `{key}` for command `{command}`: " + reason
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// What a value is, for error texts: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"x\"", "sequence", "map". An out-of-range integer of ipc_json.h is an integer.
std::string describe_value(nlohmann::json const& value);
// "invalid type: {describe_value}, expected {expected}"
std::string invalid_type_text(nlohmann::json const& value, std::string_view expected);

// The keyed arguments of one request. Each getter fails with the full "invalid args ..." text.
// Non-object arguments have no keys (every required key is missing).
class Args {
public:
    Args(std::string command, nlohmann::json& raw, bool bytes_payload = false);

    std::string const& command() const { return m_command; }
    nlohmann::json const& raw() const { return m_raw; }

    [[nodiscard]] Result<std::string> text(std::string_view key) const;
    // Absent or null: none. A bytes payload fails as it does for a required key.
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
    [[nodiscard]] Result<bool> boolean(std::string_view key) const;

    // The value under a required key (missing or bytes payload: the argument error).
    [[nodiscard]] Result<nlohmann::json const*> required(std::string_view key) const;
    // Moves the value under a required key out of the arguments (a record is read once, and its
    // free-form data is not copied). Later reads of that key find null.
    [[nodiscard]] Result<nlohmann::json> take(std::string_view key);
    // The value under a key, or nullptr when absent. Does not fail.
    nlohmann::json const* find(std::string_view key) const;

private:
    std::string m_command;
    nlohmann::json& m_raw;
    bool m_bytes_payload;
};

// Argument specs for the command templates: each names its key and decodes one value.
struct TextArg {
    std::string_view key;
    using type = std::string;
    Result<type> decode(Args& a) const { return a.text(key); }
};
struct OptionalTextArg {
    std::string_view key;
    using type = std::optional<std::string>;
    Result<type> decode(Args& a) const { return a.optional_text(key); }
};
struct BoolArg {
    std::string_view key;
    using type = bool;
    Result<type> decode(Args& a) const { return a.boolean(key); }
};

inline TextArg text(std::string_view key) { return { key }; }
inline OptionalTextArg optional_text(std::string_view key) { return { key }; }
inline BoolArg boolean(std::string_view key) { return { key }; }
// record<R>(key): see record_table.h.

// The argument list of a command, in decoding order.
template <typename... Specs> std::tuple<Specs...> args(Specs... specs) { return { std::move(specs)... }; }

// Decodes every spec in order; the first failure is returned and later specs are not looked at.
template <typename... Specs>
[[nodiscard]] Result<std::tuple<typename Specs::type...>> decode_args(Args& a, std::tuple<Specs...> const& specs)
{
    std::tuple<std::optional<typename Specs::type>...> values;
    std::optional<std::string> error;
    [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        (void)(... && [&] {
            auto decoded = std::get<I>(specs).decode(a);
            if (!decoded) {
                error = std::move(decoded).error();
                return false;
            }
            std::get<I>(values).emplace(std::move(*decoded));
            return true;
        }());
    }
    (std::index_sequence_for<Specs...> {});
    if (error)
        return fail(std::move(*error));
    return std::apply([](auto&... v) { return std::tuple<typename Specs::type...>(std::move(*v)...); }, values);
}

}

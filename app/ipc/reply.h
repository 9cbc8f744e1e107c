// reply: how a command's success value is written for the page.
//
// A reply is a JSON value whose objects keep their keys in insertion order (`Reply`), written to
// text by write_reply_json (json/json_text.h: compact, shortest round-trip floats with a point,
// NaN and the infinities as null, control characters escaped, other characters as UTF-8).
//
// to_reply(value) encodes one value as the page receives it:
//   std::monostate / nullptr -> null; bool; integers -> number; floating -> number, non-finite
//   -> null; text -> string; Bytes -> array of numbers 0..255; std::optional<T> -> T or null;
//   std::vector<T> -> array; nlohmann::json (a `data` value) -> as is, objects with keys in
//   ascending byte order; RawJson -> its text, which is already in that form; Reply -> as is;
//   a record with a table (record_table.h) -> an object
//   with every field in table order.
//
// Pure: no shared state, callable from any thread.
#pragma once

#include "app/ipc/reply_stream.h"
#include "base/bytes.h"
#include "base/result.h"
#include "json/json_text.h"
#include "json/raw_json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnu {

using Reply = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

namespace detail {
template <typename T> struct is_optional : std::false_type {
};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {
};
template <typename T> struct is_vector : std::false_type {
};
template <typename T, typename A> struct is_vector<std::vector<T, A>> : std::true_type {
};
template <typename T> struct is_result : std::false_type {
};
template <typename T> struct is_result<Result<T>> : std::true_type {
};
}

namespace detail {
template <typename T> struct is_record_list : std::false_type {
};
}

// A record type R is described by `record_table(std::type_identity<R>)`, found by
// argument-dependent lookup (see record_table.h).
template <typename R>
concept DescribedRecord = requires
{
    record_table(std::type_identity<R> {});
};

template <typename T> Reply to_reply(T const& value);

template <DescribedRecord R> Reply record_reply(R const& record);

namespace detail {
template <DescribedRecord R, typename A> struct is_record_list<std::vector<R, A>> : std::true_type {
};
}

// Writes the JSON text of a value straight into `out`, by the same rules as to_reply and
// write_reply_json, without building a tree first.
template <typename T> void append_reply(std::string& out, T const& value);
template <DescribedRecord R> void append_record_reply(std::string& out, R const& record);

// A reply that is already JSON text (written by append_reply); write_reply_json copies it.
inline Reply json_text_reply(std::string const& text)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    return Reply::binary(Reply::binary_t::container_type(bytes, bytes + text.size()), JSON_TEXT_SUBTYPE);
}

inline Reply bytes_reply(std::span<std::uint8_t const> bytes)
{
    Reply array = Reply::array();
    auto& elements = array.get_ref<Reply::array_t&>();
    elements.reserve(bytes.size());
    for (auto byte : bytes)
        elements.emplace_back(static_cast<std::uint64_t>(byte));
    return array;
}
inline Reply float_reply(double value) { return std::isfinite(value) ? Reply(value) : Reply(nullptr); }
inline Reply optional_text_reply(std::optional<std::string> const& text)
{
    return text ? Reply(*text) : Reply(nullptr);
}
// A `data` value: nlohmann::json iterates objects in byte order of their keys, and the ordered
// copy keeps that order.
inline Reply data_reply(nlohmann::json const& value) { return Reply(value); }

inline std::string write_reply_json(Reply const& value) { return json_text(value); }
inline std::string format_reply_float(double value) { return format_json_float(value); }

template <typename T> Reply to_reply(T const& value)
{
    if constexpr (std::is_same_v<T, Reply>) {
        return value;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return data_reply(value);
    } else if constexpr (std::is_same_v<T, RawJson>) {
        // The text's objects are in byte order of their keys, which the ordered parse keeps.
        return Reply::parse(value.text());
    } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
        return nullptr;
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
        return value;
    } else if constexpr (std::is_floating_point_v<T>) {
        return float_reply(value);
    } else if constexpr (std::is_convertible_v<T const&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return bytes_reply(value);
    } else if constexpr (detail::is_optional<T>::value) {
        return value ? to_reply(*value) : Reply(nullptr);
    } else if constexpr (detail::is_vector<T>::value) {
        Reply out = Reply::array();
        out.get_ref<Reply::array_t&>().reserve(value.size());
        for (auto const& element : value)
            out.push_back(to_reply(element));
        return out;
    } else if constexpr (DescribedRecord<T>) {
        return record_reply(value);
    } else {
        static_assert(sizeof(T) == 0, "no reply form for this type: give it a record_table (record_table.h)");
    }
}

template <typename T> void append_reply(std::string& out, T const& value)
{
    if constexpr (std::is_same_v<T, Reply> || std::is_same_v<T, nlohmann::json>) {
        append_json_text(out, value);
    } else if constexpr (std::is_same_v<T, RawJson>) {
        out += value.text();
    } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
        out += "null";
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        append_json_float(out, value);
    } else if constexpr (std::is_convertible_v<T const&, std::string_view>) {
        append_json_string(out, std::string_view(value));
    } else if constexpr (std::is_same_v<T, Bytes>) {
        // A photo may be megabytes: at most four characters a byte, written without a number
        // conversion each.
        out.reserve(out.size() + value.size() * 4 + 2);
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i)
                out += ',';
            unsigned const byte = value[i];
            if (byte >= 100)
                out += static_cast<char>('0' + byte / 100);
            if (byte >= 10)
                out += static_cast<char>('0' + byte / 10 % 10);
            out += static_cast<char>('0' + byte % 10);
        }
        out += ']';
    } else if constexpr (detail::is_optional<T>::value) {
        if (value)
            append_reply(out, *value);
        else
            out += "null";
    } else if constexpr (detail::is_vector<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i)
                out += ',';
            append_reply(out, value[i]);
        }
        out += ']';
    } else if constexpr (DescribedRecord<T>) {
        append_record_reply(out, value);
    } else {
        static_assert(sizeof(T) == 0, "no reply form for this type: give it a record_table (record_table.h)");
    }
}

// Builds an object field by field for a reply that has no record of its own:
//     ReplyObject().add("id", id).add("count", n).take()
class ReplyObject {
public:
    ReplyObject()
        : m_value(Reply::object())
    {
    }
    template <typename T> ReplyObject& add(std::string_view key, T const& value)
    {
        m_value[std::string(key)] = to_reply(value);
        return *this;
    }
    Reply take() { return std::move(m_value); }

private:
    Reply m_value;
};

// Turns a body's outcome into the reply: Result<void> or void -> null; Result<T> or T -> to_reply.
template <typename F> Result<Reply> encode_outcome(F&& produce)
{
    using Produced = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<Produced>) {
        produce();
        return Reply(nullptr);
    } else if constexpr (detail::is_result<Produced>::value) {
        auto outcome = produce();
        if (!outcome)
            return fail(std::move(outcome).error());
        if constexpr (std::is_void_v<typename Produced::value_type>)
            return Reply(nullptr);
        else if constexpr (detail::is_record_list<typename Produced::value_type>::value) {
            // A list of records (10,000 debtors, say) goes straight into one text buffer.
            std::string text;
            append_reply(text, *outcome);
            return json_text_reply(text);
        } else if constexpr (std::is_same_v<typename Produced::value_type, Reply>)
            return std::move(*outcome);  // a list's text may be megabytes
        else if constexpr (std::is_same_v<typename Produced::value_type, std::string>)
            return Reply(std::move(*outcome));  // a session token moves on: no copy is left unwiped
        else
            return to_reply(*outcome);
    } else {
        return to_reply(produce());
    }
}

// A list of records written while it is read: `visit_rows(write)` calls write(record) for each
// row in order and returns Result<void>. Given the host's stream, a long list goes out in pieces
// as it is written, and the reply is then only its end (reply_stream.h); otherwise nothing of a
// list that fails is replied.
inline constexpr std::size_t REPLY_PIECE_SIZE = 256 * 1024;

// The text of such a list as its pieces arrive in order: held until there is enough to stream
// (or to the end), then handed to the stream piece by piece. Each piece starts with the comma
// before its first row; the first piece's becomes the opening bracket.
class ListReplyText {
public:
    explicit ListReplyText(ReplyStream* stream)
        : m_stream(stream)
    {
    }
    void add(std::string piece);
    // The reply once every piece is in, or the list's error after them.
    [[nodiscard]] Result<Reply> finish(std::optional<std::string> error);

private:
    ReplyStream* m_stream;
    std::vector<std::string> m_held;
    std::size_t m_held_size { 0 };
    bool m_opened { false };
    bool m_streaming { false };
};

template <DescribedRecord R, typename VisitRows>
Result<Reply> record_list_reply(ReplyStream* stream, VisitRows&& visit_rows)
{
    ListReplyText list(stream);
    std::string piece;
    auto visited = visit_rows([&](R const& record) {
        piece += ',';
        append_record_reply(piece, record);
        if (piece.size() >= REPLY_PIECE_SIZE)
            list.add(std::exchange(piece, std::string()));
    });
    list.add(std::move(piece));
    if (!visited)
        return list.finish(std::move(visited).error());
    return list.finish(std::nullopt);
}

}

#include "app/ipc/record_table.h"

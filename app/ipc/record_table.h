// record_table: a record described once, as a table of its fields, from which generic code reads
// the record from the page's JSON and writes it into a reply.
//
// Describe a record in its command area's tables (app/ipc/tables/), in namespace tarnu:
//
//     constexpr auto record_table(std::type_identity<DebtInput>)
//     {
//         return describe_record("DebtInput",          // value text "struct DebtInput"
//             field("debtor_id", &DebtInput::debtor_id),
//             field("amount", &DebtInput::amount),
//             ...);
//     }
//
// The field order is the declaration order: the order of the array form and of the reply's
// keys. The member's type chooses how the field is read and written:
//   std::string          required text             std::optional<std::string>  optional text
//   double               float (any number)        std::optional<std::int64_t> optional integer
//   std::int64_t         integer (64-bit signed)   bool / std::optional<bool>  boolean
//   Bytes                array of integers 0..255  nlohmann::json              any JSON, required,
//   std::optional<nlohmann::json>  any JSON, optional (null: none)             null accepted
// A reply-only field may name a function that maps the member before it is written:
//     field("tone", &RecommendationView::tone, tone_name)
//
// read_record<R>(value) accepts the object form (keys matched exactly, ascending key order,
// unknown keys passed over, null is none for optional fields; the first failing member, then
// the first missing required field, is reported) and the array form (every field in order).
// Error texts: "missing field `k`", "duplicate field `k`", "invalid type: ..., expected ...",
// "invalid value: integer `n`, expected i64|u8", "invalid length N, expected struct R with M
// elements", "invalid length N, expected fewer elements in array".
//
// Pure: no shared state, callable from any thread.
#pragma once

#include "app/ipc/arguments.h"
#include "app/ipc/reply.h"
#include "json/ipc_json.h"
#include "records/record_columns.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnu {

template <typename R, typename M, typename Map = std::nullptr_t> struct RecordField {
    using record_type = R;
    using member_type = M;
    std::string_view key;
    M R::*member;
    Map map {};  // reply only: applied to the member before it is written
};

template <typename R, typename M> constexpr RecordField<R, M> field(std::string_view key, M R::*member)
{
    return { key, member };
}
template <typename R, typename M, typename Map>
constexpr RecordField<R, M, Map> field(std::string_view key, M R::*member, Map map)
{
    return { key, member, map };
}

template <typename R, typename... Fields> struct RecordTable {
    std::string_view name;  // "DebtInput"
    std::tuple<Fields...> fields;
};

template <typename First, typename... Rest>
constexpr auto describe_record(std::string_view name, First first, Rest... rest)
{
    using R = typename First::record_type;
    static_assert((std::is_same_v<R, typename Rest::record_type> && ...), "every field must belong to the same record");
    return RecordTable<R, First, Rest...> { name, { first, rest... } };
}

namespace detail {

// The positions of the table's selected columns (those the record holds), in table order.
template <auto const& Columns> constexpr auto selected_positions()
{
    constexpr std::size_t count = [] {
        std::size_t selected = 0;
        for (auto const& entry : Columns)
            selected += is_selected(entry);
        return selected;
    }();
    std::array<std::size_t, count> positions {};
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(Columns); ++i) {
        if (is_selected(Columns[i]))
            positions[at++] = i;
    }
    return positions;
}

template <auto const& Columns, auto Positions, std::size_t... I>
constexpr auto describe_columns(std::string_view name, std::index_sequence<I...>, auto... more)
{
    return describe_record(name,
        field(field_name_of(Columns[Positions[I]]),
            std::get<Columns[Positions[I]].member.index()>(Columns[Positions[I]].member))...,
        more...);
}

}

// A record whose fields are its stored columns (a record_columns.h table), under the record's
// names for them and in their order, the columns it does not hold left out: the table that
// describes the record's row describes its IPC form. Fields that are no column of the table
// (`more`, made by field()) follow them.
template <auto const& Columns> constexpr auto describe_columns(std::string_view name, auto... more)
{
    constexpr auto positions = detail::selected_positions<Columns>();
    return detail::describe_columns<Columns, positions>(name, std::make_index_sequence<positions.size()> {}, more...);
}

namespace detail {

// The positions of the columns an input fills, in table order.
template <auto const& Columns> constexpr auto input_positions()
{
    constexpr std::size_t count = [] {
        std::size_t filled = 0;
        for (auto const& entry : Columns)
            filled += entry.input.index() != 0;
        return filled;
    }();
    std::array<std::size_t, count> positions {};
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(Columns); ++i) {
        if (Columns[i].input.index() != 0)
            positions[at++] = i;
    }
    return positions;
}

template <auto const& Columns, auto Positions, std::size_t... I>
constexpr auto describe_input(std::string_view name, std::index_sequence<I...>)
{
    return describe_record(name,
        field(Columns[Positions[I]].column,
            std::get<Columns[Positions[I]].input.index()>(Columns[Positions[I]].input))...);
}

}

// The input record of a record_columns.h table: the input members its rows name, under their
// columns' names and in table order.
template <auto const& Columns> constexpr auto describe_input(std::string_view name)
{
    constexpr auto positions = detail::input_positions<Columns>();
    return detail::describe_input<Columns, positions>(name, std::make_index_sequence<positions.size()> {});
}

// Whether the input record's fields are `owner` (when given) and then the columns an update of
// the record writes, under their names and in table order: a content column added to the
// record without its input field fails the check.
template <typename Input, auto const& Columns> constexpr bool input_names_content_columns(std::string_view owner = {})
{
    auto const input = std::apply(
        [](auto const&... f) { return std::array<std::string_view, sizeof...(f)> { f.key... }; },
        record_table(std::type_identity<Input> {}).fields);
    std::size_t next = 0;
    if (!owner.empty()) {
        if (input.empty() || input[0] != owner)
            return false;
        ++next;
    }
    for (auto const& entry : Columns) {
        if (!updated_by(Update::Content, entry.role))
            continue;
        if (next == input.size() || input[next] != entry.column)
            return false;
        ++next;
    }
    return next == input.size();
}

namespace detail {

template <typename T> inline constexpr bool is_required_field = !is_optional<T>::value;

[[nodiscard]] Result<Bytes> read_bytes(nlohmann::json&& value);
[[nodiscard]] Result<std::int64_t> read_integer(nlohmann::json const& value);

// One value by the member's type; `value` is consumed.
template <typename T> Result<T> read_value(nlohmann::json&& value)
{
    if constexpr (is_optional<T>::value) {
        if (value.is_null())
            return T();
        return T(TRY(read_value<typename T::value_type>(std::move(value))));
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string())
            return fail(invalid_type_text(value, "a string"));
        return std::move(value.get_ref<std::string&>());
    } else if constexpr (std::is_same_v<T, double>) {
        if (auto digits = out_of_range_integer(value))
            return std::strtod(std::string(*digits).c_str(), nullptr);
        if (!value.is_number())
            return fail(invalid_type_text(value, "f64"));
        return value.get<double>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return read_integer(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean())
            return fail(invalid_type_text(value, "a boolean"));
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return read_bytes(std::move(value));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        to_plain_json(value);  // free-form data is kept as it was sent
        return std::move(value);
    } else if constexpr (std::is_same_v<T, RawJson>) {
        to_plain_json(value);
        return RawJson(value);
    } else {
        static_assert(sizeof(T) == 0, "no reader for this field type");
    }
}

template <typename R, typename Table>
Result<void> read_field(Table const& table, std::size_t index, R& record, nlohmann::json&& value)
{
    Result<void> outcome;
    [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        (void)((index == I ? (
                    [&] {
                        auto const& f = std::get<I>(table.fields);
                        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                        auto read = read_value<M>(std::move(value));
                        if (read)
                            record.*(f.member) = std::move(*read);
                        else
                            outcome = fail(std::move(read).error());
                    }(),
                    true)
                           : false)
            || ...);
    }
    (std::make_index_sequence<std::tuple_size_v<decltype(table.fields)>> {});
    return outcome;
}

}

// The record read from an `input` value (consumed). The error is the reader's message alone.
template <DescribedRecord R> [[nodiscard]] Result<R> read_record(nlohmann::json value)
{
    static constexpr auto table = record_table(std::type_identity<R> {});
    constexpr std::size_t count = std::tuple_size_v<decltype(table.fields)>;
    static constexpr auto keys
        = std::apply([](auto const&... f) { return std::array<std::string_view, count> { f.key... }; }, table.fields);
    static constexpr auto required = std::apply(
        [](auto const&... f) {
            return std::array<bool, count> {
                detail::is_required_field<typename std::remove_cvref_t<decltype(f)>::member_type>...
            };
        },
        table.fields);

    R record {};
    if (value.is_object()) {
        std::array<bool, count> seen {};
        // nlohmann keeps object members in a std::map: iteration is ascending byte order of keys.
        for (auto& [key, member] : value.get_ref<nlohmann::json::object_t&>()) {
            std::size_t index = 0;
            while (index < count && keys[index] != key)
                ++index;
            if (index == count)
                continue;
            if (seen[index])
                return fail(fmt::format("duplicate field `{}`", key));
            seen[index] = true;
            TRY(detail::read_field(table, index, record, std::move(member)));
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!seen[i] && required[i])
                return fail(fmt::format("missing field `{}`", keys[i]));
        }
        return record;
    }
    if (value.is_array()) {
        auto& elements = value.get_ref<nlohmann::json::array_t&>();
        for (std::size_t i = 0; i < count; ++i) {
            if (i >= elements.size())
                return fail(fmt::format(
                    "invalid length {}, expected struct {} with {} elements", elements.size(), table.name, count));
            TRY(detail::read_field(table, i, record, std::move(elements[i])));
        }
        if (elements.size() > count)
            return fail(fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
        return record;
    }
    return fail(invalid_type_text(value, fmt::format("struct {}", table.name)));
}

template <DescribedRecord R> Reply record_reply(R const& record)
{
    static constexpr auto table = record_table(std::type_identity<R> {});
    Reply out = Reply::object();
    std::apply(
        [&](auto const&... f) {
            auto add = [&](auto const& one) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(one.map)>, std::nullptr_t>)
                    out[std::string(one.key)] = to_reply(record.*(one.member));
                else
                    out[std::string(one.key)] = to_reply(one.map(record.*(one.member)));
            };
            (add(f), ...);
        },
        table.fields);
    return out;
}

template <DescribedRecord R> void append_record_reply(std::string& out, R const& record)
{
    static constexpr auto table = record_table(std::type_identity<R> {});
    out += '{';
    bool first = true;
    std::apply(
        [&](auto const&... f) {
            auto add = [&](auto const& one) {
                if (!first)
                    out += ',';
                first = false;
                // Keys are this program's own field names: nothing in them needs an escape.
                out += '"';
                out += one.key;
                out += "\":";
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(one.map)>, std::nullptr_t>)
                    append_reply(out, record.*(one.member));
                else
                    append_reply(out, one.map(record.*(one.member)));
            };
            (add(f), ...);
        },
        table.fields);
    out += '}';
}

// The argument spec of a record: record<DebtInput>("input") reads the key's value whole.
template <DescribedRecord R> struct RecordArg {
    std::string_view key;
    using type = R;
    Result<type> decode(Args& a) const
    {
        auto value = TRY(a.take(key));
        auto decoded = read_record<R>(std::move(value));
        if (!decoded)
            return fail(invalid_args_text(a.command(), key, decoded.error()));
        return decoded;
    }
};
template <DescribedRecord R> RecordArg<R> record(std::string_view key) { return { key }; }

}

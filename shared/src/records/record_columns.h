// record_columns: a synchronized record described once, as a table of its columns, and what is
// derived from that table: the select list and row reader, the INSERT and UPDATE statements,
// the creation payload's records, the register's field names, the wire-field-to-column map and
// the writes of a received record.
//
// A record's table lists its columns in select order. Each entry names the column, the record's
// member that holds it, and, for a column that travels, its sync field name, its creation
// payload tag and whether the payload may leave it out. A record that travels inside its
// owner's data instead (debts in their debtor's) names its columns' members there by their sync
// fields, without tags. The derivations are pure and callable from any thread; the SQL texts
// they build come from the tables alone, never from a caller.
// The received-record writes run on the caller's connection, as the apply step does.
#pragma once

#include "base/result.h"
#include "database/change_payloads.h"
#include "database/sqlite.h"
#include "json/raw_json.h"

#include <array>
#include <charconv>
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

// What a column is to its record. Every role but Joined is written at creation.
enum class ColumnRole {
    Key,         // id and owner, never written by an update, never carried by sync; with a sync
                 // field, the record's identity in its owner's data
    Owner,       // the record it belongs to: carried by sync like a Field, never written by an update
    Field,       // a field of the record's content, carried by sync
    Carried,     // in the creation payload only: no register, never merged, never updated
    Local,       // this device's own: never travels, never updated
    LocalField,  // a field of the record's content that never travels: written by an update
    Mirrored,    // a field carried inside its owner's data under its sync field: written by an
                 // update, no register, no payload tag
    CreatedAt,   // the creation time
    UpdatedAt,   // the time of the last change
    Joined,      // a column of a joined table, read only; its name carries that table's alias
};

// Whether a field's creation payload (or its owner's data) may leave it out (and the decoder
// then leaves it absent).
enum class InPayload { Required, Optional };

// How a column's text is read: Lenient takes a number the engine stored there as its text.
enum class ColumnRead { Strict, Lenient };

// The record a writer of Record takes in (DebtorInput for Debtor), for a record whose content
// columns are filled from one: specialize beside the record's table, before it.
struct NoInput { };
template <typename Record> struct input_record {
    using type = NoInput;
};
template <typename Record> using InputOf = typename input_record<Record>::type;

template <typename Record> struct RecordColumn {
    std::string_view column;
    ColumnRole role;
    // Where the column's value goes: text, optional text, JSON text (read leniently), an
    // optional integer (carried as its decimal text), a number (carried as its shortest exact
    // text), an integer, a flag (stored as 1 or 0), or nothing (written only, never selected).
    std::variant<std::string Record::*, std::optional<std::string> Record::*, RawJson Record::*,
        std::optional<std::int64_t> Record::*, double Record::*, std::int64_t Record::*, bool Record::*, std::monostate>
        member;
    // Owner, Field, Carried: the name in change events and registers; Mirrored (and a Key in
    // the same record): the member's name in the owner's data.
    std::string_view sync_field {};
    std::uint16_t payload_tag { 0 };  // Owner, Field, Carried: the record's tag in the creation payload
    InPayload in_payload { InPayload::Required };
    ColumnRead read { ColumnRead::Strict };
    // Joined: the record's name for the column (its IPC key) where it is not the name after
    // the alias.
    std::string_view field_name {};
    // A content column of a record with an input: the input's member that fills it (text,
    // optional text, or a JSON tree for a JSON column). Its IPC key is the column's name.
    std::variant<std::monostate, std::string InputOf<Record>::*, std::optional<std::string> InputOf<Record>::*,
        nlohmann::json InputOf<Record>::*>
        input {};
};

// A Joined column `column` (alias-qualified) read into `member`, which the record names
// `field_name` (by default the column's name after the alias).
template <typename Record, typename Member>
constexpr RecordColumn<Record> joined(std::string_view column, Member Record::*member, std::string_view field_name = {},
    ColumnRead read = ColumnRead::Strict)
{
    return { .column = column, .role = ColumnRole::Joined, .member = member, .read = read, .field_name = field_name };
}

// Roles whose value is in the creation payload.
constexpr bool travels(ColumnRole role)
{
    return role == ColumnRole::Owner || role == ColumnRole::Field || role == ColumnRole::Carried;
}
// Roles with a register, merged from a received change.
constexpr bool registered(ColumnRole role) { return role == ColumnRole::Owner || role == ColumnRole::Field; }

// Which of a record's travelling columns a list of fields names.
enum class Fields {
    Registered,  // the register fields of a creation
    Updated,     // what a local update writes and sends
};
constexpr bool in_fields(Fields fields, ColumnRole role)
{
    return fields == Fields::Registered ? registered(role) : role == ColumnRole::Field;
}

// Which columns an update writes: the record's whole content (Field, LocalField, Mirrored), or
// only what its owner's data carries (a mirror received from a peer).
enum class Update { Content, Mirrored };
constexpr bool updated_by(Update update, ColumnRole role)
{
    if (update == Update::Mirrored)
        return role == ColumnRole::Mirrored;
    return role == ColumnRole::Field || role == ColumnRole::LocalField || role == ColumnRole::Mirrored;
}

template <typename Record> constexpr bool is_selected(RecordColumn<Record> const& entry)
{
    return !std::holds_alternative<std::monostate>(entry.member);
}

// Whether the column is a member of the record's entry in its owner's data.
template <typename Record> constexpr bool in_mirror(RecordColumn<Record> const& entry)
{
    return (entry.role == ColumnRole::Key || entry.role == ColumnRole::Mirrored) && !entry.sync_field.empty();
}

// The record's name for a column: a Joined column's field_name, or its name after the alias.
template <typename Record> constexpr std::string_view field_name_of(RecordColumn<Record> const& entry)
{
    if (!entry.field_name.empty())
        return entry.field_name;
    auto dot = entry.column.find('.');
    return dot == std::string_view::npos ? entry.column : entry.column.substr(dot + 1);
}

// A column whose value a text reads and writes as it is stored (merges write text).
template <typename Record> constexpr bool is_text(RecordColumn<Record> const& entry)
{
    return std::holds_alternative<std::string Record::*>(entry.member)
        || std::holds_alternative<std::optional<std::string> Record::*>(entry.member)
        || std::holds_alternative<RawJson Record::*>(entry.member);
}

// One value per table entry, in table order, as stored: std::nullopt is NULL.
using StoredValues = std::vector<std::optional<std::string>>;

template <typename Record> using RecordColumns = std::span<RecordColumn<Record> const>;

// The position of a column in its table (and so in the select list); for a name that is not in
// the table, the table's size. Lets orders name their columns instead of counting them.
template <typename Record> constexpr int column_position(RecordColumns<Record> columns, std::string_view name)
{
    int position = 0;
    for (auto const& entry : columns) {
        if (entry.column == name)
            return position;
        ++position;
    }
    return position;
}

// Whether the column's input member is right for it: none, or on a content column of a record
// with an input, one whose member holds the same kind (text, optional text, JSON), and every
// content column of such a record has one.
template <typename Record> constexpr bool input_fits(RecordColumn<Record> const& entry)
{
    if (std::is_same_v<InputOf<Record>, NoInput> || !updated_by(Update::Content, entry.role))
        return entry.input.index() == 0;
    if (std::holds_alternative<std::string Record::*>(entry.member))
        return entry.input.index() == 1;
    if (std::holds_alternative<std::optional<std::string> Record::*>(entry.member))
        return entry.input.index() == 2;
    if (std::holds_alternative<RawJson Record::*>(entry.member))
        return entry.input.index() == 3;
    return false;
}

// The checks a table must pass, used in static_assert beside each table: every column named,
// no column, sync field or payload tag named twice; every column that travels has a sync field
// and a tag, nothing else has a tag; a Mirrored column has a sync field, and only those and
// Keys do besides; a registered column is text (merges write text), a Mirrored one text or a
// number; only a Joined column has a field name; only a Local column goes without a member, and
// those come last, so that table positions are select positions; exactly one CreatedAt, at
// most one UpdatedAt.
template <typename Record> constexpr bool columns_are_consistent(RecordColumns<Record> columns)
{
    int created = 0;
    int updated = 0;
    bool unselected_seen = false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto const& entry = columns[i];
        bool sync = travels(entry.role);
        if (entry.column.empty())
            return false;
        bool mirrored = entry.role == ColumnRole::Mirrored;
        if (sync != (entry.payload_tag != 0))
            return false;
        if ((sync || mirrored) ? entry.sync_field.empty() : !entry.sync_field.empty() && entry.role != ColumnRole::Key)
            return false;
        if (registered(entry.role) && !is_text(entry))
            return false;
        if (mirrored && !is_text(entry) && !std::holds_alternative<double Record::*>(entry.member))
            return false;
        if (!entry.field_name.empty() && entry.role != ColumnRole::Joined)
            return false;
        if (!input_fits(entry))
            return false;
        if (!is_selected(entry) && entry.role != ColumnRole::Local)
            return false;
        if (is_selected(entry) && unselected_seen)
            return false;
        unselected_seen = unselected_seen || !is_selected(entry);
        created += entry.role == ColumnRole::CreatedAt;
        updated += entry.role == ColumnRole::UpdatedAt;
        for (std::size_t j = i + 1; j < columns.size(); ++j) {
            auto const& other = columns[j];
            if (entry.column == other.column || (!entry.sync_field.empty() && entry.sync_field == other.sync_field)
                || (sync && entry.payload_tag == other.payload_tag))
                return false;
        }
    }
    return created == 1 && updated <= 1;
}

// The table `columns` with `joined` read right after its column `after`: a select that reads
// the record with columns of a joined table between its own. With no such column the joined
// entries are left unnamed, which columns_are_consistent refuses.
template <typename Record, std::size_t N, std::size_t M>
constexpr std::array<RecordColumn<Record>, N + M> with_joined(
    RecordColumn<Record> const (&columns)[N], std::string_view after, RecordColumn<Record> const (&joined)[M])
{
    std::array<RecordColumn<Record>, N + M> out {};
    std::size_t at = 0;
    for (auto const& entry : columns) {
        out[at++] = entry;
        if (entry.column == after) {
            for (auto const& extra : joined)
                out[at++] = extra;
        }
    }
    return out;
}

// "a, b, c".
inline std::string column_list(std::span<std::string_view const> names)
{
    std::string list;
    for (auto name : names)
        list.append(list.empty() ? "" : ", ").append(name);
    return list;
}

// The written columns' names (every role but Joined), in table order.
template <typename Record> std::vector<std::string_view> column_names(RecordColumns<Record> columns)
{
    std::vector<std::string_view> names;
    for (auto const& entry : columns) {
        if (entry.role != ColumnRole::Joined)
            names.push_back(entry.column);
    }
    return names;
}

// The selected columns in table order, the record's own prefixed with "{alias}." when an alias
// is given (Joined columns carry their own).
template <typename Record> std::string select_list(RecordColumns<Record> columns, std::string_view alias = {})
{
    std::string list;
    for (auto const& entry : columns) {
        if (!is_selected(entry))
            continue;
        list.append(list.empty() ? "" : ", ");
        if (!alias.empty() && entry.role != ColumnRole::Joined)
            list.append(alias).append(".");
        list.append(entry.column);
    }
    return list;
}

template <typename Record> std::string select_columns_sql(RecordColumns<Record> columns, std::string_view table)
{
    return "SELECT " + select_list(columns) + " FROM " + std::string(table);
}

// INSERT of every column of the table and then the extra columns, bound ?1 .. ?n in that order.
template <typename Record>
std::string insert_sql(
    RecordColumns<Record> columns, std::string_view table, std::span<std::string_view const> extra_columns = {})
{
    auto names = column_names(columns);
    names.insert(names.end(), extra_columns.begin(), extra_columns.end());
    std::string sql = "INSERT INTO " + std::string(table) + " (" + column_list(names) + ") VALUES (";
    for (std::size_t i = 1; i <= names.size(); ++i)
        sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return sql + ")";
}

// UPDATE of the columns `update` writes (?1 .. ?k in table order) and the UpdatedAt column
// (?k+1), for the row whose Key columns match ?k+2 .. in table order, returning the CreatedAt
// column.
template <typename Record>
std::string update_sql(RecordColumns<Record> columns, std::string_view table, Update update = Update::Content)
{
    std::string set;
    std::string where;
    std::string_view created_at;
    std::string_view updated_at;
    int bound = 0;
    for (auto const& entry : columns) {
        if (updated_by(update, entry.role)) {
            ++bound;
            set += (bound > 1 ? ", " : "") + std::string(entry.column) + " = ?" + std::to_string(bound);
        } else if (entry.role == ColumnRole::CreatedAt)
            created_at = entry.column;
        else if (entry.role == ColumnRole::UpdatedAt)
            updated_at = entry.column;
    }
    set += ", " + std::string(updated_at) + " = ?" + std::to_string(++bound);
    for (auto const& entry : columns) {
        if (entry.role == ColumnRole::Key) {
            ++bound;
            where += (where.empty() ? "" : " AND ") + std::string(entry.column) + " = ?" + std::to_string(bound);
        }
    }
    return "UPDATE " + std::string(table) + " SET " + set + " WHERE " + where + " RETURNING "
        + std::string(created_at);
}

// The sync field names of those fields, in table order.
template <typename Record>
std::vector<std::string> sync_fields(RecordColumns<Record> columns, Fields fields = Fields::Registered)
{
    std::vector<std::string> names;
    for (auto const& entry : columns) {
        if (in_fields(fields, entry.role))
            names.emplace_back(entry.sync_field);
    }
    return names;
}

// The column behind a registered field's sync field name.
template <typename Record>
std::optional<std::string_view> column_of_sync_field(RecordColumns<Record> columns, std::string_view field)
{
    for (auto const& entry : columns) {
        if (registered(entry.role) && entry.sync_field == field)
            return entry.column;
    }
    return std::nullopt;
}

// The values of the columns that travel as a creation payload: one text record each in table
// order, an absent optional value without a record (a required one absent is written empty).
template <typename Record> Payload created_payload(RecordColumns<Record> columns, StoredValues const& values)
{
    Payload out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto const& entry = columns[i];
        if (!travels(entry.role))
            continue;
        if (values[i])
            put_text_record(out, entry.payload_tag, *values[i]);
        else if (entry.in_payload == InPayload::Required)
            put_text_record(out, entry.payload_tag, {});
    }
    return out;
}

// The values a creation payload carries, in a StoredValues (other entries absent); the texts
// and rules are decode_text_fields'.
template <typename Record>
Result<StoredValues> decode_created_payload(RecordColumns<Record> columns, ByteView payload,
    std::string_view type_name, std::string_view missing_prefix)
{
    std::vector<TextFieldSlot> slots;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto const& entry = columns[i];
        if (!travels(entry.role))
            continue;
        slots.push_back({ entry.payload_tag, entry.in_payload == InPayload::Optional, entry.sync_field });
        positions.push_back(i);
    }
    auto decoded = TRY(decode_text_fields(payload, type_name, slots, missing_prefix));
    StoredValues values(columns.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
        values[positions[i]] = std::move(decoded[i]);
    return values;
}

// The (sync field, value) pairs of those fields, in table order.
template <typename Record>
std::vector<std::pair<std::string_view, std::optional<std::string>>> field_values(
    RecordColumns<Record> columns, StoredValues const& values, Fields fields = Fields::Registered)
{
    std::vector<std::pair<std::string_view, std::optional<std::string>>> pairs;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (in_fields(fields, columns[i].role))
            pairs.emplace_back(columns[i].sync_field, values[i]);
    }
    return pairs;
}

// The text a number column stores: the shortest that reads back as the same number.
inline std::string real_text(double value)
{
    char buffer[64];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

// The number such a text stands for; nothing for a text that is not one whole number.
inline std::optional<double> stored_real(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

// Moves each content column's value from the input into the record's member for it.
template <typename Record> void copy_input(RecordColumns<Record> columns, InputOf<Record>&& input, Record& record)
{
    for (auto const& entry : columns) {
        if (auto text = std::get_if<std::string InputOf<Record>::*>(&entry.input))
            record.*std::get<std::string Record::*>(entry.member) = std::move(input.**text);
        else if (auto optional = std::get_if<std::optional<std::string> InputOf<Record>::*>(&entry.input))
            record.*std::get<std::optional<std::string> Record::*>(entry.member) = std::move(input.**optional);
        else if (auto json = std::get_if<nlohmann::json InputOf<Record>::*>(&entry.input))
            record.*std::get<RawJson Record::*>(entry.member) = std::move(input.**json);
    }
}

// The record's values as stored: each member's text, an integer as its decimal text, a number
// as real_text, a flag as "1" or "0"; a JSON member as `json_text`, the stored form the writer
// made of it; a column without a member absent.
template <typename Record>
StoredValues stored_values(RecordColumns<Record> columns, Record const& record, std::string_view json_text)
{
    StoredValues values;
    values.reserve(columns.size());
    for (auto const& entry : columns) {
        if (auto text = std::get_if<std::string Record::*>(&entry.member))
            values.emplace_back(record.**text);
        else if (auto optional = std::get_if<std::optional<std::string> Record::*>(&entry.member))
            values.push_back(record.**optional);
        else if (auto integer = std::get_if<std::optional<std::int64_t> Record::*>(&entry.member))
            values.push_back(record.**integer ? std::optional(std::to_string(*(record.**integer))) : std::nullopt);
        else if (auto real = std::get_if<double Record::*>(&entry.member))
            values.emplace_back(real_text(record.**real));
        else if (auto whole = std::get_if<std::int64_t Record::*>(&entry.member))
            values.emplace_back(std::to_string(record.**whole));
        else if (auto flag = std::get_if<bool Record::*>(&entry.member))
            values.emplace_back(record.**flag ? "1" : "0");
        else if (std::holds_alternative<RawJson Record::*>(entry.member))
            values.emplace_back(json_text);
        else
            values.emplace_back();
    }
    return values;
}

// The integer an integer column stores for a text: an optional sign, then decimal digits only,
// within the signed 64-bit range; anything else is NULL.
inline std::optional<std::int64_t> stored_integer(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    std::string_view digits = *text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::string signed_text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (error != std::errc() || end != signed_text.data() + signed_text.size())
        return std::nullopt;
    return value;
}

// Binds one column's stored value: an integer or flag column's as stored_integer reads it, a
// number column's as stored_real does, any other's as its text.
template <typename Record>
void bind_value(
    Statement& statement, int index, RecordColumn<Record> const& entry, std::optional<std::string> const& value)
{
    if (std::holds_alternative<double Record::*>(entry.member))
        statement.bind(index, stored_real(value));
    else if (std::holds_alternative<std::optional<std::int64_t> Record::*>(entry.member)
        || std::holds_alternative<std::int64_t Record::*>(entry.member)
        || std::holds_alternative<bool Record::*>(entry.member))
        statement.bind(index, stored_integer(value));
    else
        statement.bind(index, value);
}

// Binds the written columns' values (one per table entry, Joined ones skipped) as ?first ..
// in table order, each as bind_value does. Returns the next index.
template <typename Record>
int bind_values(Statement& statement, RecordColumns<Record> columns, StoredValues const& values, int first = 1)
{
    int index = first;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].role != ColumnRole::Joined)
            bind_value(statement, index++, columns[i], values[i]);
    }
    return index;
}

// Binds an update_sql statement of the same `update`: the values it writes, `time_text` as the
// update's time, then the Key values.
template <typename Record>
void bind_update_values(Statement& statement, RecordColumns<Record> columns, StoredValues const& values,
    std::string const& time_text, Update update = Update::Content)
{
    int bound = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (updated_by(update, columns[i].role))
            bind_value(statement, ++bound, columns[i], values[i]);
    }
    statement.bind(++bound, time_text);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].role == ColumnRole::Key)
            statement.bind(++bound, values[i]);
    }
}

// Reads the row's selected columns, in table order, into the buffers `record` already has.
// Times, JSON and ColumnRead::Lenient columns are read leniently (a number stored there reads
// as its text).
template <typename Record, typename Row>
Result<void> read_columns_into(RecordColumns<Record> columns, Row const& row, Record& record)
{
    int index = 0;
    for (auto const& entry : columns) {
        bool lenient = entry.read == ColumnRead::Lenient || entry.role == ColumnRole::CreatedAt
            || entry.role == ColumnRole::UpdatedAt;
        if (auto text = std::get_if<std::string Record::*>(&entry.member)) {
            (record.**text).assign(lenient ? TRY(row.text_lenient_view(index)) : TRY(row.text_view(index)));
        } else if (auto optional = std::get_if<std::optional<std::string> Record::*>(&entry.member)) {
            // Into the buffer the record already has, like assign_text.
            std::optional<std::string_view> value;
            if (!lenient)
                value = TRY(row.optional_text_view(index));
            else if (!row.is_null(index))
                value = TRY(row.text_lenient_view(index));
            auto& to = record.**optional;
            if (!value)
                to.reset();
            else if (to)
                to->assign(*value);
            else
                to.emplace(*value);
        } else if (auto integer = std::get_if<std::optional<std::int64_t> Record::*>(&entry.member)) {
            // Only a statement reads numbers; no copied-row list holds a number column.
            if constexpr (requires { row.optional_integer(index); })
                record.**integer = TRY(row.optional_integer(index));
            else
                return fail("integer column read from a copied row");
        } else if (auto whole = std::get_if<std::int64_t Record::*>(&entry.member)) {
            if constexpr (requires { row.integer(index); })
                record.**whole = TRY(row.integer(index));
            else
                return fail("integer column read from a copied row");
        } else if (auto flag = std::get_if<bool Record::*>(&entry.member)) {
            if constexpr (requires { row.integer(index); })
                record.**flag = TRY(row.integer(index)) != 0;
            else
                return fail("integer column read from a copied row");
        } else if (auto real = std::get_if<double Record::*>(&entry.member)) {
            if constexpr (requires { row.real(index); })
                record.**real = TRY(row.real(index));
            else
                return fail("number column read from a copied row");
        } else if (auto json = std::get_if<RawJson Record::*>(&entry.member)) {
            (record.**json).assign_stored(TRY(row.text_lenient_view(index)));
        } else {
            continue;  // written only, not in the select list
        }
        ++index;
    }
    return {};
}

// --- Received records ------------------------------------------------------------------------
// For the sync engine's apply step, on its connection inside its transaction: no change event
// and no audit row is written, and a failure is the statement's own text, read right after it.

// A synchronized record: its table, where it is stored, and its names in change events. One
// per record type (the received writes keep their statement texts per record type).
template <typename Record> struct SyncedRecord {
    RecordColumns<Record> columns;
    std::string_view table;
    std::string_view entity_type;     // "debtor", ...: the change events' entity type
    std::string_view created_event;   // the creation event's name in the decoder's texts
    std::string_view missing_prefix;  // the decoder's text before a missing field's name
    // Columns outside the table that a received row writes, and their values.
    std::span<std::string_view const> received_columns {};
    std::span<std::string_view const> received_values {};
};

// A creation payload's values over the record's columns; a JSON column it does not fill is
// the empty object. Errors: decode_text_fields' texts.
template <typename Record> Result<StoredValues> decode_received(SyncedRecord<Record> const& synced, ByteView payload)
{
    auto values = TRY(decode_created_payload(synced.columns, payload, synced.created_event, synced.missing_prefix));
    for (std::size_t i = 0; i < synced.columns.size(); ++i) {
        if (std::holds_alternative<RawJson Record::*>(synced.columns[i].member) && !values[i])
            values[i] = "{}";
    }
    return values;
}

// The Owner value of a creation payload: the record the received one belongs to and waits for.
template <typename Record>
Result<std::string> received_owner_id(SyncedRecord<Record> const& synced, ByteView payload)
{
    auto values = TRY(decode_received(synced, payload));
    for (std::size_t i = 0; i < synced.columns.size(); ++i) {
        if (synced.columns[i].role == ColumnRole::Owner)
            return values[i].value_or("");
    }
    return fail("No owner column in " + std::string(synced.table));
}

// Inserts a received record that is not stored yet: its Key columns `keys` in table order,
// created and updated at `time_text`, the other columns as decoded (those outside the payload
// NULL, or the empty object for JSON), then the received columns.
template <typename Record>
Result<void> store_received(Connection& db, SyncedRecord<Record> const& synced, std::span<std::string const> keys,
    StoredValues values, std::string const& time_text)
{
    static std::string const sql = insert_sql(synced.columns, synced.table, synced.received_columns);
    std::size_t key = 0;
    for (std::size_t i = 0; i < synced.columns.size(); ++i) {
        auto role = synced.columns[i].role;
        if (role == ColumnRole::Key && key < keys.size())
            values[i] = keys[key++];
        else if (role == ColumnRole::CreatedAt || role == ColumnRole::UpdatedAt)
            values[i] = time_text;
    }
    auto insert = TRY(db.prepare(sql));
    int next = bind_values(insert, synced.columns, values);
    for (auto value : synced.received_values)
        insert.bind(next++, value);
    TRY(insert.run());
    return {};
}

// Whether a row with that id is stored (deleted or not); a failed look-up counts as none.
template <typename Record>
bool received_row_present(Connection& db, SyncedRecord<Record> const& synced, std::string const& id)
{
    static std::string const sql = "SELECT 1 FROM " + std::string(synced.table) + " WHERE id = ?1";
    auto select = db.prepare(sql);
    if (!select)
        return false;
    select->bind(1, id);
    return select->step().value_or(false);
}

// The column a received change may write: a registered one, or deleted. The name goes into
// the SQL text, so only the table's own names may. "Not a received {entity} column: {column}".
template <typename Record>
Result<std::string_view> received_column(SyncedRecord<Record> const& synced, std::string_view column)
{
    if (column == "deleted")
        return column;
    auto position = column_position(synced.columns, column);
    if (position < static_cast<int>(synced.columns.size()) && registered(synced.columns[position].role))
        return synced.columns[position].column;
    return fail("Not a received " + std::string(synced.entity_type) + " column: " + std::string(column));
}

// The stored value of such a column: nullopt when there is no such row or the value is NULL;
// a number stored there reads as its text.
template <typename Record>
Result<std::optional<std::string>> read_received_column(
    Connection& db, SyncedRecord<Record> const& synced, std::string const& id, std::string_view column)
{
    auto name = TRY(received_column(synced, column));
    auto select = TRY(db.prepare("SELECT " + std::string(name) + " FROM " + std::string(synced.table) + " WHERE id = ?1"));
    select.bind(1, id);
    if (!TRY(select.step()))
        return std::nullopt;
    return select.optional_text_lenient(0);
}

// Writes such a column of the row with that id.
template <typename Record>
Result<void> store_received_column(Connection& db, SyncedRecord<Record> const& synced, std::string const& id,
    std::string_view column, std::optional<std::string> const& value)
{
    auto name = TRY(received_column(synced, column));
    auto update
        = TRY(db.prepare("UPDATE " + std::string(synced.table) + " SET " + std::string(name) + " = ?1 WHERE id = ?2"));
    TRY(update.bind(1, value).bind(2, id).run());
    return {};
}

}

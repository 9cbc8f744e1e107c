// record_columns: a synchronized record described once, as a table of its columns, and what is
// derived from that table: the select list and row reader, the INSERT and UPDATE statements,
// the creation payload's records, the register's field names and the wire-field-to-column map.
//
// A record's table lists its columns in select order. Each entry names the column, the record's
// member that holds it, and, for a field that travels, its sync field name, its creation
// payload tag and whether the payload may leave it out. The derivations are pure and callable
// from any thread; the SQL texts they build come from the tables alone, never from a caller.
#pragma once

#include "base/result.h"
#include "database/change_payloads.h"
#include "json/raw_json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnu {

// What a column is to its record.
enum class ColumnRole {
    Key,        // id and owner, written once at creation, never by an update
    Field,      // a field of the record's content, carried by sync
    CreatedAt,  // the creation time
    UpdatedAt,  // the time of the last change
};

// Whether a field's creation payload may leave it out (and the decoder then leaves it absent).
enum class InPayload { Required, Optional };

template <typename Record> struct RecordColumn {
    std::string_view column;
    ColumnRole role;
    // Where the column's value goes: text, optional text, or JSON text (read leniently).
    std::variant<std::string Record::*, std::optional<std::string> Record::*, RawJson Record::*> member;
    std::string_view sync_field {};  // Field only: the name in change events and registers
    std::uint16_t payload_tag { 0 };  // Field only: the record's tag in the creation payload
    InPayload in_payload { InPayload::Required };
};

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

// The checks a table must pass, used in static_assert beside each table: no column, sync field
// or payload tag named twice, every Field has a sync field and a tag, nothing else has either,
// and exactly one column of each of the other roles but Key.
template <typename Record> constexpr bool columns_are_consistent(RecordColumns<Record> columns)
{
    int created = 0;
    int updated = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto const& entry = columns[i];
        bool field = entry.role == ColumnRole::Field;
        if (field != !entry.sync_field.empty() || field != (entry.payload_tag != 0))
            return false;
        created += entry.role == ColumnRole::CreatedAt;
        updated += entry.role == ColumnRole::UpdatedAt;
        for (std::size_t j = i + 1; j < columns.size(); ++j) {
            auto const& other = columns[j];
            if (entry.column == other.column || (field && entry.sync_field == other.sync_field)
                || (field && entry.payload_tag == other.payload_tag))
                return false;
        }
    }
    return created == 1 && updated == 1;
}

// "a, b, c".
inline std::string column_list(std::span<std::string_view const> names)
{
    std::string list;
    for (auto name : names)
        list.append(list.empty() ? "" : ", ").append(name);
    return list;
}

template <typename Record> std::vector<std::string_view> column_names(RecordColumns<Record> columns)
{
    std::vector<std::string_view> names;
    for (auto const& entry : columns)
        names.push_back(entry.column);
    return names;
}

template <typename Record> std::string select_columns_sql(RecordColumns<Record> columns, std::string_view table)
{
    return "SELECT " + column_list(column_names(columns)) + " FROM " + std::string(table);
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

// UPDATE of the Field columns (?1 .. ?k in table order) and the UpdatedAt column (?k+1), for
// the row whose Key columns match ?k+2 .. in table order, returning the CreatedAt column.
template <typename Record> std::string update_sql(RecordColumns<Record> columns, std::string_view table)
{
    std::string set;
    std::string where;
    std::string_view created_at;
    std::string_view updated_at;
    int bound = 0;
    for (auto const& entry : columns) {
        if (entry.role == ColumnRole::Field) {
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

// The sync field names of the Field columns, in table order.
template <typename Record> std::vector<std::string> sync_fields(RecordColumns<Record> columns)
{
    std::vector<std::string> fields;
    for (auto const& entry : columns) {
        if (entry.role == ColumnRole::Field)
            fields.emplace_back(entry.sync_field);
    }
    return fields;
}

// The column behind a Field's sync field name.
template <typename Record>
std::optional<std::string_view> column_of_sync_field(RecordColumns<Record> columns, std::string_view field)
{
    for (auto const& entry : columns) {
        if (entry.role == ColumnRole::Field && entry.sync_field == field)
            return entry.column;
    }
    return std::nullopt;
}

// The Field values as a creation payload: one text record per field in table order, an absent
// optional value without a record (a required one absent is written empty).
template <typename Record> Payload created_payload(RecordColumns<Record> columns, StoredValues const& values)
{
    Payload out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto const& entry = columns[i];
        if (entry.role != ColumnRole::Field)
            continue;
        if (values[i])
            put_text_record(out, entry.payload_tag, *values[i]);
        else if (entry.in_payload == InPayload::Required)
            put_text_record(out, entry.payload_tag, {});
    }
    return out;
}

// The Field values a creation payload carries, in a StoredValues (other entries absent); the
// texts and rules are decode_text_fields'.
template <typename Record>
Result<StoredValues> decode_created_payload(RecordColumns<Record> columns, ByteView payload,
    std::string_view type_name, std::string_view missing_prefix)
{
    std::vector<TextFieldSlot> slots;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto const& entry = columns[i];
        if (entry.role != ColumnRole::Field)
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

// The (sync field, value) pairs of the Field entries, in table order.
template <typename Record>
std::vector<std::pair<std::string_view, std::optional<std::string>>> field_values(
    RecordColumns<Record> columns, StoredValues const& values)
{
    std::vector<std::pair<std::string_view, std::optional<std::string>>> pairs;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].role == ColumnRole::Field)
            pairs.emplace_back(columns[i].sync_field, values[i]);
    }
    return pairs;
}

// The record's values as stored: each member's text; a JSON member as `json_text`, the stored
// form the writer made of it.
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
        else
            values.emplace_back(json_text);
    }
    return values;
}

// Reads the row's columns, in table order, into the buffers `record` already has. Times and JSON
// are read leniently (a number stored there reads as its text).
template <typename Record, typename Row>
Result<void> read_columns_into(RecordColumns<Record> columns, Row const& row, Record& record)
{
    int index = 0;
    for (auto const& entry : columns) {
        if (auto text = std::get_if<std::string Record::*>(&entry.member)) {
            bool lenient = entry.role == ColumnRole::CreatedAt || entry.role == ColumnRole::UpdatedAt;
            (record.**text).assign(lenient ? TRY(row.text_lenient_view(index)) : TRY(row.text_view(index)));
        } else if (auto optional = std::get_if<std::optional<std::string> Record::*>(&entry.member)) {
            // Into the buffer the record already has, like assign_text.
            auto value = TRY(row.optional_text_view(index));
            auto& to = record.**optional;
            if (!value)
                to.reset();
            else if (to)
                to->assign(*value);
            else
                to.emplace(*value);
        } else {
            (record.*std::get<RawJson Record::*>(entry.member)).assign_stored(TRY(row.text_lenient_view(index)));
        }
        ++index;
    }
    return {};
}

}

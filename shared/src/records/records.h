// records: the case records that the data operations return and take.
//
// Plain values; the IPC layer turns them into JSON objects in declaration order. `data` fields
// hold any JSON value; a record read back keeps it as JSON text (raw_json.h). An absent
// optional field is std::nullopt (written as null).
#pragma once

#include "json/raw_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

using Json = nlohmann::json;
using OptionalText = std::optional<std::string>;

// Every member has an initializer, so code that names only some members needs no edit when one
// is added.
struct Debtor {
    std::string id {};
    std::string organization_id {};
    std::string name {};
    std::string surname {};
    OptionalText email {};
    OptionalText phone {};
    RawJson data {};
    std::string created_at {};
    std::string updated_at {};
};

// The id, organization and timestamps of Debtor have no place here, so a caller can't set them
// through this record. A default-built data is already JSON null, so this type alone can't tell a
// missing key from an explicit null.
struct DebtorInput {
    std::string name {};
    std::string surname {};
    OptionalText email {};
    OptionalText phone {};
    Json data {};  // required key; null is a value
};

struct DebtorPhoto {
    std::vector<std::uint8_t> bytes;
    std::string mime;
};

// A total belongs to one debtor and one currency: debts of 100 EUR and 50 USD need two records,
// since a single amount can't hold both.
struct DebtTotal {
    std::string debtor_id;
    std::string currency;
    // Strings start out empty by themselves, but a plain double would be indeterminate without
    // this initializer.
    double total_amount { 0 };
};

struct RelationRole {
    std::string debtor_id;
    std::string relation_type;
};

struct DebtorRelation {
    std::string id;
    std::string organization_id;
    std::string debtor_id;
    std::string related_debtor_id;
    std::string relation_type;
    std::string created_at;
    std::string related_name;
    std::string related_surname;
    OptionalText related_email;
    OptionalText related_phone;
    std::string related_role;
};

// Three members of the same type mean that swapping the two debtor ids still compiles, yet it
// reverses the relation; fill them by name.
struct DebtorRelationInput {
    std::string debtor_id;
    std::string related_debtor_id;
    std::string relation_type;
};

// Describes a stored file by path and size and doesn't carry its bytes.
struct Document {
    std::string id;
    std::string entity_id;
    std::string entity_type;
    std::string file_name;
    std::string file_path;
    std::string file_type;
    // 64 bits wide, so a file of 3,000,000,000 bytes still fits, where a 32-bit signed integer
    // stops at 2,147,483,647.
    std::int64_t file_size { 0 };
    std::string category;
    OptionalText description;
    OptionalText uploaded_by;
    bool is_primary { false };
    std::string created_at;
};

struct DocumentInput {
    std::string entity_id;
    std::string entity_type;
    std::string file_name;
    // Holds the whole file in memory, so copying the record copies every byte; move it or pass it
    // by reference.
    std::vector<std::uint8_t> file_content;
    std::string file_type;
    std::string category;
    OptionalText description;
    OptionalText uploaded_by;
    // Has three states. Testing the optional itself asks only whether a value was given, so one
    // that holds false still passes; read the value to get the flag.
    std::optional<bool> is_primary;
};

struct Debt {
    std::string id;
    std::string debtor_id;
    double amount { 0 };
    std::string currency;
    std::string status;
    OptionalText due_date;
    OptionalText description;
    RawJson data;
    std::string created_at;
    std::string updated_at;
};

// Currency and status may be absent here but are plain strings in Debt, so both must be settled
// before a Debt can be filled.
struct DebtInput {
    std::string debtor_id;
    double amount { 0 };
    OptionalText currency;
    OptionalText status;
    OptionalText due_date;
    OptionalText description;
    std::optional<Json> data;
};

struct Communication {
    std::string id;
    std::string debtor_id;
    std::string type;
    std::string direction;
    OptionalText content;
    // An absent duration differs from 0, so test for presence rather than for zero.
    std::optional<std::int64_t> duration;
    OptionalText created_by;
    RawJson data;
    std::string created_at;
};

struct CommunicationInput {
    std::string debtor_id;
    std::string type;
    std::string direction;
    OptionalText content;
    std::optional<std::int64_t> duration;
    std::optional<Json> data;
};

struct Action {
    std::string id;
    std::string debtor_id;
    std::string type;
    std::string status;
    OptionalText assigned_to;
    OptionalText due_date;
    OptionalText description;
    RawJson data;
    std::string created_at;
    std::string updated_at;
};

// Repeats the fields of Action instead of nesting it, with the debtor's names placed after
// debtor_id. A field added to Action doesn't appear here by itself.
struct ActionWithDebtor {
    std::string id;
    std::string debtor_id;
    std::string debtor_name;
    std::string debtor_surname;
    std::string type;
    std::string status;
    OptionalText assigned_to;
    OptionalText due_date;
    OptionalText description;
    RawJson data;
    std::string created_at;
    std::string updated_at;
};

struct ActionInput {
    std::string debtor_id;
    std::string type;
    OptionalText status;
    OptionalText assigned_to;
    OptionalText due_date;
    OptionalText description;
    std::optional<Json> data;  // null counts as absent
};

struct CalendarEvent {
    std::string id;
    std::string organization_id;
    std::string title;
    OptionalText description;
    std::string start_date;
    std::string end_date;
    bool all_day { false };
    std::string event_type;
    // Unlike an Action, an event can exist without a debtor.
    OptionalText debtor_id;
    RawJson data;
    std::string created_at;
    std::string updated_at;
};

struct CalendarEventInput {
    std::string title;
    OptionalText description;
    std::string start_date;
    std::string end_date;
    std::optional<bool> all_day;
    OptionalText debtor_id;
    std::optional<Json> data;
};

struct UpcomingPayment {
    std::string debt_id;
    std::string debtor_id;
    std::string debtor_name;
    std::string debtor_surname;
    double amount { 0 };
    std::string currency;
    std::string status;
    // Optional in Debt but required here, so a debt with no due date has no proper form as this
    // record.
    std::string due_date;
};

struct UpcomingFollowup {
    std::string action_id;
    std::string debtor_id;
    std::string debtor_name;
    std::string debtor_surname;
    std::string type;
    std::string status;
    // Required here too, although an Action may lack one.
    std::string due_date;
};

}

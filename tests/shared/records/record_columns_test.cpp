#include "records/debtors.h"
#include "records/record_columns.h"

#include "database/change_payloads.h"

#include <gtest/gtest.h>

using namespace tarnu;

namespace {

// A record whose table puts its keys and times between the fields, so that nothing derived
// from a table can lean on the fields coming first or on a column's position.
struct Note {
    std::string body;
    std::string id;
    std::optional<std::string> title;
    std::string created_at;
    std::string owner;
    RawJson data;
    std::string updated_at;
};

constexpr RecordColumn<Note> NOTE_COLUMNS[] {
    { "body", ColumnRole::Field, &Note::body, "body_text", 0x7002 },
    { "id", ColumnRole::Key, &Note::id },
    { "title", ColumnRole::Field, &Note::title, "title", 0x7001, InPayload::Optional },
    { "created_at", ColumnRole::CreatedAt, &Note::created_at },
    { "owner", ColumnRole::Key, &Note::owner },
    { "data", ColumnRole::Field, &Note::data, "data_json", 0x7003, InPayload::Optional },
    { "updated_at", ColumnRole::UpdatedAt, &Note::updated_at },
};
constexpr RecordColumns<Note> NOTES { NOTE_COLUMNS };

constexpr RecordColumn<Note> TAG_TWICE[] {
    { "id", ColumnRole::Key, &Note::id },
    { "body", ColumnRole::Field, &Note::body, "body", 0x7001 },
    { "title", ColumnRole::Field, &Note::title, "title", 0x7001, InPayload::Optional },
    { "created_at", ColumnRole::CreatedAt, &Note::created_at },
    { "updated_at", ColumnRole::UpdatedAt, &Note::updated_at },
};
constexpr RecordColumn<Note> FIELD_WITHOUT_TAG[] {
    { "id", ColumnRole::Key, &Note::id },
    { "body", ColumnRole::Field, &Note::body, "body" },
    { "created_at", ColumnRole::CreatedAt, &Note::created_at },
    { "updated_at", ColumnRole::UpdatedAt, &Note::updated_at },
};
static_assert(columns_are_consistent(NOTES));
static_assert(!columns_are_consistent(RecordColumns<Note>(TAG_TWICE)));
static_assert(!columns_are_consistent(RecordColumns<Note>(FIELD_WITHOUT_TAG)));

}

TEST(RecordColumns, statements_bind_by_role_and_name_columns_not_positions)
{
    EXPECT_EQ(select_columns_sql(NOTES, "notes"), "SELECT body, id, title, created_at, owner, data, updated_at FROM notes");
    EXPECT_EQ(insert_sql(NOTES, "notes"),
        "INSERT INTO notes (body, id, title, created_at, owner, data, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    EXPECT_EQ(update_sql(NOTES, "notes"),
        "UPDATE notes SET body = ?1, title = ?2, data = ?3, updated_at = ?4 WHERE id = ?5 AND owner = ?6"
        " RETURNING created_at");
    EXPECT_EQ(column_position(NOTES, "owner"), 4);
    EXPECT_EQ(column_position(NOTES, "absent"), 7);
    EXPECT_EQ(column_of_sync_field(NOTES, "body_text"), "body");
    EXPECT_EQ(column_of_sync_field(NOTES, "id"), std::nullopt);  // keys do not travel
}

TEST(RecordColumns, the_creation_payload_puts_each_value_back_in_its_own_column)
{
    Note note;
    note.body = "b";
    note.id = "n1";
    note.title = "t";
    note.owner = "o";
    auto values = stored_values(NOTES, note, "{\"k\":1}");
    auto payload = created_payload(NOTES, values);

    auto decoded = decode_created_payload(NOTES, payload, "NOTE_CREATED", "missing: ");
    ASSERT_TRUE(decoded) << decoded.error();
    StoredValues fields_only { "b", std::nullopt, "t", std::nullopt, std::nullopt, "{\"k\":1}", std::nullopt };
    EXPECT_EQ(*decoded, fields_only);

    note.title.reset();
    auto without_title = decode_created_payload(NOTES, created_payload(NOTES, stored_values(NOTES, note, "[]")), "", "");
    ASSERT_TRUE(without_title) << without_title.error();
    EXPECT_EQ((*without_title)[2], std::nullopt);
    EXPECT_EQ(decode_created_payload(NOTES, {}, "NOTE_CREATED", "missing: ").error(), "missing: body_text");
}

// The debtor's table against the payload bytes other devices read: an entry whose tag names
// another column's record, or whose optionality differs, changes the bytes.
TEST(RecordColumns, the_debtor_table_writes_and_reads_the_debtor_payload)
{
    Debtor debtor;
    debtor.id = "d1";
    debtor.organization_id = "org";
    debtor.name = "Ann";
    debtor.surname = "Lee";
    debtor.email = "a@b";
    debtor.phone = "+1";
    auto values = stored_values<Debtor>(DEBTOR_COLUMNS, debtor, "{}");
    EXPECT_EQ(created_payload<Debtor>(DEBTOR_COLUMNS, values), encode_debtor_created_payload("Ann", "Lee", "a@b", "+1", "{}"));
    debtor.email.reset();
    values = stored_values<Debtor>(DEBTOR_COLUMNS, debtor, "[]");
    EXPECT_EQ(created_payload<Debtor>(DEBTOR_COLUMNS, values),
        encode_debtor_created_payload("Ann", "Lee", std::nullopt, "+1", "[]"));

    auto received = decode_received_debtor(encode_debtor_created_payload("Ann", "Lee", std::nullopt, "+1", std::nullopt));
    ASSERT_TRUE(received) << received.error();
    auto value_of = [&](std::string_view column) { return (*received)[column_position<Debtor>(DEBTOR_COLUMNS, column)]; };
    EXPECT_EQ(value_of("name"), "Ann");
    EXPECT_EQ(value_of("surname"), "Lee");
    EXPECT_EQ(value_of("email"), std::nullopt);
    EXPECT_EQ(value_of("phone"), "+1");
    EXPECT_EQ(value_of("data"), "{}");  // absent data arrives as the empty object
}

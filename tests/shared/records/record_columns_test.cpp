#include "records/actions.h"
#include "records/communications.h"
#include "records/debtors.h"
#include "records/record_columns.h"

#include "database/change_payloads.h"
#include "reference_payloads.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tarnu;

namespace {

using tarnu::test::encode_action_created_payload;
using tarnu::test::encode_communication_logged_payload;
using tarnu::test::encode_debtor_created_payload;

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
// A record with every other role: an owner that travels but is never updated, a carried count
// and author, a local text, a column written only, and a joined one. Never updated itself in
// practice, but with an update time so its UPDATE shows which roles an update leaves alone.
struct Call {
    std::string id;
    std::string parent;
    std::string topic;
    std::optional<std::int64_t> seconds;
    std::optional<std::string> author;
    std::string note;
    std::string created_at;
    std::string updated_at;
    std::string parent_name;
};

constexpr RecordColumn<Call> CALL_COLUMNS[] {
    { "id", ColumnRole::Key, &Call::id },
    { "parent", ColumnRole::Owner, &Call::parent, "parent_id", 0x7101 },
    { "topic", ColumnRole::Field, &Call::topic, "topic", 0x7102 },
    { "seconds", ColumnRole::Carried, &Call::seconds, "seconds", 0x7103, InPayload::Optional },
    { "author", ColumnRole::Carried, &Call::author, "author", 0x7104 },
    { "note", ColumnRole::Local, &Call::note },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
    { "updated_at", ColumnRole::UpdatedAt, &Call::updated_at },
    { "sent_by", ColumnRole::Local, std::monostate {} },
};
constexpr RecordColumns<Call> CALLS { CALL_COLUMNS };
constexpr RecordColumn<Call> CALL_PARENT_NAME[] { { "p.name", ColumnRole::Joined, &Call::parent_name } };
constexpr auto CALL_WITH_PARENT = with_joined(CALL_COLUMNS, "parent", CALL_PARENT_NAME);
static_assert(columns_are_consistent(CALLS));
static_assert(columns_are_consistent<Call>(CALL_WITH_PARENT));

// Tables that break one rule each.
constexpr RecordColumn<Call> CARRIED_WITHOUT_TAG[] {
    { "id", ColumnRole::Key, &Call::id },
    { "author", ColumnRole::Carried, &Call::author, "author" },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
};
constexpr RecordColumn<Call> LOCAL_THAT_TRAVELS[] {
    { "id", ColumnRole::Key, &Call::id },
    { "note", ColumnRole::Local, &Call::note, "note", 0x7105 },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
};
constexpr RecordColumn<Call> REGISTERED_INTEGER[] {
    { "id", ColumnRole::Key, &Call::id },
    { "seconds", ColumnRole::Field, &Call::seconds, "seconds", 0x7103 },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
};
constexpr RecordColumn<Call> KEY_WITHOUT_MEMBER[] {
    { "id", ColumnRole::Key, std::monostate {} },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
};
constexpr RecordColumn<Call> SELECTED_AFTER_UNSELECTED[] {
    { "id", ColumnRole::Key, &Call::id },
    { "sent_by", ColumnRole::Local, std::monostate {} },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
};
constexpr RecordColumn<Call> TWO_UPDATE_TIMES[] {
    { "id", ColumnRole::Key, &Call::id },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
    { "updated_at", ColumnRole::UpdatedAt, &Call::updated_at },
    { "note", ColumnRole::UpdatedAt, &Call::note },
};
static_assert(!columns_are_consistent(RecordColumns<Call>(CARRIED_WITHOUT_TAG)));
static_assert(!columns_are_consistent(RecordColumns<Call>(LOCAL_THAT_TRAVELS)));
static_assert(!columns_are_consistent(RecordColumns<Call>(REGISTERED_INTEGER)));
static_assert(!columns_are_consistent(RecordColumns<Call>(KEY_WITHOUT_MEMBER)));
static_assert(!columns_are_consistent(RecordColumns<Call>(SELECTED_AFTER_UNSELECTED)));
static_assert(!columns_are_consistent(RecordColumns<Call>(TWO_UPDATE_TIMES)));
static_assert(!columns_are_consistent<Call>(with_joined(CALL_COLUMNS, "no_such_column", CALL_PARENT_NAME)));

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

    auto received = decode_received(DEBTOR_SYNC, encode_debtor_created_payload("Ann", "Lee", std::nullopt, "+1", std::nullopt));
    ASSERT_TRUE(received) << received.error();
    auto value_of = [&](std::string_view column) { return (*received)[column_position<Debtor>(DEBTOR_COLUMNS, column)]; };
    EXPECT_EQ(value_of("name"), "Ann");
    EXPECT_EQ(value_of("surname"), "Lee");
    EXPECT_EQ(value_of("email"), std::nullopt);
    EXPECT_EQ(value_of("phone"), "+1");
    EXPECT_EQ(value_of("data"), "{}");  // absent data arrives as the empty object
}

TEST(RecordColumns, each_role_is_written_sent_and_registered_only_where_it_belongs)
{
    EXPECT_EQ(select_list(CALLS, "c"), "c.id, c.parent, c.topic, c.seconds, c.author, c.note, c.created_at, c.updated_at");
    EXPECT_EQ(select_list(RecordColumns<Call>(CALL_WITH_PARENT), "c"),
        "c.id, c.parent, p.name, c.topic, c.seconds, c.author, c.note, c.created_at, c.updated_at");
    EXPECT_EQ(insert_sql(CALLS, "calls"),
        "INSERT INTO calls (id, parent, topic, seconds, author, note, created_at, updated_at, sent_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    EXPECT_EQ(update_sql(CALLS, "calls"), "UPDATE calls SET topic = ?1, updated_at = ?2 WHERE id = ?3 RETURNING created_at");
    EXPECT_EQ(sync_fields(CALLS), (std::vector<std::string> { "parent_id", "topic" }));
    EXPECT_EQ(sync_fields(CALLS, Fields::Updated), (std::vector<std::string> { "topic" }));
    EXPECT_EQ(column_of_sync_field(CALLS, "parent_id"), "parent");
    EXPECT_EQ(column_of_sync_field(CALLS, "seconds"), std::nullopt);  // carried, never merged

    Call const call { "c1", "p1", "t", -90, "u", "local", "", "", "" };
    auto values = stored_values(CALLS, call, "");
    EXPECT_EQ(values[column_position(CALLS, "seconds")], "-90");
    EXPECT_EQ(values[column_position(CALLS, "sent_by")], std::nullopt);
    auto decoded = decode_created_payload(CALLS, created_payload(CALLS, values), "CALL_CREATED", "missing: ");
    ASSERT_TRUE(decoded) << decoded.error();
    StoredValues carried { std::nullopt, "p1", "t", "-90", "u", std::nullopt, std::nullopt, std::nullopt, std::nullopt };
    EXPECT_EQ(*decoded, carried);
}

namespace {

// Whether the table's decoder and the reference one agree on failing (and on the text); when
// both read the payload, the table's value of a column by name.
template <typename Record, typename Reference>
std::optional<std::function<std::optional<std::string>(std::string_view)>> decoded_the_same(
    SyncedRecord<Record> const& synced, Bytes const& payload, Result<Reference> const& reference)
{
    auto received = decode_received(synced, payload);
    EXPECT_EQ(bool(reference), bool(received));
    if (!received || !reference) {
        EXPECT_EQ(received ? "" : received.error(), reference ? "" : reference.error());
        return std::nullopt;
    }
    return [&synced, values = *received](std::string_view column) {
        return values[column_position(synced.columns, column)];
    };
}

}

// The action's and the communication's tables against the payloads another device writes: the
// same bytes out, and in the same values back or the same failure texts.
TEST(RecordColumns, the_action_and_communication_tables_write_and_read_their_payloads)
{
    Action const action { "a1", "d1", "CALL", "PENDING", std::nullopt, "2024-06-01", "", {}, "", "" };
    EXPECT_EQ(created_payload<Action>(ACTION_COLUMNS, stored_values<Action>(ACTION_COLUMNS, action, "{}")),
        encode_action_created_payload("d1", "CALL", "PENDING", std::nullopt, "2024-06-01", "", "{}"));

    Communication const communication { "c1", "d1", "CALL", "INBOUND", std::nullopt, 45, "u1", {}, "" };
    EXPECT_EQ(created_payload<Communication>(
                  COMMUNICATION_COLUMNS, stored_values<Communication>(COMMUNICATION_COLUMNS, communication, "{}")),
        encode_communication_logged_payload("d1", "CALL", "INBOUND", "", "45", "u1"));

    Bytes const cut_header { 0x40, 0x01, 0x00 };
    Bytes const communications[] { {}, encode_communication_logged_payload("d", "CALL", "INBOUND", "c", "7x", "u"),
        cut_header };
    for (auto const& payload : communications) {
        auto reference = tarnu::test::decode_communication_logged(payload);
        auto value_of = decoded_the_same(COMMUNICATION_SYNC, payload, reference);
        if (!value_of)
            continue;
        EXPECT_EQ((*value_of)("duration"), reference->duration);  // the text as received; the store reads it
        EXPECT_EQ((*value_of)("created_by"), reference->created_by);
        EXPECT_EQ((*value_of)("data"), "{}");  // data never travels: a received one is the empty object
    }

    // Without its data record (an empty text's record is 10 bytes): the one optional record a
    // writer always puts in.
    auto without_data = encode_action_created_payload("d", "TASK", "PENDING", std::nullopt, "2024", std::nullopt, "");
    without_data.resize(without_data.size() - 10);
    Bytes const actions[] { {}, encode_action_created_payload("d", "TASK", "PENDING", "u", std::nullopt, "x", "{\"k\":1}"),
        without_data, cut_header, encode_communication_logged_payload("d", "CALL", "INBOUND", "c", std::nullopt, "u") };
    for (auto const& payload : actions) {
        auto reference = tarnu::test::decode_action_created(payload);
        auto value_of = decoded_the_same(ACTION_SYNC, payload, reference);
        if (!value_of)
            continue;
        EXPECT_EQ((*value_of)("debtor_id"), reference->debtor_id);
        EXPECT_EQ((*value_of)("type"), reference->action_type);
        EXPECT_EQ((*value_of)("assigned_to"), reference->assigned_to);
        EXPECT_EQ((*value_of)("due_date"), reference->due_date);
        EXPECT_EQ((*value_of)("data"), reference->data_json.value_or("{}"));  // absent: the empty object
        EXPECT_EQ(received_owner_id(ACTION_SYNC, payload).value_or(""), "d");
    }
}

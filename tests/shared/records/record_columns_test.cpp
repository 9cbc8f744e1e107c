/*
 * Checks, while compiling and while running, that one constexpr table of columns is enough to
 * derive a record's SQL, its bound values, its creation payload and the copy from an input. Small
 * made-up records supply tables with chosen orders and roles, and columns_are_consistent judges
 * them in static_asserts, so a broken rule stops the build before a test runs. The tests take a
 * record through stored_values into a list of optional texts in table order, and from there into a
 * payload or a statement and back. The debtor, action and communication tables are held against
 * the encoders and decoders of reference_payloads.h.
 */
#include "records/actions.h"
#include "records/communications.h"
#include "records/debtors.h"
#include "records/record_columns.h"

#include "database/change_payloads.h"
#include "db_fixture.h"
#include "reference_payloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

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
    // Optional, so that an unset title travels as no value and comes back as std::nullopt,
    // distinct from an empty text.
    std::optional<std::string> title;
    std::string created_at;
    std::string owner;
    // The tests leave this member alone: the text stored for it is the third argument of
    // stored_values.
    RawJson data;
    std::string updated_at;
};

// The tags run 0x7002, 0x7001, 0x7003 down the table, so tag order differs from column order, and
// two sync names (body_text, data_json) differ from their columns. The two keys are apart as well,
// which shows that a WHERE clause gathers keys by role.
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

// With 0x7001 on both fields a reader could not tell the body's record from the title's.
constexpr RecordColumn<Note> TAG_TWICE[] {
    { "id", ColumnRole::Key, &Note::id },
    { "body", ColumnRole::Field, &Note::body, "body", 0x7001 },
    { "title", ColumnRole::Field, &Note::title, "title", 0x7001, InPayload::Optional },
    { "created_at", ColumnRole::CreatedAt, &Note::created_at },
    { "updated_at", ColumnRole::UpdatedAt, &Note::updated_at },
};
// The body has a sync name but no tag, so a payload would have no record to put it in.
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
    // Sent when the record is created, but left out of the UPDATE and of the fields that sync as
    // updated.
    std::string parent;
    std::string topic;
    // Goes through the stored values as decimal text: -90 becomes "-90" and is still that text
    // after decoding.
    std::optional<std::int64_t> seconds;
    std::optional<std::string> author;
    std::string note;
    std::string created_at;
    std::string updated_at;
    // Filled only through the joined table below; CALL_COLUMNS has no row for it, so INSERT and
    // UPDATE never name it.
    std::string parent_name;
};

// The row without a member is written by INSERT and skipped by SELECT. It has to come last: a
// selected column after it would have a result position one lower than its table position, and the
// check refuses such a table.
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
// The column name already carries its own alias, so select_list leaves "p.name" as it is while it
// puts "c." before the others.
constexpr RecordColumn<Call> CALL_PARENT_NAME[] { { "p.name", ColumnRole::Joined, &Call::parent_name } };
// The joined rows go directly after the named column, giving id, parent, p.name, topic and so on.
// Every later column moves up by one, so a row read with this table must also be selected with it.
constexpr auto CALL_WITH_PARENT = with_joined(CALL_COLUMNS, "parent", CALL_PARENT_NAME);
static_assert(columns_are_consistent(CALLS));
// Call is spelled out because the joined table is a type of its own that converts to
// RecordColumns<Call>, and template deduction does not look through conversions.
static_assert(columns_are_consistent<Call>(CALL_WITH_PARENT));

// Tables that break one rule each.
constexpr RecordColumn<Call> CARRIED_WITHOUT_TAG[] {
    { "id", ColumnRole::Key, &Call::id },
    { "author", ColumnRole::Carried, &Call::author, "author" },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
};
// A Local column stays in its own database, so a sync name and a tag contradict its role. Tag
// 0x7105 is used by no other row here, which leaves the role as the only thing wrong.
constexpr RecordColumn<Call> LOCAL_THAT_TRAVELS[] {
    { "id", ColumnRole::Key, &Call::id },
    { "note", ColumnRole::Local, &Call::note, "note", 0x7105 },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
};
// The same member passes as Carried in CALL_COLUMNS. As a Field it would be merged through a
// register, and an integer is not accepted there.
constexpr RecordColumn<Call> REGISTERED_INTEGER[] {
    { "id", ColumnRole::Key, &Call::id },
    { "seconds", ColumnRole::Field, &Call::seconds, "seconds", 0x7103 },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
};
// Without a member there is no value to bind for the key in the WHERE clause.
constexpr RecordColumn<Call> KEY_WITHOUT_MEMBER[] {
    { "id", ColumnRole::Key, std::monostate {} },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
};
// created_at follows a column that SELECT leaves out, so it would be result column 1 but table
// column 2, and reading by position would go wrong.
constexpr RecordColumn<Call> SELECTED_AFTER_UNSELECTED[] {
    { "id", ColumnRole::Key, &Call::id },
    { "sent_by", ColumnRole::Local, std::monostate {} },
    { "created_at", ColumnRole::CreatedAt, &Call::created_at },
};
// An UPDATE is bound with one update time, passed apart from the other values, so a table may have
// one such column at most.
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
// An unknown anchor column does not stop with_joined itself; it yields a table that fails the
// check. A misspelt name is therefore caught only where the joined table is also asserted, as
// CALL_WITH_PARENT is above.
static_assert(!columns_are_consistent<Call>(with_joined(CALL_COLUMNS, "no_such_column", CALL_PARENT_NAME)));

static_assert(columns_are_consistent(NOTES));
static_assert(!columns_are_consistent(RecordColumns<Note>(TAG_TWICE)));
static_assert(!columns_are_consistent(RecordColumns<Note>(FIELD_WITHOUT_TAG)));

}

// Placeholders are numbered in the order a statement uses them, not by table position: the id is
// ?2 in the INSERT but ?5 in the UPDATE, because the content fields and the update time come first
// there and the keys last.
TEST(RecordColumns, statements_bind_by_role_and_name_columns_not_positions)
{
    EXPECT_EQ(select_columns_sql(NOTES, "notes"), "SELECT body, id, title, created_at, owner, data, updated_at FROM notes");
    EXPECT_EQ(insert_sql(NOTES, "notes"),
        "INSERT INTO notes (body, id, title, created_at, owner, data, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    EXPECT_EQ(update_sql(NOTES, "notes"),
        "UPDATE notes SET body = ?1, title = ?2, data = ?3, updated_at = ?4 WHERE id = ?5 AND owner = ?6"
        " RETURNING created_at");
    EXPECT_EQ(column_position(NOTES, "owner"), 4);
    // An unknown name replies the number of columns, here 7, which is one past the last valid
    // index. Code that indexes with the result depends on the name being in the table.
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
    // The data text is handed over separately and lands in the data column, at index 5.
    auto values = stored_values(NOTES, note, "{\"k\":1}");
    auto payload = created_payload(NOTES, values);

    auto decoded = decode_created_payload(NOTES, payload, "NOTE_CREATED", "missing: ");
    ASSERT_TRUE(decoded) << decoded.error();
    // The decoded list keeps one entry per column, so it can be indexed by column_position. The
    // entries of keys and times are null, since the payload carries none of them.
    StoredValues fields_only { "b", std::nullopt, "t", std::nullopt, std::nullopt, "{\"k\":1}", std::nullopt };
    EXPECT_EQ(*decoded, fields_only);

    // Title is InPayload::Optional, so a payload without it still decodes, and index 2, the
    // title's position, holds null.
    note.title.reset();
    auto without_title = decode_created_payload(NOTES, created_payload(NOTES, stored_values(NOTES, note, "[]")), "", "");
    ASSERT_TRUE(without_title) << without_title.error();
    EXPECT_EQ((*without_title)[2], std::nullopt);
    // An empty payload fails on the body, the only field of this table that is required. The text
    // is the given prefix followed by the sync name, not the column name: "missing: " and
    // "body_text".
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
    // Now the email is unset and the data is an array, which covers an absent optional value and a
    // data text other than the object.
    debtor.email.reset();
    values = stored_values<Debtor>(DEBTOR_COLUMNS, debtor, "[]");
    EXPECT_EQ(created_payload<Debtor>(DEBTOR_COLUMNS, values),
        encode_debtor_created_payload("Ann", "Lee", std::nullopt, "+1", "[]"));

    auto received = decode_received(DEBTOR_SYNC, encode_debtor_created_payload("Ann", "Lee", std::nullopt, "+1", std::nullopt));
    ASSERT_TRUE(received) << received.error();
    // Looks values up by column name so that the expectations do not depend on the order of
    // DEBTOR_COLUMNS. The name must exist there, because an unknown one gives an index past the
    // end.
    auto value_of = [&](std::string_view column) { return (*received)[column_position<Debtor>(DEBTOR_COLUMNS, column)]; };
    EXPECT_EQ(value_of("name"), "Ann");
    EXPECT_EQ(value_of("surname"), "Lee");
    EXPECT_EQ(value_of("email"), std::nullopt);
    EXPECT_EQ(value_of("phone"), "+1");
    EXPECT_EQ(value_of("data"), "{}");  // absent data arrives as the empty object
}

// Uses CALLS, which has a row for nearly every role, so each expected string shows which roles one
// operation includes and which it leaves out.
TEST(RecordColumns, each_role_is_written_sent_and_registered_only_where_it_belongs)
{
    EXPECT_EQ(select_list(CALLS, "c"), "c.id, c.parent, c.topic, c.seconds, c.author, c.note, c.created_at, c.updated_at");
    // Only SELECT is derived from the joined table; the statements that write are derived from
    // CALLS, which lacks p.name.
    EXPECT_EQ(select_list(RecordColumns<Call>(CALL_WITH_PARENT), "c"),
        "c.id, c.parent, p.name, c.topic, c.seconds, c.author, c.note, c.created_at, c.updated_at");
    // sent_by gets the ninth placeholder although SELECT omits it, so an INSERT binds one value
    // more than a SELECT returns.
    EXPECT_EQ(insert_sql(CALLS, "calls"),
        "INSERT INTO calls (id, parent, topic, seconds, author, note, created_at, updated_at, sent_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    // Of the nine columns only topic is content. The owner, the carried values and the local ones
    // keep what the INSERT gave them.
    EXPECT_EQ(update_sql(CALLS, "calls"), "UPDATE calls SET topic = ?1, updated_at = ?2 WHERE id = ?3 RETURNING created_at");
    EXPECT_EQ(sync_fields(CALLS), (std::vector<std::string> { "parent_id", "topic" }));
    // Asking for the updated fields drops parent_id, since an owner is sent at creation and does
    // not change afterwards.
    EXPECT_EQ(sync_fields(CALLS, Fields::Updated), (std::vector<std::string> { "topic" }));
    EXPECT_EQ(column_of_sync_field(CALLS, "parent_id"), "parent");
    EXPECT_EQ(column_of_sync_field(CALLS, "seconds"), std::nullopt);  // carried, never merged

    // A negative number, so that losing the sign on the way through text would show.
    Call const call { "c1", "p1", "t", -90, "u", "local", "", "", "" };
    auto values = stored_values(CALLS, call, "");
    EXPECT_EQ(values[column_position(CALLS, "seconds")], "-90");
    // A column without a member has no source in the record and is stored as null.
    EXPECT_EQ(values[column_position(CALLS, "sent_by")], std::nullopt);
    auto decoded = decode_created_payload(CALLS, created_payload(CALLS, values), "CALL_CREATED", "missing: ");
    ASSERT_TRUE(decoded) << decoded.error();
    // The note "local" is null here because Local values are not put into the payload. The seconds
    // stay the text "-90"; decoding does not turn them back into a number.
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
    // EXPECT and not ASSERT, since a fatal googletest assertion returns without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(bool(reference), bool(received));
    // Covers both failing and only one failing. In the second case the check above has already
    // failed, and the comparison of texts below adds the error that was reported.
    if (!received || !reference) {
        EXPECT_EQ(received ? "" : received.error(), reference ? "" : reference.error());
        return std::nullopt;
    }
    // The closure owns a copy of the decoded values but refers to synced, so it must not outlive
    // that object. The callers pass COMMUNICATION_SYNC and ACTION_SYNC and use the closure within
    // one loop pass.
    return [&synced, values = *received](std::string_view column) {
        return values[column_position(synced.columns, column)];
    };
}

}

// The action's and the communication's tables against the payloads another device writes: the
// same bytes out, and in the same values back or the same failure texts.
TEST(RecordColumns, the_action_and_communication_tables_write_and_read_their_payloads)
{
    // The fifth member is unset and expected as std::nullopt, while the seventh is an empty text
    // and expected as one: the two are told apart.
    Action const action { "a1", "d1", "CALL", "PENDING", std::nullopt, "2024-06-01", "", {}, "", "" };
    EXPECT_EQ(created_payload<Action>(ACTION_COLUMNS, stored_values<Action>(ACTION_COLUMNS, action, "{}")),
        encode_action_created_payload("d1", "CALL", "PENDING", std::nullopt, "2024-06-01", "", "{}"));

    // Here the unset fifth member is expected as an empty text, unlike in the action above. The
    // integer 45 is expected as the text "45", and the "{}" given as data has no counterpart in
    // the reference, because a communication's data does not travel.
    Communication const communication { "c1", "d1", "CALL", "INBOUND", std::nullopt, 45, "u1", {}, "" };
    EXPECT_EQ(created_payload<Communication>(
                  COMMUNICATION_COLUMNS, stored_values<Communication>(COMMUNICATION_COLUMNS, communication, "{}")),
        encode_communication_logged_payload("d1", "CALL", "INBOUND", "", "45", "u1"));

    // Three bytes cannot hold a whole record: even that of an empty text takes 10.
    Bytes const cut_header { 0x40, 0x01, 0x00 };
    // A payload with no records, one whose duration "7x" is not a number, and one that breaks off
    // early. The second must still decode, with the duration passed on as it came.
    Bytes const communications[] { {}, encode_communication_logged_payload("d", "CALL", "INBOUND", "c", "7x", "u"),
        cut_header };
    for (auto const& payload : communications) {
        auto reference = tarnu::test::decode_communication_logged(payload);
        auto value_of = decoded_the_same(COMMUNICATION_SYNC, payload, reference);
        // Empty when decoding failed, in which case the failure itself has already been compared
        // and there are no values to look at.
        if (!value_of)
            continue;
        EXPECT_EQ((*value_of)("duration"), reference->duration);  // the text as received; the store reads it
        EXPECT_EQ((*value_of)("created_by"), reference->created_by);
        EXPECT_EQ((*value_of)("data"), "{}");  // data never travels: a received one is the empty object
    }

    // Without its data record (an empty text's record is 10 bytes): the one optional record a
    // writer always puts in.
    auto without_data = encode_action_created_payload("d", "TASK", "PENDING", std::nullopt, "2024", std::nullopt, "");
    // Cutting from the end works because the data record is written last and was encoded from an
    // empty text, so exactly its 10 bytes go.
    without_data.resize(without_data.size() - 10);
    // Besides the empty, full, shortened and broken payloads, the last one is a communication's,
    // to see that both decoders treat records of another event alike.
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
        // Both action payloads above name "d" as the debtor. value_or turns a failed lookup into
        // an empty text, which then shows as a mismatch.
        EXPECT_EQ(received_owner_id(ACTION_SYNC, payload).value_or(""), "d");
    }
}

namespace {

// A record of every member kind that does not travel: numbers, an integer, a flag, and fields an
// update writes beside one it leaves alone.
struct Entry {
    std::string id;
    double amount { 0 };
    // Mapped as Local, so it is written once by INSERT and an UPDATE must leave it as it was.
    std::int64_t size { 0 };
    bool flag { false };
    // The rows written below hold a text, no value and an empty text, since null and "" must stay
    // different in the database.
    std::optional<std::string> note;
    RawJson data;
    std::string created_at;
    std::string updated_at;
};

// No row has a sync name or a tag, so nothing of this record travels. LocalField and Local differ
// only in the UPDATE, which writes the first and skips the second.
constexpr RecordColumn<Entry> ENTRY_COLUMNS[] {
    { "id", ColumnRole::Key, &Entry::id },
    { "amount", ColumnRole::LocalField, &Entry::amount },
    { "size", ColumnRole::Local, &Entry::size },
    { "flag", ColumnRole::LocalField, &Entry::flag },
    { "note", ColumnRole::LocalField, &Entry::note },
    { "data", ColumnRole::LocalField, &Entry::data },
    { "created_at", ColumnRole::CreatedAt, &Entry::created_at },
    { "updated_at", ColumnRole::UpdatedAt, &Entry::updated_at },
};
constexpr RecordColumns<Entry> ENTRIES { ENTRY_COLUMNS };
static_assert(columns_are_consistent(ENTRIES));

// A record carried inside its owner's data: its id and two members travel there, its own data
// does not.
struct Part {
    // A key with a sync name but no tag: the name puts it into the mirrored set next to the amount
    // and the label, while the owner key has no name and stays out.
    std::string id;
    std::string owner;
    double amount { 0 };
    std::optional<std::string> label;
    RawJson data;
    std::string created_at;
    std::string updated_at;
};

// Mirrored rows have a name and no tag, since they travel inside another record's data and not as
// payload records. The 0 given for label means no tag and is there only to reach the InPayload
// argument after it.
constexpr RecordColumn<Part> PART_COLUMNS[] {
    { "id", ColumnRole::Key, &Part::id, "id" },
    { "owner", ColumnRole::Key, &Part::owner },
    { "amount", ColumnRole::Mirrored, &Part::amount, "amount" },
    { "label", ColumnRole::Mirrored, &Part::label, "label_text", 0, InPayload::Optional },
    { "data", ColumnRole::LocalField, &Part::data },
    { "created_at", ColumnRole::CreatedAt, &Part::created_at },
    { "updated_at", ColumnRole::UpdatedAt, &Part::updated_at },
};
constexpr RecordColumns<Part> PARTS { PART_COLUMNS };
static_assert(columns_are_consistent(PARTS));

// Tables that break one of the rules of the roles that never travel by payload.
constexpr RecordColumn<Part> MIRRORED_WITHOUT_NAME[] {
    { "id", ColumnRole::Key, &Part::id },
    { "label", ColumnRole::Mirrored, &Part::label },
    { "created_at", ColumnRole::CreatedAt, &Part::created_at },
};
// A tag would give the label a payload record of its own, which a Mirrored column must not have.
constexpr RecordColumn<Part> MIRRORED_WITH_TAG[] {
    { "id", ColumnRole::Key, &Part::id },
    { "label", ColumnRole::Mirrored, &Part::label, "label", 0x7201 },
    { "created_at", ColumnRole::CreatedAt, &Part::created_at },
};
// A name promises that the value travels, which a LocalField does not.
constexpr RecordColumn<Part> LOCAL_FIELD_WITH_NAME[] {
    { "id", ColumnRole::Key, &Part::id },
    { "label", ColumnRole::LocalField, &Part::label, "label" },
    { "created_at", ColumnRole::CreatedAt, &Part::created_at },
};
// Both the key and the label are called "id", so in the owner's data one would take the place of
// the other. Keys therefore count when names are checked for duplicates.
constexpr RecordColumn<Part> MIRRORED_NAME_TWICE[] {
    { "id", ColumnRole::Key, &Part::id, "id" },
    { "label", ColumnRole::Mirrored, &Part::label, "id" },
    { "created_at", ColumnRole::CreatedAt, &Part::created_at },
};
// Without .field_name this would be an ordinary LocalField row like those of ENTRY_COLUMNS, so the
// refusal comes from that entry alone.
constexpr RecordColumn<Part> FIELD_NAME_ON_OWN_COLUMN[] {
    { "id", ColumnRole::Key, &Part::id },
    { .column = "label", .role = ColumnRole::LocalField, .member = &Part::label, .field_name = "tag" },
    { "created_at", ColumnRole::CreatedAt, &Part::created_at },
};
// The amount is accepted as LocalField above and refused as Field: a floating-point number, like
// an integer, cannot be registered.
constexpr RecordColumn<Entry> REGISTERED_NUMBER[] {
    { "id", ColumnRole::Key, &Entry::id },
    { "amount", ColumnRole::Field, &Entry::amount, "amount", 0x7202 },
    { "created_at", ColumnRole::CreatedAt, &Entry::created_at },
};
// PART_COLUMNS mirrors a number and a text; a flag is not accepted in that role.
constexpr RecordColumn<Entry> MIRRORED_FLAG[] {
    { "id", ColumnRole::Key, &Entry::id },
    { "flag", ColumnRole::Mirrored, &Entry::flag, "flag" },
    { "created_at", ColumnRole::CreatedAt, &Entry::created_at },
};
static_assert(!columns_are_consistent(RecordColumns<Part>(MIRRORED_WITHOUT_NAME)));
static_assert(!columns_are_consistent(RecordColumns<Part>(MIRRORED_WITH_TAG)));
static_assert(!columns_are_consistent(RecordColumns<Part>(LOCAL_FIELD_WITH_NAME)));
static_assert(!columns_are_consistent(RecordColumns<Part>(MIRRORED_NAME_TWICE)));
static_assert(!columns_are_consistent(RecordColumns<Part>(FIELD_NAME_ON_OWN_COLUMN)));
static_assert(!columns_are_consistent(RecordColumns<Entry>(REGISTERED_NUMBER)));
static_assert(!columns_are_consistent(RecordColumns<Entry>(MIRRORED_FLAG)));

// Selects and reads with the same table, so that result positions match columns. The order by id
// makes index 0 the entry "e1", which the callers rely on.
std::vector<Entry> read_entries(Connection& db)
{
    auto select = db.prepare(select_columns_sql(ENTRIES, "entries") + " ORDER BY id");
    EXPECT_TRUE(select) << select.error();
    std::vector<Entry> entries;
    // A failing step ends the loop just as the last row does, so an error shows as too few
    // entries. Callers check the size or emptiness before they index.
    while (select && select->step().value_or(false)) {
        Entry entry;
        auto read = read_columns_into(ENTRIES, *select, entry);
        EXPECT_TRUE(read) << read.error();
        entries.push_back(std::move(entry));
    }
    return entries;
}

}

// Numbers, integers and flags go through the stored texts into their own storage classes and
// back unchanged, and an update writes the content fields but not a Local column.
TEST(RecordColumns, numbers_integers_and_flags_are_stored_as_themselves_and_read_back_exactly)
{
    test::TestDatabase database;
    database.exec("CREATE TABLE entries (id TEXT PRIMARY KEY, amount REAL, size INTEGER, flag BOOLEAN, note TEXT,"
                  " data JSON, created_at DATETIME, updated_at DATETIME)");
    // The values are the hard ones for a trip through text: 0.1 + 0.2 is 0.30000000000000004 and
    // not 0.3, the smallest 64-bit integer has no positive counterpart, and 5 is a whole number
    // that must still be stored as a real.
    Entry const written[] {
        { "e1", 0.1 + 0.2, std::numeric_limits<std::int64_t>::min(), true, "n", RawJson(Json { { "k", 1 } }), "t1",
            "t1" },
        { "e2", -1e300, 9, false, std::nullopt, RawJson(Json::object()), "t2", "t2" },
        { "e3", 5, 0, true, "", RawJson(Json::array()), "t3", "t3" },
    };
    std::string const insert = insert_sql(ENTRIES, "entries");
    for (auto const& entry : written) {
        auto statement = database.db().prepare(insert);
        ASSERT_TRUE(statement) << statement.error();
        bind_values(*statement, ENTRIES, stored_values(ENTRIES, entry, entry.data.text()));
        auto run = statement->run();
        ASSERT_TRUE(run) << run.error();
    }
    // SQLite records a storage class for each value, so the declared column types alone prove
    // little. Every entry yields three type names followed by the flag: "real", "integer",
    // "integer" and 1 make "realintegerinteger1".
    EXPECT_EQ(database.query_text("SELECT group_concat(typeof(amount) || typeof(size) || typeof(flag) || flag, ' ')"
                                  " FROM (SELECT * FROM entries ORDER BY id)"),
        "realintegerinteger1 realintegerinteger0 realintegerinteger1");

    auto entries = read_entries(database.db());
    // Fatal, because the loop below indexes written by the same position.
    ASSERT_EQ(entries.size(), std::size(written));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(written[i].id);
        EXPECT_EQ(entries[i].amount, written[i].amount);  // exactly, not nearly
        EXPECT_EQ(entries[i].size, written[i].size);
        EXPECT_EQ(entries[i].flag, written[i].flag);
        EXPECT_EQ(entries[i].note, written[i].note);
        EXPECT_EQ(entries[i].data, written[i].data);
    }

    EXPECT_EQ(update_sql(ENTRIES, "entries"),
        "UPDATE entries SET amount = ?1, flag = ?2, note = ?3, data = ?4, updated_at = ?5 WHERE id = ?6"
        " RETURNING created_at");
    // The size 77 and the empty created_at differ from the stored row on purpose: neither may
    // reach the database through an UPDATE.
    Entry changed { "e1", 2.5, 77, false, std::nullopt, RawJson(Json { { "k", 2 } }), "", "t9" };
    auto update = database.db().prepare(update_sql(ENTRIES, "entries"));
    ASSERT_TRUE(update) << update.error();
    // The update time is an argument of its own and goes to ?5, after the four content values and
    // before the key at ?6.
    bind_update_values(*update, ENTRIES, stored_values(ENTRIES, changed, changed.data.text()), changed.updated_at);
    // RETURNING makes the UPDATE yield a row for a matched record, so a false step means that no
    // row had this key, or that the step failed.
    ASSERT_TRUE(update->step().value_or(false));
    // The reply is the stored creation time, which a caller holding a changed record may not have:
    // changed carries an empty one.
    EXPECT_EQ(update->text(0).value_or(""), "t1");
    (void)update->run();

    entries = read_entries(database.db());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].amount, 2.5);
    EXPECT_FALSE(entries[0].flag);
    EXPECT_EQ(entries[0].note, std::nullopt);
    EXPECT_EQ(entries[0].size, std::numeric_limits<std::int64_t>::min());  // a Local column stays
    EXPECT_EQ(entries[0].updated_at, "t9");
}

TEST(RecordColumns, a_mirrored_record_updates_its_content_or_only_what_its_owner_carries)
{
    EXPECT_EQ(update_sql(PARTS, "parts"),
        "UPDATE parts SET amount = ?1, label = ?2, data = ?3, updated_at = ?4 WHERE id = ?5 AND owner = ?6"
        " RETURNING created_at");
    // Data is a LocalField that the owner does not carry, so an update coming through the owner
    // must leave it alone. The later placeholders close up, and the update time moves from ?4 to
    // ?3.
    EXPECT_EQ(update_sql(PARTS, "parts", Update::Mirrored),
        "UPDATE parts SET amount = ?1, label = ?2, updated_at = ?3 WHERE id = ?4 AND owner = ?5 RETURNING created_at");
    std::vector<std::string_view> mirrored;
    for (auto const& entry : PARTS) {
        if (in_mirror(entry))
            mirrored.push_back(entry.sync_field);
    }
    EXPECT_EQ(mirrored, (std::vector<std::string_view> { "id", "amount", "label_text" }));
    // Nothing of it has a register or a payload record of its own.
    EXPECT_TRUE(sync_fields(PARTS).empty());
    EXPECT_TRUE(sync_fields(PARTS, Fields::Updated).empty());
    Part const part { "p1", "o1", 1.5, "l", {}, "", "" };
    // With no tags in the table there is nothing to encode, so the payload has no bytes at all,
    // although the record has values.
    EXPECT_TRUE(created_payload(PARTS, stored_values(PARTS, part, "{}")).empty());
    EXPECT_EQ(stored_values(PARTS, part, "{}")[column_position(PARTS, "amount")], "1.5");

    // Numbers keep their shortest exact text, and only a whole number text reads back as one.
    for (double value : { 0.1 + 0.2, -0.0, 1e-320, std::numeric_limits<double>::max(), 100.0 }) {
        auto text = real_text(value);
        ASSERT_TRUE(stored_real(text)) << text;
        EXPECT_EQ(*stored_real(text), value) << text;
        // -0.0 == 0.0 is true, so the comparison above would miss a lost sign.
        EXPECT_EQ(std::signbit(*stored_real(text)), std::signbit(value)) << text;
    }
    EXPECT_EQ(real_text(100.0), "100");
    // The whole text has to be a number: empty text, trailing letters, a leading space and a
    // decimal comma all give no value, not a partly read one such as 1.5.
    for (char const* text : { "", "1.5x", " 1", "1,5" })
        EXPECT_EQ(stored_real(std::string(text)), std::nullopt) << text;
    EXPECT_EQ(stored_real(std::nullopt), std::nullopt);
}

// A record filled from an input whose members are declared in another order than the table's
// columns, so that a copy by position would put values in the wrong members.
namespace {
struct Memo {
    std::string id;
    std::string subject;
    std::optional<std::string> note;
    RawJson data;
    std::string created_at;
};
// Declared as data, note, subject, while the table goes subject, note, data. Its data is plain
// JSON where the record has RawJson, a pairing the check accepts.
struct MemoInput {
    nlohmann::json data;
    std::optional<std::string> note;
    std::string subject;
};
}

// A specialization must stand in a namespace enclosing the template, so the unnamed one is closed
// around it. It also has to come before the first use of RecordColumn<Memo>, whose .input entries
// point into MemoInput.
template <> struct tarnu::input_record<Memo> {
    using type = MemoInput;
};

namespace {

// Designated initializers let a row set .input and leave the entries before it at their defaults.
// The id and the creation time have no input and remain the caller's to fill.
constexpr RecordColumn<Memo> MEMO_COLUMNS[] {
    { "id", ColumnRole::Key, &Memo::id },
    { .column = "subject",
        .role = ColumnRole::Field,
        .member = &Memo::subject,
        .sync_field = "subject",
        .payload_tag = 0x7101,
        .input = &MemoInput::subject },
    { .column = "note", .role = ColumnRole::LocalField, .member = &Memo::note, .input = &MemoInput::note },
    { .column = "data",
        .role = ColumnRole::Field,
        .member = &Memo::data,
        .sync_field = "data_json",
        .payload_tag = 0x7102,
        .in_payload = InPayload::Optional,
        .input = &MemoInput::data },
    { "created_at", ColumnRole::CreatedAt, &Memo::created_at },
};
static_assert(columns_are_consistent<Memo>(MEMO_COLUMNS));

// A content column the input does not fill (the reply would lack it), one filled from a member
// of another kind, and a key filled from the input.
constexpr RecordColumn<Memo> MEMO_FIELD_WITHOUT_INPUT[] {
    { "id", ColumnRole::Key, &Memo::id },
    { .column = "subject",
        .role = ColumnRole::Field,
        .member = &Memo::subject,
        .sync_field = "subject",
        .payload_tag = 0x7101,
        .input = &MemoInput::subject },
    { "note", ColumnRole::LocalField, &Memo::note },
    { "created_at", ColumnRole::CreatedAt, &Memo::created_at },
};
// A std::string converts to std::optional<std::string>, so the language would let this copy
// through; the table check is what refuses it.
constexpr RecordColumn<Memo> MEMO_INPUT_OF_ANOTHER_KIND[] {
    { "id", ColumnRole::Key, &Memo::id },
    { .column = "note", .role = ColumnRole::LocalField, .member = &Memo::note, .input = &MemoInput::subject },
    { "created_at", ColumnRole::CreatedAt, &Memo::created_at },
};
// A key from the input would let the sender of the content choose which record it belongs to.
constexpr RecordColumn<Memo> MEMO_KEY_FROM_INPUT[] {
    { .column = "id", .role = ColumnRole::Key, .member = &Memo::id, .input = &MemoInput::subject },
    { .column = "note", .role = ColumnRole::LocalField, .member = &Memo::note, .input = &MemoInput::note },
    { "created_at", ColumnRole::CreatedAt, &Memo::created_at },
};
static_assert(!columns_are_consistent(RecordColumns<Memo>(MEMO_FIELD_WITHOUT_INPUT)));
static_assert(!columns_are_consistent(RecordColumns<Memo>(MEMO_INPUT_OF_ANOTHER_KIND)));
static_assert(!columns_are_consistent(RecordColumns<Memo>(MEMO_KEY_FROM_INPUT)));

TEST(RecordColumns, an_input_fills_each_content_column_from_the_member_its_row_names)
{
    Memo memo;
    memo.id = "m1";
    memo.created_at = "t";
    // The input is built in its own member order: data, note, subject. The id and the time set
    // beforehand must come through the copy unchanged.
    copy_input<Memo>(MEMO_COLUMNS, MemoInput { nlohmann::json { { "k", 1 } }, "a note", "the subject" }, memo);
    EXPECT_EQ(memo.id, "m1");
    EXPECT_EQ(memo.subject, "the subject");
    EXPECT_EQ(memo.note, "a note");
    EXPECT_EQ(memo.data, (nlohmann::json { { "k", 1 } }));
    EXPECT_EQ(memo.created_at, "t");

    // A second copy onto a filled memo shows that absent values overwrite and do not merge: the
    // old note is cleared, and the data becomes JSON null, not an empty object.
    copy_input<Memo>(MEMO_COLUMNS, MemoInput { nullptr, std::nullopt, "" }, memo);
    EXPECT_EQ(memo.note, std::nullopt);
    EXPECT_EQ(memo.data, nlohmann::json());
}

}

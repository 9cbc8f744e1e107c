/*
 * Runs the debtor store against a database made anew for each test. Rows come in through the
 * store's own writers or are seeded directly where a test needs a role, a flag or a stored value
 * of its own choosing. Writers are checked by their reply and by the rows, change events, field
 * states and audit entries they leave. Where a call must write nothing, a text of the stored state
 * taken before it is compared with one taken after. Readers are checked for order, for keeping to
 * one organization and for how they treat rows they cannot read.
 */
#include "records/debtors.h"

#include "base/uuid.h"
#include "database/audit.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "db_fixture.h"
#include "json/stored_json.h"
#include "records/relations.h"
#include "reference_payloads.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>

using namespace tarnu;

namespace {

using tarnu::test::encode_debtor_created_payload;

constexpr char const* ORG = "org-a";
constexpr char const* OTHER_ORG = "org-b";

// Data defaults to an empty JSON object, not to JSON null; a test that wants null passes it
// explicitly.
DebtorInput make_input(std::string name, std::string surname, OptionalText email = std::nullopt,
    OptionalText phone = std::nullopt, Json data = Json::object())
{
    return DebtorInput { .name = std::move(name),
        .surname = std::move(surname),
        .email = std::move(email),
        .phone = std::move(phone),
        .data = std::move(data) };
}

// A debtor row written directly, named by its surname.
struct Seed {
    test::SeedDebtor value;
    // Only the surname is set here. The other fields keep the defaults of SeedDebtor until a
    // setter below changes them.
    explicit Seed(std::string surname) { value.surname = std::move(surname); }
    // This setter and those after it return the same object, so calls can be chained, as in
    // Seed("alpha").name("b").
    Seed& name(std::string text)
    {
        value.name = std::move(text);
        return *this;
    }
    Seed& email(std::string text)
    {
        value.email = std::move(text);
        return *this;
    }
    Seed& phone(std::string text)
    {
        value.phone = std::move(text);
        return *this;
    }
    Seed& data(std::string text)
    {
        value.data = std::move(text);
        return *this;
    }
    Seed& role(std::string text)
    {
        value.role = std::move(text);
        return *this;
    }
    Seed& deleted()
    {
        value.deleted = true;
        return *this;
    }
    // Lets a chain be passed straight to seed_debtor. The reference points into the Seed, which as
    // a temporary lives until the end of the full expression, so it must not be kept longer.
    operator test::SeedDebtor const&() const { return value; }
};

std::vector<std::string> surnames_of(std::vector<Debtor> const& debtors)
{
    std::vector<std::string> surnames;
    for (auto const& debtor : debtors)
        surnames.push_back(debtor.surname);
    return surnames;
}

// The members are built in the order they are declared, and db takes its reference from database,
// so database has to stay first.
class DebtorStore : public ::testing::Test {
protected:
    test::TestDatabase database;
    Connection& db = database.db();

    // A failed read is recorded and gives an empty list. Callers therefore assert the size before
    // they index into it.
    std::vector<SyncEvent> events_of(std::string const& id)
    {
        auto events = list_entity_sync_events(db, "debtor", id);
        EXPECT_TRUE(events.has_value()) << events.error();
        return events.value_or(std::vector<SyncEvent> {});
    }

    // Covers the whole audit table, not one debtor. Entries come oldest first, so after an insert
    // and an update the update is at index 1.
    std::vector<AuditEntry> audit()
    {
        auto entries = list_audit_entries(db);
        EXPECT_TRUE(entries.has_value()) << entries.error();
        return entries.value_or(std::vector<AuditEntry> {});
    }

    // Everything a debtor writer may touch, as one comparable text.
    std::string written_state()
    {
        // In SQL, joining NULL to a text gives NULL, and group_concat skips NULLs: without the
        // inner coalesce a debtor with no email would drop out of the text. The outer one turns an
        // empty table into ''. Events, field states and audit rows go in as counts, and the
        // sequence counter reads -1 when sync_state has no row, which keeps that apart from a
        // counter of 0.
        return database.query_text(
                   "SELECT coalesce(group_concat(id || '|' || name || '|' || surname || '|' || coalesce(email, '-') || "
                   "'|'"
                   " || data || '|' || updated_at || '|' || deleted || '|' || role, ';'), '') FROM debtors")
            + fmt::format(" events={} fields={} audit={} seq={}", database.count_rows("sync_events"),
                database.count_rows("entity_field_state"), database.count_rows("audit_log"),
                database.query_integer("SELECT coalesce(max(sequence_counter), -1) FROM sync_state"));
    }
};

}

TEST_F(DebtorStore, insert_writes_the_row_its_creation_event_and_its_audit_row)
{
    auto inserted = insert_debtor(db, ORG, make_input("Ann", "Lee", std::nullopt, std::nullopt, Json { { "k", 1 } }));
    ASSERT_TRUE(inserted.has_value()) << inserted.error();
    EXPECT_TRUE(is_uuid_text(inserted->id));
    EXPECT_EQ(inserted->organization_id, ORG);
    // A new row takes one time for both columns, so equal values mean it has not been updated
    // since.
    EXPECT_EQ(inserted->created_at, inserted->updated_at);
    EXPECT_EQ(inserted->data, (Json { { "k", 1 } }));

    std::string const where = "id = '" + inserted->id + "'";
    // Looks at the row itself for what the reply checks above leave out: the default role, the
    // deleted flag as text, and absent contacts stored as NULL rather than as empty text.
    EXPECT_EQ(database.count_rows("debtors",
                  where
                      + " AND email IS NULL AND phone IS NULL AND role = 'DEBTOR'"
                        " AND deleted = 'false' AND photo_path IS NULL"),
        1);

    auto events = events_of(inserted->id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, "DEBTOR_CREATED");
    EXPECT_EQ(events[0].organization_id, ORG);
    // The data goes into the payload as its compact JSON text, here {"k":1}, not as a nested
    // object.
    EXPECT_EQ(events[0].payload, encode_debtor_created_payload("Ann", "Lee", std::nullopt, std::nullopt, "{\"k\":1}"));
    // Each of these fields must name the creation event as its winner, email and phone included
    // although they were given no value. The data column goes by the name data_json here.
    for (auto field : { "name", "surname", "email", "phone", "data_json" }) {
        SCOPED_TRACE(field);
        auto state = read_entity_field_state(db, "debtor", inserted->id, field);
        // Two levels are checked: the outer one says the read worked, the inner one that a state
        // row exists.
        ASSERT_TRUE(state.has_value() && state->has_value());
        EXPECT_EQ((*state)->winning_event_id, events[0].id);
    }

    auto entries = audit();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, "INSERT");
    EXPECT_EQ(entries[0].details, "Inserted debtor");
    EXPECT_EQ(entries[0].debtor_id, inserted->id);
    EXPECT_EQ(entries[0].record_count, 1);

    auto read = get_debtor(db, ORG, inserted->id);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->name, "Ann");
    EXPECT_EQ(read->email, std::nullopt);
    EXPECT_EQ(read->created_at, inserted->created_at);
}

// Every peer refuses a created debtor without a name or a surname: it is never made here.
TEST_F(DebtorStore, a_debtor_without_a_name_or_surname_is_refused_and_nothing_is_written)
{
    std::string before = written_state();
    struct Case {
        char const* name;
        char const* surname;
        char const* error;
    };
    // With both names empty the error is about the name, so the name is checked before the
    // surname.
    Case const cases[] = {
        { "", "Lee", "name must not be empty" },
        { "Ann", "", "surname must not be empty" },
        { "", "", "name must not be empty" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.surname);
        auto inserted = insert_debtor(db, ORG, make_input(c.name, c.surname));
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error(), c.error);
        // The role is a valid one, so the refusal can come only from the empty name or surname,
        // and with the same text as the plain insert.
        auto related = insert_related_debtor(db, ORG, make_input(c.name, c.surname), "GUARANTOR");
        ASSERT_FALSE(related);
        EXPECT_EQ(related.error(), c.error);
        // Compared after each case, so a case that did write something is named by the trace.
        EXPECT_EQ(written_state(), before);
    }
}

TEST_F(DebtorStore, contacts_given_at_insert_travel_in_the_creation_payload)
{
    auto inserted = insert_debtor(db, ORG, make_input("Ann", "Lee", "ann@mail.test", "+1 555", Json::array()));
    ASSERT_TRUE(inserted.has_value()) << inserted.error();
    auto events = events_of(inserted->id);
    ASSERT_EQ(events.size(), 1u);
    // An empty array is stored and sent as [], so data need not be an object.
    EXPECT_EQ(events[0].payload, encode_debtor_created_payload("Ann", "Lee", "ann@mail.test", "+1 555", "[]"));
    // The same name and surname do not make a duplicate: the second debtor gets an id of its own.
    auto second = insert_debtor(db, ORG, make_input("Ann", "Lee"));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE(second->id, inserted->id);
    auto read = get_debtor(db, ORG, inserted->id);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->email, "ann@mail.test");
    EXPECT_EQ(read->phone, "+1 555");
}

TEST_F(DebtorStore, data_is_stored_compact_in_key_order_and_read_back_as_the_same_value)
{
    struct Case {
        char const* input;
        char const* stored;
    };
    // Keys are sorted at each level, so b before a comes out as a before b, and the null under c
    // is kept rather than dropped.
    Case const cases[] = {
        { R"({"b": 1, "a": {"d": [1, 2], "c": null}})", R"({"a":{"c":null,"d":[1,2]},"b":1})" },
        { "null", "null" },
        { R"("text")", R"("text")" },
        { "[3, 1]", "[3,1]" },
        // Bare numbers: the column's numeric affinity keeps them as numbers; they still read back.
        { "5", "5" },
        { "2.5", "2.5" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        Json value = Json::parse(c.input);
        auto inserted = insert_debtor(db, ORG, make_input("N", "S", std::nullopt, std::nullopt, value));
        ASSERT_TRUE(inserted.has_value()) << inserted.error();
        // The cast is needed for the bare numbers: 5 sits in the column as a number, and as text
        // it compares with "5".
        EXPECT_EQ(
            database.query_text("SELECT CAST(data AS TEXT) FROM debtors WHERE id = '" + inserted->id + "'"), c.stored);
        auto read = get_debtor(db, ORG, inserted->id);
        ASSERT_TRUE(read.has_value()) << read.error();
        // Compared as JSON values, so the spacing and key order of the input play no part.
        EXPECT_EQ(read->data, value);
    }
}

TEST_F(DebtorStore, update_replaces_the_fields_and_replies_the_stored_creation_time)
{
    auto inserted = insert_debtor(db, ORG, make_input("Ann", "Lee", "a@x.test", "1", Json { { "old", true } }));
    ASSERT_TRUE(inserted.has_value()) << inserted.error();
    // Sets the creation time far back, so that the reply can only have it from the stored row. It
    // also keeps the two times apart below even if the insert and the update fall on the same
    // clock reading.
    database.exec("UPDATE debtors SET created_at = '2020-01-01T00:00:00+00:00' WHERE id = '" + inserted->id + "'");

    auto updated
        = update_debtor(db, ORG, inserted->id, make_input("Bea", "Moss", std::nullopt, "2", Json { { "new", 1 } }));
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(updated->created_at, "2020-01-01T00:00:00+00:00");
    EXPECT_NE(updated->updated_at, updated->created_at);
    EXPECT_EQ(updated->email, std::nullopt);
    EXPECT_EQ(updated->data, (Json { { "new", 1 } }));

    auto read = get_debtor(db, ORG, inserted->id);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->name, "Bea");
    EXPECT_EQ(read->surname, "Moss");
    EXPECT_EQ(read->email, std::nullopt);
    EXPECT_EQ(read->phone, "2");
    EXPECT_EQ(read->data, (Json { { "new", 1 } }));  // replaced, not merged
    EXPECT_EQ(read->updated_at, updated->updated_at);

    auto events = events_of(inserted->id);
    // The creation event stays first and the update is added after it, which is why index 1 is
    // looked at.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event_type, "ENTITY_UPDATED");
    // The cleared email is listed with no value, so a peer learns of the clearing too. The
    // payloads are compared whole, so the fields have to come in this order.
    std::vector<FieldChange> expected { { "name", "Bea" }, { "surname", "Moss" }, { "email", std::nullopt },
        { "phone", "2" }, { "data_json", R"({"new":1})" } };
    EXPECT_EQ(events[1].payload, encode_entity_update_payload(expected));
    auto entries = audit();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].action, "UPDATE");
    EXPECT_EQ(entries[1].details, "Updated debtor");
    EXPECT_EQ(entries[1].debtor_id, inserted->id);
}

TEST_F(DebtorStore, update_of_an_unknown_or_foreign_debtor_fails_and_writes_nothing)
{
    auto foreign = insert_debtor(db, OTHER_ORG, make_input("F", "G"));
    ASSERT_TRUE(foreign.has_value()) << foreign.error();
    // A debtor of another organization, an unknown id, a malformed id and an empty one all give
    // the same error, so the reply does not tell that a foreign id exists.
    std::string const ids[] = { foreign->id, uuid_v4(), "not-an-id", "" };
    // Taken after the foreign debtor is inserted, so that insert is part of the state that must
    // not change.
    std::string before = written_state();
    for (auto const& id : ids) {
        SCOPED_TRACE(id);
        auto updated = update_debtor(db, ORG, id, make_input("X", "Y"));
        ASSERT_FALSE(updated.has_value());
        EXPECT_EQ(updated.error(), "Debtor not found or not in this organization");
        EXPECT_EQ(written_state(), before);
    }
}

TEST_F(DebtorStore, a_soft_deleted_debtor_can_be_updated_and_stays_invisible)
{
    auto inserted = insert_debtor(db, ORG, make_input("Ann", "Lee"));
    ASSERT_TRUE(inserted.has_value()) << inserted.error();
    ASSERT_EQ(delete_debtor(db, ORG, inserted->id).value_or(false), true);

    auto updated = update_debtor(db, ORG, inserted->id, make_input("Bea", "Lee"));
    ASSERT_TRUE(updated.has_value()) << updated.error();
    // One event each for the creation, the soft delete and this update.
    EXPECT_EQ(events_of(inserted->id).size(), 3u);
    // The update changes the name but leaves the deleted flag alone: writing to a deleted debtor
    // does not restore it.
    EXPECT_EQ(database.count_rows("debtors", "name = 'Bea' AND deleted = 'true'"), 1);
    // The single read reports a hidden debtor as an error, while the list simply comes back
    // without it.
    EXPECT_EQ(get_debtor(db, ORG, inserted->id).error(), "Query returned no rows");
    EXPECT_TRUE(get_debtors(db, ORG).value().empty());
}

TEST_F(DebtorStore, delete_is_soft_writes_once_and_then_replies_false)
{
    auto inserted = insert_debtor(db, ORG, make_input("Ann", "Lee"));
    ASSERT_TRUE(inserted.has_value()) << inserted.error();

    auto first = delete_debtor(db, ORG, inserted->id);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(*first);
    EXPECT_EQ(database.count_rows("debtors", "deleted = 'true'"), 1);
    auto events = events_of(inserted->id);
    ASSERT_EQ(events.size(), 2u);
    // The delete is sent as an update of one field, deleted set to the text "true", through the
    // same encoder as any other field change.
    EXPECT_EQ(events[1].payload, encode_entity_update_payload({ { "deleted", "true" } }));
    auto entries = audit();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].action, "DELETE");
    EXPECT_EQ(entries[1].details, "Deleted debtor (soft delete)");

    std::string before = written_state();
    // A debtor already deleted, one asked for through the wrong organization and an unknown id
    // each reply false instead of an error. The first pair spells out its type so that the braces
    // of the others can be deduced from it.
    for (auto const& [organization, id] : { std::pair<std::string, std::string> { ORG, inserted->id },
             { OTHER_ORG, inserted->id }, { ORG, uuid_v4() } }) {
        auto again = delete_debtor(db, organization, id);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_FALSE(*again);
    }
    EXPECT_EQ(written_state(), before);
    EXPECT_EQ(get_debtor(db, ORG, inserted->id).error(), "Query returned no rows");
}

TEST_F(DebtorStore, get_debtor_is_confined_to_the_organization)
{
    auto inserted = insert_debtor(db, ORG, make_input("Ann", "Lee"));
    ASSERT_TRUE(inserted.has_value()) << inserted.error();
    // The row exists, yet the other organization gets the same error as for the unknown id below.
    EXPECT_EQ(get_debtor(db, OTHER_ORG, inserted->id).error(), "Query returned no rows");
    EXPECT_EQ(get_debtor(db, ORG, uuid_v4()).error(), "Query returned no rows");
}

TEST_F(DebtorStore, a_failing_change_event_or_audit_row_leaves_none_of_the_three)
{
    auto existing = insert_debtor(db, ORG, make_input("Ann", "Lee"));
    ASSERT_TRUE(existing.has_value()) << existing.error();

    // Gives writers with different result types one shape, so that a single loop can run them all.
    struct Writer {
        char const* name;
        std::function<std::optional<std::string>()> run;  // the error text, if any
    };
    // Looks only at whether the call succeeded, so a delete that replied false would count as no
    // error too. Taking the result as auto lets it accept both a debtor and a bool.
    auto error_of = [](auto result) -> std::optional<std::string> {
        if (result)
            return std::nullopt;
        return result.error();
    };
    std::vector<Writer> writers {
        { "insert", [&] { return error_of(insert_debtor(db, ORG, make_input("New", "One"))); } },
        { "insert_related",
            [&] { return error_of(insert_related_debtor(db, ORG, make_input("G", "H"), "GUARANTOR")); } },
        { "update", [&] { return error_of(update_debtor(db, ORG, existing->id, make_input("Changed", "Name"))); } },
        { "delete", [&] { return error_of(delete_debtor(db, ORG, existing->id)); } },
    };
    // Each table is made to fail in turn, so the failure strikes at different points of a write:
    // with three tables and four writers, twelve combinations.
    for (auto table : { "audit_log", "sync_events", "entity_field_state" }) {
        // ABORT undoes only the statement that hit the trigger and keeps what the transaction did
        // before it. The debtor row is therefore gone afterwards only if the writer rolls back as
        // a whole.
        database.exec(fmt::format(
            "CREATE TRIGGER forced_failure BEFORE INSERT ON {} BEGIN SELECT RAISE(ABORT, 'forced'); END", table));
        for (auto const& writer : writers) {
            SCOPED_TRACE(fmt::format("{} with {} failing", writer.name, table));
            std::string before = written_state();
            auto error = writer.run();
            EXPECT_EQ(error, "forced");
            EXPECT_EQ(written_state(), before);
            // A transaction left open would carry over into the next writer and spoil its result.
            EXPECT_FALSE(db.in_transaction());
        }
        // The trigger has the same name for each table, so it has to go before the next one is
        // created.
        database.exec("DROP TRIGGER forced_failure");
    }
    // With nothing failing the same writers go through.
    for (auto const& writer : writers) {
        SCOPED_TRACE(writer.name);
        // Shows that the errors above came from the trigger and not from the inputs.
        EXPECT_EQ(writer.run(), std::nullopt);
    }
}

TEST_F(DebtorStore, lists_hold_the_active_debtors_of_the_organization_in_byte_order)
{
    // The two alphas are seeded in reverse order of name, so a list in insertion order would not
    // pass.
    database.seed_debtor(ORG, Seed("alpha").name("b"));
    database.seed_debtor(ORG, Seed("alpha").name("a"));
    database.seed_debtor(ORG, Seed("Zeta").name("x"));
    database.seed_debtor(ORG, Seed("Guard").name("g").role("GUARANTOR"));
    database.seed_debtor(ORG, Seed("Pledge").name("p").role("PLEDGER"));
    database.seed_debtor(ORG, Seed("Deleted").name("d").deleted());
    database.seed_debtor(OTHER_ORG, Seed("Other").name("o"));

    auto all = get_debtors(db, ORG);
    ASSERT_TRUE(all.has_value()) << all.error();
    // Bytes are compared, not letters: Z is 0x5A and a is 0x61, so Zeta comes before alpha.
    EXPECT_EQ(surnames_of(*all), (std::vector<std::string> { "Guard", "Pledge", "Zeta", "alpha", "alpha" }));
    // With equal surnames the name decides, so "a" at index 3 comes before "b" at index 4.
    EXPECT_EQ((*all)[3].name, "a");
    EXPECT_EQ((*all)[4].name, "b");

    auto primary = get_primary_debtors(db, ORG);
    ASSERT_TRUE(primary.has_value()) << primary.error();
    // Guard and Pledge drop out here because their roles are not DEBTOR.
    EXPECT_EQ(surnames_of(*primary), (std::vector<std::string> { "Zeta", "alpha", "alpha" }));

    // Counts the active rows of every role: two alphas, Zeta, Guard and Pledge. The deleted one
    // and the one of the other organization are left out.
    EXPECT_EQ(get_debtor_count(db, ORG).value_or(-1), 5);
    EXPECT_EQ(get_debtor_count(db, "org-empty").value_or(-1), 0);
    EXPECT_TRUE(get_debtors(db, "org-empty").value().empty());
    EXPECT_TRUE(search_debtors(db, "org-empty", "").value().empty());
}

TEST_F(DebtorStore, search_matches_the_query_as_a_like_pattern_and_never_as_sql)
{
    database.seed_debtor(ORG, Seed("Alpha").name("abc"));
    database.seed_debtor(ORG, Seed("SMITH").name("Jo").email("jo@mail.test"));
    // This person's own name has no "smith" in it; only the guarantor's name inside the data can
    // bring the row up.
    database.seed_debtor(ORG, Seed("Kowal").name("Ed").data(R"({"guarantor":{"name":"John Smith"}})"));
    database.seed_debtor(ORG, Seed("Ärger").name("Eva"));
    database.seed_debtor(ORG, Seed("Price").name("Bo").phone("+50123"));
    database.seed_debtor(
        ORG, Seed("Phone").name("Pat").data(R"({"contacts":{"phone1":"555-0100","email1":"pat@box.test"}})"));
    // An active guarantor, to tell the two searches apart: found among all debtors, missing among
    // the primary ones. The two Smiths after it must appear in neither, one being deleted and the
    // other foreign.
    database.seed_debtor(ORG, Seed("Smithers").name("Gil").role("GUARANTOR"));
    database.seed_debtor(ORG, Seed("Smith").name("Del").deleted());
    database.seed_debtor(OTHER_ORG, Seed("Smith").name("Oz"));

    using Names = std::vector<std::string>;
    // In byte order SMITH comes before Smithers, as M is below m, and Ärger comes last, as its
    // first UTF-8 byte, 0xC3, is above all ASCII letters.
    Names const everyone { "Alpha", "Kowal", "Phone", "Price", "SMITH", "Smithers", "Ärger" };
    Names const primaries { "Alpha", "Kowal", "Phone", "Price", "SMITH", "Ärger" };
    struct Case {
        std::string query;
        Names all;
        Names primary;
    };
    // LIKE ignores case for ASCII letters only, so "smith" finds SMITH but "ä" does not find
    // Ärger. The query is not trimmed: " Smith" fits only the "John Smith" in Kowal's data, and as
    // SMITH with the name Jo is not found, name and surname are matched apart. The wildcards stay
    // active: "a_c" fits abc, and "50%" fits the phone +50123. "%" and an empty query match every
    // visible row. The SQL fragments are plain text to look for and find nothing.
    Case const cases[] = {
        { "smith", { "Kowal", "SMITH", "Smithers" }, { "Kowal", "SMITH" } },
        { " Smith", { "Kowal" }, { "Kowal" } },
        { "ä", {}, {} },
        { "Ä", { "Ärger" }, { "Ärger" } },
        { "a_c", { "Alpha" }, { "Alpha" } },
        { "50%", { "Price" }, { "Price" } },
        { "555-01", { "Phone" }, { "Phone" } },
        { "PAT@BOX", { "Phone" }, { "Phone" } },
        { "jo@", { "SMITH" }, { "SMITH" } },
        { "%", everyone, primaries },
        { "", everyone, primaries },
        { "' OR 1=1 --", {}, {} },
        { "%' OR '1'='1", {}, {} },
        { "\"); DROP TABLE debtors; --", {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("query [" + c.query + "]");
        auto all = search_debtors(db, ORG, c.query);
        ASSERT_TRUE(all.has_value()) << all.error();
        EXPECT_EQ(surnames_of(*all), c.all);
        auto primary = search_primary_debtors(db, ORG, c.query);
        ASSERT_TRUE(primary.has_value()) << primary.error();
        EXPECT_EQ(surnames_of(*primary), c.primary);
    }
    // All nine seeded rows are still there after the queries that spell out SQL.
    EXPECT_EQ(database.count_rows("debtors"), 9);
    // An empty query gives the same debtors in the same order as the plain list.
    EXPECT_EQ(surnames_of(search_debtors(db, ORG, "").value()), surnames_of(get_debtors(db, ORG).value()));
}

TEST_F(DebtorStore, one_unreadable_row_fails_the_whole_list_but_is_still_counted)
{
    database.seed_debtor(ORG, Seed("Fine").name("Ok"));
    std::string odd = database.seed_debtor(ORG, Seed("Row").name("Odd"));
    // Written past the store, because its own inserts always set this column.
    database.exec("UPDATE debtors SET created_at = NULL WHERE id = '" + odd + "'");

    auto all = get_debtors(db, ORG);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error(), "Invalid column type Null at index: 7, name: created_at");
    // The search reads its rows the same way, so it fails with the very same text.
    EXPECT_EQ(search_debtors(db, ORG, "").error(), all.error());
    // The count does not read the creation time, so both rows are in it. It can therefore be
    // higher than the number of debtors that can be listed.
    EXPECT_EQ(get_debtor_count(db, ORG).value_or(-1), 2);
}

// The record itself fails its read; a list or search leaves that one row out and shows the rest.
TEST_F(DebtorStore, a_stored_name_that_is_not_utf8_fails_its_own_read_but_no_list)
{
    std::string const id = database.seed_debtor(ORG, Seed("Lee").name("Ann"));
    // Both surnames begin with "Le", so the searches below would find both rows; if one is
    // missing, it was left out for its unreadable name.
    database.seed_debtor(ORG, Seed("Lean").name("Bo"));
    {
        // Written through the C API with bytes that are not UTF-8, as a peer could send them.
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "UPDATE debtors SET name = ?1 WHERE id = ?2", -1, &raw, nullptr),
            SQLITE_OK);
        // In UTF-8 the byte 0xE9 opens a sequence of three bytes, and here nothing follows it. The
        // length of 3 is given for A, n and that byte, and SQLITE_TRANSIENT makes SQLite take its
        // own copy.
        sqlite3_bind_text(raw, 1, "An\xE9", 3, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(raw), SQLITE_DONE);
        // Finalized before the reads below, so that no statement is left open on the connection.
        sqlite3_finalize(raw);
    }
    // Asked for by its id, the row gives an error that names the column, so the bad data is not
    // passed off as a missing debtor.
    EXPECT_EQ(get_debtor(db, ORG, id).error(), "Invalid UTF-8 text at index: 2, name: name");
    std::vector<std::string> const rest { "Lean" };
    EXPECT_EQ(surnames_of(get_debtors(db, ORG).value()), rest);
    EXPECT_EQ(surnames_of(get_primary_debtors(db, ORG).value()), rest);
    EXPECT_EQ(surnames_of(search_debtors(db, ORG, "Le").value()), rest);
    EXPECT_EQ(surnames_of(search_primary_debtors(db, ORG, "Le").value()), rest);
}

TEST_F(DebtorStore, numbers_stored_in_datetime_columns_are_read_as_their_text)
{
    std::string id = database.seed_debtor(ORG, Seed("Stamp").name("Num"));
    // One whole number and one fraction, so both numeric storage types are read. Unlike a NULL in
    // the same column, which fails the read, a number is turned into text: 20240101 becomes
    // "20240101".
    database.exec("UPDATE debtors SET created_at = 20240101, updated_at = 1.5 WHERE id = '" + id + "'");
    auto read = get_debtor(db, ORG, id);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->created_at, "20240101");
    EXPECT_EQ(read->updated_at, "1.5");
}

// Neither text that is not JSON nor JSON deeper than SQLite's JSON functions read may fail a
// search: such data just does not match.
TEST_F(DebtorStore, data_sqlite_cannot_read_as_json_matches_no_search_and_fails_none)
{
    // SQLite's JSON functions stop at a depth of 1000, so 1001 nested arrays are one level too
    // many for them while still being well-formed JSON.
    std::string const deep = std::string(1001, '[') + std::string(1001, ']');
    database.seed_debtor(ORG, Seed("Data").name("Broken").data("not json"));
    database.seed_debtor(ORG, Seed("Deep").name("Nested").data(deep));
    database.seed_debtor(ORG, Seed("Plain").name("Ok").data(R"({"contacts": {"phone1": "555-0101"}})"));
    auto read = get_debtors(db, ORG);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->size(), 3u);
    // The rows come by surname as Data, Deep, Plain, so index 0 is the one holding "not json". Its
    // data reads as null, and the row itself is kept.
    EXPECT_TRUE((*read)[0].data.is_null());

    struct Case {
        std::string query;
        std::vector<std::string> surnames;
    } const cases[] = {
        { "Broken", { "Data" } },
        { "Nested", { "Deep" } },
        { "555-0101", { "Plain" } },
        { "zzz", {} },
    };
    // Each query runs with both odd rows in the table. "Broken" and "Nested" show that these can
    // still be found by name, and "zzz", which fits no name, that their data gives no match and no
    // error.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        auto all = search_debtors(db, ORG, c.query);
        ASSERT_TRUE(all.has_value()) << all.error();
        EXPECT_EQ(surnames_of(*all), c.surnames);
        auto primary = search_primary_debtors(db, ORG, c.query);
        ASSERT_TRUE(primary.has_value()) << primary.error();
        EXPECT_EQ(surnames_of(*primary), c.surnames);
    }
}

TEST_F(DebtorStore, related_persons_need_an_exact_role)
{
    // The role is neither trimmed nor changed to upper case. DEBTOR is refused as well, although
    // the plain insert uses it, so this call cannot make a primary debtor.
    for (auto role : { "guarantor", " GUARANTOR", "PLEDGER ", "DEBTOR", "" }) {
        SCOPED_TRACE(std::string("[") + role + "]");
        auto inserted = insert_related_debtor(db, ORG, make_input("G", "H"), role);
        ASSERT_FALSE(inserted.has_value());
        EXPECT_EQ(inserted.error(), "Invalid role");
    }
    // The database started empty, so zero rows in each table means that none of the refused calls
    // wrote anything.
    EXPECT_EQ(database.count_rows("debtors"), 0);
    EXPECT_EQ(database.count_rows("sync_events"), 0);
    EXPECT_EQ(database.count_rows("audit_log"), 0);

    for (auto role : { "GUARANTOR", "PLEDGER" }) {
        SCOPED_TRACE(role);
        // The nullptr becomes a JSON null. That is stored as the text null, not as an SQL NULL,
        // which the row check below relies on.
        auto inserted = insert_related_debtor(db, ORG, make_input("G", "H", std::nullopt, std::nullopt, nullptr), role);
        ASSERT_TRUE(inserted.has_value()) << inserted.error();
        EXPECT_TRUE(inserted->data.is_null());
        EXPECT_EQ(inserted->created_at, inserted->updated_at);
        EXPECT_EQ(database.count_rows("debtors",
                      fmt::format("id = '{}' AND role = '{}' AND data = 'null' AND "
                                  "email IS NULL AND created_at = '{}' AND updated_at = '{}'",
                          inserted->id, role, inserted->created_at, inserted->created_at)),
            1);
        auto events = events_of(inserted->id);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event_type, "DEBTOR_CREATED");
        // The expected payload is the same for both roles, so the event does not say which one was
        // given.
        EXPECT_EQ(events[0].payload, encode_debtor_created_payload("G", "H", std::nullopt, std::nullopt, "null"));
        auto entries = audit();
        ASSERT_FALSE(entries.empty());
        // The audit table grows with each pass of the loop, so the entry of this insert is the
        // last one, not the first.
        EXPECT_EQ(entries.back().action, "INSERT_RELATED_DEBTOR");
        EXPECT_EQ(entries.back().details, "Inserted related debtor");
        EXPECT_EQ(entries.back().debtor_id, inserted->id);
    }
    // Both persons are in the full list, and the primary list stays empty because neither has the
    // role DEBTOR.
    EXPECT_EQ(get_debtors(db, ORG).value().size(), 2u);
    EXPECT_TRUE(get_primary_debtors(db, ORG).value().empty());
}

TEST_F(DebtorStore, cleanup_removes_exactly_the_unreferenced_active_related_persons)
{
    auto const& paths = database.paths();
    std::string primary = database.seed_debtor(ORG, Seed("Primary"));
    std::string lonely = database.seed_debtor(ORG, Seed("Lonely").role("GUARANTOR"));
    // A role that the insert would refuse, so it is seeded directly. The row is removed like the
    // others: for the cleanup a related person is one whose role is not DEBTOR, not one with a
    // known role.
    std::string odd_role = database.seed_debtor(ORG, Seed("OddRole").role("WITNESS"));
    // Gets a relation below, but one that belongs to the other organization, and that does not
    // protect it.
    std::string foreign_relation = database.seed_debtor(ORG, Seed("ForeignRel").role("PLEDGER"));
    std::string related = database.seed_debtor(ORG, Seed("Related").role("GUARANTOR"));
    std::string relating = database.seed_debtor(ORG, Seed("Relating").role("GUARANTOR"));
    std::string with_debt = database.seed_debtor(ORG, Seed("Debt").role("GUARANTOR"));
    std::string with_note = database.seed_debtor(ORG, Seed("Note").role("GUARANTOR"));
    std::string with_task = database.seed_debtor(ORG, Seed("Task").role("GUARANTOR"));
    std::string with_document = database.seed_debtor(ORG, Seed("Doc").role("PLEDGER"));
    // Has no references either, but is soft-deleted, and the cleanup looks only at active rows.
    std::string soft_deleted = database.seed_debtor(ORG, Seed("Gone").role("GUARANTOR").deleted());
    std::string other_org = database.seed_debtor(OTHER_ORG, Seed("Other").role("GUARANTOR"));
    // Nothing refers to this one, yet its role is DEBTOR, so it has to stay.
    std::string lonely_primary = database.seed_debtor(ORG, Seed("LonelyPrimary"));

    auto relate = [&](std::string const& organization, std::string const& from, std::string const& to) {
        database.exec(fmt::format("INSERT INTO debtor_relations (id, organization_id, debtor_id, related_debtor_id, "
                                  "relation_type) VALUES ('{}', '{}', '{}', '{}', 'GUARANTOR')",
            uuid_v4(), organization, from, to));
    };
    // One person stands on the related side and one on the debtor side: a relation of the
    // organization protects from either end.
    relate(ORG, primary, related);
    relate(ORG, relating, primary);
    relate(OTHER_ORG, primary, foreign_relation);
    // The debt is paid, and the note and the task below are soft-deleted, yet each keeps its
    // person: it is enough that the row exists, whatever its state.
    database.exec(fmt::format(
        "INSERT INTO debts (id, debtor_id, amount, status) VALUES ('{}', '{}', 1, 'PAID')", uuid_v4(), with_debt));
    database.exec(fmt::format("INSERT INTO communications (id, debtor_id, type, direction, deleted) VALUES "
                              "('{}', '{}', 'NOTE', 'INBOUND', 'true')",
        uuid_v4(), with_note));
    database.exec(fmt::format("INSERT INTO actions (id, debtor_id, type, deleted) VALUES ('{}', '{}', 'CALL', 'true')",
        uuid_v4(), with_task));
    // Documents point to their owner through entity_id and entity_type. The path leads nowhere, as
    // only the row counts.
    database.exec(fmt::format("INSERT INTO documents (id, entity_id, entity_type, file_name, file_path, file_type, "
                              "category) VALUES ('{}', '{}', 'guarantor', 'f', '/nowhere', 't', 'other')",
        uuid_v4(), with_document));
    // Gives the removed person a folder with a subfolder and a file in it, so the check further
    // down proves that the whole tree goes and not just an empty folder.
    auto lonely_dir = paths.debtor_files_root() / lonely;
    std::filesystem::create_directories(lonely_dir / "documents");
    std::ofstream(lonely_dir / "photo.png") << "png";

    auto removed = cleanup_orphaned_related_debtors(db, paths, ORG);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    // The three are lonely, odd_role and foreign_relation.
    EXPECT_EQ(*removed, 3u);
    for (auto const& id : { lonely, odd_role, foreign_relation })
        EXPECT_EQ(database.count_rows("debtors", "id = '" + id + "'"), 0) << id;
    for (auto const& id : { primary, related, relating, with_debt, with_note, with_task, with_document, soft_deleted,
             other_org, lonely_primary })
        EXPECT_EQ(database.count_rows("debtors", "id = '" + id + "'"), 1) << id;
    EXPECT_FALSE(std::filesystem::exists(lonely_dir));
    EXPECT_EQ(database.count_rows("debtor_relations"), 2);  // the other organization's relation cascaded away
    auto entries = list_audit_entries(db).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, "CLEANUP_ORPHANS");
    EXPECT_EQ(entries[0].details, "Cleaned orphaned related debtors");
    // One audit row stands for the whole run, so it names no single debtor and gives the number
    // removed instead.
    EXPECT_EQ(entries[0].debtor_id, std::nullopt);
    EXPECT_EQ(entries[0].record_count, 3);
    // The removals are not recorded as change events, unlike a soft delete, which writes one.
    EXPECT_EQ(database.count_rows("sync_events"), 0);

    // With nothing left to remove, a second run replies 0 and adds no audit row.
    auto again = cleanup_orphaned_related_debtors(db, paths, ORG);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(database.count_rows("audit_log"), 1);
}

TEST_F(DebtorStore, a_failing_count_stops_the_cleanup_and_keeps_earlier_removals)
{
    database.seed_debtor(ORG, Seed("Lonely").role("GUARANTOR"));
    // Without this table the check for documents cannot be made. The cleanup must then stop with
    // SQLite's own message instead of taking the person for unreferenced.
    database.exec("DROP TABLE documents");
    auto removed = cleanup_orphaned_related_debtors(db, database.paths(), ORG);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "no such table: documents");
    // The audit entry belongs to a completed run, so a run that stopped with an error leaves none.
    EXPECT_EQ(database.count_rows("audit_log"), 0);
}

TEST_F(DebtorStore, debt_totals_sum_the_open_debts_per_debtor_and_currency)
{
    std::string first = database.seed_debtor(ORG, Seed("First"));
    std::string second = database.seed_debtor(ORG, Seed("Second").role("GUARANTOR"));
    std::string closed = database.seed_debtor(ORG, Seed("Closed"));
    std::string deleted = database.seed_debtor(ORG, Seed("Deleted").deleted());
    std::string foreign = database.seed_debtor(OTHER_ORG, Seed("Foreign"));
    // Amount, currency and status are pieces of SQL, so text comes with its own quotes and NULL
    // without.
    auto debt = [&](std::string const& debtor, char const* amount, char const* currency, char const* status) {
        database.exec(
            fmt::format("INSERT INTO debts (id, debtor_id, amount, currency, status) VALUES ('{}', '{}', {}, {}, {})",
                uuid_v4(), debtor, amount, currency, status));
    };
    debt(first, "100", "'USD'", "'ACTIVE'");
    debt(first, "50.5", "'USD'", "'OVERDUE'");
    debt(first, "70", "'USD'", "'PAID'");
    debt(first, "5", "'EUR'", "'DISPUTED'");
    debt(first, "9", "'EUR'", "NULL");  // NOT IN leaves a NULL status out
    // A NULL amount adds nothing, but the debt is open, so second still gets a USD row, with a
    // total of 0.
    debt(second, "NULL", "'USD'", "'ACTIVE'");
    // Both debts of this debtor are closed, so it gets no row at all, not even one with 0.
    debt(closed, "10", "'USD'", "'PAID'");
    debt(closed, "10", "'USD'", "'CANCELLED'");
    debt(deleted, "10", "'USD'", "'ACTIVE'");
    debt(foreign, "10", "'USD'", "'ACTIVE'");

    auto totals = get_debtor_debt_totals(db, ORG);
    ASSERT_TRUE(totals.has_value()) << totals.error();
    // For first, USD is 100 + 50.5 = 150.5 without the paid 70, and EUR is 5 without the 9 that
    // has no status. Second is a guarantor and is listed all the same.
    std::vector<std::tuple<std::string, std::string, double>> expected { { first, "EUR", 5.0 }, { first, "USD", 150.5 },
        { second, "USD", 0.0 } };
    // The ids are known only at run time, so the expected rows are sorted. Tuples compare by
    // debtor id and then by currency, which is the order the store must return.
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(totals->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*totals)[i].debtor_id, std::get<0>(expected[i]));
        EXPECT_EQ((*totals)[i].currency, std::get<1>(expected[i]));
        EXPECT_DOUBLE_EQ((*totals)[i].total_amount, std::get<2>(expected[i]));
    }
    EXPECT_TRUE(get_debtor_debt_totals(db, "org-empty").value().empty());
}

TEST_F(DebtorStore, relation_roles_list_each_relation_of_the_organization_from_either_side)
{
    // No relations at all is a success with an empty list, not an error.
    EXPECT_TRUE(get_related_debtor_roles(db, ORG).value().empty());
    EXPECT_TRUE(get_primary_debtor_relations(db, ORG).value().empty());

    std::string primary = database.seed_debtor(ORG, Seed("Primary"));
    // This person is soft-deleted and still has to appear in the roles below: the lists go by the
    // relations, not by the state of the debtor.
    std::string person = database.seed_debtor(ORG, Seed("Person").role("GUARANTOR").deleted());
    std::string foreign = database.seed_debtor(OTHER_ORG, Seed("Foreign"));
    std::string foreign_person = database.seed_debtor(OTHER_ORG, Seed("ForeignPerson").role("PLEDGER"));
    // The same two debtors are related twice with different types. Both relations are kept, and
    // each list shows its debtor once per relation.
    ASSERT_TRUE(insert_debtor_relation(db, ORG, { primary, person, "GUARANTOR" }).has_value());
    ASSERT_TRUE(insert_debtor_relation(db, ORG, { primary, person, "PLEDGER" }).has_value());
    ASSERT_TRUE(insert_debtor_relation(db, OTHER_ORG, { foreign, foreign_person, "PLEDGER" }).has_value());

    auto related = get_related_debtor_roles(db, ORG);
    ASSERT_TRUE(related.has_value()) << related.error();
    auto primaries = get_primary_debtor_relations(db, ORG);
    ASSERT_TRUE(primaries.has_value()) << primaries.error();
    ASSERT_EQ(related->size(), 2u);
    ASSERT_EQ(primaries->size(), 2u);
    // Multisets leave the order of the rows open but still count repeats, so a relation listed
    // twice would show.
    std::multiset<std::pair<std::string, std::string>> related_set, primary_set;
    for (auto const& role : *related)
        related_set.emplace(role.debtor_id, role.relation_type);
    for (auto const& role : *primaries)
        primary_set.emplace(role.debtor_id, role.relation_type);
    // The related side gives the person for both types, and the check below gives the primary
    // debtor for the same two. The relation of the other organization appears in neither.
    EXPECT_EQ(related_set,
        (std::multiset<std::pair<std::string, std::string>> { { person, "GUARANTOR" }, { person, "PLEDGER" } }));
    EXPECT_EQ(primary_set,
        (std::multiset<std::pair<std::string, std::string>> { { primary, "GUARANTOR" }, { primary, "PLEDGER" } }));
}

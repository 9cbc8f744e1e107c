// The record commands (debtors, related persons, relations, documents, photos, debts,
// communications, actions, calendar) through a real headless host: their main paths, the
// organization scoping against records of another organization in the same database, and the
// check order of the frame (arguments, organization id, unlocked database).
#include "child_process.h"
#include "headless_client.h"
#include "headless_session.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnu::test {
namespace {

using nlohmann::json;

// A well-formed UUID that no test gives to a record. It gets past checks of the id's format, such
// as the one that refuses the document entity "x", and so reaches the lookup that finds nothing.
constexpr char const* UNKNOWN_ID = "00000000-0000-4000-8000-000000000000";

// Replaces every string value "$name" by the id recorded under that name.
json substitute(json value, std::map<std::string, std::string> const& ids)
{
    if (value.is_string()) {
        auto text = value.get<std::string>();
        // Only a whole string that starts with the dollar sign is a reference: with "debtor"
        // recorded, "$debtor" becomes its id, while "x$debtor" and a lone "$" stay as they are. A
        // name that has not been recorded also stays, so the host then receives the literal text
        // "$name".
        if (text.size() > 1 && text[0] == '$') {
            auto it = ids.find(text.substr(1));
            if (it != ids.end())
                return it->second;
        }
        return value;
    }
    if (value.is_array() || value.is_object()) {
        // Goes down through nested arrays and objects, replacing elements in place. For an object
        // the loop visits the values, so keys are never changed.
        for (auto& element : value)
            element = substitute(element, ids);
    }
    return value;
}

// Gives each test a host and a table of ids by name. remember runs an insert and files the new id
// in m_ids; call replaces "$name" in its arguments from that table just before sending. Arguments
// can therefore be written down before the record exists, provided that the step that records the
// id runs first. The host starts signed out and locked, and sign_in and unlock are separate steps,
// so a test can stop between them.
class RecordCommands : public HeadlessSuite {
protected:
    void SetUp() override
    {
        m_client = start_host();
        ASSERT_TRUE(m_client);
    }

    HeadlessReply call(std::string const& command, json args = json::object())
    {
        // The substitution happens here, at the moment of the call, so it sees ids recorded by
        // calls made just before. If the host gives no reply at all, the failure is recorded and
        // an empty reply is returned, so the caller needs no check of its own.
        auto reply = m_client->call(command, substitute(std::move(args), m_ids));
        EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
        return reply ? *reply : HeadlessReply {};
    }
    // For calls that have to succeed. A refusal is recorded with its error text but does not stop
    // the test. Where an error is the expected result, use call and compare the error.
    json ok(std::string const& command, json args = json::object())
    {
        auto reply = call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << " failed: " << reply.error;
        return reply.value;
    }
    std::string remember(std::string const& name, std::string const& command, json args)
    {
        auto value = ok(command, std::move(args));
        // A reply without an id files an empty string under the name, so later uses of "$name"
        // send "" and not the literal name. Remembering a name again replaces the earlier id.
        auto id = value.is_object() && value.contains("id") ? value["id"].get<std::string>() : std::string();
        m_ids[name] = id;
        return id;
    }
    void sign_in(std::string const& email, std::string const& password)
    {
        ok("login", { { "email", email }, { "password", password } });
    }
    // One fixed password for both organizations, since their records are kept in the same
    // database.
    void unlock() { ok("unlock_database", { { "password", "pw" } }); }

    static json debtor_input(std::string const& name, std::string const& surname)
    {
        // `data` has to be present: leaving it out is refused with "missing field `data`", which
        // the table checks. The organization is not part of the input; the host takes it from the
        // session.
        return { { "name", name }, { "surname", surname }, { "email", nullptr }, { "phone", nullptr },
            { "data", json::object() } };
    }

    // Records of another organization in the same database, then the signed-in organization's own.
    void seed()
    {
        sign_in("other@tarnu.example", "other");
        unlock();
        // Each foreign record exists so that the signed-in organization can try to read, change or
        // delete it. The order matters: the relation names both persons, and the debt, action,
        // communication and document name the debtor, so the two persons are inserted first.
        remember("foreign_debtor", "insert_debtor", { { "input", debtor_input("Fay", "Foreign") } });
        remember("foreign_guarantor", "insert_related_debtor",
            { { "input", debtor_input("Gus", "Foreign") }, { "role", "GUARANTOR" } });
        remember("foreign_relation", "insert_debtor_relation",
            { { "input",
                { { "debtor_id", "$foreign_debtor" }, { "related_debtor_id", "$foreign_guarantor" },
                    { "relation_type", "GUARANTOR" } } } });
        remember(
            "foreign_debt", "insert_debt", { { "input", { { "debtor_id", "$foreign_debtor" }, { "amount", 5 } } } });
        remember("foreign_action", "insert_action",
            { { "input", { { "debtor_id", "$foreign_debtor" }, { "type", "CALL" } } } });
        remember("foreign_communication", "insert_communication",
            { { "input", { { "debtor_id", "$foreign_debtor" }, { "type", "NOTE" }, { "direction", "OUTBOUND" } } } });
        // Falls on the same day as the other organization's own event below, so the range query in
        // the table would return both if it did not filter by organization.
        remember("foreign_event", "insert_calendar_event",
            { { "input",
                { { "title", "Theirs" }, { "start_date", "2030-01-01T09:00" },
                    { "end_date", "2030-01-01T10:00" } } } });
        remember("foreign_document", "upload_document",
            { { "input",
                { { "entity_id", "$foreign_debtor" }, { "entity_type", "debtor" }, { "file_name", "a.txt" },
                    { "file_content", { 104, 105 } }, { "file_type", "text/plain" }, { "category", "other" } } } });
        ok("logout");

        sign_in("demo@tarnu.example", "demo");
        unlock();
        remember("debtor", "insert_debtor", { { "input", debtor_input("Ann", "Lee") } });
        // Inserted and deleted again at once, to have an id that was once valid. The table expects
        // it to be treated like an unknown one: it cannot be read, deleted a second time or given
        // a debt.
        remember("deleted_debtor", "insert_debtor", { { "input", debtor_input("Del", "Gone") } });
        ASSERT_EQ(ok("delete_debtor", { { "id", "$deleted_debtor" } }), true);
        // Has a role but no relation yet. The table adds the relation before it runs the orphan
        // cleanup, which must then find nothing to remove.
        remember("guarantor", "insert_related_debtor",
            { { "input", debtor_input("Gil", "Guard") }, { "role", "GUARANTOR" } });
        // The due date lies in 2030 so that the query for payments due in 2030 finds this debt and
        // the one for 2031 finds none. The action below has a 2030 date for the same purpose in
        // the follow-up queries.
        remember("debt", "insert_debt",
            { { "input",
                { { "debtor_id", "$debtor" }, { "amount", 100 }, { "due_date", "2030-02-01T00:00:00.000Z" } } } });
        remember("action", "insert_action",
            { { "input",
                { { "debtor_id", "$debtor" }, { "type", "CALL" }, { "due_date", "2030-02-02T00:00:00.000Z" } } } });
        remember("event", "insert_calendar_event",
            { { "input",
                { { "title", "Ours" }, { "start_date", "2030-01-01T11:00" }, { "end_date", "2030-01-01T12:00" } } } });
    }

    std::unique_ptr<HeadlessClient> m_client;
    // Name to id, shared by every helper and by the checks in the table, some of which add entries
    // while the table runs. The foreign ids stay in it after the switch of organization, which is
    // what makes it possible to ask for them.
    std::map<std::string, std::string> m_ids;
    // Holds the source picture for the photo commands, outside the host's own data.
    TempDir m_files;
};

// One call and what is expected of it. The outcome is judged in a fixed order: `error` if set,
// then `check`, then `value`; with none of them set, the call only has to succeed. Rows are filled
// by position, so an empty {} stands for each expectation that is skipped: a row with a check has
// {} for both the error and the value.
struct Case {
    char const* name;
    char const* command;
    json args = {};
    std::optional<std::string> error = {};        // the exact error text expected
    std::optional<json> value = {};               // else the exact value, when set
    std::function<void(json const&)> check = {};  // else a check of the value
    bool error_is_prefix = false;                 // `error` is only the beginning of the text
};

// Keeps the order of the list, so comparing the result checks the sorting as well as the content.
// A record without an id makes at() throw.
json ids_of(json const& list)
{
    json ids = json::array();
    for (auto const& record : list)
        ids.push_back(record.at("id"));
    return ids;
}

TEST_F(RecordCommands, serve_the_signed_in_organization_and_treat_other_organizations_records_as_absent)
{
    seed();
    auto photo = m_files.path() / "face.png";
    // The eight bytes of the PNG signature and one more, nine in all. This is no complete picture,
    // but the photo cases only need the type image/png and the same nine bytes back. The stream is
    // a temporary and closes at the end of the statement, so the file is complete before the host
    // is asked to read it.
    std::ofstream(photo, std::ios::binary) << "\x89PNG\r\n\x1a\n!";
    // Filing the path among the ids lets the table write "$photo" for it, as it does for a record.
    m_ids["photo"] = photo.string();
    m_ids["missing_file"] = (m_files.path() / "none.png").string();

    auto own_debtors = [this](json const& list) {
        // Exactly two records in this order: the guarantor counts as a debtor here, while the
        // deleted debtor and the foreign ones are absent.
        EXPECT_EQ(ids_of(list), json({ m_ids["guarantor"], m_ids["debtor"] }));
    };
    // The rows run from top to bottom and build on each other, so do not reorder them freely.
    // "$relation", "$communication" and "$document" are ids that earlier rows record. A fixed
    // `value` is computed while this table is built, before any row has run; an expectation that
    // needs a recorded id has to be a check, which looks it up when it is called.
    std::vector<Case> const cases = {
        // Debtors and related persons.
        { "list", "get_debtors", json::object(), {}, {}, own_debtors },
        { "search all", "search_debtors", { { "query", "" } }, {}, {}, own_debtors },
        { "search a name", "search_debtors", { { "query", "ann" } }, {}, {},
            [this](json const& list) { EXPECT_EQ(ids_of(list), json({ m_ids["debtor"] })); } },
        { "primary only", "get_primary_debtors", json::object(), {}, {},
            [this](json const& list) { EXPECT_EQ(ids_of(list), json({ m_ids["debtor"] })); } },
        { "primary search", "search_primary_debtors", { { "query", "%" } }, {}, {},
            [this](json const& list) { EXPECT_EQ(ids_of(list), json({ m_ids["debtor"] })); } },
        { "count", "get_debtor_count", json::object(), {}, json(2) },
        { "own debtor", "get_debtor", { { "id", "$debtor" } }, {}, {},
            [this](json const& d) {
                EXPECT_EQ(d["id"], m_ids["debtor"]);
                // The input carried no organization; this one comes from the signed-in session.
                EXPECT_EQ(d["organization_id"], "org-demo");
                EXPECT_TRUE(d["email"].is_null());
            } },
        { "foreign debtor", "get_debtor", { { "id", "$foreign_debtor" } }, "Query returned no rows" },
        { "deleted debtor", "get_debtor", { { "id", "$deleted_debtor" } }, "Query returned no rows" },
        { "unknown debtor", "get_debtor", { { "id", UNKNOWN_ID } }, "Query returned no rows" },
        { "debtor without data", "insert_debtor", { { "input", { { "name", "A" }, { "surname", "B" } } } },
            "invalid args `input` for command `insert_debtor`: missing field `data`" },
        { "debtor as array", "insert_debtor", { { "input", { "Arr", "Ay", nullptr, "555", nullptr } } }, {}, {},
            [](json const& d) {
                // An array is read by position as name, surname, email, phone, data, so the fourth
                // element is the phone. This insert adds a third debtor to the organization, which
                // is why the rows expecting two debtors or a count of 2 come before it.
                EXPECT_EQ(d["phone"], "555");
                EXPECT_TRUE(d["data"].is_null());
            } },
        { "update foreign debtor", "update_debtor",
            { { "id", "$foreign_debtor" }, { "input", debtor_input("X", "Y") } },
            "Debtor not found or not in this organization" },
        { "update without input", "update_debtor", { { "id", "$debtor" } },
            "invalid args `input` for command `update_debtor`: command update_debtor missing required key input" },
        { "update without id", "update_debtor", { { "input", debtor_input("X", "Y") } },
            "invalid args `id` for command `update_debtor`: command update_debtor missing required key id" },
        { "delete foreign debtor", "delete_debtor", { { "id", "$foreign_debtor" } }, {}, json(false) },
        { "delete deleted debtor", "delete_debtor", { { "id", "$deleted_debtor" } }, {}, json(false) },
        { "lower-case role", "insert_related_debtor", { { "input", debtor_input("G", "H") }, { "role", "guarantor" } },
            "Invalid role" },
        { "role DEBTOR", "insert_related_debtor", { { "input", debtor_input("G", "H") }, { "role", "DEBTOR" } },
            "Invalid role" },
        { "totals", "get_debtor_debt_totals", json::object(), {}, {},
            [this](json const& totals) {
                // One entry only: a debtor without debts is not listed, and the foreign debt of 5
                // does not appear. The sum is still 100 because the row that changes the amount to
                // 250.5 comes later.
                ASSERT_EQ(totals.size(), 1u);
                EXPECT_EQ(totals[0]["debtor_id"], m_ids["debtor"]);
                EXPECT_EQ(totals[0]["total_amount"], 100.0);
            } },
        // Relations.
        { "relation to self", "insert_debtor_relation",
            { { "input",
                { { "debtor_id", "$debtor" }, { "related_debtor_id", "$debtor" }, { "relation_type", "nonsense" } } } },
            "Cannot create a relation to the same debtor" },
        { "relation type", "insert_debtor_relation",
            { { "input",
                { { "debtor_id", "$debtor" }, { "related_debtor_id", "$guarantor" },
                    { "relation_type", "guarantor" } } } },
            "Invalid relation_type" },
        { "relation to a foreign person", "insert_debtor_relation",
            { { "input", { "$debtor", "$foreign_guarantor", "GUARANTOR" } } },
            "Related debtor not found or not in this organization" },
        { "relation of a foreign debtor", "insert_debtor_relation",
            { { "input", { "$foreign_debtor", "$guarantor", "GUARANTOR" } } },
            "Debtor not found or not in this organization" },
        { "relation as short array", "insert_debtor_relation", { { "input", { "$debtor", "$guarantor" } } },
            "invalid args `input` for command `insert_debtor_relation`: invalid length 2, expected struct "
            "DebtorRelationInput with 3 elements" },
        { "relation", "insert_debtor_relation", { { "input", { "$debtor", "$guarantor", "GUARANTOR" } } }, {}, {},
            [this](json const& r) {
                // The reply carries the related person's name and role, which the request did not
                // contain. The id is kept for the listing below and for the deletion after the
                // table; the next row repeats the same request and must be refused as a duplicate.
                EXPECT_EQ(r["related_name"], "Gil");
                EXPECT_EQ(r["related_role"], "GUARANTOR");
                m_ids["relation"] = r["id"];
            } },
        { "relation twice", "insert_debtor_relation", { { "input", { "$debtor", "$guarantor", "GUARANTOR" } } },
            "Relation already exists" },
        { "relations of the debtor", "get_debtor_relations", { { "debtorId", "$debtor" } }, {}, {},
            [this](json const& list) { EXPECT_EQ(ids_of(list), json({ m_ids["relation"] })); } },
        { "relations of a foreign debtor", "get_debtor_relations", { { "debtorId", "$foreign_debtor" } }, {},
            json::array() },
        { "related roles", "get_related_debtor_roles", json::object(), {}, {},
            [this](json const& list) {
                // Exact equality: the debtor itself is not listed as a related person, and neither
                // is the foreign guarantor, although that one has a relation too.
                EXPECT_EQ(list, json({ { { "debtor_id", m_ids["guarantor"] }, { "relation_type", "GUARANTOR" } } }));
            } },
        { "delete a foreign relation", "delete_debtor_relation", { { "id", "$foreign_relation" } }, {}, json(false) },
        { "nothing orphaned yet", "cleanup_orphaned_related_debtors", json::object(), {}, json(0) },
        // Debts.
        { "debts", "get_debts", { { "debtorId", "$debtor" } }, {}, {},
            [this](json const& list) {
                ASSERT_EQ(ids_of(list), json({ m_ids["debt"] }));
                // The insert named neither currency nor status, so these are the defaults.
                EXPECT_EQ(list[0]["currency"], "USD");
                EXPECT_EQ(list[0]["status"], "ACTIVE");
            } },
        { "debts of a foreign debtor", "get_debts", { { "debtorId", "$foreign_debtor" } }, {}, json::array() },
        { "debts of no debtor", "get_debts", { { "debtorId", UNKNOWN_ID } }, {}, json::array() },
        { "debt without debtor id key", "get_debts", json::object(),
            "invalid args `debtorId` for command `get_debts`: command get_debts missing required key debtorId" },
        { "debt amount as text", "insert_debt", { { "input", { { "debtor_id", "$debtor" }, { "amount", "100" } } } },
            "invalid args `input` for command `insert_debt`: invalid type: string \"100\", expected f64" },
        { "debt of a foreign debtor", "insert_debt",
            { { "input", { { "debtor_id", "$foreign_debtor" }, { "amount", 1 } } } },
            "Debtor not found or not in this organization" },
        { "debt of a deleted debtor", "insert_debt",
            { { "input", { { "debtor_id", "$deleted_debtor" }, { "amount", 1 } } } },
            "Debtor not found or not in this organization" },
        { "update a foreign debt", "update_debt",
            { { "id", "$foreign_debt" }, { "input", { { "debtor_id", "$debtor" }, { "amount", 1 } } } },
            "Debt not found or not in this organization" },
        { "update the debt", "update_debt",
            { { "id", "$debt" },
                { "input",
                    { { "debtor_id", "$debtor" }, { "amount", 250.5 }, { "due_date", "2030-02-01T00:00:00.000Z" } } } },
            {}, {}, [](json const& d) { EXPECT_EQ(d["amount"], 250.5); } },
        { "delete a foreign debt", "delete_debt", { { "id", "$foreign_debt" } }, {}, json(false) },
        { "delete no debt", "delete_debt", { { "id", UNKNOWN_ID } }, {}, json(false) },
        // Communications.
        { "communication type", "insert_communication",
            { { "input", { { "debtor_id", "$debtor" }, { "type", "FAX" }, { "direction", "INBOUND" } } } },
            "Invalid communication type" },
        { "communication of a foreign debtor", "insert_communication",
            { { "input", { { "debtor_id", "$foreign_debtor" }, { "type", "NOTE" }, { "direction", "INBOUND" } } } },
            "Debtor not found or not in this organization" },
        { "communication duration 30.0", "insert_communication",
            { { "input",
                { { "debtor_id", "$debtor" }, { "type", "CALL" }, { "direction", "INBOUND" },
                    { "duration", 30.0 } } } },
            "invalid args `input` for command `insert_communication`: invalid type: floating point `30.0`, expected "
            "i64" },
        { "communication", "insert_communication",
            { { "input",
                { { "debtor_id", "$debtor" }, { "type", "CALL" }, { "direction", "INBOUND" }, { "duration", 30 } } } },
            {}, {},
            [this](json const& c) {
                // The author is the signed-in user, not something the request supplied. The
                // duration is accepted as the integer 30, whereas the row above was refused for
                // 30.0, so a whole number written with a fraction does not pass for an integer.
                EXPECT_EQ(c["created_by"], "user-demo");
                EXPECT_EQ(c["duration"], 30);
                m_ids["communication"] = c["id"];
            } },
        { "communications", "get_communications", { { "debtorId", "$debtor" } }, {}, {},
            [this](json const& list) { EXPECT_EQ(ids_of(list), json({ m_ids["communication"] })); } },
        { "communications of a foreign debtor", "get_communications", { { "debtorId", "$foreign_debtor" } }, {},
            json::array() },
        { "delete a foreign communication", "delete_communication", { { "id", "$foreign_communication" } }, {},
            json(false) },
        { "delete the communication", "delete_communication", { { "id", "$communication" } }, {}, json(true) },
        { "delete it again", "delete_communication", { { "id", "$communication" } }, {}, json(false) },
        // Actions. One no peer would take in is refused; the list below shows nothing was stored.
        { "action type FOO", "insert_action", { { "input", { { "debtor_id", "$debtor" }, { "type", "FOO" } } } },
            "Invalid type: must be one of CALL, EMAIL, SMS, VISIT, LETTER, TASK, LEGAL" },
        { "action status someday", "insert_action",
            { { "input", { { "debtor_id", "$debtor" }, { "type", "CALL" }, { "status", "someday" } } } },
            "Invalid status: must be one of PENDING, IN_PROGRESS, COMPLETED, CANCELLED" },
        { "actions", "get_actions", { { "debtorId", "$debtor" } }, {}, {},
            [this](json const& list) { EXPECT_EQ(ids_of(list), json({ m_ids["action"] })); } },
        { "actions of a foreign debtor", "get_actions", { { "debtorId", "$foreign_debtor" } }, {}, json::array() },
        { "all actions", "get_all_actions", json::object(), {}, {},
            [this](json const& list) {
                // Covers the whole organization and not one debtor, so the foreign action would
                // show up here if the query were not scoped. Each action carries its debtor's
                // first name.
                ASSERT_EQ(ids_of(list), json({ m_ids["action"] }));
                EXPECT_EQ(list[0]["debtor_name"], "Ann");
            } },
        { "action of a foreign debtor", "insert_action",
            { { "input", { { "debtor_id", "$foreign_debtor" }, { "type", "CALL" } } } },
            "Debtor not found or not in this organization" },
        { "action input null", "insert_action", { { "input", nullptr } },
            "invalid args `input` for command `insert_action`: invalid type: null, expected struct ActionInput" },
        { "update a foreign action", "update_action",
            { { "id", "$foreign_action" }, { "input", { { "debtor_id", "$debtor" }, { "type", "CALL" } } } },
            "Action not found or not in this organization" },
        { "update without id before input", "update_action", json::object(),
            "invalid args `id` for command `update_action`: command update_action missing required key id" },
        { "update the action", "update_action",
            { { "id", "$action" },
                { "input",
                    { { "debtor_id", "$debtor" }, { "type", "VISIT" }, { "due_date", "2030-02-02T00:00:00.000Z" } } } },
            {}, {},
            [](json const& a) {
                // The input has no status, and the action comes out as PENDING. It repeats the due
                // date, because the follow-up row further down still has to find this action in
                // 2030.
                EXPECT_EQ(a["type"], "VISIT");
                EXPECT_EQ(a["status"], "PENDING");
            } },
        { "delete a foreign action", "delete_action", { { "id", "$foreign_action" } }, {}, json(false) },
        // Calendar.
        { "events in range", "get_calendar_events",
            { { "startDate", "2030-01-01T00:00" }, { "endDate", "2030-01-02T00:00" } }, {}, {},
            [this](json const& list) { EXPECT_EQ(ids_of(list), json({ m_ids["event"] })); } },
        { "event of a foreign debtor", "insert_calendar_event",
            { { "input",
                { { "title", "T" }, { "start_date", "a" }, { "end_date", "b" },
                    { "debtor_id", "$foreign_debtor" } } } },
            "Debtor not found or not in this organization" },
        { "event all_day 1", "insert_calendar_event",
            { { "input", { { "title", "T" }, { "start_date", "a" }, { "end_date", "b" }, { "all_day", 1 } } } },
            "invalid args `input` for command `insert_calendar_event`: invalid type: integer `1`, expected a boolean" },
        { "update a foreign event", "update_calendar_event",
            { { "id", "$foreign_event" },
                { "input", { { "title", "T" }, { "start_date", "a" }, { "end_date", "b" } } } },
            "Calendar event not found or not in this organization" },
        { "update without id", "update_calendar_event", json::object(),
            "invalid args `id` for command `update_calendar_event`: command update_calendar_event missing required key "
            "id" },
        { "delete a foreign event", "delete_calendar_event", { { "id", "$foreign_event" } }, {}, json(false) },
        { "payments due", "get_upcoming_payments", { { "startDate", "2030-01-01" }, { "endDate", "2030-12-31" } }, {},
            {},
            [this](json const& list) {
                // Found by the due date of 2030-02-01, which the update of the debt sent again
                // along with the new amount. Without a date the debt would have no place in a
                // range of due dates.
                ASSERT_EQ(list.size(), 1u);
                EXPECT_EQ(list[0]["debt_id"], m_ids["debt"]);
            } },
        { "no payments due", "get_upcoming_payments", { { "startDate", "2031-01-01" }, { "endDate", "2031-12-31" } },
            {}, json::array() },
        { "follow-ups due", "get_upcoming_followups", { { "startDate", "2030-01-01" }, { "endDate", "2030-12-31" } },
            {}, {},
            [this](json const& list) {
                ASSERT_EQ(list.size(), 1u);
                EXPECT_EQ(list[0]["action_id"], m_ids["action"]);
            } },
        { "no follow-ups due", "get_upcoming_followups", { { "startDate", "2031-01-01" }, { "endDate", "2031-12-31" } },
            {}, json::array() },
        // Documents.
        { "document of a foreign debtor", "upload_document",
            { { "input",
                { "$foreign_debtor", "debtor", "a.txt", { 1 }, "text/plain", "other", nullptr, nullptr, nullptr } } },
            "Debtor not found or not in this organization" },
        { "document entity not a UUID", "upload_document",
            { { "input", { "x", "debtor", "a.txt", { 1 }, "text/plain", "other", nullptr, nullptr, nullptr } } },
            "Invalid entity_id format: x" },
        { "document category", "upload_document",
            { { "input", { "$debtor", "debtor", "a.txt", { 1 }, "text/plain", "selfie", nullptr, nullptr, nullptr } } },
            "Invalid document category" },
        { "document byte 256", "upload_document",
            { { "input",
                { "$debtor", "debtor", "a.txt", { 1, 256 }, "text/plain", "other", nullptr, nullptr, nullptr } } },
            "invalid args `input` for command `upload_document`: invalid value: integer `256`, expected u8" },
        { "document", "upload_document",
            { { "input",
                { "$debtor", "debtor", "scan.pdf", { 37, 80, 68, 70 }, "application/pdf", "contract", "signed", nullptr,
                    nullptr } } },
            {}, {},
            [this](json const& d) {
                // The size is the number of elements in the byte array, here four. The seventh
                // element of the positional input is the description, and the nulls after it leave
                // the document not primary. The id is needed by the rows below: the first deletion
                // returns true, but the second is an error and not false as for debts, actions and
                // the other records.
                EXPECT_EQ(d["file_size"], 4);
                EXPECT_EQ(d["description"], "signed");
                EXPECT_EQ(d["is_primary"], false);
                m_ids["document"] = d["id"];
            } },
        { "documents", "get_documents", { { "entityId", "$debtor" } }, {}, {},
            [this](json const& list) { EXPECT_EQ(ids_of(list), json({ m_ids["document"] })); } },
        { "documents of another type", "get_documents", { { "entityId", "$debtor" }, { "entityType", "related" } }, {},
            json::array() },
        { "documents with a numeric type", "get_documents", { { "entityId", "$debtor" }, { "entityType", 5 } },
            "invalid args `entityType` for command `get_documents`: ", {}, {}, true },
        { "documents of a foreign debtor", "get_documents", { { "entityId", "$foreign_debtor" } }, {}, json::array() },
        { "delete a foreign document", "delete_document", { { "id", "$foreign_document" } }, "Query returned no rows" },
        { "delete the document", "delete_document", { { "id", "$document" } }, {}, json(true) },
        { "delete no document", "delete_document", { { "id", "$document" } }, "Query returned no rows" },
        // Photos.
        { "no photo yet", "get_debtor_photo", { { "debtorId", "$debtor" } }, {}, json(nullptr) },
        { "no photo to read", "read_debtor_photo", { { "debtorId", "$debtor" } }, {}, json(nullptr) },
        { "photo of a foreign debtor", "set_debtor_photo",
            { { "debtorId", "$foreign_debtor" }, { "sourceFilePath", "$photo" } }, "Debtor not found" },
        { "photo without source path", "set_debtor_photo", { { "debtorId", "$debtor" } },
            "invalid args `sourceFilePath` for command `set_debtor_photo`: command set_debtor_photo missing required "
            "key sourceFilePath" },
        { "photo", "set_debtor_photo", { { "debtorId", "$debtor" }, { "sourceFilePath", "$photo" } }, {},
            json(nullptr) },
        { "photo path", "get_debtor_photo", { { "debtorId", "$debtor" } }, {}, {},
            [](json const& path) {
                // The source was called face.png, so the host keeps the photo under a name of its
                // own. Only the end of the path is checked, because the directory depends on the
                // run.
                EXPECT_TRUE(path.is_string() && path.get<std::string>().ends_with("/photo.png")) << path;
            } },
        { "photo bytes", "read_debtor_photo", { { "debtorId", "$debtor" } }, {},
            json({ { "bytes", { 0x89, 80, 78, 71, 13, 10, 26, 10, 33 } }, { "mime", "image/png" } }) },
        { "foreign photo path", "get_debtor_photo", { { "debtorId", "$foreign_debtor" } }, {}, json(nullptr) },
        { "foreign photo bytes", "read_debtor_photo", { { "debtorId", "$foreign_debtor" } }, {}, json(nullptr) },
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses call and not ok, since a refusal is the expected result of many rows.
        auto reply = call(c.command, c.args);
        if (c.error) {
            EXPECT_FALSE(reply.ok) << reply.value.dump();
            if (c.error_is_prefix) {
                // rfind with position 0 can only match at the very start, so the result is 0
                // exactly when the text begins with the expected prefix. For example, a text that
                // has the prefix only in its middle gives npos and fails.
                EXPECT_EQ(reply.error.rfind(*c.error, 0), 0u) << reply.error;
            } else {
                EXPECT_EQ(reply.error, *c.error);
            }
            continue;
        }
        // Stops the whole test at the first unexpected refusal, because later rows may need the
        // record this one should have made. A wrong error text, by contrast, is noted and the loop
        // goes on.
        ASSERT_TRUE(reply.ok) << reply.error;
        if (c.check) {
            // A failed ASSERT inside a check leaves only that function; the failure counts, but
            // the loop continues with the next row.
            c.check(reply.value);
        } else if (c.value) {
            EXPECT_EQ(reply.value, *c.value);
        }
    }

    // The guarantor's only relation goes: the guarantor, who has nothing else, goes with it.
    EXPECT_EQ(ok("delete_debtor_relation", { { "id", "$relation" } }), true);
    // Goes through call because the error is what is wanted here. No command deleted the guarantor
    // by its id; it disappeared together with the relation.
    EXPECT_EQ(call("get_debtor", { { "id", "$guarantor" } }).error, "Query returned no rows");
    // Deleting what is already gone is no error for relations: the reply is just false.
    EXPECT_EQ(ok("delete_debtor_relation", { { "id", "$relation" } }), false);
    // Deleting an action twice: true, then false.
    EXPECT_EQ(ok("delete_action", { { "id", "$action" } }), true);
    EXPECT_EQ(ok("delete_action", { { "id", "$action" } }), false);
    EXPECT_EQ(ok("delete_calendar_event", { { "id", "$event" } }), true);
    EXPECT_EQ(ok("delete_debt", { { "id", "$debt" } }), true);

    // The other organization's records were never touched.
    ok("logout");
    sign_in("other@tarnu.example", "other");
    unlock();
    // The table tried to rename this debtor to "X" and to delete it, so the old name shows that
    // both attempts had no effect.
    EXPECT_EQ(ok("get_debtor", { { "id", "$foreign_debtor" } })["name"], "Fay");
    // These lists are compared by id. Each holds just the seeded record, so nothing was removed
    // and nothing was added to the foreign debtor by the refused inserts.
    EXPECT_EQ(
        ids_of(ok("get_debtor_relations", { { "debtorId", "$foreign_debtor" } })), json({ m_ids["foreign_relation"] }));
    EXPECT_EQ(ids_of(ok("get_actions", { { "debtorId", "$foreign_debtor" } })), json({ m_ids["foreign_action"] }));
    EXPECT_EQ(ids_of(ok("get_debts", { { "debtorId", "$foreign_debtor" } })), json({ m_ids["foreign_debt"] }));
    EXPECT_EQ(ids_of(ok("get_documents", { { "entityId", "$foreign_debtor" } })), json({ m_ids["foreign_document"] }));
    EXPECT_EQ(
        ok("get_calendar_events", { { "startDate", "2030-01-01T00:00" }, { "endDate", "2030-01-02T00:00" } }).size(),
        1u);
}

TEST_F(RecordCommands, an_uploaded_document_is_stored_byte_for_byte)
{
    sign_in("demo@tarnu.example", "demo");
    unlock();
    remember("debtor", "insert_debtor", { { "input", debtor_input("Ann", "Lee") } });
    // 262144 bytes, far more than the few bytes of the other uploads, so that a transfer that is
    // cut short or split into parts has room to go wrong.
    std::vector<std::uint8_t> content(256 * 1024);
    // Multiplying and then keeping bits 13 to 20 scatters the values without any random source, so
    // every run uploads the same bytes. Index 0 gives 0; index 1 gives 2654435761 >> 13 = 324027,
    // whose low eight bits are 187; index 2 gives 119. A lost or shifted block would therefore
    // show up in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    auto document = ok("upload_document",
        { { "input",
            { { "entity_id", "$debtor" }, { "entity_type", "debtor" }, { "file_name", "scan.final.pdf" },
                { "file_content", content }, { "file_type", "application/pdf" }, { "category", "contract" },
                { "is_primary", true } } } });
    // Without an object there is no path to read, and the conversion to a string below would
    // throw; stopping here gives a clearer failure.
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document["file_size"], content.size());
    EXPECT_EQ(document["is_primary"], true);
    auto path = std::filesystem::path(document["file_path"].get<std::string>());
    // The uploaded name has two dots, "scan.final.pdf", and only the part after the last one is
    // the extension.
    EXPECT_EQ(path.extension(), ".pdf");
    std::ifstream in(path, std::ios::binary);
    // Reads raw bytes without skipping white space. The extra parentheses around the first
    // argument keep the line from being parsed as a function declaration. A file that cannot be
    // opened gives an empty vector, which fails the comparison.
    std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(stored == content);
}

// A host killed outright (as by a crash or power loss) between writing a document's file and
// committing its row leaves the file behind; the next unlock removes such files, before any
// listing, and keeps every document that has its row.
TEST_F(RecordCommands, files_a_killed_host_left_without_rows_are_removed_at_the_next_unlock)
{
    // The test owns these directories, so the data outlives the first host and the second one
    // finds it again. They are declared before both hosts and so are removed only after the hosts
    // are gone. The host from SetUp is not used here.
    TempDir homes;
    HeadlessOptions options;
    options.server_url = s_url;
    options.data_home = homes.path() / "data";
    options.config_home = homes.path() / "config";
    auto first = HeadlessClient::start(options);
    ASSERT_TRUE(first) << first.error();
    // Like ok, but for whichever host is passed in, since the fixture's helpers always talk to
    // m_client. It does not replace "$name", so ids are passed on directly from the replies.
    auto run = [](HeadlessClient& host, std::string const& command, json args) {
        auto reply = host.call(command, std::move(args));
        EXPECT_TRUE(reply && reply->ok) << command << ": " << (reply ? reply->error : reply.error());
        return reply ? reply->value : json();
    };
    run(**first, "login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    run(**first, "unlock_database", { { "password", "pw" } });
    auto debtor = run(**first, "insert_debtor", { { "input", debtor_input("Ann", "Lee") } });
    auto document = run(**first, "upload_document",
        { { "input",
            { { "entity_id", debtor["id"] }, { "entity_type", "debtor" }, { "file_name", "a.pdf" },
                { "file_content", std::vector<int> { 1, 2, 3 } }, { "file_type", "application/pdf" },
                { "category", "contract" } } } });
    ASSERT_TRUE(document.is_object());
    // The only document with a committed row. Its reply also tells where the host keeps this
    // debtor's files, so the test need not know the layout.
    std::filesystem::path const kept = document["file_path"].get<std::string>();
    std::filesystem::path const directory = kept.parent_path();
    // Plants both kinds of leftover next to the real document: one with the name of a finished
    // file and one with that of an interrupted write. Neither was uploaded through the host, so
    // neither has a row.
    for (auto const* name : { "contract_1700000000.pdf", ".upload-cut-short.tmp" })
        std::ofstream(directory / name) << "left by the crash";
    ::kill((*first)->pid(), SIGKILL);
    // The kill only sends the signal. Waiting for the exit makes sure the first process no longer
    // uses the data when the second one opens it.
    ASSERT_TRUE((*first)->wait_exit());

    // The same options mean the same data and configuration directories, so this is a restart and
    // not a fresh installation.
    auto second = HeadlessClient::start(options);
    ASSERT_TRUE(second) << second.error();
    run(**second, "login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    run(**second, "unlock_database", { { "password", "pw" } });
    std::vector<std::string> names;
    // Looks at the directory itself straight after the unlock, without listing documents first, so
    // the removal can only have happened by then. Names that start with a dot are returned as
    // well, so the temporary file would be noticed.
    for (auto const& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // With a single expected name, the unspecified order of the directory entries does not matter.
    // Both directions are covered: the leftovers are gone and the real document is still there.
    EXPECT_EQ(names, (std::vector<std::string> { kept.filename().string() }));
}

// Valid arguments for every record command, for the checks that come before the body.
std::vector<std::pair<std::string, json>> every_record_command()
{
    // `data` may be null but must not be left out, as a missing key would be refused while the
    // arguments are read.
    json const debtor = { { "name", "A" }, { "surname", "B" }, { "data", nullptr } };
    // Positional form with all nine elements, as a shorter array would be refused for its length.
    // The content may be empty because no call in this list gets as far as storing it.
    json const document
        = { UNKNOWN_ID, "debtor", "a.txt", json::array(), "text/plain", "other", nullptr, nullptr, nullptr };
    // The dates are not real ones; they only have to be strings, since the arguments are checked
    // for their type before the session and the database are looked at.
    json const event = { { "title", "T" }, { "start_date", "a" }, { "end_date", "b" } };
    json const range = { { "startDate", "a" }, { "endDate", "b" } };
    // Every entry must decode without an error. If one did not, the reply would be about the
    // arguments and the tests that loop over this list would fail for the wrong reason. A new
    // record command belongs here too, so that its checks are covered.
    return {
        { "get_debtors", json::object() },
        { "get_debtor", { { "id", UNKNOWN_ID } } },
        { "insert_debtor", { { "input", debtor } } },
        { "update_debtor", { { "id", UNKNOWN_ID }, { "input", debtor } } },
        { "delete_debtor", { { "id", UNKNOWN_ID } } },
        { "search_debtors", { { "query", "" } } },
        { "get_primary_debtors", json::object() },
        { "search_primary_debtors", { { "query", "" } } },
        { "get_debtor_count", json::object() },
        { "get_debtor_debt_totals", json::object() },
        { "insert_related_debtor", { { "input", debtor }, { "role", "GUARANTOR" } } },
        { "get_related_debtor_roles", json::object() },
        { "get_primary_debtor_relations", json::object() },
        { "cleanup_orphaned_related_debtors", json::object() },
        { "get_debtor_relations", { { "debtorId", UNKNOWN_ID } } },
        { "insert_debtor_relation", { { "input", { "a", "b", "GUARANTOR" } } } },
        { "delete_debtor_relation", { { "id", UNKNOWN_ID } } },
        { "upload_document", { { "input", document } } },
        { "get_documents", { { "entityId", UNKNOWN_ID } } },
        { "delete_document", { { "id", UNKNOWN_ID } } },
        { "set_debtor_photo", { { "debtorId", UNKNOWN_ID }, { "sourceFilePath", "/nonexistent" } } },
        { "get_debtor_photo", { { "debtorId", UNKNOWN_ID } } },
        { "read_debtor_photo", { { "debtorId", UNKNOWN_ID } } },
        { "get_debts", { { "debtorId", UNKNOWN_ID } } },
        { "insert_debt", { { "input", { { "debtor_id", UNKNOWN_ID }, { "amount", 1 } } } } },
        { "update_debt", { { "id", UNKNOWN_ID }, { "input", { { "debtor_id", UNKNOWN_ID }, { "amount", 1 } } } } },
        { "delete_debt", { { "id", UNKNOWN_ID } } },
        { "get_communications", { { "debtorId", UNKNOWN_ID } } },
        { "insert_communication",
            { { "input", { { "debtor_id", UNKNOWN_ID }, { "type", "NOTE" }, { "direction", "INBOUND" } } } } },
        { "delete_communication", { { "id", UNKNOWN_ID } } },
        { "get_actions", { { "debtorId", UNKNOWN_ID } } },
        { "get_all_actions", json::object() },
        { "insert_action", { { "input", { { "debtor_id", UNKNOWN_ID }, { "type", "CALL" } } } } },
        { "update_action", { { "id", UNKNOWN_ID }, { "input", { { "debtor_id", UNKNOWN_ID }, { "type", "CALL" } } } } },
        { "delete_action", { { "id", UNKNOWN_ID } } },
        { "get_calendar_events", range },
        { "insert_calendar_event", { { "input", event } } },
        { "update_calendar_event", { { "id", UNKNOWN_ID }, { "input", event } } },
        { "delete_calendar_event", { { "id", UNKNOWN_ID } } },
        { "get_upcoming_payments", range },
        { "get_upcoming_followups", range },
    };
}

TEST_F(RecordCommands, read_the_organization_before_the_database_and_need_it_unlocked)
{
    // Signed out: the organization id is missing, whatever the database's state.
    for (auto const& [command, args] : every_record_command()) {
        // Names the command in any failure, since the loop compares the same text for the whole
        // list.
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, args).error, "No organization ID found");
    }
    // Signed in, database locked; a missing user id is not looked at first.
    sign_in("demo@tarnu.example", "demo");
    // Signing in does not open the database, so only the last condition is still unmet. Nothing
    // before this point in the test may unlock it.
    for (auto const& [command, args] : every_record_command()) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, args).error, "Database not unlocked");
    }
    // Arguments come first of all.
    EXPECT_EQ(call("insert_action", json::object()).error,
        "invalid args `input` for command `insert_action`: command insert_action missing required key input");
    // After unlock and logout: signed out again.
    unlock();
    // Shows that the same host now serves a record command, so the refusals after the logout come
    // from the missing session and not from a database that never opened.
    EXPECT_TRUE(call("get_debtors").ok);
    ok("logout");
    for (auto const& [command, args] : every_record_command()) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, args).error, "No organization ID found");
    }
    // Command names are case-sensitive. The host is signed out here, yet the reply is about the
    // name, so an unknown command is reported before the session is looked at.
    EXPECT_EQ(call("Get_debts", { { "debtorId", "x" } }).error, "Command Get_debts not found");
}

}
}

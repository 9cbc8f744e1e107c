/*
 * Exercises inserting, listing and deleting relations between two debtors, each test on the
 * database of its own fixture. Persons are seeded first because insert looks up both ends within
 * the organization; the tests then call the functions and compare the reply with the rows left
 * behind. Deletion gets the most attention: it removes the relation and, if nothing else needs the
 * related person, that person's row and folder too, which is why it takes the paths as well as the
 * connection. Some tests write rows with plain SQL to reach states that the functions do not
 * produce.
 */
#include "records/relations.h"

#include "base/uuid.h"
#include "db_fixture.h"
#include "records/debtors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace tarnu;

namespace {

// Persons and relations belong to one organization; the second one supplies ids that exist but
// must not be found from the first.
constexpr char const* ORG = "org-a";
constexpr char const* OTHER_ORG = "org-b";

// The role matters to deletion: a related person with the default role "DEBTOR" is kept even when
// nothing refers to it any more.
test::SeedDebtor person(std::string name, std::string surname, std::string role = "DEBTOR", bool deleted = false)
{
    test::SeedDebtor seed;
    seed.name = std::move(name);
    seed.surname = std::move(surname);
    seed.role = std::move(role);
    seed.deleted = deleted;
    return seed;
}

// googletest builds a new fixture for each test, so the tests can expect exact row counts such as
// 0 or 1.
class Relations : public ::testing::Test {
protected:
    test::TestDatabase database;
    // Bound from database, so it must be declared after it: members are initialized in the order
    // of their declaration.
    Connection& db = database.db();

    bool exists(std::string const& id) { return database.count_rows("debtors", "id = '" + id + "'") == 1; }

    // For relations a test needs as a starting point. A failed insert marks the test as failed and
    // returns a default relation, so the caller goes on with an empty id.
    DebtorRelation relate(
        std::string const& organization, std::string const& from, std::string const& to, std::string type = "GUARANTOR")
    {
        auto relation = insert_debtor_relation(db, organization, { from, to, std::move(type) });
        // The text after << is evaluated only when the expectation fails, so error() is not read
        // from a successful result.
        EXPECT_TRUE(relation.has_value()) << relation.error();
        return relation.value_or(DebtorRelation {});
    }
};

}

TEST_F(Relations, insert_stores_the_relation_and_replies_the_related_person)
{
    std::string debtor = database.seed_debtor(ORG, person("Dan", "Debtor"));
    test::SeedDebtor guarantor_seed = person("Gus", "Guard", "GUARANTOR");
    // Only the email is set and the phone is left out, so that the reply shows both a filled and
    // an absent contact value.
    guarantor_seed.email = "gus@mail.test";
    std::string guarantor = database.seed_debtor(ORG, guarantor_seed);

    auto relation = insert_debtor_relation(db, ORG, { debtor, guarantor, "GUARANTOR" });
    ASSERT_TRUE(relation.has_value()) << relation.error();
    EXPECT_TRUE(is_uuid_text(relation->id));
    EXPECT_EQ(relation->organization_id, ORG);
    EXPECT_EQ(relation->debtor_id, debtor);
    EXPECT_EQ(relation->related_debtor_id, guarantor);
    EXPECT_EQ(relation->relation_type, "GUARANTOR");
    EXPECT_EQ(relation->related_name, "Gus");
    EXPECT_EQ(relation->related_surname, "Guard");
    EXPECT_EQ(relation->related_email, "gus@mail.test");
    EXPECT_EQ(relation->related_phone, std::nullopt);
    EXPECT_EQ(relation->related_role, "GUARANTOR");
    // The reply has to hold the very time that was stored, not one taken separately.
    EXPECT_EQ(database.query_text("SELECT created_at FROM debtor_relations WHERE id = '" + relation->id + "'"),
        relation->created_at);

    // Listing must give the same relation as the insert did, including the values taken from the
    // related person.
    auto listed = get_debtor_relations(db, ORG, debtor);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, relation->id);
    EXPECT_EQ((*listed)[0].created_at, relation->created_at);
    EXPECT_EQ((*listed)[0].related_email, "gus@mail.test");
    // Relations are local: no change event, no audit row.
    EXPECT_EQ(database.count_rows("sync_events"), 0);
    EXPECT_EQ(database.count_rows("audit_log"), 0);
}

TEST_F(Relations, insert_refuses_in_the_order_of_its_checks)
{
    std::string debtor = database.seed_debtor(ORG, person("Dan", "Debtor"));
    std::string guarantor = database.seed_debtor(ORG, person("Gus", "Guard", "GUARANTOR"));
    std::string foreign = database.seed_debtor(OTHER_ORG, person("Fay", "Foreign"));
    // The same id in capital letters. Ids are compared exactly, so it counts as unknown.
    std::string upper = debtor;
    // Taking unsigned char matters because std::toupper is undefined for negative values other
    // than EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Makes the pair exist already, which the duplicate case needs and which gives the wrong-type
    // cases a second reason to be refused.
    relate(ORG, debtor, guarantor);

    struct Case {
        std::string debtor_id;
        std::string related_id;
        std::string type;
        std::string error;
    };
    // Several cases break more than one rule, and the expected text shows which check comes first.
    // The first has equal ids and a bad type and is refused for the ids; the next has a bad type
    // on an existing pair and is refused for the type. Then follow the debtor, the related person
    // and the duplicate. Types must match exactly, including case and spaces.
    Case const cases[] = {
        { debtor, debtor, "bogus", "Cannot create a relation to the same debtor" },
        { debtor, guarantor, "guarantor", "Invalid relation_type" },
        { debtor, guarantor, " PLEDGER", "Invalid relation_type" },
        { debtor, guarantor, "", "Invalid relation_type" },
        { foreign, guarantor, "GUARANTOR", "Debtor not found or not in this organization" },
        { uuid_v4(), guarantor, "GUARANTOR", "Debtor not found or not in this organization" },
        { upper, guarantor, "GUARANTOR", "Debtor not found or not in this organization" },
        { debtor, foreign, "GUARANTOR", "Related debtor not found or not in this organization" },
        { guarantor, upper, "PLEDGER", "Related debtor not found or not in this organization" },
        { debtor, guarantor, "GUARANTOR", "Relation already exists" },
        { "' OR 1=1 --", guarantor, "GUARANTOR", "Debtor not found or not in this organization" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error + " / " + c.type);
        auto relation = insert_debtor_relation(db, ORG, { c.debtor_id, c.related_id, c.type });
        ASSERT_FALSE(relation.has_value());
        EXPECT_EQ(relation.error(), c.error);
    }
    // The one row is the relation made at the start: no refused insert left anything behind.
    EXPECT_EQ(database.count_rows("debtor_relations"), 1);
}

TEST_F(Relations, reverse_pairs_other_types_and_soft_deleted_persons_are_accepted_and_listed_by_name)
{
    std::string debtor = database.seed_debtor(ORG, person("Dan", "Debtor"));
    // The lower-case surname is there for the sort order: 'z' is 0x7A and 'Y' is 0x59.
    std::string zed = database.seed_debtor(ORG, person("Zed", "zulu", "GUARANTOR"));
    std::string amy = database.seed_debtor(ORG, person("Amy", "Young", "PLEDGER", true));
    std::string bob = database.seed_debtor(ORG, person("Bob", "Young", "GUARANTOR"));
    relate(ORG, debtor, zed);
    // The reverse direction is a relation of its own. It is listed under zed and not under debtor,
    // so debtor has four entries below and zed has one.
    relate(ORG, zed, debtor);
    // The same pair again with another type is not a duplicate; zed therefore appears twice in the
    // list.
    relate(ORG, debtor, zed, "PLEDGER");
    // Bob is related before Amy, yet Amy is listed first, so equal surnames are ordered by name
    // and not by insertion.
    relate(ORG, debtor, bob);
    relate(ORG, debtor, amy, "PLEDGER");

    auto listed = get_debtor_relations(db, ORG, debtor);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::string> names;
    for (auto const& relation : *listed)
        names.push_back(relation.related_surname + "/" + relation.related_name);
    // Byte order: "Young" sorts before "zulu".
    EXPECT_EQ(names, (std::vector<std::string> { "Young/Amy", "Young/Bob", "zulu/Zed", "zulu/Zed" }));
    EXPECT_EQ(get_debtor_relations(db, ORG, zed).value().size(), 1u);
    // Another organization or an unknown debtor gives an empty list, not an error.
    EXPECT_TRUE(get_debtor_relations(db, OTHER_ORG, debtor).value().empty());
    EXPECT_TRUE(get_debtor_relations(db, ORG, uuid_v4()).value().empty());
}

TEST_F(Relations, delete_of_a_missing_or_foreign_relation_replies_false_and_keeps_it)
{
    std::string debtor = database.seed_debtor(ORG, person("Dan", "Debtor"));
    std::string guarantor = database.seed_debtor(ORG, person("Gus", "Guard", "GUARANTOR"));
    auto relation = relate(ORG, debtor, guarantor);

    // A real id with the wrong organization, an id that does not exist, and a text with a quote in
    // it. The first pair spells out its type and the braced ones after it take the same.
    for (auto const& [organization, id] : { std::pair<std::string, std::string> { OTHER_ORG, relation.id },
             { ORG, uuid_v4() }, { ORG, "' OR 1=1 --" } }) {
        auto deleted = delete_debtor_relation(db, database.paths(), organization, id);
        ASSERT_TRUE(deleted.has_value()) << deleted.error();
        // Finding nothing is a successful call that replies false; errors are kept for failures of
        // the database.
        EXPECT_FALSE(*deleted);
    }
    EXPECT_EQ(database.count_rows("debtor_relations"), 1);
    EXPECT_TRUE(exists(guarantor));
}

TEST_F(Relations, deleting_the_last_relation_removes_an_orphaned_related_person_and_its_files)
{
    auto const& paths = database.paths();
    std::string debtor = database.seed_debtor(ORG, person("Dan", "Debtor"));
    std::string other_debtor = database.seed_debtor(ORG, person("Oli", "Other"));

    struct Case {
        char const* what;
        std::string role;
        bool deleted;
        std::function<void(std::string const&)> attach;  // what else refers to the person
        // Whether the person's row and folder are expected to be gone once the relation is
        // deleted.
        bool removed;
    };
    auto nothing = [](std::string const&) {};
    // The first two persons have nothing but the deleted relation and go. Each later one has a
    // single reason to stay: its role, another relation on either side, or a row in one of the
    // other tables. A soft-deleted communication still counts as a reason.
    Case const cases[] = {
        { "orphan", "GUARANTOR", false, nothing, true },
        { "soft-deleted orphan", "PLEDGER", true, nothing, true },
        { "primary debtor", "DEBTOR", false, nothing, false },
        { "second relation", "GUARANTOR", false,
            [&](std::string const& id) { relate(ORG, other_debtor, id, "PLEDGER"); }, false },
        { "relation of its own", "GUARANTOR", false, [&](std::string const& id) { relate(ORG, id, other_debtor); },
            false },
        { "debt", "GUARANTOR", false,
            [&](std::string const& id) {
                database.exec(
                    fmt::format("INSERT INTO debts (id, debtor_id, amount) VALUES ('{}', '{}', 1)", uuid_v4(), id));
            },
            false },
        { "soft-deleted communication", "GUARANTOR", false,
            [&](std::string const& id) {
                database.exec(fmt::format("INSERT INTO communications (id, debtor_id, type, direction, deleted) VALUES "
                                          "('{}', '{}', 'CALL', 'OUTBOUND', 'true')",
                    uuid_v4(), id));
            },
            false },
        { "action", "GUARANTOR", false,
            [&](std::string const& id) {
                database.exec(fmt::format(
                    "INSERT INTO actions (id, debtor_id, type) VALUES ('{}', '{}', 'VISIT')", uuid_v4(), id));
            },
            false },
        { "document", "GUARANTOR", false,
            [&](std::string const& id) {
                // The document is tied to the person by entity_id alone; the entity type is just
                // 'x', and the person is kept all the same.
                database.exec(
                    fmt::format("INSERT INTO documents (id, entity_id, entity_type, file_name, file_path, "
                                "file_type, category) VALUES ('{}', '{}', 'x', 'f', '/nowhere', 't', 'other')",
                        uuid_v4(), id));
            },
            false },
    };
    // All cases share one database, but each seeds a new related person, so rows left by an
    // earlier case do not refer to a later one.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string related = database.seed_debtor(ORG, person("Rel", c.what, c.role, c.deleted));
        auto relation = relate(ORG, debtor, related);
        // Must run before the deletion, because the references are counted while the relation is
        // being deleted.
        c.attach(related);
        auto files = paths.debtor_files_root() / related;
        std::filesystem::create_directories(files / "documents");
        // The temporary stream closes at the end of the statement, so the file is written and no
        // longer open when the folder may be removed.
        std::ofstream(files / "documents" / "a.pdf") << "pdf";

        auto deleted = delete_debtor_relation(db, paths, ORG, relation.id);
        ASSERT_TRUE(deleted.has_value()) << deleted.error();
        // True in every case, also where the person stays: the reply is about the relation only.
        EXPECT_TRUE(*deleted);
        EXPECT_EQ(database.count_rows("debtor_relations", "id = '" + relation.id + "'"), 0);
        // Row and folder must share the same fate, so that neither is left without the other.
        EXPECT_EQ(exists(related), !c.removed);
        EXPECT_EQ(std::filesystem::exists(files), !c.removed);
    }
    EXPECT_TRUE(exists(debtor));
    EXPECT_EQ(database.count_rows("audit_log"), 0);
    EXPECT_EQ(database.count_rows("sync_events"), 0);
}

TEST_F(Relations, deleting_a_relation_that_points_at_another_organizations_person_leaves_that_person_and_its_files)
{
    // Such a row is never made by insert (it checks both ends), but a peer's change could bring one.
    auto const& paths = database.paths();
    std::string debtor = database.seed_debtor(ORG, person("Dan", "Debtor"));
    // A guarantor with no other references, like the "orphan" case above that is removed. Only the
    // organization differs, so that alone keeps this person.
    std::string foreign = database.seed_debtor(OTHER_ORG, person("Fay", "Foreign", "GUARANTOR"));
    std::string relation = uuid_v4();
    // The relation carries the first organization's id, so the deletion does find it, while its
    // related person belongs to the second.
    database.exec(fmt::format("INSERT INTO debtor_relations (id, organization_id, debtor_id, related_debtor_id, "
                              "relation_type, created_at) VALUES ('{}', '{}', '{}', '{}', 'GUARANTOR', 'now')",
        relation, ORG, debtor, foreign));
    auto files = paths.debtor_files_root() / foreign;
    std::filesystem::create_directories(files / "documents");
    std::ofstream(files / "documents" / "a.pdf") << "pdf";

    auto deleted = delete_debtor_relation(db, paths, ORG, relation);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_TRUE(*deleted);
    EXPECT_EQ(database.count_rows("debtor_relations"), 0);
    EXPECT_TRUE(exists(foreign));
    // Looks for the file itself, since an emptied folder would still exist.
    EXPECT_TRUE(std::filesystem::exists(files / "documents" / "a.pdf"));
}

TEST_F(Relations, a_failing_orphan_count_is_reported_after_the_relation_is_gone)
{
    std::string debtor = database.seed_debtor(ORG, person("Dan", "Debtor"));
    std::string related = database.seed_debtor(ORG, person("Gus", "Guard", "GUARANTOR"));
    auto relation = relate(ORG, debtor, related);
    // Counting what refers to the person reads this table, so the count now fails, while deleting
    // the relation does not need it.
    database.exec("DROP TABLE documents");

    auto deleted = delete_debtor_relation(db, database.paths(), ORG, relation.id);
    // An error does not mean that nothing changed: the relation is gone for good, and only the
    // decision about the person was left unmade. With the count unknown, the person is kept.
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), "no such table: documents");
    EXPECT_EQ(database.count_rows("debtor_relations"), 0);
    EXPECT_TRUE(exists(related));
}

/*
 * Builds the relation SQL from the column tables, so a select and the reader of its rows follow
 * one column order. Inserting runs its checks first, then writes the row, then reads the related
 * person's columns into the returned record, which thus has the same fields filled as a listed
 * one. Deleting works in the other direction: it notes the related person, removes the relation,
 * and then decides whether that person goes too. Every query that takes an organization id uses it
 * as a filter, so an id from another organization matches nothing.
 */
#include "records/relations.h"

#include "base/timestamps.h"
#include "base/uuid.h"
#include "records/debtors.h"
#include "records/record_checks.h"

#include <utility>

namespace tarnu {

namespace {

constexpr RecordColumns<DebtorRelation> COLUMNS { RELATION_COLUMNS };
constexpr RecordColumns<DebtorRelation> PERSON_COLUMNS { RELATED_PERSON_COLUMNS };
constexpr RecordColumns<DebtorRelation> WITH_PERSON_COLUMNS { RELATION_WITH_PERSON_COLUMNS };

// The inner join drops a relation whose related person has no row in debtors. The select list and
// read_relation both use WITH_PERSON_COLUMNS; changing one alone would put values in the wrong
// fields.
std::string const GET_RELATIONS_SQL = "SELECT " + select_list(WITH_PERSON_COLUMNS, "r")
    + " FROM debtor_relations r INNER JOIN debtors b ON b.id = r.related_debtor_id"
      " WHERE r.organization_id = ?1 AND r.debtor_id = ?2 ORDER BY b.surname, b.name";

// The type is part of the match: a person who is already GUARANTOR for a debtor can still be added
// as PLEDGER, while a second GUARANTOR row counts 1 and is turned down.
constexpr std::string_view COUNT_SAME_RELATION_SQL
    = "SELECT COUNT(*) FROM debtor_relations"
      " WHERE debtor_id = ?1 AND related_debtor_id = ?2 AND relation_type = ?3";

std::string const INSERT_RELATION_SQL = insert_sql(COLUMNS, "debtor_relations");

// The alias b is required, because the person columns are written as b.name, b.surname and so on.
std::string const RELATED_PERSON_SQL = "SELECT " + select_list(PERSON_COLUMNS) + " FROM debtors b WHERE b.id = ?1";

constexpr std::string_view RELATION_TARGET_SQL
    = "SELECT related_debtor_id FROM debtor_relations WHERE id = ?1 AND organization_id = ?2";
constexpr std::string_view DELETE_RELATION_SQL = "DELETE FROM debtor_relations WHERE id = ?1 AND organization_id = ?2";
constexpr std::string_view PERSON_ROLE_SQL = "SELECT role FROM debtors WHERE id = ?1 AND organization_id = ?2";

Result<DebtorRelation> read_relation(Statement const& row)
{
    DebtorRelation relation;
    TRY(read_columns_into(WITH_PERSON_COLUMNS, row, relation));
    return relation;
}

// A single-text look-up that treats a failure like a missing row: the deletion's checks
// answer false/true rather than an error.
std::optional<std::string> look_up_text(
    Connection& db, std::string_view sql, std::string const& first, std::string const& second)
{
    // Folds a failed query into an empty optional, so the test below covers both failure and no
    // row.
    auto row = query_one(db, sql, first, second).value_or(std::nullopt);
    if (!row)
        return std::nullopt;
    auto text = row->text(0);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

}

Result<std::vector<DebtorRelation>> get_debtor_relations(
    Connection& db, std::string const& organization_id, std::string const& debtor_id)
{
    auto statement = TRY(db.prepare(GET_RELATIONS_SQL));
    statement.bind(1, organization_id).bind(2, debtor_id);
    return read_list(statement, "relation", read_relation);
}

Result<DebtorRelation> insert_debtor_relation(
    Connection& db, std::string const& organization_id, DebtorRelationInput input)
{
    if (input.debtor_id == input.related_debtor_id)
        return fail("Cannot create a relation to the same debtor");
    if (input.relation_type != RELATION_GUARANTOR && input.relation_type != RELATION_PLEDGER)
        return fail("Invalid relation_type");
    TRY(require_debtor_in_organization(db, organization_id, input.debtor_id, DebtorState::Any));
    if (!TRY(debtor_in_organization(db, organization_id, input.related_debtor_id, DebtorState::Any)))
        return fail("Related debtor not found or not in this organization");
    if (TRY(count(db, COUNT_SAME_RELATION_SQL, input.debtor_id, input.related_debtor_id, input.relation_type)) > 0)
        return fail("Relation already exists");

    DebtorRelation relation;
    relation.id = uuid_v4();
    relation.organization_id = organization_id;
    // The input's texts are moved out here, so any check that reads input has to stay above this
    // point.
    relation.debtor_id = std::move(input.debtor_id);
    relation.related_debtor_id = std::move(input.related_debtor_id);
    relation.relation_type = std::move(input.relation_type);
    relation.created_at = now_rfc3339();
    {
        auto insert = TRY(db.prepare(INSERT_RELATION_SQL));
        bind_values(insert, COLUMNS, stored_values(COLUMNS, relation, {}));
        TRY(insert.run());
    }
    {
        auto person = TRY(query_row(db, RELATED_PERSON_SQL, relation.related_debtor_id));
        TRY(read_columns_into(PERSON_COLUMNS, person, relation));
    }
    return relation;
}

Result<bool> delete_debtor_relation(
    Connection& db, StoragePaths const& paths, std::string const& organization_id, std::string const& relation_id)
{
    // Read before the deletion, since the relation row is the one place that names the related
    // person.
    auto related_id = look_up_text(db, RELATION_TARGET_SQL, relation_id, organization_id);
    if (!related_id)
        return false;
    {
        auto remove = TRY(db.prepare(DELETE_RELATION_SQL));
        remove.bind(1, relation_id).bind(2, organization_id);
        if (TRY(remove.run()) == 0)
            return false;
    }
    // No role found, whether the row is missing, belongs to another organization or cannot be
    // read, means the person is kept.
    auto role = look_up_text(db, PERSON_ROLE_SQL, *related_id, organization_id);
    if (!role || *role == ROLE_DEBTOR)
        return true;  // a primary debtor is never removed here
    // Asked after the relation is deleted, so that the deleted row cannot count as a remaining
    // tie.
    if (!TRY(related_person_is_orphaned(db, organization_id, *related_id)))
        return true;
    TRY(remove_related_person(db, paths, organization_id, *related_id));
    return true;
}

}

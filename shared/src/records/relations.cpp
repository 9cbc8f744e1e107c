#include "records/relations.h"

#include "records/debtors.h"
#include "records/record_checks.h"
#include "base/timestamps.h"
#include "base/uuid.h"

#include <utility>

namespace tarnu {

namespace {

constexpr std::string_view GET_RELATIONS_SQL
    = "SELECT r.id, r.organization_id, r.debtor_id, r.related_debtor_id, r.relation_type, r.created_at,"
      " b.name, b.surname, b.email, b.phone, b.role"
      " FROM debtor_relations r INNER JOIN debtors b ON b.id = r.related_debtor_id"
      " WHERE r.organization_id = ?1 AND r.debtor_id = ?2 ORDER BY b.surname, b.name";

constexpr std::string_view COUNT_SAME_RELATION_SQL
    = "SELECT COUNT(*) FROM debtor_relations"
      " WHERE debtor_id = ?1 AND related_debtor_id = ?2 AND relation_type = ?3";

constexpr std::string_view INSERT_RELATION_SQL
    = "INSERT INTO debtor_relations (id, organization_id, debtor_id, related_debtor_id, relation_type, created_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view RELATED_PERSON_SQL = "SELECT name, surname, email, phone, role FROM debtors WHERE id = ?1";

constexpr std::string_view RELATION_TARGET_SQL
    = "SELECT related_debtor_id FROM debtor_relations WHERE id = ?1 AND organization_id = ?2";
constexpr std::string_view DELETE_RELATION_SQL = "DELETE FROM debtor_relations WHERE id = ?1 AND organization_id = ?2";
constexpr std::string_view PERSON_ROLE_SQL = "SELECT role FROM debtors WHERE id = ?1 AND organization_id = ?2";

Result<DebtorRelation> read_relation(Statement const& row)
{
    DebtorRelation relation;
    relation.id = TRY(row.text(0));
    relation.organization_id = TRY(row.text(1));
    relation.debtor_id = TRY(row.text(2));
    relation.related_debtor_id = TRY(row.text(3));
    relation.relation_type = TRY(row.text(4));
    relation.created_at = TRY(row.text_lenient(5));
    relation.related_name = TRY(row.text(6));
    relation.related_surname = TRY(row.text(7));
    relation.related_email = TRY(row.optional_text(8));
    relation.related_phone = TRY(row.optional_text(9));
    relation.related_role = TRY(row.text(10));
    return relation;
}

// A single-text look-up that treats a failure like a missing row: the deletion's checks
// answer false/true rather than an error.
std::optional<std::string> look_up_text(
    Connection& db, std::string_view sql, std::string const& first, std::string const& second)
{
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
    relation.created_at = now_rfc3339();
    {
        auto insert = TRY(db.prepare(INSERT_RELATION_SQL));
        insert.bind(1, relation.id).bind(2, organization_id).bind(3, input.debtor_id);
        insert.bind(4, input.related_debtor_id).bind(5, input.relation_type).bind(6, relation.created_at);
        TRY(insert.run());
    }
    {
        auto person = TRY(query_row(db, RELATED_PERSON_SQL, input.related_debtor_id));
        relation.related_name = TRY(person.text(0));
        relation.related_surname = TRY(person.text(1));
        relation.related_email = TRY(person.optional_text(2));
        relation.related_phone = TRY(person.optional_text(3));
        relation.related_role = TRY(person.text(4));
    }
    relation.debtor_id = std::move(input.debtor_id);
    relation.related_debtor_id = std::move(input.related_debtor_id);
    relation.relation_type = std::move(input.relation_type);
    return relation;
}

Result<bool> delete_debtor_relation(
    Connection& db, StoragePaths const& paths, std::string const& organization_id, std::string const& relation_id)
{
    auto related_id = look_up_text(db, RELATION_TARGET_SQL, relation_id, organization_id);
    if (!related_id)
        return false;
    {
        auto remove = TRY(db.prepare(DELETE_RELATION_SQL));
        remove.bind(1, relation_id).bind(2, organization_id);
        if (TRY(remove.run()) == 0)
            return false;
    }
    auto role = look_up_text(db, PERSON_ROLE_SQL, *related_id, organization_id);
    if (!role || *role == ROLE_DEBTOR)
        return true;  // a primary debtor is never removed here
    if (!TRY(related_person_is_orphaned(db, organization_id, *related_id)))
        return true;
    TRY(remove_related_person(db, paths, organization_id, *related_id));
    return true;
}

}

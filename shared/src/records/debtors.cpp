#include "records/debtors.h"
#include "records/debts.h"
#include "records/record_checks.h"

#include "base/timestamps.h"
#include "base/uuid.h"
#include "database/audit.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "json/stored_json.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace tarnu {

namespace {

constexpr RecordColumns<Debtor> COLUMNS { DEBTOR_COLUMNS };

// Every debtor column, in table order, from the debtors of one organization (?1).
std::string const SELECT_DEBTORS_SQL = select_columns_sql(COLUMNS, "debtors") + " WHERE organization_id = ?1";

std::string const GET_DEBTOR_SQL
    = select_columns_sql(COLUMNS, "debtors") + " WHERE id = ?1 AND organization_id = ?2 AND deleted != 'true'";

// Active debtors of every role, without their order, which LIST_ORDER_SQL adds.
std::string const ACTIVE_DEBTORS_SQL = SELECT_DEBTORS_SQL + " AND deleted != 'true'";

// The primary debtors' list and search without their order, which LIST_ORDER_SQL adds.
std::string const PRIMARY_DEBTORS_SQL = SELECT_DEBTORS_SQL + " AND role = 'DEBTOR' AND deleted != 'true'";

// Data SQLite cannot read as JSON (not JSON, or deeper than its JSON functions go) simply does
// not match, instead of failing the whole search. Each value taken from the data is written as
// the debtors' search index has it, so the search reads it from there.
constexpr std::string_view SEARCH_MATCH_SQL
    = " AND (name LIKE ?2 OR surname LIKE ?2 OR email LIKE ?2 OR phone LIKE ?2"
      " OR (CASE WHEN json_valid(data) THEN json_extract(data, '$.contacts.phone1') END) LIKE ?2"
      " OR (CASE WHEN json_valid(data) THEN json_extract(data, '$.contacts.email1') END) LIKE ?2"
      " OR (CASE WHEN json_valid(data) THEN json_extract(data, '$.guarantor.name') END) LIKE ?2)";

std::string list_order_sql()
{
    std::string sql = " ORDER BY ";
    for (std::size_t i = 0; i < std::size(DEBTOR_LIST_ORDER); ++i)
        sql.append(i ? ", " : "").append(DEBTOR_COLUMNS[DEBTOR_LIST_ORDER[i]].column);
    return sql;
}

// The columns' default collation: the order DEBTOR_LIST_ORDER describes.
std::string const LIST_ORDER_SQL = list_order_sql();

// The active debtors of every role as the searches read them: from their index, which holds
// what they match (with no statistics the planner would take the organization's index and parse
// every debtor's data).
std::string const SEARCHED_DEBTORS_SQL = select_columns_sql(COLUMNS, "debtors INDEXED BY idx_debtors_search")
    + " WHERE organization_id = ?1 AND deleted != 'true'";

std::string const SEARCH_DEBTORS_SQL = SEARCHED_DEBTORS_SQL + std::string(SEARCH_MATCH_SQL) + LIST_ORDER_SQL;

std::string const PRIMARY_DEBTOR_SEARCH_SQL
    = SEARCHED_DEBTORS_SQL + " AND role = 'DEBTOR'" + std::string(SEARCH_MATCH_SQL);

// The count of the organization's debtors that are not soft-deleted, kept by triggers on debtors.
constexpr std::string_view COUNT_DEBTORS_SQL
    = "SELECT COALESCE((SELECT active_debtors FROM debtor_counts WHERE organization_id = ?1), 0)";

std::string const INSERT_DEBTOR_SQL = insert_sql(COLUMNS, "debtors");

constexpr std::string_view ROLE_COLUMN[] { "role" };
std::string const INSERT_RELATED_DEBTOR_SQL = insert_sql(COLUMNS, "debtors", ROLE_COLUMN);

// RETURNING gives the stored creation time for the reply in the same statement.
std::string const UPDATE_DEBTOR_SQL = update_sql(COLUMNS, "debtors");

constexpr std::string_view DELETE_DEBTOR_SQL = "UPDATE debtors SET deleted = 'true', updated_at = ?1"
                                               " WHERE id = ?2 AND organization_id = ?3 AND deleted != 'true'";

constexpr std::string_view ORPHAN_CANDIDATES_SQL
    = "SELECT id FROM debtors WHERE organization_id = ?1 AND role != 'DEBTOR' AND deleted != 'true'";

constexpr std::string_view COUNT_PERSON_RELATIONS_SQL
    = "SELECT COUNT(*) FROM debtor_relations WHERE organization_id = ?1 AND (debtor_id = ?2 OR related_debtor_id = ?2)";
constexpr std::string_view COUNT_PERSON_DEBTS_SQL = "SELECT COUNT(*) FROM debts WHERE debtor_id = ?1";
constexpr std::string_view COUNT_PERSON_COMMUNICATIONS_SQL = "SELECT COUNT(*) FROM communications WHERE debtor_id = ?1";
constexpr std::string_view COUNT_PERSON_ACTIONS_SQL = "SELECT COUNT(*) FROM actions WHERE debtor_id = ?1";
constexpr std::string_view COUNT_PERSON_DOCUMENTS_SQL = "SELECT COUNT(*) FROM documents WHERE entity_id = ?1";

constexpr std::string_view DELETE_PERSON_SQL = "DELETE FROM debtors WHERE id = ?1 AND organization_id = ?2";

// The open debts of the debtors that are not soft-deleted, summed per debtor and currency, as
// triggers on debtors and debts keep them; read in order from one index.
// The kept totals, but for the debtors whose debts were written last, which are summed here (from
// the few stale ones outward: CROSS JOIN keeps that order).
constexpr std::string_view DEBT_TOTALS_SQL
    = "SELECT debtor_id, currency, total_amount FROM debtor_debt_totals WHERE organization_id = ?1"
      " AND debtor_id NOT IN (SELECT debtor_id FROM debtor_debt_totals_stale)"
      " UNION ALL SELECT d.debtor_id, d.currency, COALESCE(SUM(d.amount), 0) FROM debtor_debt_totals_stale s"
      " CROSS JOIN debts d ON d.debtor_id = s.debtor_id CROSS JOIN debtors b ON b.id = d.debtor_id"
      " WHERE b.organization_id = ?1 AND b.deleted != 'true' AND d.status NOT IN ('PAID', 'CANCELLED')"
      " GROUP BY d.debtor_id, d.currency ORDER BY 1, 2";

constexpr std::string_view RELATED_ROLES_SQL
    = "SELECT related_debtor_id, relation_type FROM debtor_relations WHERE organization_id = ?1";
constexpr std::string_view PRIMARY_RELATIONS_SQL
    = "SELECT debtor_id, relation_type FROM debtor_relations WHERE organization_id = ?1";

std::vector<std::string> const CREATED_FIELDS = sync_fields(COLUMNS);
std::vector<std::string> const DELETED_FIELDS { "deleted" };

// The debtor mapping over the columns above. JSON and DATETIME columns that the engine stored
// as numbers are read as their text, so one odd row does not fail a whole list. Every field
// goes into the buffers `debtor` already has.
template <typename Row> Result<void> read_debtor_into(Row const& row, Debtor& debtor)
{
    return read_columns_into(COLUMNS, row, debtor);
}

// The debtor a writer replies with: the input's values themselves, its data the tree it stores.
Debtor written_debtor(std::string id, std::string const& organization_id, DebtorInput input)
{
    Debtor debtor;
    debtor.id = std::move(id);
    debtor.organization_id = organization_id;
    copy_input(COLUMNS, std::move(input), debtor);
    return debtor;
}

Result<Debtor> read_debtor(Statement const& row)
{
    Debtor debtor;
    TRY(read_debtor_into(row, debtor));
    return debtor;
}

Result<void> visit_debtors(Statement& statement, DebtorVisit const& visit)
{
    return visit_list<Debtor>(statement, "debtor", read_debtor_into<Statement>, visit);
}

// Every debtor `visit_rows(keep)` hands to keep, kept.
template <typename VisitRows> Result<std::vector<Debtor>> keep_debtors(VisitRows visit_rows)
{
    std::vector<Debtor> debtors;
    TRY(visit_rows([&](Debtor const& debtor) { debtors.push_back(debtor); }));
    return debtors;
}

Result<std::vector<Debtor>> read_debtors(Statement& statement)
{
    return keep_debtors([&](DebtorVisit const& keep) { return visit_debtors(statement, keep); });
}

// Insert of a primary debtor (no role) or a related person (its role), with its DEBTOR_CREATED
// event and audit row, in one transaction.
Result<Debtor> create_debtor(
    Connection& db, std::string const& organization_id, DebtorInput input, std::optional<std::string_view> role)
{
    // Every peer refuses a created debtor without a name or surname.
    TRY(require_not_empty("name", input.name));
    TRY(require_not_empty("surname", input.surname));
    // A new debtor has no debt rows: debts the page sent would exist only in other devices' rows.
    input.data = with_debts_mirror(std::move(input.data), Json::array());
    std::string now = now_rfc3339();
    std::string id = uuid_v4();
    std::string data_text = to_stored_json(input.data);
    Debtor debtor = written_debtor(std::move(id), organization_id, std::move(input));
    debtor.created_at = now;
    debtor.updated_at = std::move(now);
    auto values = stored_values(COLUMNS, debtor, data_text);

    auto transaction = TRY(Transaction::begin(db));
    {
        auto insert = TRY(db.prepare(role ? INSERT_RELATED_DEBTOR_SQL : INSERT_DEBTOR_SQL));
        int next = bind_values(insert, COLUMNS, values);
        if (role)
            insert.bind(next, *role);
        TRY(insert.run());
    }
    TRY(append_sync_event(db, organization_id, SyncEventType::DebtorCreated, SyncEntityType::Debtor, debtor.id,
        created_payload(COLUMNS, values), CREATED_FIELDS));
    if (role)
        TRY(write_audit(db, AuditAction::INSERT_RELATED_DEBTOR, debtor.id, 1, "Inserted related debtor"));
    else
        TRY(write_audit(db, AuditAction::INSERT, debtor.id, 1, "Inserted debtor"));
    TRY(transaction.commit());
    return debtor;
}

Result<std::vector<RelationRole>> read_relation_roles(
    Connection& db, std::string_view sql, std::string const& organization_id)
{
    auto statement = TRY(db.prepare(sql));
    statement.bind(1, organization_id);
    return read_list(statement, "relation role", [](Statement const& row) -> Result<RelationRole> {
        RelationRole role;
        role.debtor_id = TRY(row.text(0));
        role.relation_type = TRY(row.text(1));
        return role;
    });
}

}

// --- Single debtors ------------------------------------------------------------------------

Result<Debtor> get_debtor(Connection& db, std::string const& organization_id, std::string const& debtor_id)
{
    auto statement = TRY(query_row(db, GET_DEBTOR_SQL, debtor_id, organization_id));
    return read_debtor(statement);
}

Result<Debtor> insert_debtor(Connection& db, std::string const& organization_id, DebtorInput input)
{
    return create_debtor(db, organization_id, std::move(input), std::nullopt);
}

Result<Debtor> update_debtor(
    Connection& db, std::string const& organization_id, std::string const& debtor_id, DebtorInput input)
{
    std::string now = now_rfc3339();
    // IMMEDIATE: the debt rows are read for the mirror before the write that stores it. The page's
    // own "debts" may be older than the rows (a form opened before a debt was added).
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    input.data = TRY(with_debts_from_rows(db, debtor_id, std::move(input.data)));
    std::string data_text = to_stored_json(input.data);
    Debtor debtor = written_debtor(debtor_id, organization_id, std::move(input));
    debtor.updated_at = now;
    auto values = stored_values(COLUMNS, debtor, data_text);

    std::optional<std::string> created_at;
    {
        // Binds: the fields, the update's time, then the keys (update_sql's order).
        auto update = TRY(db.prepare(UPDATE_DEBTOR_SQL));
        bind_update_values(update, COLUMNS, values, now);
        if (!TRY(update.step()))
            return fail(std::string(DEBTOR_NOT_IN_ORGANIZATION));
        // A row written without a creation time (NULL) replies the update's time instead.
        created_at = TRY(update.optional_text_lenient(0));
        while (TRY(update.step())) { }
    }
    std::vector<FieldChange> changes;
    for (auto& [field, value] : field_values(COLUMNS, values))
        changes.push_back({ std::string(field), std::move(value) });
    TRY(append_sync_event(db, organization_id, SyncEventType::EntityUpdated, SyncEntityType::Debtor, debtor_id,
        encode_entity_update_payload(changes), CREATED_FIELDS));
    TRY(write_audit(db, AuditAction::UPDATE, debtor_id, 1, "Updated debtor"));
    TRY(transaction.commit());

    debtor.created_at = created_at ? std::move(*created_at) : now;
    return debtor;
}

Result<bool> delete_debtor(Connection& db, std::string const& organization_id, std::string const& debtor_id)
{
    std::string now = now_rfc3339();
    auto transaction = TRY(Transaction::begin(db));
    {
        auto update = TRY(db.prepare(DELETE_DEBTOR_SQL));
        update.bind(1, now).bind(2, debtor_id).bind(3, organization_id);
        if (TRY(update.run()) == 0)
            return false;  // the transaction rolls back: nothing was written
    }
    std::vector<FieldChange> changes { { "deleted", std::string("true") } };
    TRY(append_sync_event(db, organization_id, SyncEventType::EntityUpdated, SyncEntityType::Debtor, debtor_id,
        encode_entity_update_payload(changes), DELETED_FIELDS));
    TRY(write_audit(db, AuditAction::DELETE, debtor_id, 1, "Deleted debtor (soft delete)"));
    TRY(transaction.commit());
    return true;
}

// --- Lists, searches, count ------------------------------------------------------------------

Result<std::vector<Debtor>> get_primary_debtors(Connection& db, std::string const& organization_id)
{
    return keep_debtors([&](DebtorVisit const& keep) { return visit_primary_debtors(db, organization_id, keep); });
}

Result<std::vector<Debtor>> search_debtors(Connection& db, std::string const& organization_id, std::string const& query)
{
    auto statement = TRY(db.prepare(SEARCH_DEBTORS_SQL));
    statement.bind(1, organization_id).bind(2, "%" + query + "%");
    return read_debtors(statement);
}

Result<std::vector<Debtor>> search_primary_debtors(
    Connection& db, std::string const& organization_id, std::string const& query)
{
    return keep_debtors(
        [&](DebtorVisit const& keep) { return visit_primary_debtor_search(db, organization_id, query, keep); });
}

namespace {

std::string const ACTIVE_DEBTORS_LISTED_SQL = ACTIVE_DEBTORS_SQL + LIST_ORDER_SQL;
std::string const PRIMARY_DEBTORS_LISTED_SQL = PRIMARY_DEBTORS_SQL + LIST_ORDER_SQL;
std::string const PRIMARY_DEBTOR_SEARCH_LISTED_SQL = PRIMARY_DEBTOR_SEARCH_SQL + LIST_ORDER_SQL;

// The select, or the select in list order.
Result<Statement> prepare_in_order(Connection& db, std::string const& found, std::string const& listed, RowOrder order)
{
    return db.prepare(order == RowOrder::Found ? found : listed);
}

// The statements of the primary debtors' list and search, bound, for the visits and the copies.
Result<Statement> primary_debtors(Connection& db, std::string const& organization_id, RowOrder order = RowOrder::Listed)
{
    auto statement = TRY(prepare_in_order(db, PRIMARY_DEBTORS_SQL, PRIMARY_DEBTORS_LISTED_SQL, order));
    statement.bind(1, organization_id);
    return statement;
}

Result<Statement> primary_debtor_search(
    Connection& db, std::string const& organization_id, std::string const& query, RowOrder order = RowOrder::Listed)
{
    auto statement = TRY(prepare_in_order(db, PRIMARY_DEBTOR_SEARCH_SQL, PRIMARY_DEBTOR_SEARCH_LISTED_SQL, order));
    statement.bind(1, organization_id).bind(2, "%" + query + "%");
    return statement;
}

}

Result<std::vector<Debtor>> get_debtors(Connection& db, std::string const& organization_id)
{
    auto statement = TRY(prepare_in_order(db, ACTIVE_DEBTORS_SQL, ACTIVE_DEBTORS_LISTED_SQL, RowOrder::Listed));
    statement.bind(1, organization_id);
    return read_debtors(statement);
}

Result<void> visit_primary_debtors(Connection& db, std::string const& organization_id, DebtorVisit const& visit)
{
    auto statement = TRY(primary_debtors(db, organization_id));
    return visit_debtors(statement, visit);
}

Result<void> visit_primary_debtor_search(
    Connection& db, std::string const& organization_id, std::string const& query, DebtorVisit const& visit)
{
    auto statement = TRY(primary_debtor_search(db, organization_id, query));
    return visit_debtors(statement, visit);
}

Result<void> copy_debtor_rows(
    Connection& db, std::string const& organization_id, RowCopiesSink const& sink, RowOrder order)
{
    auto statement = TRY(prepare_in_order(db, ACTIVE_DEBTORS_SQL, ACTIVE_DEBTORS_LISTED_SQL, order));
    statement.bind(1, organization_id);
    return copy_rows(statement, sink);
}

Result<void> copy_primary_debtor_rows(
    Connection& db, std::string const& organization_id, RowCopiesSink const& sink, RowOrder order)
{
    auto statement = TRY(primary_debtors(db, organization_id, order));
    return copy_rows(statement, sink);
}

Result<void> copy_primary_debtor_search_rows(Connection& db, std::string const& organization_id,
    std::string const& query, RowCopiesSink const& sink, RowOrder order)
{
    auto statement = TRY(primary_debtor_search(db, organization_id, query, order));
    return copy_rows(statement, sink);
}

Result<bool> read_copied_debtor(CopiedRow const& row, Debtor& debtor)
{
    return keep_list_row("debtor", read_debtor_into(row, debtor));
}

Result<std::int64_t> get_debtor_count(Connection& db, std::string const& organization_id)
{
    return count(db, COUNT_DEBTORS_SQL, organization_id);
}

// --- Related persons ---------------------------------------------------------------------------

Result<Debtor> insert_related_debtor(
    Connection& db, std::string const& organization_id, DebtorInput input, std::string const& role)
{
    if (role != ROLE_GUARANTOR && role != ROLE_PLEDGER)
        return fail("Invalid role");
    return create_debtor(db, organization_id, std::move(input), std::string_view(role));
}

Result<bool> related_person_is_orphaned(
    Connection& db, std::string const& organization_id, std::string const& person_id)
{
    if (TRY(count(db, COUNT_PERSON_RELATIONS_SQL, organization_id, person_id)) > 0)
        return false;
    for (std::string_view sql : { COUNT_PERSON_DEBTS_SQL, COUNT_PERSON_COMMUNICATIONS_SQL, COUNT_PERSON_ACTIONS_SQL,
             COUNT_PERSON_DOCUMENTS_SQL }) {
        if (TRY(count(db, sql, person_id)) > 0)
            return false;
    }
    return true;
}

Result<void> remove_related_person(
    Connection& db, StoragePaths const& paths, std::string const& organization_id, std::string const& person_id)
{
    {
        auto remove = TRY(db.prepare(DELETE_PERSON_SQL));
        remove.bind(1, person_id).bind(2, organization_id);
        TRY(remove.run());
    }
    // The directory is named after the id; an id that is no UUID text never named one, and
    // must not be joined onto the files root.
    if (is_uuid_text(person_id)) {
        std::error_code ignored;
        std::filesystem::remove_all(paths.debtor_files_root() / person_id, ignored);
    }
    return {};
}

Result<std::uint32_t> cleanup_orphaned_related_debtors(
    Connection& db, StoragePaths const& paths, std::string const& organization_id)
{
    // Read every candidate first: the deletions below must not run under an open cursor.
    std::vector<std::string> candidates;
    {
        auto statement = TRY(db.prepare(ORPHAN_CANDIDATES_SQL));
        statement.bind(1, organization_id);
        while (TRY(statement.step()))
            candidates.push_back(TRY(statement.text(0)));
    }
    std::uint32_t removed = 0;
    for (auto const& person_id : candidates) {
        if (!TRY(related_person_is_orphaned(db, organization_id, person_id)))
            continue;
        TRY(remove_related_person(db, paths, organization_id, person_id));
        ++removed;
    }
    if (removed > 0)
        TRY(write_audit(db, AuditAction::CLEANUP_ORPHANS, std::nullopt, removed, "Cleaned orphaned related debtors"));
    return removed;
}

// --- Totals and relation roles -------------------------------------------------------------

Result<std::vector<DebtTotal>> get_debtor_debt_totals(Connection& db, std::string const& organization_id)
{
    auto statement = TRY(db.prepare(DEBT_TOTALS_SQL));
    statement.bind(1, organization_id);
    return read_list(statement, "debt total", [](Statement const& row) -> Result<DebtTotal> {
        DebtTotal total;
        total.debtor_id = TRY(row.text(0));
        total.currency = TRY(row.text(1));
        total.total_amount = TRY(row.real(2));
        return total;
    });
}

Result<std::vector<RelationRole>> get_related_debtor_roles(Connection& db, std::string const& organization_id)
{
    return read_relation_roles(db, RELATED_ROLES_SQL, organization_id);
}

Result<std::vector<RelationRole>> get_primary_debtor_relations(Connection& db, std::string const& organization_id)
{
    return read_relation_roles(db, PRIMARY_RELATIONS_SQL, organization_id);
}

}

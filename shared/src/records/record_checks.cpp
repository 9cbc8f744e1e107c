#include "records/record_checks.h"

#include "database/audit.h"
#include "database/change_payloads.h"

#include <utility>

namespace tarnu {

namespace {

constexpr std::string_view COUNT_LIVE_DEBTOR
    = "SELECT COUNT(*) FROM debtors WHERE id = ?1 AND organization_id = ?2 AND deleted != 'true'";

}

Json data_or_empty(std::optional<Json> const& data)
{
    return data && !data->is_null() ? *data : Json::object();
}

Result<void> check_live_debtor(DbConnection& db, std::string const& organization_id, std::string const& debtor_id)
{
    auto statement = TRY(db.prepare(COUNT_LIVE_DEBTOR));
    statement.bind(1, debtor_id).bind(2, organization_id);
    if (!TRY(statement.step()) || TRY(statement.integer(0)) == 0)
        return fail("Debtor not found or not in this organization");
    return {};
}

std::optional<Statement> first_row_or_none(DbConnection& db, std::string_view sql, std::string const& first,
    std::string const& second)
{
    auto statement = db.prepare(sql);
    if (!statement)
        return std::nullopt;
    statement->bind(1, first).bind(2, second);
    auto has_row = statement->step();
    if (!has_row || !*has_row)
        return std::nullopt;
    return std::move(*statement);
}

std::optional<RecordOwner> find_record_owner(DbConnection& db, std::string_view sql,
    std::string const& organization_id, std::string const& record_id)
{
    auto row = first_row_or_none(db, sql, record_id, organization_id);
    if (!row)
        return std::nullopt;
    auto debtor_id = row->text(0);
    if (!debtor_id)
        return std::nullopt;
    auto created_at = row->optional_text_lenient(1);
    return RecordOwner { std::move(*debtor_id), created_at ? std::move(*created_at) : std::nullopt };
}

Result<void> record_soft_delete(DbConnection& db, std::string const& organization_id, SyncEntityType entity_type,
    std::string const& record_id, std::string_view audit_action, std::string const& debtor_id,
    std::string_view audit_details)
{
    auto payload = encode_entity_update_payload({ { "deleted", "true" } });
    TRY(append_sync_event(db, organization_id, SyncEventType::EntityUpdated, entity_type, record_id, payload,
        { "deleted" }));
    TRY(write_audit(db, audit_action, debtor_id, 1, audit_details));
    return {};
}

}

/*
 * Answers the questions a case-record write depends on: whether a value is acceptable, whether a
 * debtor belongs to the organization, and which debtor owns a record. Failed checks and database
 * errors both come back as error Results, so callers can pass them on with TRY. The soft-delete
 * step runs on the caller's open transaction and leaves the commit to it.
 */
#include "records/record_checks.h"

#include "database/audit.h"
#include "database/change_payloads.h"

#include <algorithm>
#include <utility>

namespace tarnu {

namespace {

constexpr std::string_view COUNT_DEBTOR_SQL = "SELECT COUNT(*) FROM debtors WHERE id = ?1 AND organization_id = ?2";
// The flag is compared as text, so a row whose deleted is NULL is not counted as live either.
constexpr std::string_view COUNT_LIVE_DEBTOR_SQL
    = "SELECT COUNT(*) FROM debtors WHERE id = ?1 AND organization_id = ?2 AND deleted != 'true'";

}

bool is_one_of(std::string_view value, std::span<std::string_view const> allowed)
{
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

Result<void> require_one_of(std::string_view field, std::string_view value, std::span<std::string_view const> allowed)
{
    if (is_one_of(value, allowed))
        return {};
    std::string text = "Invalid " + std::string(field) + ": must be one of ";
    for (std::size_t i = 0; i < allowed.size(); ++i)
        text.append(i ? ", " : "").append(allowed[i]);
    return fail(std::move(text));
}

Result<void> require_not_empty(std::string_view field, std::string_view value)
{
    if (value.empty())
        return fail(std::string(field) + " must not be empty");
    return {};
}

// Only null is replaced; an array or a plain number is returned unchanged.
Json data_or_empty(std::optional<Json> const& data) { return data && !data->is_null() ? *data : Json::object(); }

Result<bool> debtor_in_organization(
    Connection& db, std::string const& organization_id, std::string const& debtor_id, DebtorState state)
{
    auto sql = state == DebtorState::Live ? COUNT_LIVE_DEBTOR_SQL : COUNT_DEBTOR_SQL;
    // Both queries take the id as ?1 and the organization as ?2, so one call serves either state.
    // A database error returns here and is not mistaken for an absent debtor.
    return TRY(count(db, sql, debtor_id, organization_id)) > 0;
}

Result<void> require_debtor_in_organization(
    Connection& db, std::string const& organization_id, std::string const& debtor_id, DebtorState state)
{
    if (!TRY(debtor_in_organization(db, organization_id, debtor_id, state)))
        return fail(std::string(DEBTOR_NOT_IN_ORGANIZATION));
    return {};
}

Result<std::optional<RecordOwner>> find_record_owner(
    Connection& db, std::string_view sql, std::string const& organization_id, std::string const& record_id)
{
    auto row = TRY(query_one(db, sql, record_id, organization_id));
    // No matching row is a success holding nullopt, which callers must tell apart from a failed
    // look-up.
    if (!row)
        return std::optional<RecordOwner>();
    auto debtor_id = TRY(row->text(0));
    // An unreadable creation time is only left out of the reply; the owner still counts.
    auto created_at = row->optional_text_lenient(1);
    return std::optional<RecordOwner>(
        RecordOwner { std::move(debtor_id), created_at ? std::move(*created_at) : std::nullopt });
}

Result<void> record_soft_delete(Transaction& transaction, std::string const& organization_id,
    SyncEntityType entity_type, std::string const& record_id, AuditAction audit_action, std::string const& debtor_id,
    std::string_view audit_details)
{
    // Using the transaction's own connection makes the event and the audit row commit or roll back
    // together with the delete.
    Connection& db = transaction.connection();
    auto payload = encode_entity_update_payload({ { "deleted", "true" } });
    TRY(append_sync_event(
        db, organization_id, SyncEventType::EntityUpdated, entity_type, record_id, payload, { "deleted" }));
    TRY(write_audit(db, audit_action, debtor_id, 1, audit_details));
    return {};
}

}

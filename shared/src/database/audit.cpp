/*
 * Turns audit actions into their stored text, inserts rows into audit_log and lists them in rowid
 * order. The rows hold the action's name and not its number, so a new enumerator does not change
 * what older rows mean. Listing hands that text back without parsing it into an AuditAction.
 */
#include "database/audit.h"

#include "base/timestamps.h"
#include "base/uuid.h"

#include <array>

namespace tarnu {

namespace {

constexpr std::string_view INSERT_AUDIT_SQL = "INSERT INTO audit_log (id, action, details, debtor_id, record_count, "
                                              "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view SELECT_AUDIT_SQL
    = "SELECT id, action, details, debtor_id, record_count, created_at FROM audit_log ORDER BY rowid";

// Indexed by AuditAction, in its order.
constexpr std::array<std::string_view, 18> AUDIT_ACTION_TEXTS {
    "INSERT",
    "UPDATE",
    "DELETE",
    "INSERT_RELATED_DEBTOR",
    "CLEANUP_ORPHANS",
    "UPLOAD_DOC",
    "DELETE_DOC",
    "INSERT_DEBT",
    "UPDATE_DEBT",
    "DELETE_DEBT",
    "INSERT_COMM",
    "DELETE_COMM",
    "INSERT_ACTION",
    "UPDATE_ACTION",
    "DELETE_ACTION",
    "SEND_BLOCKED",
    "SYNC_CONNECTOR_ENABLED",
    "SYNC_CONNECTOR_DISABLED",
};

}

// The index is not checked, so enum and table must grow together at the same position:
// SEND_BLOCKED has the value 15 and picks the sixteenth text.
std::string_view audit_action_text(AuditAction action) { return AUDIT_ACTION_TEXTS[static_cast<std::size_t>(action)]; }

Result<void> write_audit(Connection& connection, AuditAction action, std::optional<std::string_view> debtor_id,
    std::int64_t record_count, std::string_view details)
{
    auto id = uuid_v4();
    auto now = now_rfc3339();
    auto insert = TRY(connection.prepare(INSERT_AUDIT_SQL));
    insert.bind(1, id).bind(2, audit_action_text(action)).bind(3, details);
    // A writer without a debtor stores an explicit NULL, which list_audit_entries gives back as
    // nullopt.
    if (debtor_id)
        insert.bind(4, *debtor_id);
    else
        insert.bind_null(4);
    TRY(insert.bind(5, record_count).bind(6, now).run());
    return {};
}

Result<std::vector<AuditEntry>> list_audit_entries(Connection& connection)
{
    auto select = TRY(connection.prepare(SELECT_AUDIT_SQL));
    std::vector<AuditEntry> entries;
    // A failed step or column read leaves through TRY, so the caller gets the error and not a
    // partial list.
    while (TRY(select.step())) {
        AuditEntry entry;
        entry.id = TRY(select.text(0));
        entry.action = TRY(select.text(1));
        entry.details = TRY(select.optional_text(2));
        entry.debtor_id = TRY(select.optional_text(3));
        entry.record_count = TRY(select.optional_integer(4));
        entry.created_at = TRY(select.optional_text_lenient(5));
        entries.push_back(std::move(entry));
    }
    return entries;
}

}

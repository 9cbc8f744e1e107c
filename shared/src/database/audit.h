// audit: the local, append-only record of changes to the case records. Written on the caller's
// connection (inside the caller's transaction when one is open, so a change and its row commit
// together); never synchronized, and nothing in the application reads it back.
#pragma once

#include "base/result.h"
#include "database/open.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The action codes written anywhere in the application, stored as their names.
enum class AuditAction {
    INSERT,
    UPDATE,
    DELETE,
    INSERT_RELATED_DEBTOR,
    CLEANUP_ORPHANS,
    UPLOAD_DOC,
    DELETE_DOC,
    INSERT_DEBT,
    UPDATE_DEBT,
    DELETE_DEBT,
    INSERT_COMM,
    DELETE_COMM,
    INSERT_ACTION,
    UPDATE_ACTION,
    DELETE_ACTION,
    SEND_BLOCKED,
    SYNC_CONNECTOR_ENABLED,
    SYNC_CONNECTOR_DISABLED,
};

// "INSERT", "UPDATE", ... as stored in audit_log.action.
std::string_view audit_action_text(AuditAction);

// One row of audit_log.
struct AuditEntry {
    std::string id;  // UUID v4
    std::string action;
    std::optional<std::string> details;
    std::optional<std::string> debtor_id;  // NULL when the writer gave none
    std::optional<std::int64_t> record_count;
    std::optional<std::string> created_at;  // RFC 3339 UTC
};

// Inserts one audit row (id: a new UUID v4, created_at: now). Neither begins nor commits a
// transaction. Details are stored unchanged. Error: the database's text.
[[nodiscard]] Result<void> write_audit(Connection&, AuditAction, std::optional<std::string_view> debtor_id,
    std::int64_t record_count, std::string_view details);

// Every audit row in insertion order. For tests and diagnostics.
[[nodiscard]] Result<std::vector<AuditEntry>> list_audit_entries(Connection&);

}

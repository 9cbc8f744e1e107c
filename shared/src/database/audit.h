// audit: the local, append-only record of changes to the case records. Written on the caller's
// connection (inside the caller's transaction when one is open, so a change and its row commit
// together); never synchronized, and nothing in the application reads it back.
#pragma once

#include "database/open.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The action codes written anywhere in the application.
struct AuditAction {
    static constexpr std::string_view INSERT = "INSERT";
    static constexpr std::string_view UPDATE = "UPDATE";
    static constexpr std::string_view DELETE = "DELETE";
    static constexpr std::string_view INSERT_RELATED_DEBTOR = "INSERT_RELATED_DEBTOR";
    static constexpr std::string_view CLEANUP_ORPHANS = "CLEANUP_ORPHANS";
    static constexpr std::string_view UPLOAD_DOC = "UPLOAD_DOC";
    static constexpr std::string_view DELETE_DOC = "DELETE_DOC";
    static constexpr std::string_view INSERT_DEBT = "INSERT_DEBT";
    static constexpr std::string_view UPDATE_DEBT = "UPDATE_DEBT";
    static constexpr std::string_view DELETE_DEBT = "DELETE_DEBT";
    static constexpr std::string_view INSERT_COMM = "INSERT_COMM";
    static constexpr std::string_view DELETE_COMM = "DELETE_COMM";
    static constexpr std::string_view INSERT_ACTION = "INSERT_ACTION";
    static constexpr std::string_view UPDATE_ACTION = "UPDATE_ACTION";
    static constexpr std::string_view DELETE_ACTION = "DELETE_ACTION";
    static constexpr std::string_view SEND_BLOCKED = "SEND_BLOCKED";
    static constexpr std::string_view SYNC_CONNECTOR_ENABLED = "SYNC_CONNECTOR_ENABLED";
    static constexpr std::string_view SYNC_CONNECTOR_DISABLED = "SYNC_CONNECTOR_DISABLED";
};

// One row of audit_log.
struct AuditEntry {
    std::string id;                          // UUID v4
    std::string action;
    std::optional<std::string> details;
    std::optional<std::string> debtor_id;    // NULL when the writer gave none
    std::optional<std::int64_t> record_count;
    std::optional<std::string> created_at;   // RFC 3339 UTC
};

// Inserts one audit row (id: a new UUID v4, created_at: now). Neither begins nor commits a
// transaction. Codes and details are stored unchanged. Error: the database's text.
[[nodiscard]] Result<void> write_audit(Connection&, std::string_view action,
    std::optional<std::string_view> debtor_id, std::int64_t record_count, std::string_view details);

// Every audit row in insertion order. For tests and diagnostics.
[[nodiscard]] Result<std::vector<AuditEntry>> list_audit_entries(Connection&);

}

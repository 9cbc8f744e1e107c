// record_rows: the small steps the case-record modules (debts, actions, communications, calendar,
// relations, documents) share: input data without a JSON null, the check that a record's debtor is
// live in the organization, a look-up whose failure reads as "not found", and the change event plus
// audit row of a soft delete. Everything runs on the caller's connection, thread and transaction;
// errors come back as values (the database's texts, or the ones named below).
#pragma once

#include "database/open.h"
#include "records/records.h"
#include "database/sqlite.h"
#include "database/change_log.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

// The record's data, with a missing value or a JSON null read as an empty object: a record never
// stores "null".
Json data_or_empty(std::optional<Json> const& data);

// Succeeds when the organization holds the debtor and it is not soft-deleted; otherwise fails with
// "Debtor not found or not in this organization" (or the database's text).
[[nodiscard]] Result<void> check_live_debtor(DbConnection&, std::string const& organization_id,
    std::string const& debtor_id);

// Prepares `sql` (a constant text), binds `first` to ?1 and `second` to ?2 and steps to the first
// row. nullopt when there is no row or any step fails: for look-ups that answer "not found"
// rather than an error.
std::optional<Statement> first_row_or_none(DbConnection&, std::string_view sql, std::string const& first,
    std::string const& second);

// The debtor a record belongs to and the record's stored creation time.
struct RecordOwner {
    std::string debtor_id;
    std::optional<std::string> created_at;
};

// Runs first_row_or_none with the record's id and the organization; `sql` selects the debtor id
// and the creation time. nullopt when there is no such record or the look-up fails.
std::optional<RecordOwner> find_record_owner(DbConnection&, std::string_view sql, std::string const& organization_id,
    std::string const& record_id);

// After a record's soft delete: its change event {"deleted": "true"}, then the audit row naming
// its debtor.
[[nodiscard]] Result<void> record_soft_delete(DbConnection&, std::string const& organization_id, SyncEntityType,
    std::string const& record_id, std::string_view audit_action, std::string const& debtor_id,
    std::string_view audit_details);

}

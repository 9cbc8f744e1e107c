// record_checks: the small steps the case-record modules (debts, actions, communications, calendar,
// relations, documents) share: input data without a JSON null, the check that a record's debtor is
// in the organization, the owner of a record, and the change event plus
// audit row of a soft delete. Everything runs on the caller's connection, thread and transaction;
// errors come back as values (the database's texts, or the ones named below).
#pragma once

#include "database/audit.h"
#include "database/change_log.h"
#include "database/open.h"
#include "database/row_copies.h"
#include "database/sqlite.h"
#include "records/debtors.h"
#include "records/records.h"

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnu {

// The record's data, with a missing value or a JSON null read as an empty object: a record never
// stores "null".
Json data_or_empty(std::optional<Json> const& data);

// Whether `value` is exactly one of `allowed`.
bool is_one_of(std::string_view value, std::span<std::string_view const> allowed);

// Succeeds when is_one_of holds, else fails with "Invalid {field}: must be one of A, B, ...".
// For the values every device's intake checks: a local write refuses what no peer would take in.
[[nodiscard]] Result<void> require_one_of(
    std::string_view field, std::string_view value, std::span<std::string_view const> allowed);

// Succeeds for a text that is not empty, else fails with "{field} must not be empty".
[[nodiscard]] Result<void> require_not_empty(std::string_view field, std::string_view value);

// Which debtors count: any row of the organization, or only those not soft-deleted.
enum class DebtorState { Any, Live };

// Whether the organization holds the debtor (in that state). Error: the database's text.
[[nodiscard]] Result<bool> debtor_in_organization(
    Connection&, std::string const& organization_id, std::string const& debtor_id, DebtorState);

// Succeeds when debtor_in_organization holds; otherwise fails with DEBTOR_NOT_IN_ORGANIZATION (or
// the database's text).
[[nodiscard]] Result<void> require_debtor_in_organization(
    Connection&, std::string const& organization_id, std::string const& debtor_id, DebtorState);

// The debtor a record belongs to and the record's stored creation time.
struct RecordOwner {
    std::string debtor_id;
    std::optional<std::string> created_at;
};

// The owner of a record: `sql` binds the record's id to ?1 and the organization to ?2 and selects
// the debtor id and the creation time. nullopt when there is no such record; the database's text
// when the look-up fails.
[[nodiscard]] Result<std::optional<RecordOwner>> find_record_owner(
    Connection&, std::string_view sql, std::string const& organization_id, std::string const& record_id);

// After a record's soft delete, inside its transaction: its change event {"deleted": "true"},
// then the audit row naming its debtor.
[[nodiscard]] Result<void> record_soft_delete(Transaction&, std::string const& organization_id, SyncEntityType,
    std::string const& record_id, AuditAction audit_action, std::string const& debtor_id,
    std::string_view audit_details);

// An optional text read as a view, kept in the record's own buffer.
inline void assign_text(std::optional<std::string>& to, std::optional<std::string_view> from)
{
    if (!from)
        to.reset();
    else if (to)
        to->assign(*from);
    else
        to.emplace(*from);
}

// Whether a row's read failed only on stored text that is not UTF-8: the list then leaves the row
// out, and names it on standard error.
template <typename T> bool leave_row_out(std::string_view list, Result<T> const& read)
{
    if (read || !is_invalid_text_error(read.error()))
        return false;
    std::fprintf(stderr, "Left a row out of the %.*s list: %s\n", static_cast<int>(list.size()), list.data(),
        read.error().c_str());
    return true;
}

// One row of a list, read (from its statement or a copy of it): false when the list leaves it
// out, else the read's own outcome.
[[nodiscard]] inline Result<bool> keep_list_row(std::string_view list, Result<void> read)
{
    if (leave_row_out(list, read))
        return false;
    TRY(std::move(read));
    return true;
}

// The rows of a list, each read by `read_into` into one record reused from row to row and then
// handed to `visit`; rows are left out and the list fails as read_list says.
template <typename Row, typename ReadInto, typename Visit>
[[nodiscard]] Result<void> visit_list(
    Statement& statement, std::string_view list, ReadInto read_into, Visit const& visit)
{
    Row row;
    while (TRY(statement.step())) {
        if (TRY(keep_list_row(list, read_into(statement, row))))
            visit(std::as_const(row));
    }
    return {};
}

// The rows of a list, each read by `read`. A row whose stored text is not UTF-8 is left out
// (named on standard error by the list and the failing column) rather than failing the whole
// list; a read of that one record still fails. Any other failure fails the list.
template <typename Read>
[[nodiscard]] auto read_list(Statement& statement, std::string_view list, Read read)
    -> Result<std::vector<typename std::invoke_result_t<Read, Statement const&>::value_type>>
{
    std::vector<typename std::invoke_result_t<Read, Statement const&>::value_type> rows;
    while (TRY(statement.step())) {
        auto row = read(statement);
        if (leave_row_out(list, row))
            continue;
        rows.push_back(TRY(std::move(row)));
    }
    return rows;
}

}

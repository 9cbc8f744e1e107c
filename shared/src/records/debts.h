// debts: the debts of a debtor, and the "debts" mirror in the debtor's data that carries them to
// the organization's other devices (debts are not a synchronized entity of their own).
//
// Every write of the agent is one transaction that changes the debt row, rebuilds the mirror,
// appends the debtor's ENTITY_UPDATED change event for "data_json" and writes an audit row; a
// failure at any step leaves none of them. A mirror that arrives from a peer goes the other way:
// the debt rows follow it (store_debts_from_debtor_data). Every operation is confined to the
// organization through the debtor.
// Runs on the caller's thread on the borrowed connection. Errors are the database's display
// texts or the texts named below; change-log and audit failures come back unchanged.
#pragma once

#include "base/result.h"
#include "database/open.h"
#include "records/record_columns.h"
#include "records/records.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The debt statuses in use. The store keeps any text it is given.
enum class DebtStatus {
    ACTIVE,     // open; the default
    PAID,       // closed
    OVERDUE,    // open, past due
    CANCELLED,  // written off; closed
};

// "ACTIVE", "PAID", ... as stored in debts.status.
std::string_view debt_status_text(DebtStatus);

// The debt as stored in `debts`, and as the mirror in its debtor's data carries it: one object
// per debt holding the id and the Mirrored columns under their sync fields, an optional one only
// when the column holds a value.
inline constexpr RecordColumn<Debt> DEBT_COLUMNS[] {
    { "id", ColumnRole::Key, &Debt::id, "id" },
    { "debtor_id", ColumnRole::Key, &Debt::debtor_id },
    { "amount", ColumnRole::Mirrored, &Debt::amount, "amount" },
    { "currency", ColumnRole::Mirrored, &Debt::currency, "currency", 0, InPayload::Optional },
    { "status", ColumnRole::Mirrored, &Debt::status, "status", 0, InPayload::Optional },
    // A date the engine kept as a number reads as its text.
    { "due_date", ColumnRole::Mirrored, &Debt::due_date, "due_date", 0, InPayload::Optional, ColumnRead::Lenient },
    { "description", ColumnRole::Mirrored, &Debt::description, "description", 0, InPayload::Optional },
    // The mirror does not carry a debt's own data: a row made from it has the empty object.
    { "data", ColumnRole::LocalField, &Debt::data },
    { "created_at", ColumnRole::CreatedAt, &Debt::created_at },
    { "updated_at", ColumnRole::UpdatedAt, &Debt::updated_at },
};
static_assert(columns_are_consistent<Debt>(DEBT_COLUMNS));

// The debtor's debts, newest first. An unknown, soft-deleted or other organization's debtor
// gives an empty list. A debt whose data text does not parse comes back with data null.
[[nodiscard]] Result<std::vector<Debt>> get_debts(
    Connection&, std::string const& organization_id, std::string const& debtor_id);

// Currency defaults to "USD", status to "ACTIVE", data to {}.
// Error: "Debtor not found or not in this organization" (unknown, other organization, soft-deleted).
[[nodiscard]] Result<Debt> insert_debt(Connection&, std::string const& organization_id, DebtInput const&);

// Replaces every field but the debtor and the creation time, with insert_debt's defaults; the
// input's debtor_id is ignored. Works on the debts of soft-deleted debtors too.
// Errors: "Debt not found or not in this organization", "Debt not found".
[[nodiscard]] Result<Debt> update_debt(
    Connection&, std::string const& organization_id, std::string const& debt_id, DebtInput const&);

// Removes the row. False (nothing written) when no debt of the organization has this id.
[[nodiscard]] Result<bool> delete_debt(Connection&, std::string const& organization_id, std::string const& debt_id);

// Rewrites the member "debts" of the debtor's data from the debts table (newest first), keeps the
// other members (a data text that is not an object is replaced by {}), stores the text with a new
// updated_at and returns it. Runs inside the caller's transaction and neither begins nor ends one.
// Errors: "Query returned no rows" (no such debtor in the organization), column-type errors.
[[nodiscard]] Result<std::string> sync_debts_into_debtor_data(
    Transaction&, std::string const& organization_id, std::string const& debtor_id);

// The data a write of the debtor's whole data stores: its "debts" member is the mirror of the
// debtor's own debt rows, whatever `data` held there, so only the debt writers change debts. A
// debtor without rows keeps data that names no debts as it is; otherwise data that is not an
// object becomes {} first. Reads inside the caller's transaction.
// Errors: the mirror rebuild's (column-type errors, the database's text).
[[nodiscard]] Result<Json> with_debts_from_rows(Connection&, std::string const& debtor_id, Json data);
// The same for a mirror already read (an empty array for a debtor that has no rows yet).
Json with_debts_mirror(Json data, Json mirror);

// Brings the debtor's debt rows in line with the "debts" array of its data text, once that text
// has won on this device: rows are added, changed and removed by debt id, added rows get data {}
// and `time` as their creation time, changed ones keep their data and take `time` as updated_at.
// Writes no change event and no audit row (the data change that carries the array travels
// itself) and leaves the debtor's data as it is. Data that is not an object with a "debts" array
// whose every entry reads as a mirrored debt (a text id, a finite number amount, text or absent
// currency, status, due_date, description; no id twice), or a debtor outside the organization,
// leaves the rows as they are. Runs inside the caller's open transaction on its connection.
// Errors: the database's text (a debt id that another debtor's row holds breaks the primary key).
[[nodiscard]] Result<void> store_debts_from_debtor_data(Connection&, std::string const& organization_id,
    std::string const& debtor_id, std::string_view data_text, std::string const& time);

}

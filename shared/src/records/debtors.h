// debtors: the organization's debtors and related persons (guarantors, pledgers) in `debtors`:
// single reads, creation, change, soft deletion, the lists and searches of the debtor screens,
// the count, open debt totals, relation roles and the removal of orphaned related persons.
//
// Every operation is confined to the organization id it is given. Writers of a debtor run one
// deferred transaction that writes the row, appends its change event and writes its audit row;
// any failure rolls all three back and returns the failing step's text. Reads run without a
// transaction; a row whose columns break the debtor mapping fails the whole read with the
// column-type error, except that a list or search leaves out a row whose stored text is not
// UTF-8 (the single read of that debtor still fails with "Invalid UTF-8 text at ...").
// Soft-deleted debtors (deleted = 'true') are invisible to the single read, the lists,
// searches, count and totals; the relation-role lists look at no deleted flag.
//
// Thread safety: a call runs to its end on the caller's thread, on the borrowed connection,
// which the caller keeps to itself for the duration (the application's connection slot).
#pragma once

#include "base/result.h"
#include "base/storage_paths.h"
#include "database/row_copies.h"
#include "database/sqlite.h"
#include "records/record_columns.h"
#include "records/records.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The texts held in `debtors.role`.
inline constexpr std::string_view ROLE_DEBTOR = "DEBTOR";        // primary debtor, the column default
inline constexpr std::string_view ROLE_GUARANTOR = "GUARANTOR";  // related person
inline constexpr std::string_view ROLE_PLEDGER = "PLEDGER";      // related person

inline constexpr std::string_view DEBTOR_NOT_IN_ORGANIZATION = "Debtor not found or not in this organization";

template <> struct input_record<Debtor> {
    using type = DebtorInput;
};

// The debtor as stored in `debtors` and carried by sync, its content filled from a DebtorInput.
// Columns not named here (role, deleted) have writers of their own.
inline constexpr RecordColumn<Debtor> DEBTOR_COLUMNS[] {
    { "id", ColumnRole::Key, &Debtor::id },
    { "organization_id", ColumnRole::Key, &Debtor::organization_id },
    { .column = "name",
        .role = ColumnRole::Field,
        .member = &Debtor::name,
        .sync_field = "name",
        .payload_tag = payload_tag::DEBTOR_NAME,
        .input = &DebtorInput::name },
    { .column = "surname",
        .role = ColumnRole::Field,
        .member = &Debtor::surname,
        .sync_field = "surname",
        .payload_tag = payload_tag::DEBTOR_SURNAME,
        .input = &DebtorInput::surname },
    { .column = "email",
        .role = ColumnRole::Field,
        .member = &Debtor::email,
        .sync_field = "email",
        .payload_tag = payload_tag::DEBTOR_EMAIL,
        .in_payload = InPayload::Optional,
        .input = &DebtorInput::email },
    { .column = "phone",
        .role = ColumnRole::Field,
        .member = &Debtor::phone,
        .sync_field = "phone",
        .payload_tag = payload_tag::DEBTOR_PHONE,
        .in_payload = InPayload::Optional,
        .input = &DebtorInput::phone },
    { .column = "data",
        .role = ColumnRole::Field,
        .member = &Debtor::data,
        .sync_field = "data_json",
        .payload_tag = payload_tag::DEBTOR_DATA_JSON,
        .in_payload = InPayload::Optional,
        .input = &DebtorInput::data },
    { "created_at", ColumnRole::CreatedAt, &Debtor::created_at },
    { "updated_at", ColumnRole::UpdatedAt, &Debtor::updated_at },
};
static_assert(columns_are_consistent<Debtor>(DEBTOR_COLUMNS));

// --- Single debtors ------------------------------------------------------------------------

// The active debtor (any role) with that id in the organization; "Query returned no rows" if
// there is none or it is soft-deleted.
[[nodiscard]] Result<Debtor> get_debtor(Connection&, std::string const& organization_id, std::string const& debtor_id);

// Creates a primary debtor with a new id and the current time. The reply's data is the input's
// value itself, but for its "debts" member, which every write of data takes from the debtor's
// own debt rows (see with_debts_from_rows). The input is consumed.
// Errors: "name must not be empty", "surname must not be empty" (no peer takes such a debtor in).
[[nodiscard]] Result<Debtor> insert_debtor(Connection&, std::string const& organization_id, DebtorInput input);

// Replaces name, surname, email, phone and data (soft-deleted debtors too; they stay deleted);
// data's "debts" member is the debtor's debt rows, never the input's.
// The reply carries the stored created_at and the update's time as updated_at.
// Error: DEBTOR_NOT_IN_ORGANIZATION when no row of the organization has that id.
[[nodiscard]] Result<Debtor> update_debtor(
    Connection&, std::string const& organization_id, std::string const& debtor_id, DebtorInput input);

// Soft delete. False (and nothing written) when there is no active debtor with that id in the
// organization. Debts, communications, actions, relations, documents and files stay.
[[nodiscard]] Result<bool> delete_debtor(Connection&, std::string const& organization_id, std::string const& debtor_id);

// --- Lists, searches, count ------------------------------------------------------------------
// Lists are ordered by surname, then name (byte order). A search matches the query, unescaped
// and untrimmed, as LIKE '%query%' against name, surname, email, phone and the data values at
// $.contacts.phone1, $.contacts.email1 and $.guarantor.name; the empty query matches everyone.
// Data SQLite cannot read as JSON (not JSON, or nested too deep) matches on the columns only.

[[nodiscard]] Result<std::vector<Debtor>> get_debtors(Connection&, std::string const& organization_id);
[[nodiscard]] Result<std::vector<Debtor>> get_primary_debtors(Connection&, std::string const& organization_id);
[[nodiscard]] Result<std::vector<Debtor>> search_debtors(
    Connection&, std::string const& organization_id, std::string const& query);
[[nodiscard]] Result<std::vector<Debtor>> search_primary_debtors(
    Connection&, std::string const& organization_id, std::string const& query);

// The primary debtors' list and search a row at a time, for a caller that writes each row out
// rather than keeping it: `visit` sees every debtor in list order, in one record reused from
// row to row (copy what is kept). The rows left out and the failures are those of the lists.
using DebtorVisit = std::function<void(Debtor const&)>;
[[nodiscard]] Result<void> visit_primary_debtors(Connection&, std::string const& organization_id, DebtorVisit const&);
[[nodiscard]] Result<void> visit_primary_debtor_search(
    Connection&, std::string const& organization_id, std::string const& query, DebtorVisit const&);

// The same two lists for a caller that reads the rows on other threads: the statement steps on
// this one and hands its rows to `sink` in copies, in list order, or (RowOrder::Found) in the
// order the engine finds them, for a caller that puts them in DEBTOR_LIST_ORDER itself.
// read_copied_debtor then reads one copied row, on any thread, as the visits above read theirs:
// false for a row the list leaves out, or the failure that ends the list there.
enum class RowOrder { Listed, Found };
// get_debtors' list (every role) the same way.
[[nodiscard]] Result<void> copy_debtor_rows(
    Connection&, std::string const& organization_id, RowCopiesSink const&, RowOrder = RowOrder::Listed);
[[nodiscard]] Result<void> copy_primary_debtor_rows(
    Connection&, std::string const& organization_id, RowCopiesSink const&, RowOrder = RowOrder::Listed);
[[nodiscard]] Result<void> copy_primary_debtor_search_rows(Connection&, std::string const& organization_id,
    std::string const& query, RowCopiesSink const&, RowOrder = RowOrder::Listed);
[[nodiscard]] Result<bool> read_copied_debtor(CopiedRow const&, Debtor&);
// The lists' order: by the stored bytes of surname, then of name (their positions in
// DEBTOR_COLUMNS), rows that tie in the order found.
inline constexpr int DEBTOR_LIST_ORDER[]
    = { column_position<Debtor>(DEBTOR_COLUMNS, "surname"), column_position<Debtor>(DEBTOR_COLUMNS, "name") };

// Active debtors of every role.
[[nodiscard]] Result<std::int64_t> get_debtor_count(Connection&, std::string const& organization_id);

// --- Related persons ---------------------------------------------------------------------------

// Creates a related person; role must be exactly ROLE_GUARANTOR or ROLE_PLEDGER, else
// "Invalid role" before anything is written. The change event does not carry the role.
[[nodiscard]] Result<Debtor> insert_related_debtor(
    Connection&, std::string const& organization_id, DebtorInput input, std::string const& role);

// Hard-deletes every active related person of the organization that nothing refers to (see
// related_person_is_orphaned) and removes its files directory (failures there are ignored).
// No transaction: removals made before a failure stay. One CLEANUP_ORPHANS audit row when at
// least one person went. Returns the number removed.
[[nodiscard]] Result<std::uint32_t> cleanup_orphaned_related_debtors(
    Connection&, StoragePaths const&, std::string const& organization_id);

// The orphan test for one person: no relation of the organization on either side, and no debt,
// communication, action (soft-deleted ones count) or document naming it. Counts run in that
// order and the first non-zero one ends the test.
[[nodiscard]] Result<bool> related_person_is_orphaned(
    Connection&, std::string const& organization_id, std::string const& person_id);

// Deletes the person's row of the organization for good (the schema cascades to its relations,
// debts, documents ...) and then removes its files directory, ignoring failures of the latter.
[[nodiscard]] Result<void> remove_related_person(
    Connection&, StoragePaths const&, std::string const& organization_id, std::string const& person_id);

// --- Received debtors ---------------------------------------------------------------------

// A received debtor is a primary one; its deleted flag is written, not left to the default.
inline constexpr std::string_view DEBTOR_RECEIVED_COLUMNS[] { "role", "deleted" };
inline constexpr std::string_view DEBTOR_RECEIVED_VALUES[] { ROLE_DEBTOR, "false" };
// The received-record writes of record_columns.h for debtors: an absent data is the empty
// object; a change may write a Field column or deleted, of a debtor of any organization.
inline constexpr SyncedRecord<Debtor> DEBTOR_SYNC { DEBTOR_COLUMNS, "debtors", "debtor", "DEBTOR_CREATED",
    "missing required DEBTOR_CREATED field: ", DEBTOR_RECEIVED_COLUMNS, DEBTOR_RECEIVED_VALUES };

// --- Totals and relation roles -------------------------------------------------------------

// One row per active debtor (any role) and currency: the sum of the debts whose status is
// neither PAID nor CANCELLED; ordered by debtor id, then currency.
[[nodiscard]] Result<std::vector<DebtTotal>> get_debtor_debt_totals(Connection&, std::string const& organization_id);
// Every relation of the organization seen from its related person (debtor_id = related_debtor_id).
[[nodiscard]] Result<std::vector<RelationRole>> get_related_debtor_roles(
    Connection&, std::string const& organization_id);
// Every relation of the organization seen from its debtor (debtor_id = debtor_id).
[[nodiscard]] Result<std::vector<RelationRole>> get_primary_debtor_relations(
    Connection&, std::string const& organization_id);

}

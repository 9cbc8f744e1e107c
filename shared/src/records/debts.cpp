#include "records/debts.h"

#include "base/timestamps.h"
#include "base/uuid.h"
#include "database/audit.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "json/stored_json.h"
#include "records/record_checks.h"

#include <array>
#include <cmath>
#include <map>
#include <set>
#include <utility>

namespace tarnu {

namespace {

// Indexed by DebtStatus, in its order.
constexpr std::array<std::string_view, 4> STATUS_TEXTS { "ACTIVE", "PAID", "OVERDUE", "CANCELLED" };

constexpr std::string_view DEBT_NOT_FOUND_IN_ORGANIZATION = "Debt not found or not in this organization";

// Where a debt's input (or its mirror entry) names no currency or status.
constexpr std::string_view DEFAULT_CURRENCY = "USD";
constexpr std::string_view DEFAULT_STATUS = STATUS_TEXTS[static_cast<std::size_t>(DebtStatus::ACTIVE)];

constexpr RecordColumns<Debt> COLUMNS { DEBT_COLUMNS };

std::string const SELECT_DEBTS_SQL = "SELECT " + select_list(COLUMNS, "d")
    + " FROM debts d JOIN debtors b ON b.id = d.debtor_id "
      "WHERE d.debtor_id = ?1 AND b.organization_id = ?2 AND b.deleted != 'true' ORDER BY d.created_at DESC";
std::string const INSERT_DEBT_SQL = insert_sql(COLUMNS, "debts");
constexpr std::string_view SELECT_DEBT_OWNER_SQL
    = "SELECT d.debtor_id, d.created_at FROM debts d JOIN debtors b ON b.id = d.debtor_id "
      "WHERE d.id = ?1 AND b.organization_id = ?2";
std::string const UPDATE_DEBT_SQL = update_sql(COLUMNS, "debts");
constexpr std::string_view DELETE_DEBT_SQL = "DELETE FROM debts WHERE id = ?1";
constexpr std::string_view SELECT_DEBTOR_DATA_SQL = "SELECT data FROM debtors WHERE id = ?1 AND organization_id = ?2";

// The columns the mirror carries, in table order.
std::string mirror_select_list()
{
    std::vector<std::string_view> names;
    for (auto const& entry : COLUMNS) {
        if (in_mirror(entry))
            names.push_back(entry.column);
    }
    return column_list(names);
}

std::string const SELECT_MIRROR_ROWS_SQL
    = "SELECT " + mirror_select_list() + " FROM debts WHERE debtor_id = ?1 ORDER BY created_at DESC";
// The id's position in that select list.
constexpr int MIRROR_ID_INDEX = [] {
    int index = 0;
    for (auto const& entry : COLUMNS) {
        if (!in_mirror(entry))
            continue;
        if (entry.role == ColumnRole::Key)
            break;
        ++index;
    }
    return index;
}();
constexpr std::string_view SELECT_DEBTOR_IN_ORGANIZATION_SQL
    = "SELECT 1 FROM debtors WHERE id = ?1 AND organization_id = ?2";
std::string const UPDATE_MIRRORED_DEBT_SQL = update_sql(COLUMNS, "debts", Update::Mirrored);
constexpr std::string_view DELETE_MIRRORED_DEBT_SQL = "DELETE FROM debts WHERE id = ?1 AND debtor_id = ?2";
constexpr std::string_view UPDATE_DEBTOR_DATA_SQL
    = "UPDATE debtors SET data = ?1, updated_at = ?2 WHERE id = ?3 AND organization_id = ?4";

Result<Debt> read_debt(Statement const& row)
{
    Debt debt;
    TRY(read_columns_into(COLUMNS, row, debt));
    return debt;
}

// Inside the debt write's transaction: the debtor's ENTITY_UPDATED event for its new data text,
// then the audit row.
Result<void> record_debt_change(Transaction& transaction, std::string const& organization_id,
    std::string const& debtor_id, std::string const& data_text, AuditAction audit_action,
    std::string_view audit_details)
{
    Connection& db = transaction.connection();
    auto payload = encode_entity_update_payload({ { "data_json", data_text } });
    TRY(append_sync_event(db, organization_id, SyncEventType::EntityUpdated, SyncEntityType::Debtor, debtor_id, payload,
        { "data_json" }));
    TRY(write_audit(db, audit_action, debtor_id, 1, audit_details));
    return {};
}

// What an insert or update stores from its input; the caller sets the times.
Debt debt_from_input(std::string id, std::string debtor_id, DebtInput const& input)
{
    Debt debt;
    debt.id = std::move(id);
    debt.debtor_id = std::move(debtor_id);
    debt.amount = input.amount;
    debt.currency = input.currency.value_or(std::string(DEFAULT_CURRENCY));
    debt.status = input.status.value_or(std::string(DEFAULT_STATUS));
    debt.due_date = input.due_date;
    debt.description = input.description;
    debt.data = data_or_empty(input.data);
    return debt;
}

// The position of a column in the table.
constexpr std::size_t position_of(std::string_view column)
{
    return static_cast<std::size_t>(column_position(COLUMNS, column));
}

// The mirror entry's members, from the row of SELECT_MIRROR_ROWS_SQL, over the table (other
// entries absent). A required one fails the entry when it does not read; an optional one is
// absent when the column holds none or does not read. A number goes as real_text.
Result<StoredValues> read_mirror_values(Statement const& row)
{
    StoredValues values(COLUMNS.size());
    int index = 0;
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
        auto const& entry = COLUMNS[i];
        if (!in_mirror(entry))
            continue;
        bool const number = std::holds_alternative<double Debt::*>(entry.member);
        bool const lenient = entry.read == ColumnRead::Lenient;
        if (entry.in_payload == InPayload::Required) {
            values[i]
                = number ? real_text(TRY(row.real(index))) : TRY(lenient ? row.text_lenient(index) : row.text(index));
        } else if (number) {
            if (auto value = row.optional_real(index); value && *value)
                values[i] = real_text(**value);
        } else if (auto value = lenient ? row.optional_text_lenient(index) : row.optional_text(index); value) {
            values[i] = std::move(*value);
        }
        ++index;
    }
    return values;
}

// The mirror's entry of those values: each one held under its sync field, a number as a number.
Json mirror_entry(StoredValues const& values)
{
    Json entry = Json::object();
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
        auto const& column = COLUMNS[i];
        if (!in_mirror(column) || !values[i])
            continue;
        std::string key(column.sync_field);
        if (std::holds_alternative<double Debt::*>(column.member))
            entry[key] = stored_real(values[i]).value_or(0);
        else
            entry[key] = *values[i];
    }
    return entry;
}

// The debtor's rows as the mirror lists them, newest first.
Result<Json> read_debts_mirror(Connection& db, std::string const& debtor_id)
{
    Json mirror = Json::array();
    auto statement = TRY(db.prepare(SELECT_MIRROR_ROWS_SQL));
    statement.bind(1, debtor_id);
    while (TRY(statement.step()))
        mirror.push_back(mirror_entry(TRY(read_mirror_values(statement))));
    return mirror;
}

// One entry of a received mirror: the values of the row it stands for (over the table, the
// others absent), its id, and the entry as the mirror writes that row, to compare with a stored one.
struct MirroredDebt {
    StoredValues values;
    std::string id;
    Json entry;
};

// The entry's members over the table, or nullopt when one does not read as its column: a
// required text must be a text that is not empty, a number a finite number (the mirror writes
// one that is not finite as null: no row can take a value it does not know), an optional one
// may be absent.
std::optional<StoredValues> read_entry_values(Json const& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    StoredValues values(COLUMNS.size());
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
        auto const& column = COLUMNS[i];
        if (!in_mirror(column))
            continue;
        auto found = entry.find(column.sync_field);
        if (found == entry.end()) {
            if (column.in_payload == InPayload::Required)
                return std::nullopt;
        } else if (std::holds_alternative<double Debt::*>(column.member)) {
            if (!found->is_number() || !std::isfinite(found->get<double>()))
                return std::nullopt;
            values[i] = real_text(found->get<double>());
        } else {
            if (!found->is_string()
                || (column.in_payload == InPayload::Required && found->get_ref<std::string const&>().empty()))
                return std::nullopt;
            values[i] = found->get<std::string>();
        }
    }
    return values;
}

std::optional<MirroredDebt> read_mirrored_debt(Json const& entry)
{
    auto values = read_entry_values(entry);
    if (!values)
        return std::nullopt;
    // Where the mirror names no currency or status the row takes insert_debt's defaults: lists
    // read both as text.
    auto& currency = (*values)[position_of("currency")];
    auto& status = (*values)[position_of("status")];
    if (!currency)
        currency = DEFAULT_CURRENCY;
    if (!status)
        status = DEFAULT_STATUS;
    std::string id = *(*values)[position_of("id")];
    Json canonical = mirror_entry(*values);
    return MirroredDebt { std::move(*values), std::move(id), std::move(canonical) };
}

// The row of the debtor that a received entry stands for: its values, data {} (the mirror does
// not carry a debt's own data) and `time` as both times.
StoredValues mirrored_row(MirroredDebt const& debt, std::string const& debtor_id, std::string const& time)
{
    Debt row;
    row.debtor_id = debtor_id;
    row.created_at = time;
    row.updated_at = time;
    auto values = stored_values(COLUMNS, row, "{}");
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
        if (in_mirror(COLUMNS[i]))
            values[i] = debt.values[i];
    }
    return values;
}

// The debts of a data text's mirror, or nullopt when it holds none this system could have
// written: data that is not an object, no "debts" array, an entry that does not read as a debt
// or a debt id given twice.
std::optional<std::vector<MirroredDebt>> read_mirror(std::string_view data_text)
{
    Json const data = from_stored_json(data_text);
    if (!data.is_object())
        return std::nullopt;
    auto debts = data.find("debts");
    if (debts == data.end() || !debts->is_array())
        return std::nullopt;
    std::vector<MirroredDebt> mirror;
    std::set<std::string, std::less<>> ids;
    for (auto const& entry : *debts) {
        auto debt = read_mirrored_debt(entry);
        if (!debt || !ids.insert(debt->id).second)
            return std::nullopt;
        mirror.push_back(std::move(*debt));
    }
    return mirror;
}

}

std::string_view debt_status_text(DebtStatus status) { return STATUS_TEXTS[static_cast<std::size_t>(status)]; }

Result<std::vector<Debt>> get_debts(Connection& db, std::string const& organization_id, std::string const& debtor_id)
{
    auto statement = TRY(db.prepare(SELECT_DEBTS_SQL));
    statement.bind(1, debtor_id).bind(2, organization_id);
    return read_list(statement, "debt", read_debt);
}

Result<std::string> sync_debts_into_debtor_data(
    Transaction& transaction, std::string const& organization_id, std::string const& debtor_id)
{
    Connection& db = transaction.connection();

    Json data;
    {
        auto statement = TRY(query_row(db, SELECT_DEBTOR_DATA_SQL, debtor_id, organization_id));
        data = from_stored_json(TRY(statement.text_lenient(0)));
    }
    if (!data.is_object())
        data = Json::object();

    data["debts"] = TRY(read_debts_mirror(db, debtor_id));
    std::string text = to_stored_json(data);

    auto statement = TRY(db.prepare(UPDATE_DEBTOR_DATA_SQL));
    statement.bind(1, text).bind(2, now_rfc3339()).bind(3, debtor_id).bind(4, organization_id);
    TRY(statement.run());
    return text;
}

Result<Json> with_debts_from_rows(Connection& db, std::string const& debtor_id, Json data)
{
    return with_debts_mirror(std::move(data), TRY(read_debts_mirror(db, debtor_id)));
}

Json with_debts_mirror(Json data, Json mirror)
{
    bool const holds_debts = data.is_object() && data.contains("debts");
    // Without rows, data that names no debts already says what the rows say.
    if (mirror.empty() && !holds_debts)
        return data;
    if (!data.is_object())
        data = Json::object();
    data["debts"] = std::move(mirror);
    return data;
}

Result<void> store_debts_from_debtor_data(Connection& db, std::string const& organization_id,
    std::string const& debtor_id, std::string_view data_text, std::string const& time)
{
    auto mirror = read_mirror(data_text);
    if (!mirror)
        return {};
    if (!TRY(query_one(db, SELECT_DEBTOR_IN_ORGANIZATION_SQL, debtor_id, organization_id)))
        return {};

    // The rows as the mirror would carry them; a row that cannot be read so counts as different:
    // the mirror's entry rewrites it, or it goes.
    std::map<std::string, Json, std::less<>> rows;
    {
        auto statement = TRY(db.prepare(SELECT_MIRROR_ROWS_SQL));
        statement.bind(1, debtor_id);
        while (TRY(statement.step())) {
            auto id = statement.text_lenient(MIRROR_ID_INDEX);
            if (!id)
                continue;
            auto values = read_mirror_values(statement);
            rows[*id] = values ? mirror_entry(*values) : Json();
        }
    }

    std::set<std::string_view> kept;
    for (auto const& debt : *mirror)
        kept.insert(debt.id);
    for (auto const& [id, entry] : rows) {
        if (kept.contains(id))
            continue;
        auto statement = TRY(db.prepare(DELETE_MIRRORED_DEBT_SQL));
        TRY(statement.bind(1, id).bind(2, debtor_id).run());
    }

    // Oldest first, as the mirror lists the newest first: rows added together keep its order
    // where their creation times tie.
    for (auto debt = mirror->rbegin(); debt != mirror->rend(); ++debt) {
        auto stored = rows.find(debt->id);
        if (stored != rows.end() && stored->second == debt->entry)
            continue;
        auto values = mirrored_row(*debt, debtor_id, time);
        auto statement = TRY(db.prepare(stored != rows.end() ? UPDATE_MIRRORED_DEBT_SQL : INSERT_DEBT_SQL));
        if (stored != rows.end())
            bind_update_values(statement, COLUMNS, values, time, Update::Mirrored);
        else
            bind_values(statement, COLUMNS, values);
        TRY(statement.run());
    }
    return {};
}

Result<Debt> insert_debt(Connection& db, std::string const& organization_id, DebtInput const& input)
{
    // IMMEDIATE: the debtor check and the mirror read come before the writes that depend on them.
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    TRY(require_debtor_in_organization(db, organization_id, input.debtor_id, DebtorState::Live));

    Debt debt = debt_from_input(uuid_v4(), input.debtor_id, input);
    Json const data = data_or_empty(input.data);
    debt.created_at = now_rfc3339();
    debt.updated_at = debt.created_at;

    {
        auto statement = TRY(db.prepare(INSERT_DEBT_SQL));
        bind_values(statement, COLUMNS, stored_values(COLUMNS, debt, to_stored_json(data)));
        TRY(statement.run());
    }

    auto data_text = TRY(sync_debts_into_debtor_data(transaction, organization_id, debt.debtor_id));
    TRY(record_debt_change(
        transaction, organization_id, debt.debtor_id, data_text, AuditAction::INSERT_DEBT, "Inserted debt"));
    TRY(transaction.commit());
    return debt;
}

Result<Debt> update_debt(
    Connection& db, std::string const& organization_id, std::string const& debt_id, DebtInput const& input)
{
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    // A failed look-up answers like a missing record.
    auto owner = find_record_owner(db, SELECT_DEBT_OWNER_SQL, organization_id, debt_id).value_or(std::nullopt);
    if (!owner)
        return fail(std::string(DEBT_NOT_FOUND_IN_ORGANIZATION));

    Debt debt = debt_from_input(debt_id, owner->debtor_id, input);
    Json const data = data_or_empty(input.data);
    debt.updated_at = now_rfc3339();
    // The reply carries the stored creation time; the update never changes it.
    debt.created_at = owner->created_at.value_or(debt.updated_at);

    {
        auto statement = TRY(db.prepare(UPDATE_DEBT_SQL));
        bind_update_values(statement, COLUMNS, stored_values(COLUMNS, debt, to_stored_json(data)), debt.updated_at);
        if (TRY(statement.run()) == 0)
            return fail("Debt not found");
    }

    auto data_text = TRY(sync_debts_into_debtor_data(transaction, organization_id, debt.debtor_id));
    TRY(record_debt_change(
        transaction, organization_id, debt.debtor_id, data_text, AuditAction::UPDATE_DEBT, "Updated debt"));
    TRY(transaction.commit());
    return debt;
}

Result<bool> delete_debt(Connection& db, std::string const& organization_id, std::string const& debt_id)
{
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    // A failed look-up answers like a missing record.
    auto owner = find_record_owner(db, SELECT_DEBT_OWNER_SQL, organization_id, debt_id).value_or(std::nullopt);
    if (!owner)
        return false;

    {
        auto statement = TRY(db.prepare(DELETE_DEBT_SQL));
        statement.bind(1, debt_id);
        if (TRY(statement.run()) == 0)
            return false;
    }

    auto data_text = TRY(sync_debts_into_debtor_data(transaction, organization_id, owner->debtor_id));
    TRY(record_debt_change(
        transaction, organization_id, owner->debtor_id, data_text, AuditAction::DELETE_DEBT, "Deleted debt"));
    TRY(transaction.commit());
    return true;
}

}

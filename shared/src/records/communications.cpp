/*
 * Stores contacts with debtors, lists them and soft-deletes them, building its statements and
 * change-event payload from one column table. Reads go through a join to the debtor, since a
 * communication row holds no organization of its own. A write checks first, then changes the row,
 * then appends the change event and the audit row, all in one transaction, so a failure at any
 * step leaves none of them once it rolls back. log_communication works inside a transaction its
 * caller owns; insert_communication and delete_communication open and commit their own.
 */
#include "records/communications.h"

#include "base/timestamps.h"
#include "base/uuid.h"
#include "database/audit.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "json/stored_json.h"
#include "records/record_checks.h"

#include <array>

namespace tarnu {

namespace {

constexpr RecordColumns<Communication> COLUMNS { COMMUNICATION_COLUMNS };

// Since NULL != 'true' is not true in SQL, a row whose deleted flag is NULL is not listed either.
std::string const SELECT_COMMUNICATIONS_SQL = "SELECT " + select_list(COLUMNS, "c")
    + " FROM communications c JOIN debtors b ON b.id = c.debtor_id "
      "WHERE c.debtor_id = ?1 AND b.organization_id = ?2 AND b.deleted != 'true' AND c.deleted != 'true' "
      "ORDER BY c.created_at DESC";
std::string const INSERT_COMMUNICATION_SQL = insert_sql(COLUMNS, "communications");
std::vector<std::string> const CREATED_FIELDS = sync_fields(COLUMNS);
// Positions in the values array that stored_values fills, which follows the column table's order.
constexpr int DURATION = column_position(COLUMNS, "duration");
constexpr int CONNECTOR_CODE = column_position(COLUMNS, "connector_code");
constexpr int SEND_ATTEMPT_ID = column_position(COLUMNS, "send_attempt_id");
// Unlike the list, this does not test the debtor's deleted flag, so a communication of a
// soft-deleted debtor can still be deleted.
constexpr std::string_view SELECT_COMMUNICATION_OWNER_SQL
    = "SELECT c.debtor_id FROM communications c JOIN debtors b ON b.id = c.debtor_id "
      "WHERE c.id = ?1 AND b.organization_id = ?2 AND c.deleted != 'true'";
// Matches by id alone: run it only after the owner look-up has confirmed the organization in the
// same transaction.
constexpr std::string_view SOFT_DELETE_COMMUNICATION_SQL = "UPDATE communications SET deleted = 'true' WHERE id = ?1";

// Indexed by CommunicationType and CommunicationDirection, in their order.
constexpr auto& TYPE_TEXTS = COMMUNICATION_TYPES;
constexpr auto& DIRECTION_TEXTS = COMMUNICATION_DIRECTIONS;

// The position of the matching text becomes the enumeration's value, so texts and enumerators must
// keep the same order: "SMS" is at index 2 and gives CommunicationType::SMS.
template <typename Code, std::size_t N>
std::optional<Code> parse_code(std::string_view const (&texts)[N], std::string_view text)
{
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text)
            return static_cast<Code>(i);
    return std::nullopt;
}

Result<Communication> read_communication(Statement const& row)
{
    Communication communication;
    TRY(read_columns_into(COLUMNS, row, communication));
    return communication;
}

}

Result<std::vector<Communication>> get_communications(
    Connection& db, std::string const& organization_id, std::string const& debtor_id)
{
    auto statement = TRY(db.prepare(SELECT_COMMUNICATIONS_SQL));
    statement.bind(1, debtor_id).bind(2, organization_id);
    return read_list(statement, "communication", read_communication);
}

std::string_view communication_type_text(CommunicationType type) { return TYPE_TEXTS[static_cast<std::size_t>(type)]; }

std::optional<CommunicationType> parse_communication_type(std::string_view text)
{
    return parse_code<CommunicationType>(TYPE_TEXTS, text);
}

std::string_view communication_direction_text(CommunicationDirection direction)
{
    return DIRECTION_TEXTS[static_cast<std::size_t>(direction)];
}

std::optional<CommunicationDirection> parse_communication_direction(std::string_view text)
{
    return parse_code<CommunicationDirection>(DIRECTION_TEXTS, text);
}

Result<Communication> log_communication(Transaction& transaction, std::string const& organization_id,
    CommunicationInput const& input, std::string const& author_user_id,
    std::optional<std::string> const& connector_code, std::optional<std::string> const& send_attempt_id)
{
    Connection& db = transaction.connection();
    TRY(require_debtor_in_organization(db, organization_id, input.debtor_id, DebtorState::Live));
    auto const type = parse_communication_type(input.type);
    if (!type)
        return fail("Invalid communication type");
    // Checked only; the row keeps the input's text. The parsed type above is needed again for the
    // duration rule.
    if (!parse_communication_direction(input.direction))
        return fail("Invalid communication direction");

    Communication communication;
    communication.id = uuid_v4();
    communication.debtor_id = input.debtor_id;
    communication.type = input.type;
    communication.direction = input.direction;
    communication.content = input.content;
    communication.duration = input.duration;
    communication.created_by = author_user_id;
    // One tree serves both the reply and the stored text, so the two agree even when the input has
    // no data.
    Json const data = data_or_empty(input.data);
    communication.data = data;
    communication.created_at = now_rfc3339();

    // The two provider columns have no member in Communication, so their values are set by
    // position before binding.
    auto values = stored_values(COLUMNS, communication, to_stored_json(data));
    values[CONNECTOR_CODE] = connector_code;
    values[SEND_ATTEMPT_ID] = send_attempt_id;
    {
        auto statement = TRY(db.prepare(INSERT_COMMUNICATION_SQL));
        bind_values(statement, COLUMNS, values);
        TRY(statement.run());
    }

    // Only a call's duration travels to the other devices.
    if (*type != CommunicationType::CALL)
        values[DURATION].reset();
    // Built after the insert from the changed values: an EMAIL with duration 30 keeps 30 in its
    // row and in the reply, but its event carries none.
    TRY(append_sync_event(db, organization_id, SyncEventType::CommunicationLogged, SyncEntityType::Communication,
        communication.id, created_payload(COLUMNS, values), CREATED_FIELDS));
    TRY(write_audit(db, AuditAction::INSERT_COMM, input.debtor_id, 1, "Inserted communication"));
    return communication;
}

Result<Communication> insert_communication(Connection& db, std::string const& organization_id,
    CommunicationInput const& input, std::string const& author_user_id)
{
    // IMMEDIATE: the debtor check reads before the insert that relies on it.
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    // A failure returns before the commit, and the transaction rolls back as it goes out of scope.
    auto communication = TRY(log_communication(transaction, organization_id, input, author_user_id));
    TRY(transaction.commit());
    return communication;
}

Result<bool> delete_communication(
    Connection& db, std::string const& organization_id, std::string const& communication_id)
{
    // Takes the write lock before the owner is read, so the row cannot change between look-up and
    // update.
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));

    std::string debtor_id;
    {
        // A failed look-up reads as "nothing to delete", like a missing row.
        auto row
            = query_one(db, SELECT_COMMUNICATION_OWNER_SQL, communication_id, organization_id).value_or(std::nullopt);
        if (!row)
            return false;
        auto owner = row->text(0);
        if (!owner)
            return false;
        // Moved out of the block because the audit record needs the debtor after the row is gone.
        debtor_id = std::move(*owner);
    }

    {
        auto statement = TRY(db.prepare(SOFT_DELETE_COMMUNICATION_SQL));
        statement.bind(1, communication_id);
        if (TRY(statement.run()) == 0)
            return false;
    }

    // Must precede the commit, so that the flag and its records are kept or dropped together.
    TRY(record_soft_delete(transaction, organization_id, SyncEntityType::Communication, communication_id,
        AuditAction::DELETE_COMM, debtor_id, "Deleted communication (soft delete)"));
    TRY(transaction.commit());
    return true;
}

}

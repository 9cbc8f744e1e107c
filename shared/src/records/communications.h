// communications: the record of contacts with a debtor (calls, e-mails, text messages, notes),
// recorded once, listed newest first, soft-deleted; never changed otherwise.
//
// Recording appends a COMMUNICATION_LOGGED change event and an INSERT_COMM audit row in the same
// transaction as the row. Every operation is confined to the organization through the debtor.
// Runs on the caller's thread on the borrowed connection. Errors are the database's display texts
// or the texts named below; change-log and audit failures come back unchanged.
#pragma once

#include "base/result.h"
#include "database/open.h"
#include "records/record_columns.h"
#include "records/records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The kinds and directions that recording accepts (exact, case-sensitive), the only ones every
// device's intake takes in; indexed by the enumerations below.
inline constexpr std::string_view COMMUNICATION_TYPES[] { "CALL", "EMAIL", "SMS", "NOTE" };
inline constexpr std::string_view COMMUNICATION_DIRECTIONS[] { "INBOUND", "OUTBOUND" };
enum class CommunicationType {
    CALL,  // the only type whose duration travels in the change event
    EMAIL,
    SMS,
    NOTE,
};
enum class CommunicationDirection {
    INBOUND,   // from the debtor
    OUTBOUND,  // to the debtor
};

// The stored texts ("CALL", ..., "INBOUND", "OUTBOUND") and back; nothing for any other text.
std::string_view communication_type_text(CommunicationType);
std::optional<CommunicationType> parse_communication_type(std::string_view);
std::string_view communication_direction_text(CommunicationDirection);
std::optional<CommunicationDirection> parse_communication_direction(std::string_view);

// The communication as stored in `communications` and carried by sync. It is never updated, so
// it has no update time. The deleted column has writers of its own.
inline constexpr RecordColumn<Communication> COMMUNICATION_COLUMNS[] {
    { "id", ColumnRole::Key, &Communication::id },
    { "debtor_id", ColumnRole::Owner, &Communication::debtor_id, "debtor_id", payload_tag::COMMUNICATION_DEBTOR_ID },
    { "type", ColumnRole::Field, &Communication::type, "communication_type", payload_tag::COMMUNICATION_TYPE },
    { "direction", ColumnRole::Field, &Communication::direction, "direction", payload_tag::COMMUNICATION_DIRECTION },
    // An absent content travels as the empty text.
    { "content", ColumnRole::Field, &Communication::content, "content", payload_tag::COMMUNICATION_CONTENT },
    // Travels as decimal text, and only a call's (log_communication leaves the others out).
    { "duration", ColumnRole::Carried, &Communication::duration, "duration", payload_tag::COMMUNICATION_DURATION,
        InPayload::Optional },
    { "created_by", ColumnRole::Carried, &Communication::created_by, "created_by",
        payload_tag::COMMUNICATION_CREATED_BY },
    // A received communication's data is the empty object.
    { "data", ColumnRole::Local, &Communication::data },
    { "created_at", ColumnRole::CreatedAt, &Communication::created_at },
    // The provider send that made it, if any; never read back here.
    { "connector_code", ColumnRole::Local, std::monostate {} },
    { "send_attempt_id", ColumnRole::Local, std::monostate {} },
};
static_assert(columns_are_consistent<Communication>(COMMUNICATION_COLUMNS));

// A received communication's deleted flag is written, not left to the default.
inline constexpr std::string_view COMMUNICATION_RECEIVED_COLUMNS[] { "deleted" };
inline constexpr std::string_view COMMUNICATION_RECEIVED_VALUES[] { "false" };
// The received-record writes of record_columns.h for communications: a duration that is no
// signed 64-bit decimal stores NULL; a change may write debtor_id, a Field column or deleted.
inline constexpr SyncedRecord<Communication> COMMUNICATION_SYNC { COMMUNICATION_COLUMNS, "communications",
    "communication", "COMMUNICATION_LOGGED", "missing required field: ", COMMUNICATION_RECEIVED_COLUMNS,
    COMMUNICATION_RECEIVED_VALUES };

// The debtor's communications that are not soft-deleted, newest first; empty for an unknown,
// soft-deleted or other organization's debtor.
[[nodiscard]] Result<std::vector<Communication>> get_communications(
    Connection&, std::string const& organization_id, std::string const& debtor_id);

// Records one communication inside the caller's open transaction: checks the debtor, the type and
// the direction (in that order), inserts the row, appends the change event and the audit row.
// Neither begins, commits nor rolls back: after a failure the caller must roll back, since the
// steps already done are not undone here. connector_code and send_attempt_id name a provider send.
// Errors: "Debtor not found or not in this organization", "Invalid communication type",
// "Invalid communication direction".
[[nodiscard]] Result<Communication> log_communication(Transaction&, std::string const& organization_id,
    CommunicationInput const&, std::string const& author_user_id,
    std::optional<std::string> const& connector_code = std::nullopt,
    std::optional<std::string> const& send_attempt_id = std::nullopt);

// log_communication in a transaction of its own, without connector code or send attempt.
[[nodiscard]] Result<Communication> insert_communication(
    Connection&, std::string const& organization_id, CommunicationInput const&, std::string const& author_user_id);

// Soft-deletes the communication. False (nothing written) when no communication of the
// organization has this id or it is already deleted.
[[nodiscard]] Result<bool> delete_communication(
    Connection&, std::string const& organization_id, std::string const& communication_id);

}

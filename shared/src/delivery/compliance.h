// compliance: what every outbound message must respect before it leaves the device: the
// debtor's opt-out flags per channel (kept in `debtors.data.opt_out`, so they travel with the
// debtor's data), the guard that refuses a send to an opted-out channel, and the device's own
// disclosure text that ends every sent recommendation.
//
// Runs on the caller's thread on the borrowed connection. The guard opens no transaction (inside
// a caller's transaction its audit row belongs to that transaction); the two writers open their
// own, IMMEDIATE, since each reads the row it then rewrites.
#pragma once

#include "base/result.h"
#include "database/open.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnu {

enum class ContactChannel { Email, Sms, Voice };

std::string_view channel_key(ContactChannel);      // "email", "sms", "voice": stored and JSON key text
std::string_view channel_display(ContactChannel);  // "Email", "SMS", "Voice"
std::string_view channel_debug(ContactChannel);    // "Email", "Sms", "Voice"

// By the code's suffix: "-email", "-sms", "-voice"; none for anything else (the AI connectors).
std::optional<ContactChannel> channel_for_connector(std::string_view connector_code);
// Exactly "email", "sms" or "voice"; else "unknown channel: {text}".
[[nodiscard]] Result<ContactChannel> parse_channel(std::string_view text);
// The channel of a key text, without an error text.
std::optional<ContactChannel> channel_from_key(std::string_view key);

namespace compliance_block {
struct OptOut {
    ContactChannel channel;
};
struct UnknownConnector {
    std::string connector_code;
};
struct DebtorNotFound {
    std::string debtor_id;
};
struct MalformedData { };
}
using ComplianceBlock = std::variant<compliance_block::OptOut, compliance_block::UnknownConnector,
    compliance_block::DebtorNotFound, compliance_block::MalformedData>;

// "OptOut", "UnknownConnector", "DebtorNotFound", "MalformedData" (the audit row's rule text).
std::string_view block_rule(ComplianceBlock const&);
// The sentence shown to the agent.
std::string block_reason_message(ComplianceBlock const&);

// None when the send may go on. Never fails: a missing debtor, unreadable data or any database
// error blocks. Every block writes one SEND_BLOCKED audit row ("connector={code} rule={rule}",
// the given debtor id) on the connection; a failure to write it is ignored.
std::optional<ComplianceBlock> compliance_guard_check(
    Connection&, std::string const& organization_id, std::string const& debtor_id, std::string const& connector_code);

// Sets data.opt_out.{channel} of an active debtor of the organization, rewrites the whole data
// compact with sorted keys, stamps updated_at and appends an ENTITY_UPDATED change event
// (field data_json); no audit row. Errors (nothing changed): "Debtor not found or not in this
// organization", "data is not valid JSON: {why}", "debtor.data is not a JSON object",
// "debtor.data.opt_out is not an object", or the database's text.
[[nodiscard]] Result<void> set_opt_out(Connection&, std::string const& organization_id, std::string const& debtor_id,
    ContactChannel, bool value, std::string const& now);

// The device's disclosure text, unchanged; none when no rules row exists or the text is NULL.
[[nodiscard]] Result<std::optional<std::string>> get_disclosure_text(Connection&);
// Stores the text unchanged (none stores NULL). The first write creates the rules row with the
// organization id; later writes keep that id. This device only: no change event, no audit row.
[[nodiscard]] Result<void> set_disclosure_text(
    Connection&, std::string const& organization_id, std::optional<std::string> const& text, std::string const& now);

// The body with "\n" and the trimmed disclosure appended, unless the disclosure is blank or the
// body's last non-blank line (a "\r\n" ending counts as one line end), trimmed, already equals it.
std::string append_disclosure(std::string const& body, std::optional<std::string> const& disclosure);

}

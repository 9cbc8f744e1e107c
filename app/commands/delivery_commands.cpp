// delivery_commands: what leaves the device toward a debtor and what governs it:
// send_connector_message (the free message from the send form: the opt-out guard, one provider
// call, an outbound communication for a delivered message), send_recommendation (an accepted
// recommendation through the whole send pipeline), confirm_uncertain_attempt (the agent settles a
// send whose outcome is unknown), the debtor's opt-out flags and the device's disclosure text.
//
// The connection is held across every provider call. Send-safety and store errors are replied in
// their debug form; the other texts as their modules give them.
#include "app/ipc/command_templates.h"
#include "app/ipc/error_renderings.h"
#include "app/ipc/tables/connector_tables.h"
#include "app/ipc/tables/delivery_tables.h"
#include "base/timestamps.h"
#include "delivery/compliance.h"
#include "delivery/free_message.h"
#include "delivery/send_pipeline.h"
#include "delivery/send_safety.h"

#include <optional>
#include <string>

namespace tarnu {

namespace {

using Text = std::string const&;

Result<SendAttemptRef> confirm_uncertain_attempt(
    Connection& db, Text organization_id, Text user_id, Text attempt_id, bool delivered)
{
    auto const now = now_utc();
    SendAttemptRef ref { std::nullopt, attempt_id };
    if (delivered) {
        auto communication = confirm_attempt_delivered(db, organization_id, attempt_id, user_id, now);
        if (!communication)
            return fail(debug_form(communication.error()));
        ref.communication_id = std::move(*communication);
    } else {
        auto settled = confirm_attempt_failed(db, organization_id, attempt_id, now);
        if (!settled)
            return fail(debug_form(settled.error()));
    }
    return ref;
}

// The channel is checked after the organization id and before the slot.
Result<Reply> set_debtor_opt_out(CommandCall& call)
{
    auto [debtor_id, channel_text, value]
        = TRY(decode_args(call.args(), args(text("debtorId"), text("channel"), boolean("value"))));
    auto organization_id = TRY(call.organization_id());
    auto channel = TRY(parse_channel(channel_text));
    return call.with_connection([&](Connection& db) -> Result<std::nullptr_t> {
        TRY(set_opt_out(db, organization_id, debtor_id, channel, value, now_rfc3339()));
        return nullptr;
    });
}

}

void register_delivery_commands(Dispatcher& dispatcher)
{
    // Both settings are read before the slot is locked.
    dispatcher.add("send_connector_message",
        org_user_connection_command(
            args(text("connectorCode"), text("debtorId"), text("to"), text("body"), optional_text("subject")),
            [](Connection& db, Text organization_id, Text user_id, Text connector_code, Text debtor_id, Text to,
                Text body, std::optional<std::string> const& subject) {
                return send_free_message(
                    db, organization_id, user_id, FreeMessage { connector_code, debtor_id, to, body, subject });
            }));

    // A provider failure is no error here: the outcome says the send is uncertain.
    dispatcher.add("send_recommendation",
        org_user_connection_command(args(record<SendRecommendationInput>("input")),
            [](Connection& db, Text organization_id, Text user_id, SendRecommendationInput const& input) {
                return send_recommendation(db, organization_id, user_id, input, now_utc());
            }));

    // The user id is read whatever `delivered` says: a delivered message is logged in its name.
    dispatcher.add("confirm_uncertain_attempt",
        org_user_connection_command(args(text("attemptId"), boolean("delivered")), confirm_uncertain_attempt));

    dispatcher.add("set_debtor_opt_out", set_debtor_opt_out);

    // The disclosure text belongs to this device's database, not to the organization: reading it
    // needs no settings; the organization id is stamped only on the row's first write.
    dispatcher.add(
        "get_disclosure_text", connection_command(args(), [](Connection& db) { return get_disclosure_text(db); }));
    dispatcher.add("set_disclosure_text",
        org_connection_command(args(optional_text("text")),
            [](Connection& db, Text organization_id, std::optional<std::string> const& text) {
                return set_disclosure_text(db, organization_id, text, now_rfc3339());
            }));
}

}

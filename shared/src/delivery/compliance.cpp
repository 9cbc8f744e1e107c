/*
 * Decides whether a message may go to a debtor over a connector's channel, and keeps the data
 * behind that decision. The connector code's suffix gives a channel, the channel gives a key, and
 * that key names a boolean under opt_out in the debtor's JSON, which the guard reads and
 * set_opt_out writes. Anything the guard can't resolve or read becomes a block, and each block is
 * audited. The disclosure text lives apart, in a single row with id 1, and append_disclosure joins
 * it to a body without touching the database.
 */
#include "delivery/compliance.h"

#include "copilot/unicode_text.h"
#include "database/audit.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "json/ipc_json.h"
#include "records/debts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace tarnu {

// These texts are the member names under opt_out in stored debtor data. Changing one would leave
// existing flags under the old name, where judge_flags finds nothing and lets the send pass.
std::string_view channel_key(ContactChannel channel)
{
    switch (channel) {
    case ContactChannel::Email:
        return "email";
    case ContactChannel::Sms:
        return "sms";
    case ContactChannel::Voice:
        return "voice";
    }
    // Reached only by a value outside the three enumerators, as each case above returns.
    return "email";
}

// The spelling used inside block_reason_message, so an Sms opt-out reads "opted out of SMS".
std::string_view channel_display(ContactChannel channel)
{
    switch (channel) {
    case ContactChannel::Email:
        return "Email";
    case ContactChannel::Sms:
        return "SMS";
    case ContactChannel::Voice:
        return "Voice";
    }
    return "Email";
}

std::string_view channel_debug(ContactChannel channel)
{
    switch (channel) {
    case ContactChannel::Email:
        return "Email";
    case ContactChannel::Sms:
        return "Sms";
    case ContactChannel::Voice:
        return "Voice";
    }
    return "Email";
}

// The hyphen is part of the match and case counts: "acme-sms" gives Sms, while "sms", "acme-SMS"
// and "acme-sms-v2" give none, which the guard turns into a block.
std::optional<ContactChannel> channel_for_connector(std::string_view connector_code)
{
    if (connector_code.ends_with("-email"))
        return ContactChannel::Email;
    if (connector_code.ends_with("-sms"))
        return ContactChannel::Sms;
    if (connector_code.ends_with("-voice"))
        return ContactChannel::Voice;
    return std::nullopt;
}

// Compares against channel_key itself, so the two directions can't drift apart. A new enumerator
// must be added to this list too, or its key would never be recognized.
std::optional<ContactChannel> channel_from_key(std::string_view key)
{
    for (auto channel : { ContactChannel::Email, ContactChannel::Sms, ContactChannel::Voice })
        if (channel_key(channel) == key)
            return channel;
    return std::nullopt;
}

Result<ContactChannel> parse_channel(std::string_view text)
{
    if (auto channel = channel_from_key(text))
        return *channel;
    return fail(fmt::format("unknown channel: {}", text));
}

std::string_view block_rule(ComplianceBlock const& block)
{
    // Indexed by the variant's position, so the order here must follow the alternatives of
    // ComplianceBlock: a DebtorNotFound has index 2 and gives RULES[2]. Reordering one without the
    // other would put wrong rules in the audit rows.
    static constexpr std::string_view RULES[] = { "OptOut", "UnknownConnector", "DebtorNotFound", "MalformedData" };
    return RULES[block.index()];
}

std::string block_reason_message(ComplianceBlock const& block)
{
    if (auto const* opt_out = std::get_if<compliance_block::OptOut>(&block))
        return fmt::format(
            "This debtor has opted out of {}. Contact them through another channel or update their record.",
            channel_display(opt_out->channel));
    if (auto const* unknown = std::get_if<compliance_block::UnknownConnector>(&block))
        return fmt::format(
            "Connector '{}' is not recognized by the compliance guard. Send blocked.", unknown->connector_code);
    if (std::holds_alternative<compliance_block::DebtorNotFound>(block))
        return "The debtor record is not available on this device. Send blocked.";
    // MalformedData is what remains after the three tests above; a new alternative without its own
    // test would get this sentence.
    return "The debtor's compliance data is unreadable. Send blocked for safety.";
}

namespace {

// In SQL a NULL compared with != is not true, so a row whose deleted is NULL is left out as well.
constexpr std::string_view SELECT_ACTIVE_DEBTOR_DATA
    = "SELECT data FROM debtors WHERE id = ?1 AND organization_id = ?2 AND deleted != 'true' LIMIT 1";

Result<std::string> read_active_debtor_data(
    Connection& db, std::string const& organization_id, std::string const& debtor_id)
{
    auto row = TRY(query_row(db, SELECT_ACTIVE_DEBTOR_DATA, debtor_id, organization_id));
    return row.text(0);
}

// Where the flags say to go: pass (none) or the reason to block.
std::optional<ComplianceBlock> judge_flags(std::string const& data, ContactChannel channel)
{
    // Absent and malformed are kept apart: a missing opt_out object or channel key means no
    // opt-out was recorded and the send may pass, while a value of the wrong type blocks.
    auto parsed = parse_bounded_json(data);
    if (!parsed || !parsed->is_object())
        return compliance_block::MalformedData {};
    auto opt_out = parsed->find("opt_out");
    if (opt_out == parsed->end())
        return std::nullopt;
    if (!opt_out->is_object())
        return compliance_block::MalformedData {};
    auto flag = opt_out->find(std::string(channel_key(channel)));
    if (flag == opt_out->end())
        return std::nullopt;
    // Only a real JSON boolean counts. With {"opt_out":{"sms":"true"}} an Sms send is blocked as
    // MalformedData, not as OptOut, and an Email send passes because its key is absent.
    if (!flag->is_boolean())
        return compliance_block::MalformedData {};
    if (flag->get<bool>())
        return compliance_block::OptOut { channel };
    return std::nullopt;
}

}

std::optional<ComplianceBlock> compliance_guard_check(
    Connection& db, std::string const& organization_id, std::string const& debtor_id, std::string const& connector_code)
{
    std::optional<ComplianceBlock> block;
    // The connector is judged first, so an unknown one is reported without reading the debtor. A
    // failed read of any kind becomes DebtorNotFound, which keeps database errors on the blocking
    // side.
    if (auto channel = channel_for_connector(connector_code)) {
        if (auto data = read_active_debtor_data(db, organization_id, debtor_id))
            block = judge_flags(*data, *channel);
        else
            block = compliance_block::DebtorNotFound { debtor_id };
    } else {
        block = compliance_block::UnknownConnector { connector_code };
    }
    if (block) {
        // The block stands whether or not its audit row could be written.
        (void)write_audit(db, AuditAction::SEND_BLOCKED, debtor_id, 1,
            fmt::format("connector={} rule={}", connector_code, block_rule(*block)));
    }
    return block;
}

Result<void> set_opt_out(Connection& db, std::string const& organization_id, std::string const& debtor_id,
    ContactChannel channel, bool value, std::string const& now)
{
    // IMMEDIATE: the data is read, changed and written back; a deferred transaction would let the
    // sync engine's connection write the row in between and lose its change.
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    // Any failure of this read, a database error included, is reported with the same not-found
    // text.
    auto data_text = read_active_debtor_data(db, organization_id, debtor_id);
    if (!data_text)
        return fail("Debtor not found or not in this organization");
    auto parsed = parse_bounded_json(*data_text);
    if (!parsed)
        return fail("data is not valid JSON: " + parsed.error());
    nlohmann::json data = std::move(*parsed);
    if (!data.is_object())
        return fail("debtor.data is not a JSON object");
    // The iterator ends up at the existing object or at the one just inserted, so only this
    // channel's flag changes and the others stay. Setting Sms to true on {"name":"A"} gives
    // {"name":"A","opt_out":{"sms":true}} before the debts are merged in.
    auto opt_out = data.find("opt_out");
    if (opt_out == data.end())
        opt_out = data.emplace("opt_out", nlohmann::json::object()).first;
    else if (!opt_out->is_object())
        return fail("debtor.data.opt_out is not an object");
    (*opt_out)[std::string(channel_key(channel))] = value;
    // Every write of data carries the debts as this device's rows give them.
    data = TRY(with_debts_from_rows(db, debtor_id, std::move(data)));

    std::string new_data;
    // nlohmann::json throws from dump when a string holds invalid UTF-8; here that becomes an
    // error result and the transaction is left uncommitted.
    try {
        new_data = data.dump();  // compact; nlohmann::json keeps object members in byte order
    } catch (nlohmann::json::exception const& error) {
        return fail(error.what());
    }

    auto update
        = TRY(db.prepare("UPDATE debtors SET data = ?1, updated_at = ?2 WHERE id = ?3 AND organization_id = ?4"));
    update.bind(1, new_data).bind(2, now).bind(3, debtor_id).bind(4, organization_id);
    // A statement that matches no row still succeeds in SQL, so the count is tested; otherwise a
    // change event would be appended for an update that never happened.
    if (TRY(update.run()) == 0)
        return fail("Debtor not found or not in this organization");

    // The event carries the same text as the row and is appended before the commit, so the two are
    // kept together or not at all.
    auto payload = encode_entity_update_payload({ FieldChange { "data_json", new_data } });
    TRY(append_sync_event(db, organization_id, SyncEventType::EntityUpdated, SyncEntityType::Debtor, debtor_id, payload,
        { "data_json" }));
    return transaction.commit();
}

Result<std::optional<std::string>> get_disclosure_text(Connection& db)
{
    auto row = TRY(query_one(db, "SELECT disclosure_text FROM compliance_rules WHERE id = 1 LIMIT 1"));
    // A missing row is a success holding no text, not an error, so a send can go on without a
    // disclosure.
    if (!row)
        return std::optional<std::string>();
    return row->optional_text(0);
}

Result<void> set_disclosure_text(
    Connection& db, std::string const& organization_id, std::optional<std::string> const& text, std::string const& now)
{
    // IMMEDIATE: whether to update or insert depends on the probe just before.
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    bool row_exists = query_one(db, "SELECT 1 FROM compliance_rules WHERE id = 1").value_or(std::nullopt).has_value();
    if (row_exists) {
        auto update = TRY(db.prepare("UPDATE compliance_rules SET disclosure_text = ?1, updated_at = ?2 WHERE id = 1"));
        update.bind(1, text).bind(2, now);
        TRY(update.run());
    } else {
        auto insert = TRY(db.prepare(
            "INSERT INTO compliance_rules (id, organization_id, disclosure_text, updated_at) VALUES (1, ?1, ?2, ?3)"));
        insert.bind(1, organization_id).bind(2, text).bind(3, now);
        TRY(insert.run());
    }
    return transaction.commit();
}

std::string append_disclosure(std::string const& body, std::optional<std::string> const& disclosure)
{
    // An absent disclosure is treated as an empty one, so absent and blank both return the body
    // unchanged.
    auto trimmed_disclosure = trim_white_space(disclosure ? std::string_view(*disclosure) : std::string_view());
    if (trimmed_disclosure.empty())
        return body;

    // The views point into body, so no line is copied. A body ending in a newline yields a last,
    // empty line, which the backward search below skips.
    std::vector<std::string_view> lines;
    std::string_view rest = body;
    while (true) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    // Only the last line with visible text is compared. For "Hi\r\nReply STOP\r\n\r\n" the lines
    // are "Hi", "Reply STOP", "" and ""; the two blanks are skipped and "Reply STOP" matches, so
    // nothing is added. The same text higher up in the body doesn't count.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        auto trimmed = trim_white_space(*line);
        if (trimmed.empty())
            continue;
        if (trimmed == trimmed_disclosure)
            return body;
        break;
    }
    std::string result = body;
    result += '\n';
    result += trimmed_disclosure;
    return result;
}

}

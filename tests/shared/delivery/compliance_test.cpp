/*
 * Checks the rules that decide whether a debtor may be contacted, and the text added to a message.
 * A connector code is mapped to a channel by its suffix, the guard looks up that channel's flag in
 * the debtor's JSON data, and a block leaves an audit row. Setting an opt-out rewrites the same
 * JSON together with a change event, so the guard sees the new flag at once. The disclosure tests
 * cover storing the text and appending it to a body. Database tests share a seeded test database
 * within one test only.
 */
#include "delivery/compliance.h"

#include "database/audit.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "db_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnu {
namespace {

using test::SeedDebtor;
using test::TestDatabase;

constexpr char const* ORG = "org-1";
// Times are handed to the functions under test, so stored timestamps can be compared exactly.
constexpr char const* NOW = "2024-06-01T12:00:00+00:00";

// Fills only the data column and leaves the other seed values at their defaults. The text goes in
// as given and need not be valid JSON.
SeedDebtor with_data(std::string data)
{
    SeedDebtor debtor;
    debtor.data = std::move(data);
    return debtor;
}

// Gives failure messages a readable form: "pass", or the rule followed by its sentence.
std::string describe(std::optional<ComplianceBlock> const& block)
{
    if (!block)
        return "pass";
    return std::string(block_rule(*block)) + ": " + block_reason_message(*block);
}

TEST(ContactChannels, connector_codes_name_their_channel_by_suffix_only)
{
    struct Case {
        std::string_view code;
        std::optional<ContactChannel> channel;
    };
    // The match needs the hyphen and exact lower case at the very end. So "-sms" alone is enough,
    // while "sms", "twilio-SMS" and a code with a trailing space have no channel.
    Case const cases[] = {
        { "resend-email", ContactChannel::Email },
        { "twilio-sms", ContactChannel::Sms },
        { "mocean-sms", ContactChannel::Sms },
        { "custom-voice", ContactChannel::Voice },
        { "-sms", ContactChannel::Sms },
        { "gemini-ai", std::nullopt },
        { "openai-compatible", std::nullopt },
        { "sms", std::nullopt },
        { "twilio-SMS", std::nullopt },
        { "", std::nullopt },
        { "resend-email ", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(channel_for_connector(c.code), c.channel);
    }
}

TEST(ContactChannels, only_the_exact_lower_case_keys_parse)
{
    struct Case {
        std::string_view text;
        std::string_view expected;  // the key, or the error text
    };
    // Input is neither trimmed nor case-folded, and the error repeats it as given. For " sms" the
    // message therefore has two spaces, one of its own and one from the input.
    Case const cases[] = {
        { "email", "email" },
        { "sms", "sms" },
        { "voice", "voice" },
        { "Email", "unknown channel: Email" },
        { "SMS", "unknown channel: SMS" },
        { " sms", "unknown channel:  sms" },
        { "", "unknown channel: " },
        { "fax", "unknown channel: fax" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_channel(c.text);
        // Success and failure are both turned into a string, so one expected column serves for
        // keys and error texts.
        EXPECT_EQ(parsed ? std::string(channel_key(*parsed)) : parsed.error(), c.expected);
    }
}

TEST(ComplianceBlocks, each_block_has_its_sentence)
{
    EXPECT_EQ(block_reason_message(compliance_block::OptOut { ContactChannel::Email }),
        "This debtor has opted out of Email. Contact them through another channel or update their record.");
    // The sentence shows the display name "SMS", not the lower-case key "sms" used in the data.
    EXPECT_EQ(block_reason_message(compliance_block::OptOut { ContactChannel::Sms }),
        "This debtor has opted out of SMS. Contact them through another channel or update their record.");
    EXPECT_EQ(block_reason_message(compliance_block::OptOut { ContactChannel::Voice }),
        "This debtor has opted out of Voice. Contact them through another channel or update their record.");
    EXPECT_EQ(block_reason_message(compliance_block::UnknownConnector { "gemini-ai" }),
        "Connector 'gemini-ai' is not recognized by the compliance guard. Send blocked.");
    // The block carries the id, but the sentence leaves it out.
    EXPECT_EQ(block_reason_message(compliance_block::DebtorNotFound { "d" }),
        "The debtor record is not available on this device. Send blocked.");
    EXPECT_EQ(block_reason_message(compliance_block::MalformedData {}),
        "The debtor's compliance data is unreadable. Send blocked for safety.");
}

// gtest builds a new fixture object for each test, so audit rows pile up within a test but not
// from one test to the next.
class ComplianceGuard : public ::testing::Test {
protected:
    TestDatabase database;
};

TEST_F(ComplianceGuard, the_debtors_flags_decide_per_channel_and_every_block_is_audited)
{
    struct Case {
        std::string data;
        std::string connector;
        std::string expected;  // "pass" or the rule
    };
    // Two hundred brackets that are never closed: heavily nested input has to end in a block like
    // other unreadable data.
    std::string deep(200, '[');
    // Only the flag of the connector's own channel is judged, so "email":"yes" blocks an email as
    // malformed and lets an SMS pass. A missing opt_out or flag means no objection, but an opt_out
    // that is present and not an object blocks. White space around the JSON is accepted, other
    // trailing text is not.
    Case const cases[] = {
        { "{}", "resend-email", "pass" },
        { R"({"opt_out":{}})", "twilio-sms", "pass" },
        { R"({"opt_out":{"sms":true}})", "twilio-sms", "OptOut" },
        { R"({"opt_out":{"sms":true}})", "mocean-sms", "OptOut" },
        { R"({"opt_out":{"sms":true}})", "resend-email", "pass" },
        { R"({"opt_out":{"email":false,"sms":true}})", "resend-email", "pass" },
        { R"({"opt_out":{"email":"yes"}})", "resend-email", "MalformedData" },
        { R"({"opt_out":{"email":"yes"}})", "twilio-sms", "pass" },
        { R"({"opt_out":{"voice":true}})", "custom-voice", "OptOut" },
        { R"({"opt_out":null})", "twilio-sms", "MalformedData" },
        { R"({"opt_out":[true]})", "twilio-sms", "MalformedData" },
        { "[]", "resend-email", "MalformedData" },
        { "null", "resend-email", "MalformedData" },
        { "{} trailing", "resend-email", "MalformedData" },
        { "  {\"opt_out\":{\"sms\":true}}\n", "twilio-sms", "OptOut" },
        { deep, "resend-email", "MalformedData" },
    };
    for (auto const& c : cases) {
        // The cut keeps the 200-bracket case from flooding the trace.
        SCOPED_TRACE(c.data.substr(0, 60) + " via " + c.connector);
        auto debtor = database.seed_debtor(ORG, with_data(c.data));
        // Earlier cases have already left audit rows, so each case compares against its own
        // starting count.
        auto audits_before = database.count_rows("audit_log");
        auto block = compliance_guard_check(database.db(), ORG, debtor, c.connector);
        EXPECT_EQ(block ? std::string(block_rule(*block)) : "pass", c.expected) << describe(block);
        if (c.expected == "pass") {
            // A permitted send writes no audit row; only blocks are recorded here.
            EXPECT_EQ(database.count_rows("audit_log"), audits_before);
            continue;
        }
        auto entries = list_audit_entries(database.db()).value();
        ASSERT_EQ(entries.size(), audits_before + 1);
        // The newest entry is expected last in the list.
        EXPECT_EQ(entries.back().action, "SEND_BLOCKED");
        EXPECT_EQ(entries.back().debtor_id, debtor);
        EXPECT_EQ(entries.back().record_count, 1);
        // For the first blocked case this gives "connector=twilio-sms rule=OptOut".
        EXPECT_EQ(entries.back().details, "connector=" + c.connector + " rule=" + c.expected);
    }
}

TEST_F(ComplianceGuard, an_opt_out_names_the_connectors_channel)
{
    auto debtor = database.seed_debtor(ORG, with_data(R"({"opt_out":{"email":true}})"));
    auto block = compliance_guard_check(database.db(), ORG, debtor, "resend-email");
    ASSERT_TRUE(block);
    // The rule name alone would not show which channel was stored in the block; the sentence does.
    EXPECT_EQ(block_reason_message(*block),
        "This debtor has opted out of Email. Contact them through another channel or update their record.");
}

TEST_F(ComplianceGuard, a_missing_deleted_or_foreign_debtor_blocks_with_the_given_id_in_the_audit_row)
{
    auto deleted = database.seed_debtor(ORG, test::deleted_debtor());
    // This debtor exists, but under another organization. The lookup must filter by organization,
    // or the case would pass as a debtor without flags.
    auto foreign = database.seed_debtor("org-2");
    for (auto const& debtor : { deleted, foreign, std::string("no-such-debtor") }) {
        SCOPED_TRACE(debtor);
        auto block = compliance_guard_check(database.db(), ORG, debtor, "twilio-sms");
        ASSERT_TRUE(block);
        // std::get throws if the block holds another alternative, so this line checks the kind of
        // block as well as the id.
        EXPECT_EQ(std::get<compliance_block::DebtorNotFound>(*block).debtor_id, debtor);
        auto entries = list_audit_entries(database.db()).value();
        // The audit row keeps the id that was asked for, even when no debtor has it.
        EXPECT_EQ(entries.back().debtor_id, debtor);
        EXPECT_EQ(entries.back().details, "connector=twilio-sms rule=DebtorNotFound");
    }
}

TEST_F(ComplianceGuard, a_connector_without_channel_is_blocked_without_reading_the_debtor)
{
    // No debtors table to read: a read would turn the block into DebtorNotFound.
    database.exec("ALTER TABLE debtors RENAME TO debtors_away");
    // The channel is settled before the debtor is looked up, so the missing table goes unnoticed.
    // The audit row is still written.
    auto block = compliance_guard_check(database.db(), ORG, "debtor-1", "gemini-ai");
    ASSERT_TRUE(block);
    EXPECT_EQ(std::get<compliance_block::UnknownConnector>(*block).connector_code, "gemini-ai");
    auto entries = list_audit_entries(database.db()).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].details, "connector=gemini-ai rule=UnknownConnector");
    EXPECT_EQ(entries[0].debtor_id, "debtor-1");
}

TEST_F(ComplianceGuard, a_failing_audit_write_still_blocks)
{
    auto debtor = database.seed_debtor(ORG, with_data(R"({"opt_out":{"sms":true}})"));
    // The trigger makes every insert into the audit log fail. The guard must return the block all
    // the same, because losing the record must not turn a refusal into a permission.
    database.exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
    auto block = compliance_guard_check(database.db(), ORG, debtor, "twilio-sms");
    ASSERT_TRUE(block);
    EXPECT_EQ(block_rule(*block), "OptOut");
}

class OptOutFlags : public ::testing::Test {
protected:
    // Returns the stored text itself, not parsed JSON, so spacing and key order count in the
    // comparisons.
    std::string data_of(std::string const& debtor)
    {
        return database.query_text("SELECT data FROM debtors WHERE id = '" + debtor + "'");
    }
    TestDatabase database;
};

TEST_F(OptOutFlags, setting_a_flag_rewrites_the_data_compact_and_sorted_and_appends_its_change_event)
{
    struct Case {
        std::string data;
        ContactChannel channel;
        bool value;
        std::string expected;
    };
    // The whole document is written again: keys sorted at each level, spaces dropped, array order
    // kept. Other members survive, as "z" and "sms" do, and an unusable flag such as "email":"odd"
    // is simply replaced.
    Case const cases[] = {
        { "{}", ContactChannel::Sms, true, R"({"opt_out":{"sms":true}})" },
        { R"({ "z": 1,  "a": {"y": [1, 2], "b": null} })", ContactChannel::Email, true,
            R"({"a":{"b":null,"y":[1,2]},"opt_out":{"email":true},"z":1})" },
        { R"({"opt_out":{"sms":true,"email":"odd"}})", ContactChannel::Email, false,
            R"({"opt_out":{"email":false,"sms":true}})" },
        { R"({"opt_out":{"voice":false}})", ContactChannel::Voice, true, R"({"opt_out":{"voice":true}})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.data);
        auto debtor = database.seed_debtor(ORG, with_data(c.data));
        auto audits = database.count_rows("audit_log");
        auto set = set_opt_out(database.db(), ORG, debtor, c.channel, c.value, NOW);
        ASSERT_TRUE(set) << set.error();
        EXPECT_EQ(data_of(debtor), c.expected);
        EXPECT_EQ(database.query_text("SELECT updated_at FROM debtors WHERE id = '" + debtor + "'"), NOW);
        // Changing a flag is not an audited action.
        EXPECT_EQ(database.count_rows("audit_log"), audits);

        auto events = list_entity_sync_events(database.db(), "debtor", debtor).value();
        // Seeding adds no event for the debtor, so the single event is the one from the change.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event_type, "ENTITY_UPDATED");
        // The event carries the complete new text of the column under the field name "data_json",
        // not just the flag that changed.
        EXPECT_EQ(events[0].payload, encode_entity_update_payload({ FieldChange { "data_json", c.expected } }));
        auto winner = read_entity_field_state(database.db(), "debtor", debtor, "data_json").value();
        ASSERT_TRUE(winner);
        // The field's recorded winner must be this very event, so the row, the event and the field
        // state all describe one write.
        EXPECT_EQ(winner->winning_event_id, events[0].id);

        // The guard reads what was written.
        auto block = compliance_guard_check(database.db(), ORG, debtor,
            c.channel == ContactChannel::Email     ? "resend-email"
                : c.channel == ContactChannel::Sms ? "twilio-sms"
                                                   : "x-voice");
        // Setting true must block the channel and setting false must let it pass, even where
        // another channel stays opted out.
        EXPECT_EQ(block.has_value(), c.value);
    }
}

TEST_F(OptOutFlags, a_refused_change_leaves_the_debtor_and_the_logs_alone)
{
    struct Case {
        std::string name;
        SeedDebtor debtor;
        std::string organization;
        std::string expected;
    };
    // Unlike the guard, the setter tells these cases apart with separate errors. A malformed
    // opt_out is refused instead of replaced, while a malformed single flag inside it may be
    // overwritten. The "foreign" debtor is seeded under ORG and then addressed through org-2.
    Case const cases[] = {
        { "opt_out null", with_data(R"({"opt_out":null})"), ORG, "debtor.data.opt_out is not an object" },
        { "opt_out array", with_data(R"({"opt_out":[]})"), ORG, "debtor.data.opt_out is not an object" },
        { "data array", with_data("[1]"), ORG, "debtor.data is not a JSON object" },
        { "data text", with_data("\"x\""), ORG, "debtor.data is not a JSON object" },
        { "deleted", test::deleted_debtor(), ORG, "Debtor not found or not in this organization" },
        { "foreign", SeedDebtor {}, "org-2", "Debtor not found or not in this organization" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto debtor = database.seed_debtor(ORG, c.debtor);
        auto before = data_of(debtor);
        // Counted before the call, so the check does not depend on what seeding may have written.
        auto events = database.count_rows("sync_events");
        auto set = set_opt_out(database.db(), c.organization, debtor, ContactChannel::Sms, true, NOW);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error(), c.expected);
        EXPECT_EQ(data_of(debtor), before);
        EXPECT_EQ(database.count_rows("sync_events"), events);
        EXPECT_EQ(database.count_rows("sync_state"), 0);
        // An early return must also end the transaction, or the next case would start inside it.
        EXPECT_FALSE(database.db().in_transaction());
    }

    auto broken = database.seed_debtor(ORG, with_data("{oops"));
    auto set = set_opt_out(database.db(), ORG, broken, ContactChannel::Sms, true, NOW);
    ASSERT_FALSE(set);
    // Only the prefix is compared, because the rest is the parser's own description.
    EXPECT_TRUE(set.error().starts_with("data is not valid JSON: ")) << set.error();
}

TEST_F(OptOutFlags, a_failing_change_event_rolls_the_data_back)
{
    auto debtor = database.seed_debtor(ORG);
    // With this trigger the event insert fails, and the debtor row must then go back to "{}". That
    // holds only if both writes share one transaction.
    database.exec(
        "CREATE TRIGGER no_events BEFORE INSERT ON sync_events BEGIN SELECT RAISE(ABORT, 'events refused'); END");
    auto set = set_opt_out(database.db(), ORG, debtor, ContactChannel::Email, true, NOW);
    ASSERT_FALSE(set);
    // The trigger's text reaches the caller unchanged.
    EXPECT_EQ(set.error(), "events refused");
    EXPECT_EQ(data_of(debtor), "{}");
}

class DisclosureText : public ::testing::Test {
protected:
    TestDatabase database;
};

TEST_F(DisclosureText, the_first_set_creates_the_row_and_later_sets_keep_its_organization)
{
    // Before the first set there is no row, which reads as no disclosure and not as an error.
    EXPECT_EQ(get_disclosure_text(database.db()).value(), std::nullopt);
    // The text is stored exactly as given; trimming happens only when it is appended to a body.
    ASSERT_TRUE(set_disclosure_text(database.db(), ORG, "  This is an attempt to collect a debt. ", NOW));
    EXPECT_EQ(get_disclosure_text(database.db()).value(), "  This is an attempt to collect a debt. ");
    // The second set comes from another organization but updates the existing row: text and
    // timestamp change, the organization stays org-1.
    ASSERT_TRUE(set_disclosure_text(database.db(), "org-2", "   ", "2024-06-02T00:00:00+00:00"));
    EXPECT_EQ(get_disclosure_text(database.db()).value(), "   ");
    EXPECT_EQ(database.query_text("SELECT organization_id FROM compliance_rules"), ORG);
    EXPECT_EQ(database.query_text("SELECT updated_at FROM compliance_rules"), "2024-06-02T00:00:00+00:00");
    // Empty text and no text are different states: the empty string reads back as "", while
    // std::nullopt is stored as NULL.
    ASSERT_TRUE(set_disclosure_text(database.db(), ORG, "", NOW));
    EXPECT_EQ(get_disclosure_text(database.db()).value(), "");
    ASSERT_TRUE(set_disclosure_text(database.db(), ORG, std::nullopt, NOW));
    EXPECT_EQ(get_disclosure_text(database.db()).value(), std::nullopt);
    // The query needs a row to return 1, so clearing the text must keep the row and only empty the
    // column.
    EXPECT_EQ(database.query_integer("SELECT disclosure_text IS NULL FROM compliance_rules"), 1);
    // Changing the disclosure produces neither change events nor audit rows.
    EXPECT_EQ(database.count_rows("sync_events"), 0);
    EXPECT_EQ(database.count_rows("audit_log"), 0);
}

TEST_F(DisclosureText, the_contact_limit_columns_are_left_as_they_were)
{
    // The row exists before the first set, with limits filled in. A set that replaced the whole
    // row would lose them.
    database.exec(
        "INSERT INTO compliance_rules (id, organization_id, updated_at, contact_limit_enabled, contact_limit_count, "
        "contact_limit_period) VALUES (1, 'org-1', 'x', 1, 3, 'WEEK')");
    ASSERT_TRUE(set_disclosure_text(database.db(), ORG, "D", NOW));
    // In SQL, joining with || gives NULL as soon as one part is NULL, so a single lost limit is
    // enough to fail the comparison.
    EXPECT_EQ(
        database.query_text("SELECT contact_limit_enabled || '/' || contact_limit_count || '/' || contact_limit_period "
                            "FROM compliance_rules"),
        "1/3/WEEK");
}

TEST(AppendDisclosure, the_disclosure_ends_the_body_once)
{
    struct Case {
        std::string_view name;
        std::string body;
        std::optional<std::string> disclosure;
        std::string expected;
    };
    // The trimmed disclosure is compared with the last non-blank line, also trimmed, and added
    // after a "\n" when they differ. "Hello\nD. more" ends in "D. more", not "D.", so it gets
    // another line. The "\n" is added even after a line break, which turns "Hello\n" into
    // "Hello\n\nD.". The literals with Unicode spaces are split before "D." because D is a hex
    // digit and would be read as part of the escape.
    Case const cases[] = {
        { "one line", "Hello", "  Debt collector.  ", "Hello\nDebt collector." },
        { "empty body", "", "Debt collector.", "\nDebt collector." },
        { "body ending with a line break", "Hello\n", "D.", "Hello\n\nD." },
        { "no disclosure", "Hello", std::nullopt, "Hello" },
        { "empty disclosure", "Hello", "", "Hello" },
        { "blank disclosure", "Hello", " \t\n\xE2\x80\x83", "Hello" },
        { "already last line", "Hello\nD.", "D.", "Hello\nD." },
        { "already last, trimmed", "Hello\n   D.  ", " D. ", "Hello\n   D.  " },
        { "already, blank lines after", "Hello\nD.\n\n  \n", "D.", "Hello\nD.\n\n  \n" },
        { "already, CRLF endings", "Hello\r\nD.\r\n", "D.", "Hello\r\nD.\r\n" },
        { "already, CRLF last", "Hello\r\nD.", "D.", "Hello\r\nD." },
        { "only begins with it", "Hello\nD. more", "D.", "Hello\nD. more\nD." },
        { "other letter case", "Hello\nd.", "D.", "Hello\nd.\nD." },
        { "inner white space differs", "Hello\nDebt  collector", "Debt collector",
            "Hello\nDebt  collector\nDebt collector" },
        { "disclosure earlier, not last", "D.\nHello", "D.", "D.\nHello\nD." },
        { "only blank lines", "\n \n", "D.", "\n \n\nD." },
        { "unicode spaces around the line",
            "Hi\n\xE2\x80\x83"
            "D.\xC2\xA0",
            "D.",
            "Hi\n\xE2\x80\x83"
            "D.\xC2\xA0" },
        { "lone CR is not a line end", "Hello\rD.", "D.", "Hello\rD.\nD." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // When the disclosure is already there the body comes back untouched, including trailing
        // blank lines and CRLF endings.
        auto once = append_disclosure(c.body, c.disclosure);
        EXPECT_EQ(once, c.expected);
        // The first result must count as already ending in the disclosure, so repeated calls
        // cannot stack it up.
        EXPECT_EQ(append_disclosure(once, c.disclosure), once) << "a second append changes nothing";
    }
}

}
}

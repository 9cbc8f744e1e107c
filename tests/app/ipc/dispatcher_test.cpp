/*
 * Runs commands against a real application built in a temporary directory and checks each stage a
 * call passes through: the lookup by name, the decoding of arguments, the checks of settings and
 * slots, the body, and the reply or error text. Most tests register small probe commands next to
 * the real ones and call them through the application, waiting for the result; those about
 * threads, order and shutdown use invoke, which hands the result to a callback. Each fixture test
 * gets its own application and directory, so a poisoned slot or a stored setting does not reach
 * the next test. The closing tests cover the preparation of the storage directories.
 */
#include "app/application.h"
#include "app/ipc/command_templates.h"
#include "app/ipc/record_tables.h"
#include "app/settings.h"
#include "database/open.h"
#include "db_fixture.h"
#include "platform/settings_store.h"
#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tarnu {
namespace {

using nlohmann::json;
constexpr auto GUARD = std::chrono::seconds(60);  // a hang guard, not a timing check

class DispatcherTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null m_app.
    void SetUp() override
    {
        auto created = Application::create_at(m_dir.path() / "com.tarnu.agent");
        ASSERT_TRUE(created) << created.error();
        m_app = std::move(*created);
    }

    Dispatcher& dispatcher() { return m_app->dispatcher(); }

    // A success is also returned as text, so a caller's comparison with the expected error fails
    // and shows the reply that came instead.
    std::string error_of(std::string name, json args = json::object())
    {
        auto outcome = m_app->call(std::move(name), std::move(args));
        if (outcome)
            return "unexpected success: " + outcome->dump();
        return outcome.error();
    }

    // A function that returns a value cannot use ASSERT, so a failed call is recorded with EXPECT
    // and yields a default Reply. A test that expects null still fails then, because of the
    // recorded expectation.
    Reply value_of(std::string name, json args = json::object())
    {
        auto outcome = m_app->call(std::move(name), std::move(args));
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome ? *outcome : Reply();
    }

    // Opens the database directly with the test key and moves it into the connection slot, without
    // going through the unlock command. Only that slot is filled: db_key stays empty, which the
    // poisoning test below relies on.
    void open_database()
    {
        auto db = init_db(m_app->storage(), std::string(test::TEST_DB_KEY));
        ASSERT_TRUE(db) << db.error();
        auto stored = m_app->state().connection.with([&](std::optional<Connection>& slot) { slot = std::move(*db); });
        ASSERT_TRUE(stored) << stored.error();
    }

    void sign_in()
    {
        m_app->settings().set(std::string(KEY_ORGANIZATION_ID), "org-1");
        m_app->settings().set(std::string(KEY_USER_ID), "user-1");
    }

    // Declared before the application because members are destroyed in reverse order: the
    // application goes first, while its directory still exists.
    test::TempDir m_dir;
    std::unique_ptr<Application> m_app;
};

TEST_F(DispatcherTest, command_names_match_exactly_and_unknown_names_are_reported_as_sent)
{
    dispatcher().add("probe_name", plain_command(args(), [] { return std::string("hit"); }));
    struct Case {
        char const* name;
        bool known;
    };
    // Each unknown name differs from the registered one by a single kind of change: letter case, a
    // space or newline at either end, a missing last letter, or nothing left at all. A lookup that
    // trimmed, folded case or matched prefixes would find one of them.
    Case const cases[] = {
        { "probe_name", true },
        { "Probe_name", false },
        { "PROBE_NAME", false },
        { "probe_name ", false },
        { " probe_name", false },
        { "probe_nam", false },
        { "probe_name\n", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dispatcher().find(c.name) != nullptr, c.known);
        auto outcome = m_app->call(c.name);
        if (c.known) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(*outcome, Reply("hit"));
        } else {
            ASSERT_FALSE(outcome);
            // The name comes back untouched, so \"probe_name \" gives \"Command probe_name  not
            // found\" with two spaces before \"not\".
            EXPECT_EQ(outcome.error(), fmt::format("Command {} not found", c.name));
        }
    }
}

// The IPC interface: every name the page may invoke (the last one shows the Settings screen the
// real data directory).
constexpr std::string_view COMMAND_INDEX[] = {
    "login",
    "get_salt",
    "list_copilot_providers",
    "confirm_uncertain_attempt",
    "validate_draft_for_copilot",
    "get_organization_id",
    "database_exists",
    "unlock_database",
    "is_database_unlocked",
    "is_enrolled",
    "logout",
    "get_debtors",
    "get_debtor",
    "insert_debtor",
    "insert_action",
    "update_action",
    "delete_action",
    "upload_document",
    "get_documents",
    "delete_document",
    "set_debtor_photo",
    "get_debtor_photo",
    "read_debtor_photo",
    "get_calendar_events",
    "insert_calendar_event",
    "update_calendar_event",
    "delete_calendar_event",
    "get_upcoming_payments",
    "get_upcoming_followups",
    "get_debtor_relations",
    "insert_debtor_relation",
    "delete_debtor_relation",
    "import_enrollment_package",
    "start_sync_engine",
    "stop_sync_engine",
    "sync_engine_status",
    "analyze_debtor",
    "list_recommendations_for_debtor",
    "decide_recommendation",
    "send_recommendation",
    "get_auth_token",
    "update_debtor",
    "delete_debtor",
    "search_debtors",
    "get_debtor_count",
    "set_debtor_opt_out",
    "get_disclosure_text",
    "set_disclosure_text",
    "list_local_connectors",
    "test_connector_connection",
    "send_connector_message",
    "get_related_debtor_roles",
    "get_debtor_debt_totals",
    "insert_related_debtor",
    "cleanup_orphaned_related_debtors",
    "get_primary_debtors",
    "search_primary_debtors",
    "get_primary_debtor_relations",
    "get_debts",
    "insert_debt",
    "update_debt",
    "delete_debt",
    "get_communications",
    "insert_communication",
    "delete_communication",
    "get_actions",
    "get_all_actions",
    "get_app_data_dir",
};

TEST_F(DispatcherTest, the_registered_commands_are_exactly_the_commands_of_the_interface)
{
    // The set drops repeated names, so the size check fails for a name listed twice as well as for
    // one added or removed without changing the number here. The two loops then compare in both
    // directions, and only together do they prove that the two sets are equal.
    std::set<std::string_view> const index(std::begin(COMMAND_INDEX), std::end(COMMAND_INDEX));
    ASSERT_EQ(index.size(), 68u);
    auto const registered = dispatcher().names();
    for (auto const& name : registered)
        EXPECT_TRUE(index.contains(name)) << name << " is not a command of the interface";
    // Names are collected into one string so that a single failure lists all that are missing.
    std::string missing;
    for (auto name : COMMAND_INDEX) {
        if (!dispatcher().find(name))
            missing += " " + std::string(name);
    }
    EXPECT_EQ(missing, "") << "commands of the interface that are not registered";
}

TEST_F(DispatcherTest, registering_a_name_twice_is_refused)
{
    dispatcher().add("probe_twice", plain_command(args(), [] { return true; }));
    // The second body returns something else, so a silent replacement would change what the page
    // gets; the name alone decides the refusal.
    EXPECT_THROW(dispatcher().add("probe_twice", plain_command(args(), [] { return false; })), std::logic_error);
}

TEST_F(DispatcherTest, login_is_registered_to_run_beside_the_command_thread)
{
    auto const* login = dispatcher().find("login");
    ASSERT_NE(login, nullptr);
    // The runner is stored with the command when it is registered. The three calls below end while
    // the arguments are decoded, so the login body is never entered.
    EXPECT_EQ(login->runner, Runner::Async);
    EXPECT_EQ(error_of("login"), "invalid args `email` for command `login`: command login missing required key email");
    EXPECT_EQ(error_of("login", { { "email", "a@b.example" } }),
        "invalid args `password` for command `login`: command login missing required key password");
    EXPECT_EQ(error_of("login", { { "email", 1 }, { "password", "x" } }),
        "invalid args `email` for command `login`: invalid type: integer `1`, expected a string");
}

TEST_F(DispatcherTest, arguments_are_decoded_in_order_and_the_first_failure_is_replied)
{
    // The four parameters cover the kinds of argument in a fixed order: required text, boolean,
    // optional text, record. The cases below depend on that order, since each one has valid values
    // up to the argument that it expects to be named in the error.
    dispatcher().add("probe",
        plain_command(args(text("debtorId"), boolean("delivered"), optional_text("subject"),
                          record<DebtorRelationInput>("input")),
            [](std::string const& debtor_id, bool delivered, std::optional<std::string> const& subject,
                DebtorRelationInput const& input) {
                return Reply { { "debtorId", debtor_id }, { "delivered", delivered }, { "subject", to_reply(subject) },
                    { "input", input.related_debtor_id } };
            }));
    std::string const missing_debtor
        = "invalid args `debtorId` for command `probe`: command probe missing required key debtorId";
    std::string const missing_delivered
        = "invalid args `delivered` for command `probe`: command probe missing required key delivered";
    std::string const missing_input
        = "invalid args `input` for command `probe`: command probe missing required key input";
    json const relation = { { "debtor_id", "a" }, { "related_debtor_id", "b" }, { "relation_type", "GUARANTOR" } };
    // With prefix_only set, only the start of the error is compared. It is used for records, where
    // the reader's own description follows the fixed part.
    struct Case {
        char const* label;
        json args;
        std::string expected;
        bool prefix_only { false };
    };
    // A missing key and a value of the wrong kind give different texts. Arguments that are an
    // array or null as a whole count as having no keys, so debtorId is reported missing, whereas
    // an explicit null for debtorId is an invalid type. With only subject sent, both debtorId and
    // delivered are absent and debtorId is named, being first in order.
    Case const cases[] = {
        { "empty object", json::object(), missing_debtor },
        { "two keys missing names the first", { { "subject", "s" } }, missing_debtor },
        { "not an object", json::array({ "d", true }), missing_debtor },
        { "null arguments", nullptr, missing_debtor },
        { "text as number", { { "debtorId", 5 } },
            "invalid args `debtorId` for command `probe`: invalid type: integer `5`, expected a string" },
        { "text as null", { { "debtorId", nullptr } },
            "invalid args `debtorId` for command `probe`: invalid type: null, expected a string" },
        { "text as object", { { "debtorId", json::object() } },
            "invalid args `debtorId` for command `probe`: invalid type: map, expected a string" },
        { "boolean missing", { { "debtorId", "d" } }, missing_delivered },
        { "boolean as text", { { "debtorId", "d" }, { "delivered", "true" } },
            "invalid args `delivered` for command `probe`: invalid type: string \"true\", expected a boolean" },
        { "boolean as null", { { "debtorId", "d" }, { "delivered", nullptr } },
            "invalid args `delivered` for command `probe`: invalid type: null, expected a boolean" },
        { "optional text as number", { { "debtorId", "d" }, { "delivered", true }, { "subject", 7 } },
            "invalid args `subject` for command `probe`: invalid type: integer `7`, expected a string" },
        { "record missing, optional absent", { { "debtorId", "d" }, { "delivered", false } }, missing_input },
        { "record missing, optional null", { { "debtorId", "d" }, { "delivered", false }, { "subject", nullptr } },
            missing_input },
        { "record as null", { { "debtorId", "d" }, { "delivered", false }, { "input", nullptr } },
            "invalid args `input` for command `probe`: ", true },
        { "record with a field missing",
            { { "debtorId", "d" }, { "delivered", false }, { "input", { { "debtor_id", "a" } } } },
            "invalid args `input` for command `probe`: ", true },
        { "record with a field of the wrong kind",
            { { "debtorId", "d" }, { "delivered", false },
                { "input", { { "debtor_id", 1 }, { "related_debtor_id", "b" }, { "relation_type", "PLEDGER" } } } },
            "invalid args `input` for command `probe`: ", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto error = error_of("probe", c.args);
        if (c.prefix_only) {
            EXPECT_TRUE(error.starts_with(c.expected)) << error;
            // The prefix alone would also match an error that stops after the colon, so the text
            // must be longer than it.
            EXPECT_GT(error.size(), c.expected.size()) << "the reader's description is missing";
        } else {
            EXPECT_EQ(error, c.expected);
        }
    }

    // Texts reach the body exactly as sent; an absent or null optional text is none.
    EXPECT_EQ(value_of("probe", { { "debtorId", "  D-1 " }, { "delivered", true }, { "input", relation } }),
        (Reply { { "debtorId", "  D-1 " }, { "delivered", true }, { "subject", nullptr }, { "input", "b" } }));
    // A key that no parameter asks for, here extra, is ignored and causes no error.
    EXPECT_EQ(value_of("probe",
                  { { "debtorId", "d" }, { "delivered", false }, { "subject", "Hi" }, { "input", relation },
                      { "extra", 1 } }),
        (Reply { { "debtorId", "d" }, { "delivered", false }, { "subject", "Hi" }, { "input", "b" } }));
}

TEST_F(DispatcherTest, a_bytes_payload_fails_the_first_key_and_is_ignored_by_commands_without_arguments)
{
    dispatcher().add("probe_bytes",
        plain_command(args(optional_text("entityType"), text("id")),
            [](std::optional<std::string> const&, std::string const&) { return true; }));
    dispatcher().add("probe_no_args", plain_command(args(), [] { return 7; }));
    // The last field marks the payload as bytes. The request is passed to the dispatcher directly
    // because the fixture's helpers send only a name and JSON arguments.
    CommandRequest request { "probe_bytes", json::array({ 1, 2, 3 }), true };
    auto outcome = dispatcher().run(*dispatcher().find("probe_bytes"), request, m_app->context());
    ASSERT_FALSE(outcome);
    // The first parameter is optional, yet it fails: a bytes payload is not treated as an absent
    // key, which would have given none and moved the error on to id.
    EXPECT_EQ(outcome.error(),
        "invalid args `entityType` for command `probe_bytes`: command probe_bytes expected a value for key entityType "
        "but the IPC call used a bytes payload");

    // Only the name changes; the request still carries the bytes payload, which a command without
    // parameters never looks at.
    request.name = "probe_no_args";
    auto no_args = dispatcher().run(*dispatcher().find("probe_no_args"), request, m_app->context());
    ASSERT_TRUE(no_args) << no_args.error();
    EXPECT_EQ(*no_args, Reply(7));
}

TEST_F(DispatcherTest, checks_run_in_order_arguments_then_settings_then_the_slot)
{
    // The body receives the connection first, then the organization id from the settings, then the
    // decoded arguments. The reply repeats both texts, so a mix-up of the two would show.
    dispatcher().add("probe_org",
        org_connection_command(
            args(text("id")), [](Connection&, std::string const& organization_id, std::string const& id) {
                return Reply { { "organization_id", organization_id }, { "id", id } };
            }));
    dispatcher().add("probe_user",
        org_user_connection_command(
            args(), [](Connection&, std::string const& organization_id, std::string const& user_id) {
                return organization_id + "/" + user_id;
            }));

    // Nothing is set up: the argument is reported first, then each missing piece in turn.
    EXPECT_EQ(
        error_of("probe_org"), "invalid args `id` for command `probe_org`: command probe_org missing required key id");
    EXPECT_EQ(error_of("probe_org", { { "id", "x" } }), "No organization ID found");
    m_app->settings().set(std::string(KEY_ORGANIZATION_ID), "org-1");
    // With the organization set, the user id is the next thing missing, and it is reported
    // although the database is closed too. The call after it needs no user id and so gets as far
    // as the empty slot.
    EXPECT_EQ(error_of("probe_user"), "No user ID found");
    EXPECT_EQ(error_of("probe_org", { { "id", "x" } }), "Database not unlocked");

    open_database();
    EXPECT_EQ(value_of("probe_org", { { "id", "x" } }), (Reply { { "organization_id", "org-1" }, { "id", "x" } }));
    m_app->settings().set(std::string(KEY_USER_ID), "user-1");
    EXPECT_EQ(value_of("probe_user"), Reply("org-1/user-1"));

    // Signed out again: the settings check comes before the slot, even with the database open.
    ASSERT_TRUE(m_app->settings().remove(std::string(KEY_ORGANIZATION_ID)));
    EXPECT_EQ(error_of("probe_org", { { "id", "x" } }), "No organization ID found");
}

TEST_F(DispatcherTest, replies_encode_values_as_the_page_reads_them)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case {
        char const* label;
        Reply reply;
        char const* expected;
    };
    // JSON has no NaN or infinity, so such numbers become null, inside lists as well. The largest
    // signed 64-bit count must keep all its digits, which a detour through a double would lose.
    // Free-form data has its keys sorted by byte, so \"B\" (0x42) comes before \"a\" (0x61) at the
    // top and \"c\" before \"d\" inside, while a record built with ReplyObject keeps the order in
    // which its fields were added.
    Case const cases[] = {
        { "nothing", to_reply(std::monostate {}), "null" },
        { "boolean", to_reply(false), "false" },
        { "signed count", to_reply(std::numeric_limits<std::int64_t>::max()), "9223372036854775807" },
        { "unsigned count", to_reply(std::numeric_limits<std::uint32_t>::max()), "4294967295" },
        { "finite number", to_reply(2.5), "2.5" },
        { "NaN", to_reply(nan), "null" },
        { "infinity", to_reply(inf), "null" },
        { "minus infinity", to_reply(-inf), "null" },
        { "text", to_reply(std::string("a\"b")), "\"a\\\"b\"" },
        { "absent optional", to_reply(std::optional<std::string>()), "null" },
        { "present optional", to_reply(std::optional<std::string>("x")), "\"x\"" },
        { "bytes", to_reply(Bytes { 0, 127, 255 }), "[0,127,255]" },
        { "no bytes", to_reply(Bytes {}), "[]" },
        { "list with non-finite members", to_reply(std::vector<std::optional<double>> { 1.5, nan, std::nullopt }),
            "[1.5,null,null]" },
        { "data keys in byte order", to_reply(json::parse(R"({"b":1,"a":{"d":1,"c":2},"B":0})")),
            R"({"B":0,"a":{"c":2,"d":1},"b":1})" },
        { "record fields in declaration order",
            ReplyObject().add("zeta", 1).add("alpha", std::optional<std::string>()).add("mid", nan).take(),
            R"({"zeta":1,"alpha":null,"mid":null})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The written text is compared, not the value, since the order of keys and the form of
        // numbers are part of what is checked.
        EXPECT_EQ(c.reply.dump(), c.expected);
    }
}

TEST_F(DispatcherTest, body_outcomes_become_replies_or_error_texts)
{
    // These bodies return a Result, whose content is encoded like a plain value: an empty success
    // becomes null, and so does a NaN. A failure's message becomes the error text with nothing
    // added.
    dispatcher().add("probe_void", plain_command(args(), []() -> Result<void> { return {}; }));
    dispatcher().add("probe_nan", plain_command(args(), []() -> Result<double> { return std::nan(""); }));
    dispatcher().add("probe_error", plain_command(args(), []() -> Result<int> { return fail("Debtor not found"); }));
    EXPECT_EQ(value_of("probe_void"), Reply(nullptr));
    EXPECT_EQ(value_of("probe_nan"), Reply(nullptr));
    EXPECT_EQ(error_of("probe_error"), "Debtor not found");
}

TEST_F(DispatcherTest, an_exception_inside_the_connection_slot_poisons_it_for_the_rest_of_the_run)
{
    dispatcher().add("probe_connection", connection_command(args(), [](Connection&) { return true; }));
    // Returns an error in the ordinary way from inside the slot; set against the next command, it
    // shows that only a thrown exception poisons.
    dispatcher().add("probe_failing_body",
        connection_command(args(), [](Connection&) -> Result<bool> { return fail("plain failure"); }));
    dispatcher().add(
        "probe_panic", connection_command(args(), [](Connection&) -> bool { throw std::runtime_error("boom"); }));
    // Throws an int, which has no message to report, and does so without holding a slot, so
    // nothing may be poisoned by it.
    dispatcher().add("probe_odd_panic", plain_command(args(), []() -> bool { throw 42; }));
    // Reads a different slot from the one that gets poisoned. It answers false because the fixture
    // opened the database without storing a key.
    dispatcher().add("probe_key", plain_command(args(), [](CommandCall& call) {
        return call.with_slot(call.state().db_key, [](std::optional<std::string>& key) { return key.has_value(); });
    }));
    open_database();

    EXPECT_EQ(value_of("probe_connection"), Reply(true));
    EXPECT_EQ(error_of("probe_failing_body"), "plain failure");
    EXPECT_EQ(value_of("probe_connection"), Reply(true)) << "an error reply must not poison the slot";

    EXPECT_EQ(error_of("probe_panic"), "internal error: boom");
    EXPECT_TRUE(m_app->state().connection.is_poisoned());
    // Asked twice because reporting the poisoning must not clear it.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(error_of("probe_connection"), "poisoned lock: another task failed inside");

    // The other slots and the command thread itself carry on.
    EXPECT_EQ(value_of("probe_key"), Reply(false));
    EXPECT_EQ(error_of("probe_odd_panic"), "internal error: unknown exception");
    EXPECT_EQ(value_of("probe_key"), Reply(false));
    // The int was thrown outside this slot, so it must have stayed usable.
    EXPECT_FALSE(m_app->state().db_key.is_poisoned());
}

TEST_F(DispatcherTest, commands_run_one_at_a_time_in_arrival_order_on_one_thread_of_their_own)
{
    // Guards the three vectors, which are filled by command bodies and reply callbacks and read by
    // the test's own thread at the end.
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    dispatcher().add("probe_order", plain_command(args(text("n")), [&](std::string const& n) {
        std::lock_guard lock(mutex);
        ran.push_back(std::stoi(n));
        threads.push_back(std::this_thread::get_id());
        return n;
    }));

    constexpr int COUNT = 100;
    std::vector<std::string> replies;
    std::promise<void> all_replied;
    for (int i = 0; i < COUNT; ++i) {
        // The call only queues the command, so the loop can get ahead of the thread that runs it.
        // The index is captured by value for that reason: the callback may run when i has already
        // moved on.
        bool queued = m_app->invoke(
            CommandRequest { "probe_order", { { "n", std::to_string(i) } } }, [&, i](Result<Reply> outcome) {
                std::lock_guard lock(mutex);
                replies.push_back(outcome ? outcome->get<std::string>() : outcome.error());
                // The last command's reply ends the wait. That is enough only because replies come
                // in arrival order; if they did not, the checks below would find entries missing
                // or out of place.
                if (i == COUNT - 1)
                    all_replied.set_value();
            });
        ASSERT_TRUE(queued);
    }
    ASSERT_EQ(all_replied.get_future().wait_for(GUARD), std::future_status::ready);
    std::lock_guard lock(mutex);
    // Checked with ASSERT because the loop below indexes by position and would read past the end
    // of a shorter vector.
    ASSERT_EQ(ran.size(), std::size_t(COUNT));
    for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(ran[i], i);
        EXPECT_EQ(replies[i], std::to_string(i));
        EXPECT_EQ(threads[i], threads[0]);
    }
    // The bodies shared one thread, and it must not be the one that queued them.
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST_F(DispatcherTest, an_async_command_runs_beside_the_command_thread_and_replies_when_it_ends)
{
    std::promise<void> release;
    // A shared future can be copied, so the command body that captures it by value can be copied
    // as well; a plain future could only be moved.
    auto released = release.get_future().share();
    std::promise<void> async_started;
    dispatcher().add("probe_slow_async",
        plain_command(args(),
            [&, released] {
                async_started.set_value();
                // False means that the guard ran out before the release, which the callback then
                // records as \"async failed\", so a hang shows up as a wrong entry in the order.
                return released.wait_for(GUARD) == std::future_status::ready;
            }),
        Runner::Async);
    dispatcher().add("probe_quick", plain_command(args(), [] { return std::string("quick"); }));

    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> quick_done;
    std::promise<void> async_done;
    ASSERT_TRUE(m_app->invoke(CommandRequest { "probe_slow_async", json::object() }, [&](Result<Reply> outcome) {
        std::lock_guard lock(mutex);
        order.push_back(outcome && *outcome == Reply(true) ? "async" : "async failed");
        async_done.set_value();
    }));
    // Waits until the slow body is really running. Otherwise the quick command could finish before
    // it had begun, and the order would prove nothing.
    ASSERT_EQ(async_started.get_future().wait_for(GUARD), std::future_status::ready);
    ASSERT_TRUE(m_app->invoke(CommandRequest { "probe_quick", json::object() }, [&](Result<Reply> outcome) {
        std::lock_guard lock(mutex);
        order.push_back(outcome ? outcome->get<std::string>() : outcome.error());
        quick_done.set_value();
    }));
    // The quick command replies while the async one is still blocked.
    ASSERT_EQ(quick_done.get_future().wait_for(GUARD), std::future_status::ready);
    // Released only after the quick reply has arrived, which makes the expected order certain
    // instead of a matter of timing.
    release.set_value();
    ASSERT_EQ(async_done.get_future().wait_for(GUARD), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string> { "quick", "async" }));
}

TEST_F(DispatcherTest, shutdown_lets_queued_commands_reply_and_saves_the_settings)
{
    dispatcher().add("probe_count", plain_command(args(), [] { return 1; }));
    // Atomic because the callbacks count up away from the test's thread. Only successes are
    // counted, so 20 means that each queued command ran, not merely that each got some answer.
    std::atomic<int> replied { 0 };
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(m_app->invoke(CommandRequest { "probe_count", json::object() }, [&](Result<Reply> outcome) {
            if (outcome)
                ++replied;
        }));
    // Nothing saves this explicitly; the file read at the end must have been written by the
    // shutdown.
    m_app->settings().set(std::string(KEY_ORGANIZATION_ID), "org-saved");
    m_app->shutdown();
    EXPECT_EQ(replied.load(), 20);

    // Read straight after the call with no wait, so the refusal has to be delivered before invoke
    // returns. The true result says that the name is known, not that the command will run: an
    // unknown name gives false even now.
    std::optional<std::string> late;
    EXPECT_TRUE(m_app->invoke(CommandRequest { "probe_count", json::object() },
        [&](Result<Reply> outcome) { late = outcome ? "ok" : outcome.error(); }));
    EXPECT_EQ(late, "application is shutting down");
    EXPECT_FALSE(m_app->invoke(CommandRequest { "no_such_command", json::object() }, [](Result<Reply>) {}));

    std::ifstream file(m_app->storage().base_dir / "settings.dat");
    // With exceptions turned off, a file that is absent or damaged parses to a discarded value,
    // and the next check fails cleanly instead of throwing.
    auto saved = json::parse(file, nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved.value("organization_id", ""), "org-saved");
}

TEST_F(DispatcherTest, events_from_any_thread_reach_the_hosts_sink)
{
    // The sink is called on whichever thread emits, here two different ones, so it takes a lock
    // before storing.
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    m_app->set_event_sink([&](std::string name, json payload) {
        std::lock_guard lock(mutex);
        events.emplace_back(std::move(name), std::move(payload));
    });
    dispatcher().add("probe_emit", plain_command(args(), [](CommandCall& call) {
        // The emitter is copied into the new thread. Joining before the second emit fixes the
        // order of the two events, which the checks by index rely on.
        std::thread engine_like([emit = call.context().emit] { emit("connector-sync", nullptr); });
        engine_like.join();
        call.context().emit("probe", { { "n", 1 } });
    }));
    // The body returns nothing, so its reply is null.
    EXPECT_EQ(value_of("probe_emit"), Reply(nullptr));
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "connector-sync");
    EXPECT_TRUE(events[0].second.is_null());
    EXPECT_EQ(events[1].second, (json { { "n", 1 } }));
}

TEST_F(DispatcherTest, the_file_dialog_answers_null_until_the_host_provides_one)
{
    // Without a dialog from the host the call still succeeds, and its null has the form of a
    // cancelled choice, not of an error.
    auto cancelled = m_app->context().open_file_dialog(json::object());
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
    m_app->set_file_dialog([](json const&) -> Result<json> { return json("/tmp/package.tarnu"); });
    auto chosen = m_app->context().open_file_dialog(json::object());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, json("/tmp/package.tarnu"));
}

TEST(StoragePreparationTest, creates_the_debtor_files_root_and_accepts_existing_directories)
{
    test::TempDir dir;
    auto base = dir.path() / "com.tarnu.agent";
    // The second round finds the directories already there and must give the same paths without
    // failing.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto paths = prepare_storage_paths(base);
        ASSERT_TRUE(paths) << paths.error();
        EXPECT_EQ(paths->base_dir, base);
        EXPECT_EQ(paths->db_file_name, "tarnu-agent.db");
        EXPECT_EQ(paths->files_subdir, "data/files");
        EXPECT_TRUE(std::filesystem::is_directory(base / "data" / "files" / "debtors"));
        // The database's name is settled here, but preparing the paths must not create the file.
        EXPECT_FALSE(std::filesystem::exists(base / "data" / "tarnu-agent.db"))
            << "no database before the first unlock";
    }
}

TEST(StoragePreparationTest, a_file_in_place_of_the_data_directory_fails_with_the_directory_text)
{
    test::TempDir dir;
    auto base = dir.path() / "com.tarnu.agent";
    std::filesystem::create_directories(base);
    // The stream is a temporary, so the file is closed before the paths are prepared. The parent
    // directory exists and is usable; only the regular file named data stands where a directory is
    // needed.
    std::ofstream(base / "data") << "not a directory";
    auto paths = prepare_storage_paths(base);
    ASSERT_FALSE(paths);
    // Two messages are joined, the outer step before the inner one, and what follows is the
    // system's own text, which varies by platform; hence only the start is compared.
    EXPECT_TRUE(paths.error().starts_with(
        "Failed to create the application data directories: Failed to create debtor files directory: "))
        << paths.error();
    // Creating the application on the same directory must report the failure too, instead of
    // starting without storage.
    EXPECT_FALSE(Application::create_at(base));
}

}
}

/*
 * Checks the database schema and the migration steps that build it, on real encrypted files in
 * temporary directories. One group of tests opens a new file through init_db and compares tables,
 * indexes, foreign keys, defaults and constraints with written-out expectations. The other group
 * stops a file at an older version with open_at_version, seeds it with rows, then runs the
 * remaining steps and looks at the version, the rows and the error text. The helpers work on a
 * connection the test owns, and a test that reopens a file first lets the earlier connection go
 * out of scope. Steps commit one at a time, so a failure is expected to leave the file at the last
 * version that succeeded.
 */
#include "base/hex.h"
#include "database/open.h"
#include "database/schema.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <map>

using namespace tarnu;

namespace {

// Shared by open_raw and quiet_init: a file written through one is opened again through the other,
// which works only with the same key.
constexpr char const* KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Sets the base directory alone; every call with the same directory gives paths to the same
// database file, which is how a test reopens it.
StoragePaths paths_in(test::TempDir const& dir)
{
    StoragePaths paths;
    paths.base_dir = dir.path();
    return paths;
}

// A keyed connection on the database file with no migration applied yet.
Connection open_raw(StoragePaths const& paths)
{
    // The path comes from db_path, as the tests need the very file that init_db opens for the same
    // paths.
    auto path = db_path(paths);
    EXPECT_TRUE(path.has_value());
    auto connection = Connection::open(path->string());
    EXPECT_TRUE(connection.has_value());
    EXPECT_TRUE(connection->query_text(std::string("PRAGMA key = '") + KEY + "'").has_value());
    // SQLite keeps this setting per connection and ignores a change inside a transaction, so it is
    // made here, before any step begins one.
    EXPECT_TRUE(connection->exec("PRAGMA foreign_keys = ON").has_value());
    EXPECT_TRUE(connection->query_text("PRAGMA journal_mode = WAL").has_value());
    // The connection sits inside the Result, so it has to be moved out explicitly; a plain return
    // would ask for a copy.
    return std::move(*connection);
}

// Runs the steps up to and including the given version and checks that the file reports it.
// Version 0 runs none and leaves an empty schema. The connection is returned open, so a test can
// seed rows and go on with run_migrations.
Connection open_at_version(StoragePaths const& paths, int version)
{
    auto connection = open_raw(paths);
    auto migrated = run_migrations_through(connection, version);
    EXPECT_TRUE(migrated.has_value()) << migrated.error();
    EXPECT_EQ(schema_version(connection).value(), version);
    return connection;
}

// Keeps the progress output of init_db out of the test log. The Result goes back unchecked, so
// tests that expect a failure can use it too. GoogleTest allows one capture at a time, so it must
// not be called while another is open.
Result<Connection> quiet_init(StoragePaths const& paths)
{
    testing::internal::CaptureStdout();
    auto connection = init_db(paths, KEY);
    testing::internal::GetCapturedStdout();
    return connection;
}

// A failed ASSERT leaves only this helper: the test is marked as failed, with the SQL in the
// message, but carries on with its next line.
void exec_ok(Connection& connection, std::string const& sql)
{
    auto done = connection.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
}

// A failed query gives -1, which no row count can equal, so the caller's comparison fails as well.
std::int64_t count(Connection& connection, std::string const& sql)
{
    auto value = connection.query_integer(sql);
    EXPECT_TRUE(value.has_value()) << sql << ": " << value.error();
    return value.value_or(-1);
}

// Reads the first column of the first row through the C API, which turns a number into text: an
// amount of 12.5 comes back as "12.5". A null comes back as the word "NULL", which the foreign key
// test compares with.
std::string text(Connection& connection, std::string const& sql)
{
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    EXPECT_TRUE(statement->step().value_or(false)) << sql;
    auto const* value = reinterpret_cast<char const*>(sqlite3_column_text(statement->handle(), 0));
    return value ? value : "NULL";
}

// "name TYPE [pk] [notnull] [=default]" for every column, in order.
std::string describe_columns(Connection& connection, std::string const& table)
{
    auto info = connection.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
    EXPECT_TRUE(info.has_value());
    info->bind(1, table);
    // The text is held in a raw form at first: name and type, then \x01 if the column is NOT NULL,
    // then \x02 and the default if there is one.
    struct Column {
        std::string text;
        std::int64_t pk;
    };
    std::vector<Column> columns;
    // Whether a column may be marked pk depends on how many key columns the table has, which is
    // known only after the last one is read; hence the two passes.
    int pk_columns = 0;
    while (info->step().value()) {
        std::string line = info->text(0).value() + " " + info->text(1).value();
        // SQLite gives the column's place in the primary key counted from 1, and 0 for a column
        // outside it.
        auto pk = info->integer(4).value();
        pk_columns += pk > 0;
        columns.push_back({ line, pk });
        if (info->integer(2).value())
            columns.back().text += "\x01";
        // The default is the SQL text as declared, quotes included, so a text default shows as
        // ='USD' and a number as =0.
        if (auto dflt = info->optional_text(3).value())
            columns.back().text += "\x02" + *dflt;
    }
    std::string out;
    for (auto& column : columns) {
        // Cuts at the first marker, or keeps the whole text if there is none. The raw "role
        // TEXT\x01\x02'DEBTOR'" becomes "role TEXT", and the lines below bring it to "role TEXT
        // notnull ='DEBTOR'".
        std::string line = column.text.substr(0, column.text.find_first_of("\x01\x02"));
        // In a table whose key spans several columns none of them is marked, so the description
        // does not show such a key.
        if (column.pk && pk_columns == 1)
            line += " pk";
        if (column.text.find('\x01') != std::string::npos)
            line += " notnull";
        if (auto at = column.text.find('\x02'); at != std::string::npos)
            line += " =" + column.text.substr(at + 1);
        out += (out.empty() ? "" : ", ") + line;
    }
    return out;
}

// Collects the SQL text of each statement that starts on the connection while body runs, in order.
// An ASSERT inside body leaves only body, so the trace is still switched off afterwards.
std::vector<std::string> trace_statements(Connection& connection, auto&& body)
{
    std::vector<std::string> statements;
    // The callback is a plain C function pointer and can capture nothing, so the vector reaches it
    // through the context argument.
    sqlite3_trace_v2(
        connection.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* sql) {
            // The text belongs to SQLite, so it is copied into the vector during the call.
            static_cast<std::vector<std::string>*>(context)->push_back(static_cast<char const*>(sql));
            return 0;
        },
        &statements);
    body();
    // Must come before the return: a trace left on would write to a vector the function no longer
    // owns.
    sqlite3_trace_v2(connection.handle(), 0, nullptr, nullptr);
    return statements;
}

// Names only the ten columns that exist at version 9, so it works both before step 10 and after
// it, where the winning_ columns take their defaults. The id is built from code and organization,
// so the same code can be added for two organizations.
void insert_connector(Connection& connection, std::string const& code, std::string const& status,
    std::string const& organization = "org-1")
{
    auto insert = connection.prepare(
        "INSERT INTO local_connectors (id, connector_code, organization_id, tier, status, credential_value, "
        "configuration, source_device_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'TIER1', ?4, X'7b7d', '{}', 'dev', '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00')");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(
        insert->bind(1, "id-" + code + "-" + organization).bind(2, code).bind(3, organization).bind(4, status).run());
}

// The device is given as one byte and stored as 16 copies of it, so 0x0a reads back as 0A sixteen
// times. A device and sequence pair may be used once per database, since sync_events holds them
// unique.
void insert_event(Connection& connection, std::string const& organization, std::string const& entity_type,
    std::string const& event_type, std::string const& entity_id, std::int64_t clock, std::uint8_t device,
    std::int64_t sequence)
{
    // Runs on across all tests in the process, so no two events share an id.
    static int next_id = 0;
    std::vector<std::uint8_t> device_id(16, device);
    auto insert = connection.prepare(
        "INSERT INTO sync_events (id, organization_id, device_id, event_type, entity_type, entity_id, payload, "
        "sequence, logical_clock, created_at, local_received_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, X'', ?7, ?8, 't', 't')");
    ASSERT_TRUE(insert.has_value());
    // The parameters take clock before sequence, while the statement binds sequence as ?7 and
    // clock as ?8; swapping them would compile and change which event wins.
    ASSERT_TRUE(insert->bind(1, "event-" + std::to_string(++next_id))
                    .bind(2, organization)
                    .bind_blob(3, device_id)
                    .bind(4, event_type)
                    .bind(5, entity_type)
                    .bind(6, entity_id)
                    .bind(7, sequence)
                    .bind(8, clock)
                    .run());
}

}

// ---- the schema at the current version -----------------------------------------------------

TEST(Schema, every_table_has_its_columns_in_order_with_types_constraints_and_defaults)
{
    // The columns text is in the form describe_columns gives, so the two compare as whole strings.
    struct Table {
        char const* name;
        char const* columns;
    };
    // The order counts: it is the order in which the migrations create the tables, and it is
    // compared at the end. A table added by a new step goes where that step creates it.
    Table const tables[] = {
        { "debtors",
            "id TEXT pk, organization_id TEXT notnull, name TEXT notnull, surname TEXT notnull, email TEXT, phone "
            "TEXT, data JSON notnull ='{}', created_at DATETIME =CURRENT_TIMESTAMP, updated_at DATETIME "
            "=CURRENT_TIMESTAMP, photo_path TEXT, role TEXT notnull ='DEBTOR', deleted TEXT notnull ='false'" },
        { "debts",
            "id TEXT pk, debtor_id TEXT notnull, amount REAL, currency TEXT ='USD', status TEXT ='ACTIVE', due_date "
            "DATETIME, description TEXT, data JSON ='{}', created_at DATETIME =CURRENT_TIMESTAMP, updated_at DATETIME "
            "=CURRENT_TIMESTAMP" },
        { "documents",
            "id TEXT pk, entity_id TEXT notnull, entity_type TEXT notnull, file_name TEXT notnull, file_path TEXT "
            "notnull, file_type TEXT notnull, file_size INTEGER, category TEXT notnull, description TEXT, uploaded_by "
            "TEXT, is_primary BOOLEAN =0, data JSON ='{}', created_at DATETIME =CURRENT_TIMESTAMP" },
        { "communications",
            "id TEXT pk, debtor_id TEXT notnull, type TEXT notnull, direction TEXT notnull, content TEXT, duration "
            "INTEGER, created_by TEXT, data JSON ='{}', created_at DATETIME =CURRENT_TIMESTAMP, deleted TEXT notnull "
            "='false', connector_code TEXT, send_attempt_id TEXT" },
        { "audit_log",
            "id TEXT pk, action TEXT notnull, details TEXT, debtor_id TEXT, record_count INTEGER, created_at DATETIME "
            "=CURRENT_TIMESTAMP" },
        { "actions",
            "id TEXT pk, debtor_id TEXT notnull, type TEXT notnull, status TEXT ='PENDING', assigned_to TEXT, due_date "
            "DATETIME, description TEXT, data JSON ='{}', created_at DATETIME =CURRENT_TIMESTAMP, updated_at DATETIME "
            "=CURRENT_TIMESTAMP, deleted TEXT notnull ='false'" },
        { "organization_keys",
            "id INTEGER pk, organization_id TEXT notnull, key_material BLOB notnull, created_at DATETIME notnull, "
            "updated_at DATETIME" },
        { "calendar_events",
            "id TEXT pk, organization_id TEXT notnull, title TEXT notnull, description TEXT, start_date DATETIME "
            "notnull, end_date DATETIME notnull, all_day BOOLEAN =0, event_type TEXT notnull ='MANUAL', debtor_id "
            "TEXT, data JSON ='{}', created_at DATETIME =CURRENT_TIMESTAMP, updated_at DATETIME =CURRENT_TIMESTAMP" },
        { "debtor_relations",
            "id TEXT pk, organization_id TEXT notnull, debtor_id TEXT notnull, related_debtor_id TEXT notnull, "
            "relation_type TEXT notnull, created_at DATETIME =CURRENT_TIMESTAMP" },
        { "sync_events",
            "id TEXT pk, organization_id TEXT notnull, device_id BLOB notnull, event_type TEXT notnull, entity_type "
            "TEXT notnull, entity_id TEXT, payload BLOB notnull, sequence INTEGER notnull, logical_clock INTEGER "
            "notnull, created_at DATETIME notnull, local_received_at DATETIME notnull" },
        { "sync_state",
            "device_id BLOB pk, organization_id TEXT notnull, sequence_counter INTEGER notnull =0, logical_clock "
            "INTEGER notnull =0, updated_at DATETIME" },
        { "sync_delivery",
            "local_device_id BLOB notnull, peer_device_id BLOB notnull, origin_device_id BLOB notnull, organization_id "
            "TEXT notnull, watermark INTEGER notnull =0, gap_set TEXT notnull ='', updated_at DATETIME" },
        { "sync_peers",
            "id TEXT pk, organization_id TEXT notnull, peer_name TEXT, peer_type TEXT, role TEXT, status TEXT, "
            "last_seen_at DATETIME, last_successful_sync DATETIME, last_endpoint TEXT, is_trusted BOOLEAN =1, "
            "created_at DATETIME, updated_at DATETIME" },
        { "history_records",
            "entity_type TEXT notnull, entity_id TEXT notnull, field_name TEXT notnull, losing_value TEXT, "
            "losing_event_id TEXT notnull, winning_event_id TEXT notnull, reconciled_at DATETIME notnull" },
        { "pending_events",
            "event_id TEXT pk, reason TEXT notnull, depends_on_entity_type TEXT notnull, depends_on_entity_id TEXT "
            "notnull, added_at DATETIME notnull" },
        { "entity_field_state",
            "entity_type TEXT notnull, entity_id TEXT notnull, field_name TEXT notnull, winning_event_id TEXT notnull, "
            "winning_logical_clock INTEGER notnull, winning_device_id BLOB notnull, winning_sequence INTEGER notnull, "
            "updated_at DATETIME" },
        { "local_connectors",
            "id TEXT pk, connector_code TEXT notnull, organization_id TEXT notnull, tier TEXT notnull, status TEXT "
            "notnull, credential_value BLOB notnull, configuration TEXT notnull, source_device_id TEXT notnull, "
            "created_at DATETIME notnull, updated_at DATETIME notnull, winning_logical_clock INTEGER notnull =-1, "
            "winning_device_id BLOB notnull =X'', winning_sequence INTEGER notnull =-1" },
        { "local_connector_usage",
            "id TEXT pk, connector_code TEXT notnull, operation_type TEXT notnull, debtor_id TEXT, message_log_id "
            "TEXT, units_used INTEGER, unit_type TEXT, cost_estimate REAL, created_at DATETIME" },
        { "connector_sync_state",
            "id TEXT pk, connector_code TEXT notnull, last_synced_at DATETIME, last_synced_usage_id TEXT, "
            "pending_count INTEGER" },
        { "compliance_rules",
            "id INTEGER pk, organization_id TEXT notnull, quiet_hours_enabled BOOLEAN notnull =0, quiet_hours_timezone "
            "TEXT, quiet_hours_start TEXT, quiet_hours_end TEXT, quiet_hours_days JSON notnull ='[]', "
            "quiet_hours_action TEXT notnull ='BLOCK', contact_limit_enabled BOOLEAN notnull =0, contact_limit_count "
            "INTEGER, contact_limit_period TEXT, disclosure_text TEXT, updated_at DATETIME notnull" },
        { "recommendations",
            "id TEXT pk, organization_id TEXT notnull, debtor_id TEXT notnull, ai_connector_code TEXT notnull, "
            "created_by TEXT notnull, source TEXT notnull, channel TEXT notnull, priority TEXT notnull, tone TEXT "
            "notnull, timing TEXT notnull, draft_subject TEXT, draft_body TEXT notnull, rationale TEXT, risk_flags "
            "TEXT notnull ='[]', prompt_version TEXT notnull, status TEXT notnull, created_at DATETIME notnull, "
            "decided_at DATETIME, superseded_by TEXT, snapshot_hash TEXT notnull" },
        { "send_reservations",
            "id TEXT pk, organization_id TEXT notnull, debtor_id TEXT notnull, connector_code TEXT notnull, channel "
            "TEXT notnull, reserved_at DATETIME notnull, released_at DATETIME, release_reason TEXT" },
        { "send_attempts",
            "id TEXT pk, recommendation_id TEXT notnull, reservation_id TEXT notnull, debtor_id TEXT notnull, "
            "organization_id TEXT notnull, connector_code TEXT notnull, attempted_at DATETIME notnull, state TEXT "
            "notnull, finalized_at DATETIME, payload_snapshot BLOB" },
        { "debtor_counts", "organization_id TEXT pk, active_debtors INTEGER notnull" },
        { "debtor_debt_totals",
            "organization_id TEXT notnull, debtor_id TEXT notnull, currency TEXT, total_amount REAL notnull" },
        { "debtor_debt_totals_stale", "debtor_id TEXT pk notnull" },
    };
    test::TempDir dir;
    auto connection = quiet_init(paths_in(dir)).value();
    // Ordering by rowid gives the tables in the order their entries were made. Nothing is filtered
    // out, so a table missing from the list above makes the last comparison fail.
    std::string created_order;
    auto names = connection.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    while (names->step().value())
        created_order += (created_order.empty() ? "" : ",") + names->text(0).value();
    std::string expected_order;
    for (auto const& table : tables) {
        SCOPED_TRACE(table.name);
        // A table that does not exist gives no columns and so an empty description, which fails
        // here under its own name.
        EXPECT_EQ(describe_columns(connection, table.name), table.columns);
        expected_order += (expected_order.empty() ? "" : ",") + std::string(table.name);
    }
    EXPECT_EQ(created_order, expected_order);
}

TEST(Schema, every_index_exists_on_its_columns)
{
    struct Index {
        char const* name;
        char const* table;
        char const* columns;  // "unique " first for unique indexes; " DESC" after a descending column
    };
    // Compared are the table, uniqueness and key columns, not a WHERE clause, so two entries may
    // look alike, as idx_debtors_org and idx_debtors_related_persons do. A new index needs an
    // entry here, or the count below fails.
    Index const indexes[] = {
        { "idx_debtors_org", "debtors", "organization_id" },
        { "idx_debtors_name", "debtors", "name" },
        { "idx_debtors_surname", "debtors", "surname" },
        { "idx_documents_entity_id", "documents", "entity_id" },
        { "idx_documents_category", "documents", "category" },
        { "idx_communications_debtor_id", "communications", "debtor_id" },
        { "idx_communications_send_attempt", "communications", "send_attempt_id" },
        { "idx_actions_debtor_id", "actions", "debtor_id" },
        { "idx_debts_debtor_id", "debts", "debtor_id" },
        { "idx_actions_status", "actions", "status" },
        { "idx_calendar_events_dates", "calendar_events", "start_date, end_date" },
        { "idx_calendar_events_debtor_id", "calendar_events", "debtor_id" },
        { "idx_debtor_relations_unique", "debtor_relations", "unique debtor_id, related_debtor_id, relation_type" },
        { "idx_debtor_relations_debtor", "debtor_relations", "debtor_id" },
        { "idx_debtor_relations_related", "debtor_relations", "related_debtor_id" },
        { "idx_sync_events_org", "sync_events", "organization_id" },
        { "idx_sync_events_device", "sync_events", "device_id" },
        { "idx_sync_events_created", "sync_events", "created_at" },
        { "idx_sync_delivery_pair", "sync_delivery", "local_device_id, peer_device_id" },
        { "idx_sync_peers_org", "sync_peers", "organization_id" },
        { "idx_sync_peers_status", "sync_peers", "status" },
        { "idx_pending_events_depends", "pending_events", "depends_on_entity_type, depends_on_entity_id" },
        { "idx_local_connectors_org_code", "local_connectors", "unique organization_id, connector_code" },
        { "idx_local_connectors_status", "local_connectors", "status" },
        { "idx_recommendations_debtor", "recommendations", "organization_id, debtor_id, created_at DESC" },
        { "idx_recommendations_org_status", "recommendations", "organization_id, status" },
        { "idx_send_reservations_window", "send_reservations", "organization_id, debtor_id, channel, reserved_at" },
        { "idx_send_reservations_active", "send_reservations", "organization_id, debtor_id, channel, released_at" },
        { "idx_send_attempts_state", "send_attempts", "organization_id, state, attempted_at" },
        { "idx_send_attempts_recommendation", "send_attempts", "organization_id, recommendation_id" },
        { "idx_debtor_debt_totals_list", "debtor_debt_totals", "organization_id, debtor_id, currency, total_amount" },
        { "idx_debtor_debt_totals_debtor", "debtor_debt_totals", "debtor_id" },
        { "idx_debts_due_date", "debts", "due_date" },
        { "idx_actions_status_due_date", "actions", "status, due_date" },
        { "idx_debtors_related_persons", "debtors", "organization_id" },
        { "idx_debtors_primary_list", "debtors", "organization_id, surname, name" },
        { "idx_debtors_search", "debtors",
            "organization_id, deleted, role, name, surname, email, phone, (expression), (expression), (expression)" },
    };
    test::TempDir dir;
    auto connection = quiet_init(paths_in(dir)).value();
    // The name pattern leaves out the indexes SQLite makes by itself for keys and unique
    // constraints, whose names start with sqlite_autoindex_.
    EXPECT_EQ(count(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"),
        static_cast<std::int64_t>(std::size(indexes)));
    for (auto const& index : indexes) {
        SCOPED_TRACE(index.name);
        auto owner = connection.prepare("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?1");
        owner->bind(1, index.name);
        ASSERT_TRUE(owner->step().value());
        EXPECT_EQ(owner->text(0).value(), index.table);
        // Uniqueness is listed per table, so the lookup goes through the table the test expects,
        // which was confirmed just above.
        auto unique = connection.prepare("SELECT \"unique\" FROM pragma_index_list(?1) WHERE name = ?2");
        unique->bind(1, index.table).bind(2, index.name);
        ASSERT_TRUE(unique->step().value());
        std::string described = unique->integer(0).value() ? "unique " : "";
        // Besides the declared columns, index_xinfo lists the ones SQLite adds to find the row;
        // key = 1 drops those. Ordering by seqno keeps the declared order, which decides what the
        // index can be used for.
        auto columns
            = connection.prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
        columns->bind(1, index.name);
        bool first = true;
        while (columns->step().value()) {
            // An indexed expression has no column name and comes back as null, so its place and
            // number are checked but not its content.
            auto const name = columns->optional_text(0).value();
            // For idx_recommendations_debtor this builds "organization_id, debtor_id, created_at
            // DESC" over three rounds.
            described
                += (first ? "" : ", ") + name.value_or("(expression)") + (columns->integer(1).value() ? " DESC" : "");
            first = false;
        }
        EXPECT_EQ(described, index.columns);
    }
}

TEST(Schema, foreign_keys_cascade_set_null_and_restrict_as_declared)
{
    test::TempDir dir;
    auto db = quiet_init(paths_in(dir)).value();
    // Foreign keys are enforced, so parents go in before the rows that point at them, here and in
    // all the inserts that follow.
    exec_ok(db,
        "INSERT INTO debtors (id, organization_id, name, surname) VALUES ('d1', 'o', 'A', 'B'), ('d2', 'o', 'C', 'D')");
    exec_ok(db, "INSERT INTO debts (id, debtor_id) VALUES ('debt', 'd1')");
    exec_ok(db,
        "INSERT INTO documents (id, entity_id, entity_type, file_name, file_path, file_type, category) "
        "VALUES ('doc', 'd1', 'debtor', 'f', 'p', 't', 'id_card')");
    exec_ok(db, "INSERT INTO communications (id, debtor_id, type, direction) VALUES ('comm', 'd1', 'NOTE', 'INBOUND')");
    exec_ok(db, "INSERT INTO actions (id, debtor_id, type) VALUES ('act', 'd1', 'CALL')");
    // One relation in each direction, so that d1 stands once in debtor_id and once in
    // related_debtor_id and both references are put to the test.
    exec_ok(db,
        "INSERT INTO debtor_relations (id, organization_id, debtor_id, related_debtor_id, relation_type) "
        "VALUES ('r1', 'o', 'd1', 'd2', 'GUARANTOR'), ('r2', 'o', 'd2', 'd1', 'PLEDGER')");
    exec_ok(db,
        "INSERT INTO calendar_events (id, organization_id, title, start_date, end_date, debtor_id) "
        "VALUES ('cal', 'o', 't', 's', 'e', 'd1')");
    // This row points at the debtor and at the communication; the second link is later reached
    // only through the cascade that removes the communication.
    exec_ok(db,
        "INSERT INTO local_connector_usage (id, connector_code, operation_type, debtor_id, message_log_id) "
        "VALUES ('use', 'c', 'send', 'd1', 'comm')");
    exec_ok(db,
        "INSERT INTO recommendations (id, organization_id, debtor_id, ai_connector_code, created_by, source, "
        "channel, priority, tone, timing, draft_body, prompt_version, status, created_at, snapshot_hash) "
        "VALUES ('rec', 'o', 'd1', 'gemini-ai', 'u', 'AI', 'email', 'HIGH', 'FIRM', 'NOW', 'b', 'v1', "
        "'ACCEPTED', 'now', 'h')");
    exec_ok(db,
        "INSERT INTO send_reservations (id, organization_id, debtor_id, connector_code, channel, reserved_at) "
        "VALUES ('res', 'o', 'd1', 'resend-email', 'email', 'now')");
    // The attempt points at both the recommendation and the reservation, which sets up the two
    // refusals below.
    exec_ok(db,
        "INSERT INTO send_attempts (id, recommendation_id, reservation_id, debtor_id, organization_id, "
        "connector_code, attempted_at, state) VALUES ('att', 'rec', 'res', 'd1', 'o', 'resend-email', 'now', "
        "'IN_PROGRESS')");

    // The attempt holds the recommendation: the debtor delete that would cascade to it fails whole.
    auto restricted = db.exec("DELETE FROM debtors WHERE id = 'd1'");
    ASSERT_FALSE(restricted.has_value());
    EXPECT_EQ(restricted.error(), "FOREIGN KEY constraint failed");
    // The debt would have gone by cascade, so finding it still there shows that the refused
    // statement undid all its effects.
    EXPECT_EQ(count(db, "SELECT count(*) FROM debts"), 1);
    // The reservation is held by the same attempt, this time without a cascade in between.
    EXPECT_FALSE(db.exec("DELETE FROM send_reservations WHERE id = 'res'").has_value());

    // Once the attempt is gone nothing restricts the debtor any more, and the same delete passes.
    exec_ok(db, "DELETE FROM send_attempts");
    exec_ok(db, "DELETE FROM debtors WHERE id = 'd1'");
    // Every row in these tables hung on d1; both relations go, although the second debtor d2
    // stays.
    for (auto table : { "debts", "documents", "communications", "actions", "recommendations", "debtor_relations" }) {
        SCOPED_TRACE(table);
        EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + table), 0);
    }
    // Calendar events and usage rows outlive the debtor and only lose their links.
    EXPECT_EQ(text(db, "SELECT debtor_id FROM calendar_events"), "NULL");
    EXPECT_EQ(text(db, "SELECT debtor_id FROM local_connector_usage"), "NULL");
    // Two steps lead here: the debtor's delete removes the communication, and that removal sets
    // this link to null.
    EXPECT_EQ(text(db, "SELECT message_log_id FROM local_connector_usage"), "NULL");
}

TEST(Schema, defaults_checks_and_unique_constraints_hold)
{
    test::TempDir dir;
    auto db = quiet_init(paths_in(dir)).value();
    exec_ok(db, "INSERT INTO debtors (id, organization_id, name, surname) VALUES ('d1', 'o', 'A', 'B')");
    // Joining with || gives null as soon as one part is null, so a single missing default turns
    // the whole text into "NULL" and fails the comparison.
    EXPECT_EQ(text(db, "SELECT data || '|' || role || '|' || deleted FROM debtors"), "{}|DEBTOR|false");
    exec_ok(db, "INSERT INTO debts (id, debtor_id) VALUES ('debt', 'd1')");
    EXPECT_EQ(text(db, "SELECT currency || '|' || status FROM debts"), "USD|ACTIVE");
    exec_ok(db, "INSERT INTO actions (id, debtor_id, type) VALUES ('a', 'd1', 'CALL')");
    EXPECT_EQ(text(db, "SELECT status FROM actions"), "PENDING");
    exec_ok(db,
        "INSERT INTO calendar_events (id, organization_id, title, start_date, end_date) VALUES ('c', 'o', 't', 's', "
        "'e')");
    EXPECT_EQ(text(db, "SELECT event_type FROM calendar_events"), "MANUAL");
    // CURRENT_TIMESTAMP gives the engine's own form: date, a blank, time, no offset.
    auto created = text(db, "SELECT created_at FROM debtors");
    // A form such as 2025-01-01 00:00:00 has 19 characters, with the blank at index 10; an ISO
    // form with T and an offset would fail one check or the other.
    EXPECT_EQ(created.size(), 19u) << created;
    EXPECT_EQ(created[10], ' ');

    struct Refused {
        char const* sql;
        char const* error;
    };
    // The messages are compared in full, so each case must fail for its own reason. Where two rows
    // are inserted, the first is acceptable alone and the second breaks the rule; the statement
    // fails as a whole, so the cases leave no rows behind for each other.
    Refused const refused[] = {
        { "INSERT INTO organization_keys (id, organization_id, key_material, created_at) VALUES (2, 'o', X'00', 'now')",
            "CHECK constraint failed: id = 1" },
        { "INSERT INTO compliance_rules (id, organization_id, updated_at) VALUES (2, 'o', 'now')",
            "CHECK constraint failed: id = 1" },
        { "INSERT INTO debtor_relations (id, organization_id, debtor_id, related_debtor_id, relation_type) "
          "VALUES ('r1', 'o', 'd1', 'd1', 'G'), ('r2', 'o', 'd1', 'd1', 'G')",
            "UNIQUE constraint failed: debtor_relations.debtor_id, debtor_relations.related_debtor_id, "
            "debtor_relations.relation_type" },
        { "INSERT INTO local_connectors (id, connector_code, organization_id, tier, status, credential_value, "
          "configuration, source_device_id, created_at, updated_at) VALUES "
          "('c1', 'resend-email', 'o', 'TIER1', 'ENABLED', X'', '{}', 's', 'n', 'n'), "
          "('c2', 'resend-email', 'o', 'TIER1', 'ENABLED', X'', '{}', 's', 'n', 'n')",
            "UNIQUE constraint failed: local_connectors.organization_id, local_connectors.connector_code" },
        { "INSERT INTO sync_events (id, organization_id, device_id, event_type, entity_type, payload, sequence, "
          "logical_clock, created_at, local_received_at) VALUES "
          "('e1', 'o', X'01', 'ENTITY_UPDATED', 'debtor', X'', 1, 1, 'n', 'n'), "
          "('e2', 'o', X'01', 'ENTITY_UPDATED', 'debtor', X'', 1, 2, 'n', 'n')",
            "UNIQUE constraint failed: sync_events.device_id, sync_events.sequence" },
        { "INSERT INTO debts (id, debtor_id) VALUES ('orphan', 'nobody')", "FOREIGN KEY constraint failed" },
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.sql);
        auto result = db.exec(c.sql);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
    // The same insert as the first refused one, with id 1 in place of 2, so it was the id alone
    // that the check turned down.
    exec_ok(db,
        "INSERT INTO organization_keys (id, organization_id, key_material, created_at) VALUES (1, 'o', X'00', 'now')");
}

// ---- running the steps ----------------------------------------------------------------------

TEST(Migrations, a_new_file_reaches_the_current_version_through_one_commit_a_step)
{
    test::TempDir dir;
    // open_raw leaves the file unmigrated, so the trace can be set before the first step runs.
    auto connection = open_raw(paths_in(dir));
    std::vector<std::string> statements;
    statements = trace_statements(connection, [&] { ASSERT_TRUE(run_migrations(connection).has_value()); });
    std::vector<std::string> markers;
    // Keeps the transaction bounds and both uses of user_version, reading and setting, and drops
    // the statements that build tables, so the test does not depend on what a step contains.
    for (auto const& sql : statements)
        if (sql.starts_with("BEGIN") || sql == "COMMIT" || sql.starts_with("PRAGMA user_version"))
            markers.push_back(sql);
    // The version is read once, before the first step, and not again between steps.
    std::vector<std::string> expected { "PRAGMA user_version" };
    for (int step = 1; step <= CURRENT_SCHEMA_VERSION; ++step) {
        expected.push_back("BEGIN DEFERRED");
        expected.push_back("PRAGMA user_version = " + std::to_string(step));
        expected.push_back("COMMIT");
    }
    EXPECT_EQ(markers, expected);
    // The number is written out beside the constant used above, so raising CURRENT_SCHEMA_VERSION
    // makes this line fail until it is changed too.
    EXPECT_EQ(schema_version(connection).value(), 14);
}

TEST(Migrations, a_file_at_the_current_version_runs_nothing_but_the_version_read)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    {
        // The inner scope closes this connection before the file is opened again, so the version
        // is read from the file by a fresh one.
        auto first = quiet_init(paths).value();
    }
    auto connection = open_raw(paths);
    auto statements = trace_statements(connection, [&] { ASSERT_TRUE(run_migrations(connection).has_value()); });
    EXPECT_EQ(statements, std::vector<std::string> { "PRAGMA user_version" });

    // A file from a later version is left as it is: the run succeeds, executes no step and does
    // not lower the number.
    exec_ok(connection, "PRAGMA user_version = 40");
    statements = trace_statements(connection, [&] { ASSERT_TRUE(run_migrations(connection).has_value()); });
    EXPECT_EQ(statements, std::vector<std::string> { "PRAGMA user_version" });
}

TEST(Migrations, every_earlier_version_reaches_the_current_one_and_keeps_its_rows)
{
    // Starts from every version below the current one, each in a directory of its own. Version 0
    // has no tables, so that round checks the final version only.
    for (int version = 0; version < CURRENT_SCHEMA_VERSION; ++version) {
        SCOPED_TRACE(version);
        test::TempDir dir;
        auto paths = paths_in(dir);
        auto old = open_at_version(paths, version);
        {
            // Rows go only into tables that exist at the version in hand, and name only columns
            // that it has.
            if (version >= 1) {
                exec_ok(old,
                    "INSERT INTO debtors (id, organization_id, name, surname, data) VALUES ('d1', 'o', 'Ann', 'Lee', "
                    "'{\"k\":1}')");
                exec_ok(old, "INSERT INTO debts (id, debtor_id, amount) VALUES ('debt1', 'd1', 12.5)");
                exec_ok(old,
                    "INSERT INTO communications (id, debtor_id, type, direction, content) VALUES ('c1', 'd1', 'NOTE', "
                    "'INBOUND', 'hi')");
                exec_ok(old, "INSERT INTO audit_log (id, action) VALUES ('a1', 'INSERT')");
            }
            if (version >= 3)
                exec_ok(old, "INSERT INTO actions (id, debtor_id, type) VALUES ('act1', 'd1', 'CALL')");
            // At version 9 the connector needs an event that agrees with it, as step 10 refuses
            // rows without one. Here an ENABLED row goes with a CONNECTOR_ENABLED event of clock
            // 4, device 0x0a and sequence 2.
            if (version >= 9) {
                insert_connector(old, "resend-email", "ENABLED");
                insert_event(old, "org-1", "connector", "CONNECTOR_ENABLED", "resend-email", 4, 0x0a, 2);
            }
        }
        // The same connection goes on from the old version, as init_db's last step would.
        auto migrated = run_migrations(old);
        ASSERT_TRUE(migrated.has_value()) << migrated.error();
        auto* connection = &old;
        EXPECT_EQ(schema_version(*connection).value(), 14);
        if (version >= 1) {
            // The columns role, deleted and photo_path were not given when the row was inserted;
            // ifnull is needed because a null path would turn the whole joined text into null.
            EXPECT_EQ(text(*connection,
                          "SELECT name || surname || data || role || deleted || ifnull(photo_path, '-') FROM debtors"),
                "AnnLee{\"k\":1}DEBTORfalse-");
            EXPECT_EQ(text(*connection, "SELECT amount FROM debts"), "12.5");
            // The text "hifalse--" is the content "hi", deleted "false", and a dash each for the
            // two columns that stay null in an old row.
            EXPECT_EQ(text(*connection,
                          "SELECT content || deleted || ifnull(connector_code, '-') || ifnull(send_attempt_id, '-') "
                          "FROM communications"),
                "hifalse--");
            EXPECT_EQ(count(*connection, "SELECT count(*) FROM audit_log"), 1);
        }
        // The action was inserted without a deleted value, at every version from 3 on, and has to
        // end up with the default.
        if (version >= 3) {
            EXPECT_EQ(text(*connection, "SELECT deleted FROM actions"), "false");
        }
        if (version >= 9) {
            // Step 10 moves the winner of a connector's latest event into its row; rows written
            // after step 10 keep the defaults until synchronization records a winner.
            EXPECT_EQ(text(*connection,
                          "SELECT winning_logical_clock || '/' || hex(winning_device_id) || '/' || winning_sequence "
                          "FROM local_connectors"),
                version == 9 ? "4/0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A/2" : "-1//-1");
        }
    }
}

TEST(Migrations, step_10_backfills_each_connector_from_its_latest_matching_event)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    {
        // The events are written before step 10 has run; the statuses agree with the expected
        // winners, since the step refuses rows that do not.
        auto old = open_at_version(paths, 9);
        // resend-email: the highest clock wins; other organizations, entity types and event types do not match.
        insert_connector(old, "resend-email", "ENABLED");
        insert_event(old, "org-1", "connector", "CONNECTOR_DISABLED", "resend-email", 5, 0x01, 1);
        // The expected winner, at clock 7 over clock 5. The three events after it carry higher
        // clocks and each differs in one respect, so a filter that was left out would show as 99
        // for the organization, 98 for the entity type or 97 for the event type.
        insert_event(old, "org-1", "connector", "CONNECTOR_ENABLED", "resend-email", 7, 0x01, 2);
        insert_event(old, "org-2", "connector", "CONNECTOR_DISABLED", "resend-email", 99, 0x01, 3);
        insert_event(old, "org-1", "debtor", "CONNECTOR_DISABLED", "resend-email", 98, 0x01, 4);
        insert_event(old, "org-1", "connector", "CONNECTOR_CREDENTIAL_REPLACED", "resend-email", 97, 0x01, 5);
        // twilio-sms: equal clocks, the higher device id wins.
        insert_connector(old, "twilio-sms", "DISABLED");
        // The losing device has the higher sequence, 9 against 1, so the outcome also shows that
        // the device is compared before the sequence.
        insert_event(old, "org-1", "connector", "CONNECTOR_ENABLED", "twilio-sms", 3, 0x02, 9);
        insert_event(old, "org-1", "connector", "CONNECTOR_DISABLED", "twilio-sms", 3, 0x03, 1);
        // mocean-sms: equal clocks and devices, the higher sequence wins.
        insert_connector(old, "mocean-sms", "ENABLED");
        insert_event(old, "org-1", "connector", "CONNECTOR_DISABLED", "mocean-sms", 6, 0x04, 4);
        insert_event(old, "org-1", "connector", "CONNECTOR_ENABLED", "mocean-sms", 6, 0x04, 5);
    }
    auto connection = quiet_init(paths);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    // The winner is read as clock, device and sequence together, since a mix of values from two
    // events would be wrong even if each value existed.
    auto rows = connection->prepare("SELECT connector_code, winning_logical_clock, winning_device_id, winning_sequence "
                                    "FROM local_connectors ORDER BY connector_code");
    std::map<std::string, std::string> winners;
    while (rows->step().value())
        winners[rows->text(0).value()] = std::to_string(rows->integer(1).value()) + "/"
            + encode_hex(rows->blob(2).value()) + "/" + std::to_string(rows->integer(3).value());
    // Clock 7 and sequence 2 both belong to the second event seeded for this connector.
    EXPECT_EQ(winners["resend-email"], "7/" + encode_hex(std::vector<std::uint8_t>(16, 0x01)) + "/2");
    EXPECT_EQ(winners["twilio-sms"], "3/" + encode_hex(std::vector<std::uint8_t>(16, 0x03)) + "/1");
    EXPECT_EQ(winners["mocean-sms"], "6/" + encode_hex(std::vector<std::uint8_t>(16, 0x04)) + "/5");
}

TEST(Migrations, step_10_checks_refuse_connectors_that_disagree_with_their_events_and_keep_version_9)
{
    // The seed is a plain function pointer, so the lambdas below capture nothing and work on the
    // connection they are given.
    struct Case {
        char const* name;
        void (*seed)(Connection&);
        char const* error;
    };
    Case const cases[] = {
        { "a row without any matching event",
            [](Connection& db) {
                // The connector belongs to org-1, the helper's default, and the event to org-2, so
                // the event does not count for it.
                insert_connector(db, "resend-email", "ENABLED");
                insert_event(db, "org-2", "connector", "CONNECTOR_ENABLED", "resend-email", 1, 0x01, 1);
            },
            "migration 10 failed: 1 local_connectors rows have no matching event. Rollback. See "
            "CONNECTOR-EVENT-ORDER-SPEC §5.5." },
        { "an enabled row whose latest event disables it",
            [](Connection& db) {
                // Both events match; clock 2 beats clock 1 and disables the connector, while the
                // row still says ENABLED.
                insert_connector(db, "resend-email", "ENABLED");
                insert_event(db, "org-1", "connector", "CONNECTOR_ENABLED", "resend-email", 1, 0x01, 1);
                insert_event(db, "org-1", "connector", "CONNECTOR_DISABLED", "resend-email", 2, 0x01, 2);
            },
            "migration 10 failed: 1 local_connectors rows have status inconsistent with their latest matching "
            "event. Rollback. See §5.5." },
        { "a tie on clock and device judged by the higher sequence",
            [](Connection& db) {
                // The tie at clock 3 goes to sequence 2, which disables resend-email. The second
                // connector agrees with its event, so the count in the message has to be 1 and not
                // 2.
                insert_connector(db, "resend-email", "ENABLED");
                insert_connector(db, "twilio-sms", "ENABLED");
                insert_event(db, "org-1", "connector", "CONNECTOR_ENABLED", "resend-email", 3, 0x01, 1);
                insert_event(db, "org-1", "connector", "CONNECTOR_DISABLED", "resend-email", 3, 0x01, 2);
                insert_event(db, "org-1", "connector", "CONNECTOR_ENABLED", "twilio-sms", 3, 0x01, 3);
            },
            "migration 10 failed: 1 local_connectors rows have status inconsistent with their latest matching "
            "event. Rollback. See §5.5." },
        { "two rows without events are counted",
            [](Connection& db) {
                // Neither row has an event; both are counted whatever their status, and the
                // message names the number.
                insert_connector(db, "resend-email", "ENABLED");
                insert_connector(db, "twilio-sms", "DISABLED");
            },
            "migration 10 failed: 2 local_connectors rows have no matching event. Rollback. See "
            "CONNECTOR-EVENT-ORDER-SPEC §5.5." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto paths = paths_in(dir);
        {
            auto old = open_at_version(paths, 9);
            c.seed(old);
            // The file stands at version 9, so step 10 is the first to run and its error is the
            // one returned.
            auto migrated = run_migrations(old);
            ASSERT_FALSE(migrated.has_value());
            EXPECT_EQ(migrated.error(), c.error);
            // The step has to end its own transaction on failure, or the connection could not
            // begin another one.
            EXPECT_FALSE(old.in_transaction());
            EXPECT_EQ(schema_version(old).value(), 9);
            // Adding columns is part of the same transaction as the checks, so after the rollback
            // the table has none of them.
            EXPECT_EQ(
                count(old, "SELECT count(*) FROM pragma_table_info('local_connectors') WHERE name LIKE 'winning_%'"),
                0);
            // The same ten columns as before the step, so nothing else was added or lost either.
            EXPECT_EQ(count(old, "SELECT count(*) FROM pragma_table_info('local_connectors')"), 10);
        }
        // Every later open runs the step again and fails the same way.
        testing::internal::CaptureStdout();
        // Called directly and not through quiet_init, because the captured output is checked here.
        auto connection = init_db(paths, KEY);
        auto output = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(connection.has_value());
        EXPECT_EQ(connection.error(), c.error);
        // The line about running migrations has to be the last one printed: the failure is
        // reported through the Result and not on the output.
        EXPECT_TRUE(output.ends_with("Running migrations...\n")) << output;
    }
}

TEST(Migrations, step_12_adds_only_the_communications_columns_that_are_missing)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    {
        auto old = open_at_version(paths, 11);
        // Puts one of the two columns in place ahead of the step, which would fail with a
        // duplicate column if it added both without looking.
        exec_ok(old, "ALTER TABLE communications ADD COLUMN connector_code TEXT");
        EXPECT_TRUE(column_exists(old, "connector_code").value());
        // The lookup tells upper from lower case, so callers have to give the name exactly as it
        // was declared.
        EXPECT_FALSE(column_exists(old, "Connector_Code").value());
        EXPECT_FALSE(column_exists(old, "send_attempt_id").value());
    }
    auto connection = quiet_init(paths);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    EXPECT_EQ(schema_version(*connection).value(), CURRENT_SCHEMA_VERSION);
    // One and only one column of this name, so the step left the existing one alone.
    EXPECT_EQ(
        count(*connection, "SELECT count(*) FROM pragma_table_info('communications') WHERE name = 'connector_code'"),
        1);
    EXPECT_TRUE(column_exists(*connection, "send_attempt_id").value());
    // The index is made as well, even though the step had only part of its columns to add.
    EXPECT_EQ(
        count(*connection, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_communications_send_attempt'"), 1);
}

TEST(Migrations, a_failing_step_rolls_back_alone_and_leaves_the_earlier_steps_committed)
{
    {
        SCOPED_TRACE("duplicate role column in step 7");
        test::TempDir dir;
        auto paths = paths_in(dir);
        {
            auto old = open_at_version(paths, 6);
            // Step 7 adds a column of the same name, so this makes it fail with SQLite's own
            // message.
            exec_ok(old, "ALTER TABLE debtors ADD COLUMN role TEXT");
            // A row to be found again afterwards, as proof that the failed step cost no data.
            exec_ok(old, "INSERT INTO debtors (id, organization_id, name, surname) VALUES ('d1', 'o', 'A', 'B')");
        }
        auto connection = quiet_init(paths);
        ASSERT_FALSE(connection.has_value());
        EXPECT_EQ(connection.error(), "duplicate column name: role");
        // Opened without migrating, since init_db would only run into step 7 again and return no
        // connection to look through.
        auto raw = open_raw(paths);
        EXPECT_EQ(schema_version(raw).value(), 6);
        // This table comes from a later step than 6, so its absence shows that nothing after
        // version 6 was kept.
        EXPECT_EQ(count(raw, "SELECT count(*) FROM sqlite_master WHERE name = 'debtor_relations'"), 0);
        // The eight tables that version 6 already had must all be there still.
        EXPECT_EQ(count(raw,
                      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('debtors', 'debts', 'documents', 'communications', 'audit_log', 'actions', "
                      "'organization_keys', 'calendar_events')"),
            8);
        EXPECT_EQ(count(raw, "SELECT count(*) FROM debtors"), 1);
    }
    {
        SCOPED_TRACE("a name taken before step 3 of a new file");
        test::TempDir dir;
        auto paths = paths_in(dir);
        auto connection = open_raw(paths);
        // Tables and indexes share one set of names in SQLite, so this table blocks the index that
        // step 3 wants to create.
        exec_ok(connection, "CREATE TABLE idx_actions_status (x)");
        // Steps 1 and 2 run and commit within this same call before step 3 fails, unlike above,
        // where the earlier steps were done beforehand.
        auto migrated = run_migrations(connection);
        ASSERT_FALSE(migrated.has_value());
        EXPECT_EQ(migrated.error(), "there is already a table named idx_actions_status");
        EXPECT_FALSE(connection.in_transaction());
        EXPECT_EQ(schema_version(connection).value(), 2);
        // The debtors table comes from a step that was committed before the failure, so it stays.
        EXPECT_EQ(count(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'debtors'"), 1);
        // The actions table belongs to step 3 like the index that failed, so it is rolled back
        // with it.
        EXPECT_EQ(count(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'actions'"), 0);
    }
}

#include "database/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

namespace {

constexpr std::string_view READ_USER_VERSION_SQL = "PRAGMA user_version";
constexpr std::string_view COMMUNICATIONS_COLUMNS_SQL = "PRAGMA table_info(communications)";

// A step's statements, run in order inside the step's transaction.
using Statements = std::vector<std::string_view>;

// Later steps extend these tables with ALTER TABLE, so this text must stay as it is: with
// photo_path added here, step 5 would fail on a new file with a duplicate column. With foreign
// keys enforced, deleting a debtor takes its debts, documents and communications along, while
// audit_log names the debtor without a foreign key and keeps its rows.
Statements const& step_1()
{
    // The views point at string literals, which live as long as the program, so the list can be
    // built once and returned by reference.
    static Statements const statements {
        R"(CREATE TABLE IF NOT EXISTS debtors (
            id TEXT PRIMARY KEY,
            organization_id TEXT NOT NULL,
            name TEXT NOT NULL,
            surname TEXT NOT NULL,
            email TEXT,
            phone TEXT,
            data JSON NOT NULL DEFAULT '{}',
            created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
            updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
        ))",
        R"(CREATE TABLE IF NOT EXISTS debts (
            id TEXT PRIMARY KEY,
            debtor_id TEXT NOT NULL,
            amount REAL,
            currency TEXT DEFAULT 'USD',
            status TEXT DEFAULT 'ACTIVE',
            due_date DATETIME,
            description TEXT,
            data JSON DEFAULT '{}',
            created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
            updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
            FOREIGN KEY (debtor_id) REFERENCES debtors(id) ON DELETE CASCADE
        ))",
        R"(CREATE TABLE IF NOT EXISTS documents (
            id TEXT PRIMARY KEY,
            entity_id TEXT NOT NULL,
            entity_type TEXT NOT NULL,
            file_name TEXT NOT NULL,
            file_path TEXT NOT NULL,
            file_type TEXT NOT NULL,
            file_size INTEGER,
            category TEXT NOT NULL,
            description TEXT,
            uploaded_by TEXT,
            is_primary BOOLEAN DEFAULT 0,
            data JSON DEFAULT '{}',
            created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
            FOREIGN KEY (entity_id) REFERENCES debtors(id) ON DELETE CASCADE
        ))",
        R"(CREATE TABLE IF NOT EXISTS communications (
            id TEXT PRIMARY KEY,
            debtor_id TEXT NOT NULL,
            type TEXT NOT NULL,
            direction TEXT NOT NULL,
            content TEXT,
            duration INTEGER,
            created_by TEXT,
            data JSON DEFAULT '{}',
            created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
            FOREIGN KEY (debtor_id) REFERENCES debtors(id) ON DELETE CASCADE
        ))",
        R"(CREATE TABLE IF NOT EXISTS audit_log (
            id TEXT PRIMARY KEY,
            action TEXT NOT NULL,
            details TEXT,
            debtor_id TEXT,
            record_count INTEGER,
            created_at DATETIME DEFAULT CURRENT_TIMESTAMP
        ))",
        "CREATE INDEX IF NOT EXISTS idx_debtors_org ON debtors(organization_id)",
        "CREATE INDEX IF NOT EXISTS idx_debtors_name ON debtors(name)",
        "CREATE INDEX IF NOT EXISTS idx_debtors_surname ON debtors(surname)",
        "CREATE INDEX IF NOT EXISTS idx_documents_entity_id ON documents(entity_id)",
        "CREATE INDEX IF NOT EXISTS idx_documents_category ON documents(category)",
        "CREATE INDEX IF NOT EXISTS idx_communications_debtor_id ON communications(debtor_id)",
    };
    return statements;
}

Statements const& step_3()
{
    static Statements const statements {
        R"(CREATE TABLE IF NOT EXISTS actions (
            id TEXT PRIMARY KEY,
            debtor_id TEXT NOT NULL,
            type TEXT NOT NULL,
            status TEXT DEFAULT 'PENDING',
            assigned_to TEXT,
            due_date DATETIME,
            description TEXT,
            data JSON DEFAULT '{}',
            created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
            updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
            FOREIGN KEY (debtor_id) REFERENCES debtors(id) ON DELETE CASCADE
        ))",
        "CREATE INDEX IF NOT EXISTS idx_actions_debtor_id ON actions(debtor_id)",
        "CREATE INDEX IF NOT EXISTS idx_actions_status ON actions(status)",
    };
    return statements;
}

// The CHECK leaves 1 as the sole possible id, so the table holds at most one row: a second plain
// INSERT fails, and new key material has to update or replace the first.
Statements const& step_4()
{
    static Statements const statements {
        R"(CREATE TABLE IF NOT EXISTS organization_keys (
            id INTEGER PRIMARY KEY CHECK (id = 1),
            organization_id TEXT NOT NULL,
            key_material BLOB NOT NULL,
            created_at DATETIME NOT NULL,
            updated_at DATETIME
        ))",
    };
    return statements;
}

// SQLite's ADD COLUMN has no IF NOT EXISTS, so a second run would fail; the version number
// committed with the step keeps it to one run. Debtors already stored read NULL here.
Statements const& step_5()
{
    static Statements const statements { "ALTER TABLE debtors ADD COLUMN photo_path TEXT" };
    return statements;
}

// ON DELETE SET NULL instead of CASCADE: an event outlives its debtor and loses just the link,
// which is why debtor_id may be NULL here while actions require it.
Statements const& step_6()
{
    static Statements const statements {
        R"(CREATE TABLE IF NOT EXISTS calendar_events (
            id TEXT PRIMARY KEY,
            organization_id TEXT NOT NULL,
            title TEXT NOT NULL,
            description TEXT,
            start_date DATETIME NOT NULL,
            end_date DATETIME NOT NULL,
            all_day BOOLEAN DEFAULT 0,
            event_type TEXT NOT NULL DEFAULT 'MANUAL',
            debtor_id TEXT,
            data JSON DEFAULT '{}',
            created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
            updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
            FOREIGN KEY (debtor_id) REFERENCES debtors(id) ON DELETE SET NULL
        ))",
        "CREATE INDEX IF NOT EXISTS idx_calendar_events_dates ON calendar_events(start_date, end_date)",
        "CREATE INDEX IF NOT EXISTS idx_calendar_events_debtor_id ON calendar_events(debtor_id)",
    };
    return statements;
}

// Debtors already stored become 'DEBTOR': SQLite adds a NOT NULL column to a filled table only
// with a non-NULL default. The unique index covers direction and type, so A to B and B to A are
// two rows, and one pair can have several relation types, each once.
Statements const& step_7()
{
    static Statements const statements {
        "ALTER TABLE debtors ADD COLUMN role TEXT NOT NULL DEFAULT 'DEBTOR'",
        R"(CREATE TABLE IF NOT EXISTS debtor_relations (
            id TEXT PRIMARY KEY,
            organization_id TEXT NOT NULL,
            debtor_id TEXT NOT NULL,
            related_debtor_id TEXT NOT NULL,
            relation_type TEXT NOT NULL,
            created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
            FOREIGN KEY (debtor_id) REFERENCES debtors(id) ON DELETE CASCADE,
            FOREIGN KEY (related_debtor_id) REFERENCES debtors(id) ON DELETE CASCADE
        ))",
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_debtor_relations_unique ON debtor_relations(debtor_id, "
        "related_debtor_id, relation_type)",
        "CREATE INDEX IF NOT EXISTS idx_debtor_relations_debtor ON debtor_relations(debtor_id)",
        "CREATE INDEX IF NOT EXISTS idx_debtor_relations_related ON debtor_relations(related_debtor_id)",
    };
    return statements;
}

// Soft deletion is the text 'true' or 'false', not a number, so later steps compare deleted with
// 'true' in quotes. UNIQUE (device_id, sequence) lets a device use a sequence number once; step 10
// relies on it to find one latest event without ties. entity_field_state and history_records hold
// one row per entity field, so a later outcome has to replace the earlier row.
Statements const& step_8()
{
    static Statements const statements {
        "ALTER TABLE debtors ADD COLUMN deleted TEXT NOT NULL DEFAULT 'false'",
        "ALTER TABLE actions ADD COLUMN deleted TEXT NOT NULL DEFAULT 'false'",
        "ALTER TABLE communications ADD COLUMN deleted TEXT NOT NULL DEFAULT 'false'",
        R"(CREATE TABLE IF NOT EXISTS sync_events (
            id TEXT PRIMARY KEY,
            organization_id TEXT NOT NULL,
            device_id BLOB NOT NULL,
            event_type TEXT NOT NULL,
            entity_type TEXT NOT NULL,
            entity_id TEXT,
            payload BLOB NOT NULL,
            sequence INTEGER NOT NULL,
            logical_clock INTEGER NOT NULL,
            created_at DATETIME NOT NULL,
            local_received_at DATETIME NOT NULL,
            UNIQUE (device_id, sequence)
        ))",
        "CREATE INDEX IF NOT EXISTS idx_sync_events_org ON sync_events(organization_id)",
        "CREATE INDEX IF NOT EXISTS idx_sync_events_device ON sync_events(device_id)",
        "CREATE INDEX IF NOT EXISTS idx_sync_events_created ON sync_events(created_at)",
        R"(CREATE TABLE IF NOT EXISTS sync_state (
            device_id BLOB PRIMARY KEY,
            organization_id TEXT NOT NULL,
            sequence_counter INTEGER NOT NULL DEFAULT 0,
            logical_clock INTEGER NOT NULL DEFAULT 0,
            updated_at DATETIME
        ))",
        R"(CREATE TABLE IF NOT EXISTS sync_delivery (
            local_device_id BLOB NOT NULL,
            peer_device_id BLOB NOT NULL,
            origin_device_id BLOB NOT NULL,
            organization_id TEXT NOT NULL,
            watermark INTEGER NOT NULL DEFAULT 0,
            gap_set TEXT NOT NULL DEFAULT '',
            updated_at DATETIME,
            PRIMARY KEY (local_device_id, peer_device_id, origin_device_id)
        ))",
        "CREATE INDEX IF NOT EXISTS idx_sync_delivery_pair ON sync_delivery(local_device_id, peer_device_id)",
        R"(CREATE TABLE IF NOT EXISTS sync_peers (
            id TEXT PRIMARY KEY,
            organization_id TEXT NOT NULL,
            peer_name TEXT,
            peer_type TEXT,
            role TEXT,
            status TEXT,
            last_seen_at DATETIME,
            last_successful_sync DATETIME,
            last_endpoint TEXT,
            is_trusted BOOLEAN DEFAULT 1,
            created_at DATETIME,
            updated_at DATETIME
        ))",
        "CREATE INDEX IF NOT EXISTS idx_sync_peers_org ON sync_peers(organization_id)",
        "CREATE INDEX IF NOT EXISTS idx_sync_peers_status ON sync_peers(status)",
        R"(CREATE TABLE IF NOT EXISTS history_records (
            entity_type TEXT NOT NULL,
            entity_id TEXT NOT NULL,
            field_name TEXT NOT NULL,
            losing_value TEXT,
            losing_event_id TEXT NOT NULL,
            winning_event_id TEXT NOT NULL,
            reconciled_at DATETIME NOT NULL,
            PRIMARY KEY (entity_type, entity_id, field_name)
        ))",
        R"(CREATE TABLE IF NOT EXISTS pending_events (
            event_id TEXT PRIMARY KEY,
            reason TEXT NOT NULL,
            depends_on_entity_type TEXT NOT NULL,
            depends_on_entity_id TEXT NOT NULL,
            added_at DATETIME NOT NULL
        ))",
        "CREATE INDEX IF NOT EXISTS idx_pending_events_depends ON pending_events(depends_on_entity_type, "
        "depends_on_entity_id)",
        R"(CREATE TABLE IF NOT EXISTS entity_field_state (
            entity_type TEXT NOT NULL,
            entity_id TEXT NOT NULL,
            field_name TEXT NOT NULL,
            winning_event_id TEXT NOT NULL,
            winning_logical_clock INTEGER NOT NULL,
            winning_device_id BLOB NOT NULL,
            winning_sequence INTEGER NOT NULL,
            updated_at DATETIME,
            PRIMARY KEY (entity_type, entity_id, field_name)
        ))",
    };
    return statements;
}

// The unique index gives an organization one row per connector_code, the pair by which step 10
// matches connectors to events. Usage rows outlive the debtor and the communication they name,
// since both links are set to NULL.
Statements const& step_9()
{
    static Statements const statements {
        R"(CREATE TABLE IF NOT EXISTS local_connectors (
            id TEXT PRIMARY KEY,
            connector_code TEXT NOT NULL,
            organization_id TEXT NOT NULL,
            tier TEXT NOT NULL,
            status TEXT NOT NULL,
            credential_value BLOB NOT NULL,
            configuration TEXT NOT NULL,
            source_device_id TEXT NOT NULL,
            created_at DATETIME NOT NULL,
            updated_at DATETIME NOT NULL
        ))",
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_local_connectors_org_code ON local_connectors(organization_id, "
        "connector_code)",
        "CREATE INDEX IF NOT EXISTS idx_local_connectors_status ON local_connectors(status)",
        R"(CREATE TABLE IF NOT EXISTS local_connector_usage (
            id TEXT PRIMARY KEY,
            connector_code TEXT NOT NULL,
            operation_type TEXT NOT NULL,
            debtor_id TEXT,
            message_log_id TEXT,
            units_used INTEGER,
            unit_type TEXT,
            cost_estimate REAL,
            created_at DATETIME,
            FOREIGN KEY (debtor_id) REFERENCES debtors(id) ON DELETE SET NULL,
            FOREIGN KEY (message_log_id) REFERENCES communications(id) ON DELETE SET NULL
        ))",
        R"(CREATE TABLE IF NOT EXISTS connector_sync_state (
            id TEXT PRIMARY KEY,
            connector_code TEXT NOT NULL UNIQUE,
            last_synced_at DATETIME,
            last_synced_usage_id TEXT,
            pending_count INTEGER
        ))",
        R"(CREATE TABLE IF NOT EXISTS compliance_rules (
            id INTEGER PRIMARY KEY CHECK (id = 1),
            organization_id TEXT NOT NULL,
            quiet_hours_enabled BOOLEAN NOT NULL DEFAULT 0,
            quiet_hours_timezone TEXT,
            quiet_hours_start TEXT,
            quiet_hours_end TEXT,
            quiet_hours_days JSON NOT NULL DEFAULT '[]',
            quiet_hours_action TEXT NOT NULL DEFAULT 'BLOCK',
            contact_limit_enabled BOOLEAN NOT NULL DEFAULT 0,
            contact_limit_count INTEGER,
            contact_limit_period TEXT,
            disclosure_text TEXT,
            updated_at DATETIME NOT NULL
        ))",
    };
    return statements;
}

// The filter and order that pick a connector row's latest matching event; `c` is the row.
constexpr std::string_view MATCHING_EVENT_FILTER_SQL
    = "FROM sync_events e WHERE e.organization_id = c.organization_id AND e.entity_type = 'connector' "
      "AND e.event_type IN ('CONNECTOR_ENABLED', 'CONNECTOR_DISABLED') AND e.entity_id = c.connector_code";
// The clock decides, then the device id, then the sequence, and as a device cannot repeat a
// sequence no two events tie. Of (clock 7, device X'01', sequence 9) and (7, X'02', 1) the second
// comes first, despite its lower sequence. The update and the status check share this order, so
// they settle on the same event.
constexpr std::string_view LATEST_ORDER_SQL
    = " ORDER BY e.logical_clock DESC, e.device_id DESC, e.sequence DESC LIMIT 1";

// The latest matching event's `selected` value, as a sub-query.
std::string latest_event(std::string_view selected)
{
    return fmt::format("(SELECT {} {}{})", selected, MATCHING_EVENT_FILTER_SQL, LATEST_ORDER_SQL);
}

// Each value by its own sub-query; the one ordering makes all three name the same event.
std::string const& set_winning_event_sql()
{
    // The EXISTS skips connectors that have no event: their sub-queries would give NULL, the NOT
    // NULL columns would refuse it, and the update would stop on a constraint error before
    // migration_10_checks could report how many there are.
    static std::string const sql
        = fmt::format("UPDATE local_connectors AS c SET winning_logical_clock = {}, "
                      "winning_device_id = {}, winning_sequence = {} WHERE EXISTS (SELECT 1 {})",
            latest_event("e.logical_clock"), latest_event("e.device_id"), latest_event("e.sequence"),
            MATCHING_EVENT_FILTER_SQL);
    return sql;
}

// The columns come before the update that fills them, and each needs its default for the rows
// already stored. The update's text is a static string too, so the view of it in the list stays
// valid.
Statements const& step_10_columns()
{
    static Statements const statements {
        "ALTER TABLE local_connectors ADD COLUMN winning_logical_clock INTEGER NOT NULL DEFAULT -1",
        "ALTER TABLE local_connectors ADD COLUMN winning_device_id BLOB NOT NULL DEFAULT X''",
        "ALTER TABLE local_connectors ADD COLUMN winning_sequence INTEGER NOT NULL DEFAULT -1",
        set_winning_event_sql(),
    };
    return statements;
}

std::string const& count_connectors_without_event_sql()
{
    static std::string const sql = fmt::format(
        "SELECT COUNT(*) FROM local_connectors AS c WHERE NOT EXISTS (SELECT 1 {})", MATCHING_EVENT_FILTER_SQL);
    return sql;
}

// Rows without a matching event have a NULL implied status and are not counted.
std::string const& count_connectors_status_mismatch_sql()
{
    // IS NOT treats NULL as an ordinary value, so the EXISTS is needed: without it a connector
    // with no event would compare 'ENABLED' with NULL, differ and be counted. A connector with
    // status 'ENABLED' whose latest event is CONNECTOR_DISABLED counts as one mismatch, whatever
    // its older events say.
    static std::string const sql
        = fmt::format("SELECT COUNT(*) FROM local_connectors AS c WHERE EXISTS (SELECT 1 {}) "
                      "AND c.status IS NOT (SELECT CASE e.event_type WHEN 'CONNECTOR_ENABLED' THEN 'ENABLED' "
                      "WHEN 'CONNECTOR_DISABLED' THEN 'DISABLED' ELSE 'UNKNOWN' END {}{})",
            MATCHING_EVENT_FILTER_SQL, MATCHING_EVENT_FILTER_SQL, LATEST_ORDER_SQL);
    return sql;
}

// The debtor index ends in created_at DESC, so one debtor's recommendations can be read newest
// first without a sort. superseded_by has no foreign key: the database does not check that what it
// names exists.
Statements const& step_11()
{
    static Statements const statements {
        R"(CREATE TABLE IF NOT EXISTS recommendations (
            id TEXT PRIMARY KEY,
            organization_id TEXT NOT NULL,
            debtor_id TEXT NOT NULL,
            ai_connector_code TEXT NOT NULL,
            created_by TEXT NOT NULL,
            source TEXT NOT NULL,
            channel TEXT NOT NULL,
            priority TEXT NOT NULL,
            tone TEXT NOT NULL,
            timing TEXT NOT NULL,
            draft_subject TEXT,
            draft_body TEXT NOT NULL,
            rationale TEXT,
            risk_flags TEXT NOT NULL DEFAULT '[]',
            prompt_version TEXT NOT NULL,
            status TEXT NOT NULL,
            created_at DATETIME NOT NULL,
            decided_at DATETIME,
            superseded_by TEXT,
            snapshot_hash TEXT NOT NULL,
            FOREIGN KEY (debtor_id) REFERENCES debtors(id) ON DELETE CASCADE
        ))",
        "CREATE INDEX IF NOT EXISTS idx_recommendations_debtor ON recommendations(organization_id, debtor_id, "
        "created_at DESC)",
        "CREATE INDEX IF NOT EXISTS idx_recommendations_org_status ON recommendations(organization_id, status)",
    };
    return statements;
}

// RESTRICT keeps a recommendation or a reservation in place while an attempt refers to it. With
// foreign keys enforced this reaches further: deleting a debtor cascades to its recommendations,
// so the deletion is refused while one of them has an attempt.
Statements const& step_12_tables()
{
    static Statements const statements {
        R"(CREATE TABLE IF NOT EXISTS send_reservations (
            id TEXT PRIMARY KEY,
            organization_id TEXT NOT NULL,
            debtor_id TEXT NOT NULL,
            connector_code TEXT NOT NULL,
            channel TEXT NOT NULL,
            reserved_at DATETIME NOT NULL,
            released_at DATETIME,
            release_reason TEXT
        ))",
        "CREATE INDEX IF NOT EXISTS idx_send_reservations_window ON send_reservations(organization_id, debtor_id, "
        "channel, reserved_at)",
        "CREATE INDEX IF NOT EXISTS idx_send_reservations_active ON send_reservations(organization_id, debtor_id, "
        "channel, released_at)",
        R"(CREATE TABLE IF NOT EXISTS send_attempts (
            id TEXT PRIMARY KEY,
            recommendation_id TEXT NOT NULL,
            reservation_id TEXT NOT NULL,
            debtor_id TEXT NOT NULL,
            organization_id TEXT NOT NULL,
            connector_code TEXT NOT NULL,
            attempted_at DATETIME NOT NULL,
            state TEXT NOT NULL,
            finalized_at DATETIME,
            payload_snapshot BLOB,
            FOREIGN KEY (recommendation_id) REFERENCES recommendations(id) ON DELETE RESTRICT,
            FOREIGN KEY (reservation_id) REFERENCES send_reservations(id) ON DELETE RESTRICT
        ))",
        "CREATE INDEX IF NOT EXISTS idx_send_attempts_state ON send_attempts(organization_id, state, attempted_at)",
        "CREATE INDEX IF NOT EXISTS idx_send_attempts_recommendation ON send_attempts(organization_id, "
        "recommendation_id)",
    };
    return statements;
}

// The open debts of the debtors that are not soft-deleted, summed per debtor and currency: the
// debt totals' own definition, which the kept totals below hold row for row.
constexpr std::string_view OPEN_DEBT_TOTALS_SQL
    = "SELECT b.organization_id, d.debtor_id, d.currency, COALESCE(SUM(d.amount), 0) FROM debts d"
      " INNER JOIN debtors b ON b.id = d.debtor_id WHERE b.deleted != 'true' AND d.status NOT IN ('PAID', 'CANCELLED')";

// Trigger statements that make one debtor's kept totals again from its debts; `debtor` is the
// trigger's expression for its id. A debtor has a few debts: the sum is one index range.
std::string refresh_debt_totals(std::string_view debtor)
{
    // Deletes first, so a debtor that is soft-deleted or has no open debts ends with no rows.
    // Debts of 100 USD ACTIVE, 50 USD PAID and 20 EUR ACTIVE give two rows, USD 100 and EUR 20. A
    // debt with a NULL status is left out too, as NULL NOT IN (...) is not true, and COALESCE
    // turns a group of NULL amounts into 0 for the NOT NULL column.
    return fmt::format("DELETE FROM debtor_debt_totals WHERE debtor_id = {0}; "
                       "INSERT INTO debtor_debt_totals (organization_id, debtor_id, currency, total_amount) "
                       "{1} AND d.debtor_id = {0} GROUP BY d.debtor_id, d.currency;",
        debtor, OPEN_DEBT_TOTALS_SQL);
}

// Trigger statements for a debt write: the debtors in `marked` (the trigger's expressions for
// their ids) get their kept totals marked stale, and the totals of every debtor an earlier write
// left stale are made again first. Summing at once would sum a debtor's debts once per row of a
// statement that writes many of them; this way only the debtors of the latest write are stale at
// any time, and the totals' read sums just theirs.
std::string settle_debt_totals_marking(std::string_view marked)
{
    std::string const others = fmt::format("SELECT debtor_id FROM debtor_debt_totals_stale WHERE debtor_id NOT IN ({})", marked);
    // The last DELETE empties the list the first two statements read, so it has to follow them.
    // Say A is stale and a debt of B is written: A's totals are made again, A leaves the list and
    // B enters it. A second row for B in the same write finds no other stale debtor and sums
    // nothing.
    std::string sql = fmt::format("DELETE FROM debtor_debt_totals WHERE debtor_id IN ({0}); "
                                  "INSERT INTO debtor_debt_totals (organization_id, debtor_id, currency, total_amount) "
                                  "{1} AND d.debtor_id IN ({0}) GROUP BY d.debtor_id, d.currency; "
                                  "DELETE FROM debtor_debt_totals_stale WHERE debtor_id NOT IN ({2}); ",
        others, OPEN_DEBT_TOTALS_SQL, marked);
    // Splits at commas: "OLD.debtor_id,NEW.debtor_id" gives two INSERTs, one per id. An expression
    // with a comma of its own, such as a function call, would be cut in two. When both ids are the
    // same, OR IGNORE drops the second.
    std::string_view rest = marked;
    while (!rest.empty()) {
        auto const comma = rest.find(',');
        auto const one = rest.substr(0, comma);
        sql += fmt::format("INSERT OR IGNORE INTO debtor_debt_totals_stale (debtor_id) VALUES ({}); ", one);
        // The npos test has to come before the + 1, since npos + 1 wraps to 0: substr(0) would
        // give the same text again and the loop would not end.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return sql;
}

// Trigger statements that count a debtor row in or out of its organization's kept count, when
// it is not soft-deleted; `row` is NEW or OLD.
std::string count_debtor_in(std::string_view row)
{
    // The first active debtor of an organization inserts a row with 1; the next one meets the
    // primary key and raises it to 2. A soft-deleted row selects nothing, so it neither counts nor
    // creates a row.
    return fmt::format("INSERT INTO debtor_counts (organization_id, active_debtors) SELECT {0}.organization_id, 1 "
                       "WHERE {0}.deleted != 'true' ON CONFLICT (organization_id) DO UPDATE SET "
                       "active_debtors = active_debtors + 1;",
        row);
}

// The update trigger runs this for OLD, then count_debtor_in for NEW: 'false' to 'true' takes 1
// off, 'true' to 'false' adds 1, and a debtor moved between organizations leaves one count and
// enters the other. At 0 the row stays.
std::string count_debtor_out(std::string_view row)
{
    return fmt::format("UPDATE debtor_counts SET active_debtors = active_debtors - 1 "
                       "WHERE organization_id = {0}.organization_id AND {0}.deleted != 'true';",
        row);
}

// Step 13: what the reads of an organization of 100,000 debtors need. The count of the debtors
// and the debt totals are kept by triggers, in the transaction of the rows they count and sum,
// so that reading them takes one row or one index range instead of every debtor and debt.
Statements const& step_13()
{
    // The trigger texts are statics because the list below keeps only views of them. An edit here
    // does not reach a file already past step 13, as the step does not run again there: changing a
    // trigger takes a new step that drops and recreates it.
    static std::string const debtor_inserted
        = fmt::format("CREATE TRIGGER IF NOT EXISTS debtors_counted_on_insert AFTER INSERT ON debtors BEGIN {} END",
            count_debtor_in("NEW"));
    // debtor_debt_totals has no foreign key to debtors, so no cascade clears it and the trigger
    // has to remove the debtor's rows itself.
    static std::string const debtor_deleted
        = fmt::format("CREATE TRIGGER IF NOT EXISTS debtors_counted_on_delete AFTER DELETE ON debtors BEGIN {} "
                      "DELETE FROM debtor_debt_totals WHERE debtor_id = OLD.id; END",
            count_debtor_out("OLD"));
    // A soft delete, a restore, or a row moved to another organization or id.
    static std::string const debtor_updated = fmt::format(
        "CREATE TRIGGER IF NOT EXISTS debtors_counted_on_update AFTER UPDATE OF id, organization_id, deleted "
        "ON debtors BEGIN {} {} {} {} END",
        count_debtor_out("OLD"), count_debtor_in("NEW"), refresh_debt_totals("OLD.id"), refresh_debt_totals("NEW.id"));
    static std::string const debt_inserted
        = fmt::format("CREATE TRIGGER IF NOT EXISTS debts_summed_on_insert AFTER INSERT ON debts BEGIN {} END",
            settle_debt_totals_marking("NEW.debtor_id"));
    // Fires for debts removed by the cascade from a debtor as well, since foreign key actions run
    // triggers in SQLite.
    static std::string const debt_deleted
        = fmt::format("CREATE TRIGGER IF NOT EXISTS debts_summed_on_delete AFTER DELETE ON debts BEGIN {} END",
            settle_debt_totals_marking("OLD.debtor_id"));
    // The column list names what the totals depend on, so a write to description or due_date alone
    // costs no work; a further debt column used in OPEN_DEBT_TOTALS_SQL would have to join it.
    // Both ids are marked because a debt moved to another debtor changes the totals of both.
    static std::string const debt_updated = fmt::format(
        "CREATE TRIGGER IF NOT EXISTS debts_summed_on_update AFTER UPDATE OF debtor_id, amount, currency, status "
        "ON debts BEGIN {} END",
        settle_debt_totals_marking("OLD.debtor_id,NEW.debtor_id"));
    static std::string const fill_totals
        = fmt::format("INSERT INTO debtor_debt_totals (organization_id, debtor_id, currency, total_amount) {} "
                      "GROUP BY d.debtor_id, d.currency",
            OPEN_DEBT_TOTALS_SQL);
    // The tables come before the two INSERTs that fill them from the rows already stored; from
    // then on the triggers carry them. Those INSERTs have no guard against a second run, so they
    // depend on the version number committed with the step.
    static Statements const statements {
        // Every debt read and write of one debtor looks its debts up by debtor.
        "CREATE INDEX IF NOT EXISTS idx_debts_debtor_id ON debts(debtor_id)",
        // The plan's upcoming payments and follow-ups: the rows due in the shown range.
        "CREATE INDEX IF NOT EXISTS idx_debts_due_date ON debts(due_date)",
        "CREATE INDEX IF NOT EXISTS idx_actions_status_due_date ON actions(status, due_date)",
        R"(CREATE TABLE IF NOT EXISTS debtor_counts (
            organization_id TEXT PRIMARY KEY,
            active_debtors INTEGER NOT NULL
        ))",
        R"(CREATE TABLE IF NOT EXISTS debtor_debt_totals (
            organization_id TEXT NOT NULL,
            debtor_id TEXT NOT NULL,
            currency TEXT,
            total_amount REAL NOT NULL
        ))",
        // The totals' read, in its order, from the index alone.
        "CREATE INDEX IF NOT EXISTS idx_debtor_debt_totals_list ON debtor_debt_totals(organization_id, debtor_id, "
        "currency, total_amount)",
        "CREATE INDEX IF NOT EXISTS idx_debtor_debt_totals_debtor ON debtor_debt_totals(debtor_id)",
        // The debtors whose debts were written last: their totals are summed at the read.
        "CREATE TABLE IF NOT EXISTS debtor_debt_totals_stale (debtor_id TEXT PRIMARY KEY) WITHOUT ROWID",
        "INSERT INTO debtor_counts (organization_id, active_debtors) SELECT organization_id, COUNT(*) FROM debtors "
        "WHERE deleted != 'true' GROUP BY organization_id",
        fill_totals,
        debtor_inserted,
        debtor_deleted,
        debtor_updated,
        debt_inserted,
        debt_deleted,
        debt_updated,
    };
    return statements;
}

// Step 14: what the Debtors page and the searches read first. The related persons the orphan
// clean-up visits, without reading every debtor; the primary debtors in the list's order, so that
// the list's first rows go out before the rest is read; and the columns the debtor searches match,
// the values they take from the data among them, so a search reads one index instead of parsing
// every debtor's data (the expressions are the searches' own, so the index gives their values).
Statements const& step_14()
{
    // SQLite uses a partial index only for a query whose WHERE implies the index's own, and an
    // indexed expression only where the query writes the same one, so index and searches have to
    // change together. json_extract raises an error on malformed JSON: without the CASE one such
    // row would stop the index from being built, and later writes of such data would fail. With
    // it, the value is NULL.
    static Statements const statements {
        "CREATE INDEX IF NOT EXISTS idx_debtors_related_persons ON debtors(organization_id) "
        "WHERE role != 'DEBTOR' AND deleted != 'true'",
        "CREATE INDEX IF NOT EXISTS idx_debtors_primary_list ON debtors(organization_id, surname, name) "
        "WHERE role = 'DEBTOR' AND deleted != 'true'",
        "CREATE INDEX IF NOT EXISTS idx_debtors_search ON debtors(organization_id, deleted, role, name, surname, "
        "email, phone, "
        "(CASE WHEN json_valid(data) THEN json_extract(data, '$.contacts.phone1') END), "
        "(CASE WHEN json_valid(data) THEN json_extract(data, '$.contacts.email1') END), "
        "(CASE WHEN json_valid(data) THEN json_extract(data, '$.guarantor.name') END))",
    };
    return statements;
}

// Stops at the first statement that fails and passes its error up. It opens no transaction, and
// relies on the one apply_step holds so that half a list is not committed.
Result<void> run_all(Connection& connection, Statements const& statements)
{
    for (auto sql : statements)
        TRY(connection.exec(sql));
    return {};
}

// Runs inside step 10's transaction: an error here returns before the version is written and
// before the commit, so the file does not move on to version 10. Connectors without an event are
// counted first because the second count leaves them out.
Result<void> migration_10_checks(Connection& connection)
{
    auto without_event = TRY(connection.query_integer(count_connectors_without_event_sql()));
    if (without_event > 0)
        return fail(fmt::format("migration 10 failed: {} local_connectors rows have no matching event. Rollback. "
                                "See CONNECTOR-EVENT-ORDER-SPEC §5.5.",
            without_event));
    auto mismatched = TRY(connection.query_integer(count_connectors_status_mismatch_sql()));
    if (mismatched > 0)
        return fail(fmt::format("migration 10 failed: {} local_connectors rows have status inconsistent with their "
                                "latest matching event. Rollback. See §5.5.",
            mismatched));
    return {};
}

constexpr std::string_view ADD_CONNECTOR_CODE_SQL = "ALTER TABLE communications ADD COLUMN connector_code TEXT";
constexpr std::string_view ADD_SEND_ATTEMPT_ID_SQL = "ALTER TABLE communications ADD COLUMN send_attempt_id TEXT";
constexpr std::string_view CREATE_SEND_ATTEMPT_INDEX_SQL
    = "CREATE INDEX IF NOT EXISTS idx_communications_send_attempt ON communications(send_attempt_id)";

// Each column is tested by itself, so a file with just one of them gets the other. ADD COLUMN
// would fail on a column that exists.
Result<void> migration_12_columns(Connection& connection)
{
    // Some files got these columns ahead of their version; add only what is missing.
    if (!TRY(column_exists(connection, "connector_code")))
        TRY(connection.exec(ADD_CONNECTOR_CODE_SQL));
    if (!TRY(column_exists(connection, "send_attempt_id")))
        TRY(connection.exec(ADD_SEND_ATTEMPT_ID_SQL));
    // Comes after both tests, because the index needs send_attempt_id to exist; IF NOT EXISTS
    // covers a file that already had the index.
    TRY(connection.exec(CREATE_SEND_ATTEMPT_INDEX_SQL));
    return {};
}

// Step n is STEPS[n - 1]: the last step's number is the current version.
using Step = Result<void> (*)(Connection&);
// The position is the number, so the empty second entry must stay: without it step 3 would become
// step 2, and a file at version 2 would skip it. New steps go at the end. The lambdas capture
// nothing, which lets them convert to plain function pointers.
constexpr Step STEPS[] {
    [](Connection& connection) { return run_all(connection, step_1()); },
    [](Connection&) -> Result<void> { return {}; },
    [](Connection& connection) { return run_all(connection, step_3()); },
    [](Connection& connection) { return run_all(connection, step_4()); },
    [](Connection& connection) { return run_all(connection, step_5()); },
    [](Connection& connection) { return run_all(connection, step_6()); },
    [](Connection& connection) { return run_all(connection, step_7()); },
    [](Connection& connection) { return run_all(connection, step_8()); },
    [](Connection& connection) { return run_all(connection, step_9()); },
    [](Connection& connection) -> Result<void> {
        TRY(run_all(connection, step_10_columns()));
        return migration_10_checks(connection);
    },
    [](Connection& connection) { return run_all(connection, step_11()); },
    [](Connection& connection) -> Result<void> {
        TRY(run_all(connection, step_12_tables()));
        return migration_12_columns(connection);
    },
    [](Connection& connection) { return run_all(connection, step_13()); },
    [](Connection& connection) { return run_all(connection, step_14()); },
};

Result<void> apply_step_statements(Connection& connection, int step)
{
    // Guards the index below: with 14 entries, 0 and 15 are refused instead of reading outside the
    // array.
    if (step < 1 || step > static_cast<int>(std::size(STEPS)))
        return fail(fmt::format("unknown migration step {}", step));
    return STEPS[step - 1](connection);
}

// In SQLite both schema changes and user_version belong to the transaction, so a step's changes
// and its number are committed together or not at all. Without that, a file could hold the new
// columns under the old number and fail on the next run.
Result<void> apply_step(Connection& connection, int step)
{
    auto transaction = TRY(Transaction::begin(connection, TransactionKind::Deferred));
    TRY(apply_step_statements(connection, step));
    // The version is an integer we produce, not outside input; PRAGMA takes no parameters.
    TRY(connection.exec(fmt::format("PRAGMA user_version = {}", step)));
    return transaction.commit();
}

}

// Follows the array's length, 14 entries making version 14, so a step added at the end raises it
// without an edit here.
int const CURRENT_SCHEMA_VERSION = static_cast<int>(std::size(STEPS));

Result<int> schema_version(Connection& connection)
{
    return static_cast<int>(TRY(connection.query_integer(READ_USER_VERSION_SQL)));
}

// A file at version 9 with last_step 12 runs steps 10, 11 and 12. A file at or past last_step runs
// none and gets success, and so does one whose version is higher than the steps known here;
// schema_version lets a caller tell these cases apart.
Result<void> run_migrations_through(Connection& connection, int last_step)
{
    // An unreadable version counts as a new file; its first step then reports the real fault.
    int version = schema_version(connection).value_or(0);
    // user_version is signed, so a negative value is raised to 0 and the loop starts at step 1. A
    // failing step ends the loop, since later ones build on its tables.
    for (int step = std::max(version, 0) + 1; step <= std::min(last_step, CURRENT_SCHEMA_VERSION); ++step)
        TRY(apply_step(connection, step));
    return {};
}

// A file already at the current version costs one read of the number and no transaction.
Result<void> run_migrations(Connection& connection)
{
    return run_migrations_through(connection, CURRENT_SCHEMA_VERSION);
}

Result<bool> column_exists(Connection& connection, std::string_view column_name)
{
    auto statement = TRY(connection.prepare(COMMUNICATIONS_COLUMNS_SQL));
    while (TRY(statement.step())) {
        // Index 1 of a table_info row is the column's name; index 0 is its position in the table.
        if (TRY(statement.text(1)) == column_name)
            return true;
    }
    return false;
}

}

/*
 * Checks that write_audit stores one row per call and that list_audit_entries reads it back with
 * its values intact. The tests share a connection helper, and each gets its own database, so row
 * counts start from zero and one test may even drop the table. Writes are tried both on their own
 * and inside a transaction, whose outcome the row must follow.
 */
#include "database/audit.h"

#include "db_fixture.h"
#include "text_shapes.h"

#include <gtest/gtest.h>

using namespace tarnu;
using namespace tarnu::test;

namespace {

class Audit : public testing::Test {
protected:
    Connection& db() { return m_database.db(); }

    TestDatabase m_database;
};

}

TEST_F(Audit, a_row_holds_a_v4_id_the_given_values_and_the_current_time)
{
    ASSERT_TRUE(write_audit(db(), AuditAction::INSERT_DEBT, std::string("debtor-1"), 1, "Inserted debt").has_value());
    auto entries = list_audit_entries(db()).value();
    ASSERT_EQ(entries.size(), 1u);
    auto const& entry = entries[0];
    EXPECT_TRUE(has_shape(entry.id, UUID_SHAPE, '4')) << entry.id;
    EXPECT_EQ(entry.action, "INSERT_DEBT");
    EXPECT_EQ(entry.details, "Inserted debt");
    EXPECT_EQ(entry.debtor_id, "debtor-1");
    EXPECT_EQ(entry.record_count, 1);
    ASSERT_TRUE(entry.created_at.has_value());
    EXPECT_TRUE(is_program_timestamp(*entry.created_at)) << *entry.created_at;
}

TEST_F(Audit, absent_debtor_is_null_and_counts_are_stored_unchanged_and_codes_as_their_names)
{
    struct Case {
        AuditAction action;
        std::string_view stored;
        std::optional<std::string_view> debtor_id;
        std::int64_t record_count;
        std::string_view details;
    };
    // The empty debtor id must stay distinct from NULL, and the quoted SQL must come back as plain
    // data. The counts include a negative number and 9'000'000'000, which does not fit in 32 bits,
    // so neither clamping nor narrowing would go unnoticed.
    Case const cases[] = {
        { AuditAction::CLEANUP_ORPHANS, "CLEANUP_ORPHANS", std::nullopt, 0, "Cleaned orphaned related debtors" },
        { AuditAction::DELETE_DOC, "DELETE_DOC", std::nullopt, 1, "Deleted document: doc-1" },
        { AuditAction::INSERT_COMM, "INSERT_COMM", std::string_view(""), -5, "" },
        { AuditAction::SEND_BLOCKED, "SEND_BLOCKED", std::string_view("d'; DROP TABLE audit_log; --"), 9'000'000'000,
            "x" },
        { AuditAction::SYNC_CONNECTOR_DISABLED, "SYNC_CONNECTOR_DISABLED", std::string_view("email"), 1, "off" },
    };
    for (auto const& c : cases)
        ASSERT_TRUE(write_audit(db(), c.action, c.debtor_id, c.record_count, c.details).has_value());
    auto entries = list_audit_entries(db()).value();
    ASSERT_EQ(entries.size(), std::size(cases));
    // Rows are matched to cases by index, which relies on the list coming back in the order of
    // writing.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].action, cases[i].stored);
        EXPECT_EQ(entries[i].debtor_id.has_value(), cases[i].debtor_id.has_value());
        if (cases[i].debtor_id) {
            EXPECT_EQ(*entries[i].debtor_id, *cases[i].debtor_id);
        }
        EXPECT_EQ(entries[i].record_count, cases[i].record_count);
        EXPECT_EQ(entries[i].details, cases[i].details);
    }
    // Two cases pass nullopt; the empty string is not counted, which confirms in SQL that it was
    // not stored as NULL.
    EXPECT_EQ(db().query_integer("SELECT count(*) FROM audit_log WHERE debtor_id IS NULL").value(), 2);
    EXPECT_NE(entries[0].id, entries[1].id);
}

TEST_F(Audit, inside_a_transaction_the_row_commits_or_rolls_back_with_it)
{
    {
        // The transaction is left uncommitted, so its destructor at the end of the block rolls the
        // row back.
        auto tx = Transaction::begin(db()).value();
        ASSERT_TRUE(write_audit(db(), AuditAction::INSERT, std::string("d1"), 1, "Inserted debtor").has_value());
    }
    EXPECT_TRUE(list_audit_entries(db()).value().empty());
    {
        auto tx = Transaction::begin(db()).value();
        ASSERT_TRUE(write_audit(db(), AuditAction::INSERT, std::string("d1"), 1, "Inserted debtor").has_value());
        ASSERT_TRUE(tx.commit().has_value());
    }
    // Outside a transaction the row commits on its own.
    ASSERT_TRUE(write_audit(db(), AuditAction::UPLOAD_DOC, std::string("d1"), 1, "Uploaded document: category=id_card")
                    .has_value());
    EXPECT_FALSE(db().in_transaction());
    // The committed row and the standalone row remain; the rolled-back one does not count.
    EXPECT_EQ(list_audit_entries(db()).value().size(), 2u);
}

TEST_F(Audit, a_failing_insert_returns_the_database_text)
{
    ASSERT_TRUE(db().exec("DROP TABLE audit_log").has_value());
    auto written = write_audit(db(), AuditAction::INSERT, std::nullopt, 1, "Inserted debtor");
    ASSERT_FALSE(written.has_value());
    // The error is SQLite's own message with no prefix or context added, so callers see exactly
    // this text.
    EXPECT_EQ(written.error(), "no such table: audit_log");
}

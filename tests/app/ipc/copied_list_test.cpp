// The debtor list written on worker threads, in the engine's order and put in order afterwards,
// against the same list written row by row: for every shape of list (empty, short, streamed,
// found out of order, with ties, with rows left out, failing before or after its first pieces
// went out) the page must receive the same text and the same outcome.
#include "app/ipc/copied_list.h"
#include "app/ipc/record_tables.h"
#include "db_fixture.h"
#include "records/debtors.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarnu;

namespace {

constexpr char const* ORG = "org-1";

class RecordingStream : public ReplyStream {
public:
    void write(std::string piece) override { pieces.push_back(std::move(piece)); }
    std::string joined() const
    {
        std::string text;
        for (auto const& piece : pieces)
            text += piece;
        return text;
    }
    std::vector<std::string> pieces;
};

// What the page gets: the streamed pieces and the outcome (the reply's text or the error).
struct Received {
    std::string streamed;
    std::string outcome;
    bool operator==(Received const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Received const& received)
{
    return out << "streamed " << received.streamed.size() << " bytes ending \""
               << received.streamed.substr(received.streamed.size() > 60 ? received.streamed.size() - 60 : 0)
               << "\", outcome \"" << received.outcome.substr(0, 200) << "\"";
}

Received received(RecordingStream const& stream, Result<Reply> const& reply)
{
    return { stream.joined(), reply ? "ok: " + json_text(*reply) : "error: " + reply.error() };
}

// The two ways a list is written on the workers.
enum class Writer { Listed, Sorted };

class CopiedList : public ::testing::Test {
protected:
    // Debtors whose list order is their seeding order, or (`shuffled`) one found out of order,
    // with surnames and names that tie.
    void seed(int count, bool shuffled = false)
    {
        database.exec("BEGIN");
        int const first = static_cast<int>(ids.size());
        for (int i = first; i < first + count; ++i) {
            test::SeedDebtor debtor;
            debtor.name = fmt::format("Name{}", i % (shuffled ? 3 : 13));
            debtor.surname = fmt::format("Surname{:05}", shuffled ? (i * 7'919) % 500 : i);
            debtor.email = fmt::format("user{}@example.com", i);
            debtor.data = fmt::format(R"({{"notes":"Prefers the morning, \"early\"","score":{}}})", i % 100);
            ids.push_back(database.seed_debtor(ORG, debtor));
        }
        database.exec("COMMIT");
    }

    // Sets one stored column of the debtors whose surname is that of `index` through the C API.
    void store_blob(int index, char const* column)
    {
        database.exec(fmt::format("UPDATE debtors SET {} = x'00ff' WHERE surname = 'Surname{:05}'", column, index));
    }
    void store_text(int index, char const* column, std::string const& bytes)
    {
        sqlite3_stmt* raw = nullptr;
        auto sql = fmt::format("UPDATE debtors SET {} = ?1 WHERE surname = 'Surname{:05}'", column, index);
        ASSERT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK);
        sqlite3_bind_text(raw, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE);
        sqlite3_finalize(raw);
    }

    Received row_by_row(bool with_stream)
    {
        RecordingStream stream;
        auto reply = record_list_reply<Debtor>(with_stream ? &stream : nullptr,
            [&](DebtorVisit const& write) { return visit_primary_debtors(db, ORG, write); });
        return received(stream, reply);
    }

    Result<Reply> on_workers(Writer writer, ReplyStream* stream, WriteRow const& write_row)
    {
        auto listed = [&](RowCopiesSink const& sink) { return copy_primary_debtor_rows(db, ORG, sink); };
        if (writer == Writer::Listed)
            return copied_list_reply(stream, listed, write_row);
        auto found
            = [&](RowCopiesSink const& sink) { return copy_primary_debtor_rows(db, ORG, sink, RowOrder::Found); };
        SortedCopies list { found, DEBTOR_LIST_ORDER, listed };
        if (most_held_text)
            list.most_held_text = *most_held_text;
        return sorted_list_reply(stream, list, write_row);
    }

    Received on_workers(Writer writer, bool with_stream)
    {
        RecordingStream stream;
        auto reply = on_workers(writer, with_stream ? &stream : nullptr, record_row_writer<Debtor>(read_copied_debtor));
        return received(stream, reply);
    }

    // Both writers, with and without a stream, against the row-by-row list.
    void expect_both_match_row_by_row()
    {
        for (bool with_stream : { false, true }) {
            auto expected = row_by_row(with_stream);
            EXPECT_EQ(on_workers(Writer::Listed, with_stream), expected) << "in list order, stream " << with_stream;
            EXPECT_EQ(on_workers(Writer::Sorted, with_stream), expected) << "put in order, stream " << with_stream;
        }
    }

    std::optional<std::size_t> most_held_text;
    test::TestDatabase database;
    Connection& db = database.db();
    std::vector<std::string> ids;
};

}

TEST_F(CopiedList, empty_short_and_streamed_lists_match_the_row_by_row_list)
{
    for (int count : { 0, 3, 2'000 }) {
        SCOPED_TRACE(testing::Message() << count << " debtors");
        seed(count - static_cast<int>(ids.size()));
        expect_both_match_row_by_row();
    }
    // The long list did stream: its reply is only the end.
    for (auto writer : { Writer::Listed, Writer::Sorted }) {
        auto streamed = on_workers(writer, true);
        EXPECT_EQ(streamed.outcome, "ok: null");
        EXPECT_EQ(nlohmann::json::parse(streamed.streamed).size(), 2'000u);
    }
}

TEST_F(CopiedList, rows_found_out_of_order_and_rows_that_tie_come_out_in_the_engines_order)
{
    seed(3'000, true);
    // Surnames tie four times over, and names within them: the order found decides the ties.
    expect_both_match_row_by_row();
    auto listed = nlohmann::json::parse(on_workers(Writer::Sorted, true).streamed);
    ASSERT_EQ(listed.size(), 3'000u);
    EXPECT_EQ(listed[0]["surname"], "Surname00000");
    EXPECT_EQ(listed[2'999]["surname"], "Surname00499");

    // Rows left out, and a failing row, where they fall in the list's order.
    store_text(7, "name", "Ann\xFF");
    store_text(499, "email", "\xC3");
    expect_both_match_row_by_row();
    store_blob(250, "email");
    expect_both_match_row_by_row();
    EXPECT_TRUE(row_by_row(true).outcome.starts_with("error: Invalid column type Blob at index: 4, name: email"));
}

TEST_F(CopiedList, a_list_too_long_to_hold_is_made_in_the_engines_order)
{
    seed(2'000, true);
    store_text(7, "name", "Ann\xFF");
    most_held_text = 16 * 1024;
    expect_both_match_row_by_row();
}

TEST_F(CopiedList, a_list_whose_order_column_is_not_text_is_made_in_the_engines_order)
{
    // The engine sorts a blob after every text: the row then fails at the list's end.
    seed(2'000, true);
    store_blob(3, "surname");
    expect_both_match_row_by_row();
    auto const outcome = on_workers(Writer::Sorted, true);
    EXPECT_TRUE(outcome.outcome.starts_with("error: Invalid column type Blob at index: 3, name: surname")) << outcome;
    EXPECT_EQ(nlohmann::json::parse(outcome.streamed).size(), 2'000u - 4u);
}

TEST_F(CopiedList, rows_left_out_and_failures_before_or_after_the_first_pieces_match_the_row_by_row_list)
{
    seed(2'000);
    // A name that is not UTF-8 leaves its row out; a blob where text belongs fails the list.
    store_text(0, "name", "Ann\xFF");
    store_text(700, "name", "Bo\xC3");
    store_text(1'999, "name", "\xFF");
    expect_both_match_row_by_row();
    EXPECT_EQ(nlohmann::json::parse(on_workers(Writer::Sorted, true).streamed).size(), 1'997u);

    for (int failing : { 1'500, 2 }) {
        SCOPED_TRACE(testing::Message() << "failing row " << failing);
        store_blob(failing, "email");
        expect_both_match_row_by_row();
        auto const expected = row_by_row(true);
        EXPECT_TRUE(expected.outcome.starts_with("error: Invalid column type Blob at index: 4, name: email"))
            << expected.outcome;
    }
    // Failing at row 2, nothing had gone out yet.
    EXPECT_EQ(on_workers(Writer::Listed, true).streamed, "");
    EXPECT_EQ(on_workers(Writer::Sorted, true).streamed, "");
}

TEST_F(CopiedList, a_writer_that_throws_fails_the_list_and_every_worker_is_waited_for)
{
    seed(3'000);
    for (auto writer : { Writer::Listed, Writer::Sorted }) {
        SCOPED_TRACE(writer == Writer::Listed ? "in list order" : "put in order");
        RecordingStream stream;
        auto reply = on_workers(writer, &stream, [&](CopiedRow const& row, std::string& out) -> Result<bool> {
            // Only one row throws; the others are written as usual, long enough that the list
            // streams before the failure.
            auto const surname = row.text_view(3).value();
            if (surname == "Surname01024")
                throw std::runtime_error("boom");
            out += fmt::format(",[\"{}\",\"{:300}\"]", surname, "");
            return true;
        });
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "internal error: boom");
        // The rows before the failing one went out as one valid value.
        auto streamed = nlohmann::json::parse(stream.joined());
        ASSERT_EQ(streamed.size(), 1'024u);
        EXPECT_EQ(streamed.back()[0], "Surname01023");
    }
}

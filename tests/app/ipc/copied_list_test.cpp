// The debtor list written on worker threads against the same list written row by row: for every
// shape of list (empty, short, streamed, with rows left out, failing before or after its first
// pieces went out) the page must receive the same text and the same outcome.
#include "app/ipc/copied_list.h"
#include "app/ipc/record_tables.h"
#include "db_fixture.h"
#include "records/debtors.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <fmt/format.h>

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

class CopiedList : public ::testing::Test {
protected:
    void seed(int count)
    {
        database.exec("BEGIN");
        int const first = static_cast<int>(ids.size());
        for (int i = first; i < first + count; ++i) {
            test::SeedDebtor debtor;
            debtor.name = fmt::format("Name{}", i % 13);
            debtor.surname = fmt::format("Surname{:05}", i);
            debtor.email = fmt::format("user{}@example.com", i);
            debtor.data = fmt::format(R"({{"notes":"Prefers the morning, \"early\"","score":{}}})", i % 100);
            ids.push_back(database.seed_debtor(ORG, debtor));
        }
        database.exec("COMMIT");
    }

    // Sets one stored column of the debtor at `index` (in list order) through the C API.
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

    Received on_workers(bool with_stream)
    {
        RecordingStream stream;
        auto reply = copied_record_list_reply<Debtor>(with_stream ? &stream : nullptr,
            [&](RowCopiesSink const& sink) { return copy_primary_debtor_rows(db, ORG, sink); }, visit_copied_debtors);
        return received(stream, reply);
    }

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
        for (bool with_stream : { false, true }) {
            auto expected = row_by_row(with_stream);
            EXPECT_EQ(on_workers(with_stream), expected);
        }
    }
    // The long list did stream: its reply is only the end.
    auto streamed = on_workers(true);
    EXPECT_EQ(streamed.outcome, "ok: null");
    EXPECT_EQ(nlohmann::json::parse(streamed.streamed).size(), 2'000u);
}

TEST_F(CopiedList, rows_left_out_and_failures_before_or_after_the_first_pieces_match_the_row_by_row_list)
{
    seed(2'000);
    // A name that is not UTF-8 leaves its row out; a blob where text belongs fails the list.
    store_text(0, "name", "Ann\xFF");
    store_text(700, "name", "Bo\xC3");
    store_text(1'999, "name", "\xFF");
    for (bool with_stream : { false, true })
        EXPECT_EQ(on_workers(with_stream), row_by_row(with_stream));
    EXPECT_EQ(nlohmann::json::parse(on_workers(true).streamed).size(), 1'997u);

    for (int failing : { 1'500, 2 }) {
        SCOPED_TRACE(testing::Message() << "failing row " << failing);
        store_blob(failing, "email");
        for (bool with_stream : { false, true }) {
            auto expected = row_by_row(with_stream);
            EXPECT_EQ(on_workers(with_stream), expected);
            EXPECT_TRUE(expected.outcome.starts_with("error: Invalid column type Blob at index: 4, name: email"))
                << expected.outcome;
        }
    }
    // Failing at row 2, nothing had gone out yet.
    EXPECT_EQ(on_workers(true).streamed, "");
}

TEST_F(CopiedList, a_writer_that_throws_fails_the_list_and_every_worker_is_waited_for)
{
    seed(3'000);
    RecordingStream stream;
    auto reply = copied_list_reply(
        &stream, [&](RowCopiesSink const& sink) { return copy_primary_debtor_rows(db, ORG, sink); },
        [&](RowCopies const& rows, std::string& out) -> Result<void> {
            // Only one copy throws; the others are written as usual.
            if (rows[0].text_view(3).value() == "Surname01024")
                throw std::runtime_error("boom");
            // Long enough rows that the list streams before the failure.
            for (std::size_t i = 0; i < rows.size(); ++i)
                out += fmt::format(",[\"{}\",\"{:300}\"]", rows[i].text_view(3).value(), "");
            return {};
        });
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "internal error: boom");
    // The rows before the failing copy went out as one valid value.
    auto streamed = nlohmann::json::parse(stream.joined());
    ASSERT_EQ(streamed.size(), 1'024u);
    EXPECT_EQ(streamed.back()[0], "Surname01023");
}

#include "app/ipc/copied_list.h"

#include "app/task_queue.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <numeric>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnu {

namespace {

// Leaves one core to the thread that steps the statement; more than four workers gain nothing
// on a list of the screen's size.
std::size_t worker_count()
{
    unsigned const cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 4);
}

TaskQueue& list_workers()
{
    static TaskQueue workers("tarnu-lists", worker_count());
    return workers;
}

// One copy of rows on its way through a worker. A list keeps a ring of these and reuses their
// buffers; memory this thread allocates and a worker frees would contend with the engine's own
// allocations here.
struct Piece {
    std::optional<RowCopies> rows;
    std::string text;
    Result<void> outcome;
    bool done { true };  // guarded by ListWork::mutex
};

// A row written by `write_row`, whatever it throws turned into the row's failure.
Result<bool> write_guarded(WriteRow const& write_row, CopiedRow const& row, std::string& out)
{
    try {
        return write_row(row, out);
    } catch (std::exception const& failure) {
        return fail(std::string("internal error: ") + failure.what());
    } catch (...) {
        return fail(std::string("internal error: unknown exception"));
    }
}

// The rows' text and their field names: one allocation for a copy's text.
std::size_t written_size(RowCopies const& rows)
{
    return rows.text_bytes() + rows.size() * 160;
}

struct ListWork {
    WriteRow const& write_row;
    std::mutex mutex;
    std::condition_variable done;
};

void write_piece(ListWork& work, Piece& piece)
{
    Result<void> outcome;
    RowCopies const& rows = *piece.rows;
    piece.text.reserve(written_size(rows));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (auto written = write_guarded(work.write_row, rows[i], piece.text); !written) {
            outcome = fail(std::move(written).error());
            break;
        }
    }
    std::lock_guard lock(work.mutex);
    piece.outcome = std::move(outcome);
    piece.done = true;
    // Under the lock: once it is released, the list may end and take the piece with it.
    work.done.notify_all();
}

}

Result<Reply> copied_list_reply(ReplyStream* stream, CopyRows const& copy_rows, WriteRow const& write_row)
{
    ListWork work { write_row, {}, {} };
    std::vector<Piece> ring(2 * worker_count() + 2);
    std::size_t oldest = 0;
    std::size_t in_flight = 0;
    ListReplyText text(stream);
    std::optional<std::string> error;

    auto wait_for = [&](Piece const& piece) {
        std::unique_lock lock(work.mutex);
        work.done.wait(lock, [&] { return piece.done; });
    };
    // The oldest piece, once written, goes into the list; after a failure the rest are only
    // waited for.
    auto take_oldest = [&] {
        Piece& piece = ring[oldest];
        wait_for(piece);
        oldest = (oldest + 1) % ring.size();
        --in_flight;
        if (error)
            return;
        text.add(std::move(piece.text));
        piece.text.clear();
        if (!piece.outcome)
            error = std::move(piece.outcome).error();
    };
    // However the list ends (an exception included), no worker may still hold one of its pieces.
    struct WaitForWorkers {
        decltype(wait_for)& wait;
        std::vector<Piece> const& pieces;
        ~WaitForWorkers()
        {
            for (auto const& piece : pieces)
                wait(piece);
        }
    } const wait_for_workers { wait_for, ring };

    auto copied = copy_rows([&](RowCopies& rows) {
        if (in_flight == ring.size())
            take_oldest();
        if (error)
            return false;
        Piece& piece = ring[(oldest + in_flight) % ring.size()];
        if (!piece.rows)
            piece.rows.emplace(rows.empty_like());
        std::swap(*piece.rows, rows);
        piece.done = false;
        ++in_flight;
        if (!list_workers().post([&work, &piece] { write_piece(work, piece); }))
            write_piece(work, piece);  // the workers have stopped: the application is closing
        return true;
    });
    while (in_flight > 0)
        take_oldest();
    if (!error && !copied)
        error = std::move(copied).error();
    return text.finish(std::move(error));
}

namespace {

// One copy of rows in the order found, written by a worker row by row: each row's text stands
// on its own, to go wherever the row falls in the list's order.
struct FoundPiece {
    explicit FoundPiece(RowCopies empty) : rows(std::move(empty)) { }

    RowCopies rows;
    std::string text;                                        // the rows written, one after another
    std::vector<std::uint32_t> ends;                         // per row, where its text ends
    std::vector<std::pair<std::size_t, std::string>> failures;  // the rows that failed, in row order
    bool keys_are_text { true };
};

struct SortedWork {
    WriteRow const& write_row;
    std::span<int const> order_columns;
    std::mutex mutex;
    std::condition_variable done;
    std::size_t posted { 0 };
    std::size_t written { 0 };  // guarded by mutex
};

void write_found_piece(SortedWork& work, FoundPiece& piece)
{
    RowCopies const& rows = piece.rows;
    piece.text.reserve(written_size(rows));
    piece.ends.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size() && piece.keys_are_text; ++i) {
        auto const row = rows[i];
        for (int column : work.order_columns)
            piece.keys_are_text = piece.keys_are_text && row.stored_text(column).has_value();
        auto const before = piece.text.size();
        if (auto written = write_guarded(work.write_row, row, piece.text); !written) {
            piece.text.resize(before);
            piece.failures.emplace_back(i, std::move(written).error());
        }
        piece.ends.push_back(static_cast<std::uint32_t>(piece.text.size()));
    }
    std::lock_guard lock(work.mutex);
    ++work.written;
    // Under the lock: once it is released, the list may end and take the piece with it.
    work.done.notify_all();
}

// Where each row of the pieces goes: their places in the list's order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> list_order(std::deque<FoundPiece> const& pieces,
    std::span<int const> order_columns)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> places;
    std::vector<std::string_view> keys;
    for (std::uint32_t p = 0; p < pieces.size(); ++p) {
        RowCopies const& rows = pieces[p].rows;
        for (std::uint32_t r = 0; r < rows.size(); ++r) {
            places.emplace_back(p, r);
            for (int column : order_columns)
                keys.push_back(*rows[r].stored_text(column));
        }
    }
    std::size_t const width = order_columns.size();
    std::vector<std::uint32_t> order(places.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t k = 0; k < width; ++k) {
            if (int const compared = keys[a * width + k].compare(keys[b * width + k]); compared != 0)
                return compared < 0;
        }
        return false;
    });
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ordered;
    ordered.reserve(order.size());
    for (auto index : order)
        ordered.push_back(places[index]);
    return ordered;
}

}

Result<Reply> sorted_list_reply(ReplyStream* stream, SortedCopies const& list, WriteRow const& write_row)
{
    SortedWork work { write_row, list.order_columns, {}, {}, 0, 0 };
    std::deque<FoundPiece> pieces;  // a deque: a piece stays where it is while more are added
    std::size_t held = 0;
    bool too_long = false;
    auto wait_for_all = [&] {
        std::unique_lock lock(work.mutex);
        work.done.wait(lock, [&] { return work.written == work.posted; });
    };
    // However the list ends (an exception included), no worker may still hold one of its pieces.
    struct WaitForWorkers {
        decltype(wait_for_all)& wait;
        ~WaitForWorkers() { wait(); }
    } const wait_for_workers { wait_for_all };

    auto found = list.copy_found([&](RowCopies& rows) {
        held += rows.text_bytes();
        if (held > list.most_held_text) {
            too_long = true;
            return false;
        }
        FoundPiece& piece = pieces.emplace_back(rows.empty_like());
        std::swap(piece.rows, rows);
        ++work.posted;
        if (!list_workers().post([&work, &piece] { write_found_piece(work, piece); }))
            write_found_piece(work, piece);  // the workers have stopped: the application is closing
        return true;
    });
    wait_for_all();
    // The engine sorts before its first row: a failure while stepping leaves no rows before it.
    if (!found)
        return fail(std::move(found).error());
    if (too_long || std::ranges::any_of(pieces, [](FoundPiece const& piece) { return !piece.keys_are_text; })) {
        pieces.clear();
        return copied_list_reply(stream, list.copy_listed, write_row);
    }

    ListReplyText text(stream);
    std::string out;
    std::optional<std::string> error;
    for (auto [p, r] : list_order(pieces, list.order_columns)) {
        FoundPiece const& piece = pieces[p];
        std::uint32_t const begin = r == 0 ? 0 : piece.ends[r - 1];
        std::uint32_t const end = piece.ends[r];
        if (begin == end) {
            auto failed = std::ranges::lower_bound(piece.failures, std::size_t { r }, {}, &std::pair<std::size_t, std::string>::first);
            if (failed != piece.failures.end() && failed->first == r) {
                error = failed->second;
                break;
            }
            continue;  // left out
        }
        if (out.empty())
            out.reserve(REPLY_PIECE_SIZE + (end - begin));
        out.append(piece.text, begin, end - begin);
        if (out.size() >= REPLY_PIECE_SIZE)
            text.add(std::exchange(out, std::string()));
    }
    text.add(std::move(out));
    return text.finish(std::move(error));
}

}

#include "app/ipc/copied_list.h"

#include "app/task_queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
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
std::size_t written_size(RowCopies const& rows) { return rows.text_bytes() + rows.size() * 160; }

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
    explicit FoundPiece(RowCopies empty)
        : rows(std::move(empty))
    {
    }

    RowCopies rows;
    std::string text;                                           // the rows written, one after another
    std::vector<std::uint32_t> ends;                            // per row, where its text ends
    std::vector<std::pair<std::size_t, std::string>> failures;  // the rows that failed, in row order
    bool keys_are_text { true };
    std::vector<std::string_view> keys;  // per row, its order columns' text
    std::vector<std::uint32_t> order;    // the rows in the list's order, ties in the order found
    // The keys again in that order, side by side, for the merge to read straight through.
    std::string sorted_key_text;
    std::vector<std::string_view> sorted_keys;
};

struct SortedWork {
    WriteRow const& write_row;
    std::span<int const> order_columns;
    std::mutex mutex;
    std::condition_variable done;
    std::size_t posted { 0 };
    std::size_t written { 0 };  // guarded by mutex
    // Copies whose rows are written, emptied for the stepping thread to fill again: only the
    // rows' text is held to the end, and the copies' buffers stay warm (guarded by mutex).
    std::vector<RowCopies> spare;
};

// The list's order between two rows' keys, as compare() answers: by each order column's bytes
// in turn.
int compare_keys(std::string_view const* a, std::string_view const* b, std::size_t width)
{
    for (std::size_t k = 0; k < width; ++k) {
        if (int const compared = a[k].compare(b[k]); compared != 0)
            return compared;
    }
    return 0;
}

void write_found_piece(SortedWork& work, FoundPiece& piece)
{
    RowCopies const& rows = piece.rows;
    std::size_t const width = work.order_columns.size();
    piece.text.reserve(written_size(rows));
    piece.ends.reserve(rows.size());
    piece.keys.reserve(rows.size() * width);
    for (std::size_t i = 0; i < rows.size() && piece.keys_are_text; ++i) {
        auto const row = rows[i];
        for (int column : work.order_columns) {
            auto key = row.stored_text(column);
            piece.keys_are_text = piece.keys_are_text && key.has_value();
            piece.keys.push_back(key.value_or(std::string_view()));
        }
        auto const before = piece.text.size();
        if (auto written = write_guarded(work.write_row, row, piece.text); !written) {
            piece.text.resize(before);
            piece.failures.emplace_back(i, std::move(written).error());
        }
        piece.ends.push_back(static_cast<std::uint32_t>(piece.text.size()));
    }
    if (piece.keys_are_text) {
        piece.order.resize(rows.size());
        std::iota(piece.order.begin(), piece.order.end(), 0u);
        std::stable_sort(piece.order.begin(), piece.order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return compare_keys(&piece.keys[a * width], &piece.keys[b * width], width) < 0;
        });
        std::size_t bytes = 0;
        for (auto key : piece.keys)
            bytes += key.size();
        // Reserved whole, the text never moves: the views taken as it fills stay good.
        piece.sorted_key_text.reserve(bytes);
        piece.sorted_keys.reserve(piece.keys.size());
        for (auto row : piece.order) {
            for (std::size_t k = 0; k < width; ++k) {
                auto const key = piece.keys[row * width + k];
                piece.sorted_keys.emplace_back(piece.sorted_key_text.data() + piece.sorted_key_text.size(), key.size());
                piece.sorted_key_text.append(key);
            }
        }
    }
    piece.keys = {};  // they point into the rows; the merge reads the sorted ones
    piece.rows.clear();
    std::lock_guard lock(work.mutex);
    work.spare.push_back(std::move(piece.rows));
    ++work.written;
    // Under the lock: once it is released, the list may end and take the piece with it.
    work.done.notify_all();
}

// The pieces' rows merged into the list's order: each piece is in order already, and of rows
// that tie the one found first (in the earlier piece) goes first. A tournament of the pieces'
// next rows: each row out costs one comparison per level.
class ListMerge {
public:
    ListMerge(std::deque<FoundPiece> const& pieces, std::size_t width)
        : m_width(width)
    {
        m_leaves = 1;
        while (m_leaves < pieces.size())
            m_leaves *= 2;
        m_positions.assign(m_leaves, 0);
        m_losers.assign(m_leaves, 0);
        m_sizes.assign(m_leaves, 0);
        m_keys.assign(m_leaves, nullptr);
        m_orders.assign(m_leaves, nullptr);
        for (std::size_t leaf = 0; leaf < pieces.size(); ++leaf) {
            m_sizes[leaf] = pieces[leaf].order.size();
            m_keys[leaf] = pieces[leaf].sorted_keys.data();
            m_orders[leaf] = pieces[leaf].order.data();
        }
        m_winner = play(1);
    }

    // The next row as (piece, row), or false once every row is out.
    bool next(std::uint32_t& piece, std::uint32_t& row)
    {
        if (done(m_winner))
            return false;
        piece = static_cast<std::uint32_t>(m_winner);
        row = m_orders[m_winner][m_positions[m_winner]++];
        // The winner's next row plays its way back up against the losers on its path.
        std::size_t current = m_winner;
        for (std::size_t node = (m_winner + m_leaves) / 2; node >= 1; node /= 2) {
            if (before(m_losers[node], current))
                std::swap(m_losers[node], current);
        }
        m_winner = current;
        return true;
    }

private:
    bool done(std::size_t leaf) const { return m_positions[leaf] >= m_sizes[leaf]; }

    std::string_view const* key(std::size_t leaf) const { return m_keys[leaf] + m_positions[leaf] * m_width; }

    // Whether leaf a's next row comes before leaf b's: a leaf that is done comes after all.
    bool before(std::size_t a, std::size_t b) const
    {
        if (done(a) || done(b))
            return !done(a) || (done(b) && a < b);
        if (int const compared = compare_keys(key(a), key(b), m_width); compared != 0)
            return compared < 0;
        return a < b;
    }

    // The first round: the winner below `node`, its losers kept on the way.
    std::size_t play(std::size_t node)
    {
        if (node >= m_leaves)
            return node - m_leaves;
        std::size_t const a = play(2 * node);
        std::size_t const b = play(2 * node + 1);
        bool const a_wins = before(a, b);
        m_losers[node] = a_wins ? b : a;
        return a_wins ? a : b;
    }

    std::size_t m_width;
    std::size_t m_leaves { 1 };
    // Per leaf: its piece's rows in order, their keys, how many, and the next one's place.
    std::vector<std::uint32_t const*> m_orders;
    std::vector<std::string_view const*> m_keys;
    std::vector<std::size_t> m_sizes;
    std::vector<std::size_t> m_positions;
    std::vector<std::size_t> m_losers;  // per node above the leaves
    std::size_t m_winner { 0 };
};

}

Result<Reply> sorted_list_reply(ReplyStream* stream, SortedCopies const& list, WriteRow const& write_row)
{
    SortedWork work { write_row, list.order_columns, {}, {}, 0, 0, {} };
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

    // An emptied copy for the next rows; a new one while the workers still hold every copy.
    auto spare_rows = [&](RowCopies const& rows) {
        std::lock_guard lock(work.mutex);
        if (work.spare.empty())
            return rows.empty_like();
        RowCopies spare = std::move(work.spare.back());
        work.spare.pop_back();
        return spare;
    };
    auto found = list.copy_found([&](RowCopies& rows) {
        held += rows.text_bytes();
        if (held > list.most_held_text) {
            too_long = true;
            return false;
        }
        FoundPiece& piece = pieces.emplace_back(spare_rows(rows));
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
    ListMerge merge(pieces, list.order_columns.size());
    std::uint32_t p = 0;
    std::uint32_t r = 0;
    while (merge.next(p, r)) {
        FoundPiece const& piece = pieces[p];
        std::uint32_t const begin = r == 0 ? 0 : piece.ends[r - 1];
        std::uint32_t const end = piece.ends[r];
        if (begin == end) {
            auto failed = std::ranges::lower_bound(
                piece.failures, std::size_t { r }, {}, &std::pair<std::size_t, std::string>::first);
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

#include "app/ipc/copied_list.h"

#include "app/task_queue.h"

#include <algorithm>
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

struct ListWork {
    WriteCopy const& write_copy;
    std::mutex mutex;
    std::condition_variable done;
};

void write_piece(ListWork& work, Piece& piece)
{
    Result<void> outcome;
    try {
        // The rows' text and their field names: one allocation for the piece's text.
        piece.text.reserve(piece.rows->text_bytes() + piece.rows->size() * 160);
        outcome = work.write_copy(*piece.rows, piece.text);
    } catch (std::exception const& failure) {
        outcome = fail(std::string("internal error: ") + failure.what());
    } catch (...) {
        outcome = fail(std::string("internal error: unknown exception"));
    }
    std::lock_guard lock(work.mutex);
    piece.outcome = std::move(outcome);
    piece.done = true;
    // Under the lock: once it is released, the list may end and take the piece with it.
    work.done.notify_all();
}

}

Result<Reply> copied_list_reply(ReplyStream* stream, CopyRows const& copy_rows, WriteCopy const& write_copy)
{
    ListWork work { write_copy, {}, {} };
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

}

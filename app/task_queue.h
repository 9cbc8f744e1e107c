// task_queue: the worker threads that run IPC commands off the window's main thread.
//
// A TaskQueue runs posted tasks on its own worker threads in the order they were posted. The
// application keeps two: the command thread (one worker, so commands run one at a time in
// arrival order) and the async runner beside it (a few workers, for `login`).
// Thread safety: post() and shutdown() may be called from any thread. A task must not call
// shutdown() of its own queue.
// Errors: a task that throws is reported on standard error and the worker goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnu {

class TaskQueue {
public:
    // Starts `workers` threads named `name` (at most 15 characters are shown by the system).
    TaskQueue(std::string name, std::size_t workers);
    ~TaskQueue();  // shutdown() without a bound
    TaskQueue(TaskQueue const&) = delete;
    TaskQueue& operator=(TaskQueue const&) = delete;

    // Queues the task; returns false (task dropped) once shutdown has begun.
    bool post(std::function<void()> task);

    // Stops taking tasks; those already queued still run.
    void close();

    // close(), then waits at most `limit` for the workers to run the queue dry and end; true
    // when they have. Abandons nothing: it may be called again.
    bool wait_for_end(std::chrono::milliseconds limit);

    // Stops taking tasks, lets the workers run every task already queued, and waits for them:
    // without a bound, or at most `limit`. Returns true when every worker has ended; false when
    // some still ran at the limit: those are abandoned (detached) and whatever their task uses
    // must outlive them (the caller ends the process). Idempotent.
    bool shutdown(std::optional<std::chrono::milliseconds> limit = std::nullopt);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;  // also held by every worker
    std::mutex m_join_mutex;           // one shutdown joins at a time
    std::vector<std::thread> m_workers;
    bool m_abandoned { false };  // guarded by m_join_mutex
};

inline constexpr std::size_t ASYNC_RUNNER_WORKERS = 2;

}

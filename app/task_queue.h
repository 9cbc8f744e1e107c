// command_thread: the worker threads that run IPC commands off the window's main thread.
//
// A TaskQueue runs posted tasks on its own worker threads in the order they were posted. The
// application keeps two: the command thread (one worker, so commands run one at a time in
// arrival order) and the async runner beside it (a few workers, for `login`).
// Thread safety: post() and shutdown() may be called from any thread. A task must not call
// shutdown() of its own queue.
// Errors: a task that throws is reported on standard error and the worker goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnu {

class TaskQueue {
public:
    // Starts `workers` threads named `name` (at most 15 characters are shown by the system).
    TaskQueue(std::string name, std::size_t workers);
    ~TaskQueue();  // shutdown()
    TaskQueue(TaskQueue const&) = delete;
    TaskQueue& operator=(TaskQueue const&) = delete;

    // Queues the task; returns false (task dropped) once shutdown has begun.
    bool post(std::function<void()> task);

    // Stops taking tasks, runs every task already queued, then joins the workers. Idempotent.
    void shutdown();

private:
    void work();

    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;  // guarded by m_mutex
    bool m_stopping { false };                  // guarded by m_mutex
    std::mutex m_join_mutex;                    // one shutdown joins at a time
    std::vector<std::thread> m_workers;
};

inline constexpr std::size_t ASYNC_RUNNER_WORKERS = 2;

}

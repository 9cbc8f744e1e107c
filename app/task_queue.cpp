#include "app/task_queue.h"

#include "base/stack_wipe.h"

#include <fmt/format.h>

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace tarnu {

struct TaskQueue::Shared {
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;            // a worker has left
    std::deque<std::function<void()>> tasks;  // guarded by mutex
    bool stopping { false };                  // guarded by mutex
    std::size_t running { 0 };                // workers not yet ended; guarded by mutex

    void work();
};

void TaskQueue::Shared::work()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !tasks.empty(); });
            if (tasks.empty()) {
                --running;  // stopping and drained
                ended.notify_all();
                return;
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        try {
            task();
        } catch (std::exception const& error) {
            fmt::print(stderr, "{}: task failed: {}\n", name, error.what());
        } catch (...) {
            fmt::print(stderr, "{}: task failed\n", name);
        }
        // A task may have carried a password, a passphrase or a key (a command, a sign-in, a
        // reply line): nothing of it stays on this thread's stack or in its registers.
        task = nullptr;
        wipe_stack_and_registers();
    }
}

TaskQueue::TaskQueue(std::string name, std::size_t workers)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->name = std::move(name);
    if (workers == 0)
        workers = 1;
    m_shared->running = workers;
    m_workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        m_workers.emplace_back([shared = m_shared] { shared->work(); });
        pthread_setname_np(m_workers.back().native_handle(), m_shared->name.substr(0, 15).c_str());
    }
}

TaskQueue::~TaskQueue() { shutdown(); }

bool TaskQueue::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->stopping)
            return false;
        m_shared->tasks.push_back(std::move(task));
    }
    m_shared->wake.notify_one();
    return true;
}

void TaskQueue::close()
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->wake.notify_all();
}

bool TaskQueue::wait_for_end(std::chrono::milliseconds limit)
{
    close();
    std::unique_lock lock(m_shared->mutex);
    return m_shared->ended.wait_for(lock, limit, [this] { return m_shared->running == 0; });
}

bool TaskQueue::shutdown(std::optional<std::chrono::milliseconds> limit)
{
    close();
    std::lock_guard join_lock(m_join_mutex);
    bool all_ended = true;
    if (m_abandoned) {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->running == 0;  // never waits again for what was given up
    }
    {
        std::unique_lock lock(m_shared->mutex);
        auto const done = [this] { return m_shared->running == 0; };
        if (limit)
            all_ended = m_shared->ended.wait_for(lock, *limit, done);
        else
            m_shared->ended.wait(lock, done);
    }
    for (auto& worker : m_workers) {
        if (!worker.joinable())
            continue;
        if (all_ended)
            worker.join();
        else
            worker.detach();  // its state is shared: it may go on safely on its own
    }
    m_abandoned = !all_ended;
    return all_ended;
}

}

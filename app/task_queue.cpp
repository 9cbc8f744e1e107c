#include "app/task_queue.h"

#include <fmt/format.h>

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace tarnu {

TaskQueue::TaskQueue(std::string name, std::size_t workers)
    : m_name(std::move(name))
{
    if (workers == 0)
        workers = 1;
    m_workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        m_workers.emplace_back([this] { work(); });
        pthread_setname_np(m_workers.back().native_handle(), m_name.substr(0, 15).c_str());
    }
}

TaskQueue::~TaskQueue()
{
    shutdown();
}

bool TaskQueue::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
}

void TaskQueue::shutdown()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    std::lock_guard join_lock(m_join_mutex);
    for (auto& worker : m_workers) {
        if (worker.joinable())
            worker.join();
    }
}

void TaskQueue::work()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;  // stopping and drained
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        try {
            task();
        } catch (std::exception const& error) {
            fmt::print(stderr, "{}: task failed: {}\n", m_name, error.what());
        } catch (...) {
            fmt::print(stderr, "{}: task failed\n", m_name);
        }
    }
}

}

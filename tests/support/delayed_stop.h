// delayed_stop: raises a stop flag after a delay, on a thread of its own, and notes when; for
// tests that a blocking call returns soon after a stop is asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace tarnu::test {

class DelayedStop {
public:
    DelayedStop(std::atomic<bool>& stop, std::chrono::milliseconds delay)
        : m_thread([this, &stop, delay] {
            std::this_thread::sleep_for(delay);
            m_raised_at = std::chrono::steady_clock::now();
            stop = true;
        })
    {
    }
    DelayedStop(DelayedStop const&) = delete;
    DelayedStop& operator=(DelayedStop const&) = delete;
    ~DelayedStop()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // Waits until the flag is raised; when it was.
    std::chrono::steady_clock::time_point raised_at()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_raised_at;
    }

private:
    std::chrono::steady_clock::time_point m_raised_at;
    std::thread m_thread;  // declared last: it starts once the rest is built
};

}

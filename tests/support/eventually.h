// eventually: waits for a background effect by polling a condition.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarnu::test {

// Polls until the condition holds or the limit passes, then gives the condition's last answer.
// The limit only guards against a hang: it is generous for a loaded machine, never a timing check.
inline bool eventually(std::function<bool()> condition, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}

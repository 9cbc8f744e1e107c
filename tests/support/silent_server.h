// silent_server: a loopback TCP server that accepts every connection and never answers, like an
// organization server that hangs. Connections stay open until the object goes away.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnu::test {

// Listens on a loopback port and accepts connections on a background thread without reading or
// writing a byte, so a client connects and then waits in vain for a reply. The constructor sets
// the port before it starts the thread. From then on only that thread adds to m_clients, while the
// test follows progress through the atomic counter.
class SilentServer {
public:
    SilentServer()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one and getsockname reads it back. If a
        // step fails, no thread starts and port() stays 0.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listen, 64) != 0
            || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { accept_loop(); });
    }
    ~SilentServer()
    {
        // Set before the join, or the loop would never end. The sockets are closed only
        // afterwards, because the loop still polls m_listen and appends to m_clients.
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_clients)
            close(fd);
        close(m_listen);
    }
    SilentServer(SilentServer const&) = delete;
    SilentServer& operator=(SilentServer const&) = delete;

    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int accepted() const { return m_accepted; }

    // Waits until at least `count` connections were accepted; false after `limit`.
    bool wait_accepted(int count, std::chrono::seconds limit = std::chrono::seconds(60)) const
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (m_accepted < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    void accept_loop()
    {
        while (!m_stopping) {
            pollfd entry { m_listen, POLLIN, 0 };
            // A timeout and an error both lead back to the m_stopping check; the 50 ms limit keeps
            // the destructor from waiting long when no client comes.
            if (poll(&entry, 1, 50) <= 0)
                continue;
            int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            m_clients.push_back(client);  // read by the destructor only after the join
            ++m_accepted;
        }
    }

    int m_listen { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_accepted { 0 };
    std::vector<int> m_clients;
    std::thread m_thread;
};

}

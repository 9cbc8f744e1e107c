// loopback_server: an httplib server on 127.0.0.1 and a free port, serving from a background
// thread for the lifetime of the object. Register routes on server() before start().
#pragma once

#include <httplib.h>

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnu::test {

class LoopbackServer {
public:
    LoopbackServer() = default;
    ~LoopbackServer() { stop(); }
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    httplib::Server& server() { return m_server; }

    void start()
    {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            throw std::runtime_error("cannot bind a loopback port");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() is a no-op until the accept loop runs, so do not hand out the server before.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void stop()
    {
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

    int port() const { return m_port; }
    std::string url(std::string const& path = "") const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port { 0 };
};

}

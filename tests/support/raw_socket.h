// raw_socket: a plain blocking loopback TCP client for tests that must put bytes on the wire
// exactly as they choose (a header split in two, a frame cut short).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace tarnu::test {

class RawSocket {
public:
    explicit RawSocket(std::uint16_t port)
        : RawSocket(port, INADDR_LOOPBACK)
    {
    }
    // From another loopback address (host order, e.g. 127.0.0.2), as a second host would come.
    RawSocket(std::uint16_t port, std::uint32_t source)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
            || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close();
            throw std::runtime_error("cannot connect to the loopback port");
        }
    }
    ~RawSocket() { close(); }
    RawSocket(RawSocket const&) = delete;

    void send(std::span<std::uint8_t const> bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            auto n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    // Exactly `count` bytes, or fewer if the peer closes.
    std::vector<std::uint8_t> receive(std::size_t count)
    {
        std::vector<std::uint8_t> out(count);
        std::size_t got = 0;
        while (got < count) {
            auto n = ::recv(m_fd, out.data() + got, count - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }
    int fd() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd { -1 };
};

}

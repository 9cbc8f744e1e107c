// Someone on the path between two devices sends a device its own frames back. A device that took
// its own SYNC_MESSAGE and then its own SYNC_ACK for the peer's would record its changes as
// delivered and never send them again; a session refuses both, and every change still arrives.
// Real engines over loopback TCP through a frame-aware forwarder the test runs.
#include "sync_devices.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tarnu {
namespace {

using namespace std::chrono_literals;

// Frame types as they stand on the wire. pump compares them with the first two bytes of a frame,
// high byte first, so a SYNC_MESSAGE begins with 00 10.
constexpr std::uint16_t SYNC_MESSAGE = 0x0010;
constexpr std::uint16_t SYNC_ACK = 0x0011;

int listen_loopback(std::uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

int connect_loopback(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to loopback");
    return fd;
}

// Loops because send may take only part of the buffer. The gate stays locked for the whole loop:
// two pump threads can write to the dialer's socket, one passing on the listener's frames and one
// reflecting, and interleaved pieces would break the framing. MSG_NOSIGNAL turns a closed peer
// into a false result instead of a SIGPIPE.
bool send_all(int fd, std::mutex& gate, Bytes const& bytes)
{
    std::lock_guard lock(gate);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Forwards whole frames between a dialer and the listener. On its first connection it sends
// the dialer's first `reflect_types` frames of those types back to the dialer instead of on.
class ReflectingForwarder {
public:
    ReflectingForwarder(std::uint16_t target, std::vector<std::uint16_t> reflect_types)
        : m_target(target)
        , m_reflect(std::move(reflect_types))
    {
        // The port must be known before the accept thread starts and before anyone asks for
        // address().
        m_listener = listen_loopback(m_port);
        m_accepting = std::thread([this] { accept_loop(); });
    }
    ~ReflectingForwarder()
    {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_sockets)
                ::shutdown(fd, SHUT_RDWR);
        }
        // The accept thread is joined first because it appends to m_threads; once it has ended,
        // the list can't change under the loop below. Descriptors are closed last, so no pump can
        // use a number the system has already handed out again.
        m_accepting.join();
        for (auto& thread : m_threads)
            thread.join();
        for (int fd : m_sockets)
            ::close(fd);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    int reflected() const { return m_reflected; }

private:
    // One dialer connection paired with its own connection to the listener. Both pump threads hold
    // it through a shared_ptr, so it lives until the later of them is done. Each direction has its
    // own write gate.
    struct Link {
        int dialer { -1 };
        int listener { -1 };
        std::mutex dialer_writes;
        std::mutex listener_writes;
        bool attacked { false };
    };

    void accept_loop()
    {
        while (!m_stopping) {
            int dialer = ::accept(m_listener, nullptr, nullptr);
            if (dialer < 0)
                return;
            auto link = std::make_shared<Link>();
            link->dialer = dialer;
            link->listener = connect_loopback(m_target);
            // True only for the first accepted connection, where m_links goes from 0 to 1.
            // Reconnections pass unaltered, which gives the devices later sessions in which to
            // deliver what the first one lost.
            link->attacked = m_links++ == 0;
            std::lock_guard lock(m_mutex);
            m_sockets.push_back(link->dialer);
            m_sockets.push_back(link->listener);
            m_threads.emplace_back([this, link] { pump(*link, true); });
            m_threads.emplace_back([this, link] { pump(*link, false); });
        }
    }

    // Cuts the stream into frames (six-byte header: type, value length) and passes each on.
    void pump(Link& link, bool from_dialer)
    {
        int from = from_dialer ? link.dialer : link.listener;
        int to = from_dialer ? link.listener : link.dialer;
        auto& to_gate = from_dialer ? link.listener_writes : link.dialer_writes;
        // Bytes received but not yet passed on. One recv may end in the middle of a frame or bring
        // several, so an incomplete frame waits here for the next round.
        Bytes buffer;
        std::uint8_t chunk[16384];
        while (true) {
            auto n = ::recv(from, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buffer.insert(buffer.end(), chunk, chunk + n);
            while (buffer.size() >= 6) {
                // The length is big-endian and leaves out the header: 00 10 00 00 01 02 means type
                // 0x0010 with 258 bytes of value, so the frame is complete once 264 bytes are
                // buffered.
                std::uint32_t length = (std::uint32_t(buffer[2]) << 24) | (std::uint32_t(buffer[3]) << 16)
                    | (std::uint32_t(buffer[4]) << 8) | buffer[5];
                if (buffer.size() < 6 + length)
                    break;
                Bytes frame(buffer.begin(), buffer.begin() + 6 + length);
                buffer.erase(buffer.begin(), buffer.begin() + 6 + length);
                std::uint16_t type = static_cast<std::uint16_t>((frame[0] << 8) | frame[1]);
                bool reflect = false;
                if (from_dialer && link.attacked) {
                    std::lock_guard lock(m_mutex);
                    auto wanted = std::find(m_reflect.begin(), m_reflect.end(), type);
                    if (wanted != m_reflect.end()) {
                        // Each listed entry is used up by one frame. With SYNC_MESSAGE and
                        // SYNC_ACK listed, the first frame of each type goes back and later ones
                        // of the same type reach the listener.
                        m_reflect.erase(wanted);
                        reflect = true;
                    }
                }
                if (reflect) {
                    ++m_reflected;
                    send_all(link.dialer, link.dialer_writes, frame);
                } else if (!send_all(to, to_gate, frame)) {
                    break;
                }
            }
        }
        ::shutdown(to, SHUT_RDWR);
        ::shutdown(from, SHUT_RDWR);
    }

    std::uint16_t m_target;
    std::uint16_t m_port { 0 };
    int m_listener { -1 };
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_links { 0 };
    std::atomic<int> m_reflected { 0 };
    std::mutex m_mutex;
    std::vector<std::uint16_t> m_reflect;  // guarded by m_mutex
    std::vector<int> m_sockets;            // guarded by m_mutex
    std::thread m_accepting;
    std::vector<std::thread> m_threads;
};

std::uint16_t port_of(std::string const& address)
{
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

std::int64_t debtor_count(test::SyncDevice& device)
{
    // A count that fails becomes -1, which can't match the expected total, so eventually keeps
    // polling instead of stopping on an error.
    return count(device.database.db(), "SELECT count(*) FROM debtors").value_or(-1);
}

TEST(SyncReflection, frames_sent_back_to_their_sender_lose_no_change)
{
    struct Case {
        char const* attack;
        std::vector<std::uint16_t> reflected;
    };
    Case const cases[] = {
        { "its own SYNC_MESSAGE, then its own SYNC_ACK of it", { SYNC_MESSAGE, SYNC_ACK } },
        { "its own SYNC_MESSAGE alone", { SYNC_MESSAGE } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.attack);
        test::SyncDevice listening, dialing;
        for (int i = 0; i < 5; ++i)
            dialing.add_debtor("Reflected" + std::to_string(i));
        ReflectingForwarder forwarder(port_of(listening.listen()), entry.reflected);
        dialing.dial(forwarder.address());

        // Waiting for a reflection proves that the interference took place; the final count alone
        // couldn't tell such a run from an undisturbed one.
        ASSERT_TRUE(test::eventually([&] { return forwarder.reflected() >= 1; }, 60s));
        // Later sessions carry later changes; the reflected ones must come too.
        dialing.add_debtor("Later");
        // Six is the five debtors added before the connection plus Later. Had the dialer recorded
        // the reflected changes as delivered, the count would stop short of six.
        EXPECT_TRUE(test::eventually([&] { return debtor_count(listening) == 6; }, 90s))
            << debtor_count(listening) << " of 6 debtors arrived";
        EXPECT_TRUE(test::eventually([&] { return dialing.status() == "synced"; }, 60s));
        dialing.stop();
        listening.stop();
    }
}

}
}

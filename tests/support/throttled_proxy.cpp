/*
 * Forwards TCP connections from a loopback listener to a target port at a bounded pace. One accept
 * thread connects to the target for each client and starts two pump threads, one for each
 * direction, so a slow direction does not hold up the other. The threads share one State: atomics
 * carry the rate, the stop flag and the counters, and the mutex guards the lists of threads and
 * sockets while connections are being added. The sockets stay open until shutdown, when the accept
 * thread is joined first, then the pumps, and only then are the descriptors closed.
 */
#include "throttled_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnu::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int SOCKET_BUFFER = 16 * 1024;
constexpr auto POLL_STEP = 20ms;  // how often a waiting thread looks at the stop flag

void shrink_receive_buffer(int fd)
{
    int size = SOCKET_BUFFER;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits until `fd` is ready for `events` or the proxy stops; false when it stops.
bool wait_ready(int fd, short events, std::atomic<bool> const& stopping)
{
    // The poll returns at least every 20 ms so that the stop flag is seen even on a silent socket.
    // A hang-up or socket error also counts as ready; the caller's recv or send then reports it.
    while (!stopping) {
        pollfd entry { fd, events, 0 };
        int ready = ::poll(&entry, 1, static_cast<int>(POLL_STEP.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

}

struct ThrottledProxy::State {
    std::uint16_t target_port { 0 };
    int listener { -1 };
    std::uint16_t port { 0 };
    std::atomic<std::size_t> rate { 0 };
    std::atomic<bool> stopping { false };
    std::atomic<std::size_t> connections { 0 };
    std::atomic<std::size_t> forwarded { 0 };
    std::mutex mutex;
    std::vector<std::thread> threads;  // the accept loop and two pumps per connection
    std::vector<int> sockets;          // every connection's two sockets, closed at the end

    // Moves bytes from `from` to `to` at the rate, until `from` ends or the proxy stops.
    void pump(int from, int to)
    {
        std::vector<char> chunk(64 * 1024);
        auto next_read = Clock::now();  // the pace: when the next bytes may be taken in
        while (!stopping) {
            // The rate is read once a round: the zero test, the chunk size and the pace below then
            // agree on one value, and the division cannot meet a zero set in between.
            std::size_t per_second = rate;
            auto now = Clock::now();
            if (per_second == 0 || now < next_read) {
                // Sleeps are cut to 20 ms at most, so a stop or a new rate is noticed soon even
                // when the next read is far off.
                std::this_thread::sleep_for(
                    per_second == 0 ? POLL_STEP : std::min<Clock::duration>(next_read - now, POLL_STEP));
                continue;
            }
            if (!wait_ready(from, POLLIN, stopping))
                break;
            // A twentieth of a second's worth at most, so the pace stays even.
            std::size_t allowed = std::clamp<std::size_t>(per_second / 20, 1, chunk.size());
            // At 100,000 bytes per second this takes up to 5,000 bytes; below 20 bytes per second
            // it still takes one, so the stream keeps moving.
            auto got = ::recv(from, chunk.data(), allowed, 0);
            if (got <= 0)
                break;
            auto start = std::max(next_read, Clock::now() - 50ms);  // no burst after a quiet time
            // Each read pushes the next one back by the time its bytes are worth: 5,000 bytes at
            // 100,000 per second add 50 ms.
            next_read = start
                + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(got) / static_cast<double>(per_second)));
            // A send may take only part of the chunk, so this repeats until everything read has
            // been passed on; nothing new is read before that.
            for (ssize_t sent = 0; sent < got;) {
                auto n = wait_ready(to, POLLOUT, stopping)
                    ? ::send(to, chunk.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL)
                    : -1;
                if (n <= 0) {
                    // The receiving side is gone: end the connection both ways.
                    ::shutdown(from, SHUT_RDWR);
                    ::shutdown(to, SHUT_RDWR);
                    return;
                }
                sent += n;
                forwarded += static_cast<std::size_t>(n);
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    void accept_loop()
    {
        while (wait_ready(listener, POLLIN, stopping)) {
            int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            // Counted before the target is tried, so a client whose target refuses the connection
            // is included.
            ++connections;
            int target = ::socket(AF_INET, SOCK_STREAM, 0);
            // The size has to be set before connect to take full effect on the TCP window.
            shrink_receive_buffer(target);
            auto address = loopback(target_port);
            if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                if (target >= 0)
                    ::close(target);
                continue;
            }
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Covers both lists, since the destructor takes the threads out under the same mutex.
            std::lock_guard lock(mutex);
            sockets.push_back(client);
            sockets.push_back(target);
            threads.emplace_back([this, client, target] { pump(client, target); });
            threads.emplace_back([this, client, target] { pump(target, client); });
        }
    }
};

ThrottledProxy::ThrottledProxy(std::uint16_t target_port, std::size_t bytes_per_second)
    : m_state(std::make_shared<State>())
{
    auto& state = *m_state;
    state.target_port = target_port;
    state.rate = bytes_per_second;
    state.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (state.listener < 0)
        throw std::runtime_error("throttled proxy: cannot make a socket");
    shrink_receive_buffer(state.listener);  // accepted sockets inherit it
    // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
    // the address.
    auto address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(state.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(state.listener, 16) != 0
        || ::getsockname(state.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(state.listener);
        throw std::runtime_error("throttled proxy: cannot listen on loopback");
    }
    state.port = ntohs(address.sin_port);
    // Held while the accept thread is stored, so a connection accepted at once cannot add its
    // pumps first. The destructor relies on the accept thread being the front element.
    std::lock_guard lock(state.mutex);
    state.threads.emplace_back([&state] { state.accept_loop(); });
}

ThrottledProxy::~ThrottledProxy()
{
    auto& state = *m_state;
    state.stopping = true;
    // The accept loop may still add threads until it sees the flag: join it first.
    std::thread accept_thread;
    {
        std::lock_guard lock(state.mutex);
        accept_thread = std::move(state.threads.front());
    }
    accept_thread.join();
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(state.mutex);
        // No lock is needed to join: with the accept loop ended, nothing adds threads any more.
        pumps = std::move(state.threads);
    }
    for (auto& pump : pumps) {
        // The front element was moved from above and is no longer joinable.
        if (pump.joinable())
            pump.join();
    }
    // Closed only after every pump has ended, so no thread can use a descriptor number that the
    // system has given to something else.
    for (int fd : state.sockets)
        ::close(fd);
    ::close(state.listener);
}

std::uint16_t ThrottledProxy::port() const { return m_state->port; }
std::string ThrottledProxy::address() const { return "127.0.0.1:" + std::to_string(m_state->port); }
std::string ThrottledProxy::url() const { return "http://" + address(); }
// The pumps pick the new rate up on their next round; a wait already computed from the old rate
// still runs out first.
void ThrottledProxy::set_rate(std::size_t bytes_per_second) { m_state->rate = bytes_per_second; }
std::size_t ThrottledProxy::connections() const { return m_state->connections; }
std::size_t ThrottledProxy::forwarded_bytes() const { return m_state->forwarded; }

}

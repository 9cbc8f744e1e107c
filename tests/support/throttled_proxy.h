// throttled_proxy: a slow link on loopback. A TCP forwarder on 127.0.0.1 that passes every
// connection it accepts on to 127.0.0.1:<target port>, each direction at a bounded rate, for
// tests of peers on slow links (TCP peers, or the relay's WebSocket to the organization server).
//
//     ThrottledProxy link(listening_port, 100 * 1000);   // 100 KB/s each way
//     dial("127.0.0.1:" + std::to_string(link.port()));  // or link.address(), link.url()
//
// The bytes pass unchanged and in order; only their pace changes. A connection the proxy cannot
// make to the target is closed at once. When one side ends its stream the proxy ends it
// towards the other side too (after forwarding what it holds). Each of the proxy's sockets has a
// small receive buffer (16 KiB asked of the kernel), so little piles up inside the link: a
// sender that writes faster than the rate soon sees its writes wait, as on a real slow link.
// set_rate(0) stops forwarding (the link goes silent, connections stay open); a later
// set_rate(n) resumes it.
// Thread safety: every member may be called from any thread. The destructor closes every
// connection and joins the proxy's threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnu::test {

class ThrottledProxy {
public:
    // Listens on a free loopback port at once. Throws std::runtime_error when it cannot.
    ThrottledProxy(std::uint16_t target_port, std::size_t bytes_per_second);
    ~ThrottledProxy();
    ThrottledProxy(ThrottledProxy const&) = delete;
    ThrottledProxy& operator=(ThrottledProxy const&) = delete;

    std::uint16_t port() const;
    std::string address() const;  // "127.0.0.1:<port>"
    std::string url() const;      // "http://127.0.0.1:<port>"

    // The rate of each direction from now on, in bytes per second; 0 stops forwarding.
    void set_rate(std::size_t bytes_per_second);
    // Connections accepted so far, and bytes forwarded so far (both directions together).
    std::size_t connections() const;
    std::size_t forwarded_bytes() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}

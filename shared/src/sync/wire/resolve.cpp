/*
 * Turns a host and port into TCP endpoints without letting a slow resolver hold the caller past
 * its deadline. resolve_endpoints answers address literals and localhost on the spot; for other
 * names it starts a detached thread running look_up and waits on a condition variable in short
 * slices, checking the stop flag between them. The two sides share only a Lookup held by
 * shared_ptr, so whichever leaves last frees it.
 */
#include "sync/wire/resolve.h"

#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnu::wire {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What the lookup thread hands back; shared, since the waiter may leave before it ends.
struct Lookup {
    std::mutex mutex;
    std::condition_variable answered;
    bool done { false };
    std::string error;  // empty when it answered
    std::vector<tcp::endpoint> endpoints;
};

void look_up(std::shared_ptr<Lookup> const& lookup, std::string const& host, std::string const& port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::string error;
    // EAI_SYSTEM means the reason is in errno, so it is read before another call can overwrite it.
    if (code == EAI_SYSTEM)
        error = std::system_category().message(errno);
    else if (code != 0)
        error = ::gai_strerror(code);
    std::vector<tcp::endpoint> endpoints;
    for (auto* entry = found; code == 0 && entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    if (found)
        ::freeaddrinfo(found);
    // Taken only after the blocking lookup; held earlier, the lock would keep the waiter from
    // checking its deadline and stop flag.
    std::lock_guard lock(lookup->mutex);
    lookup->done = true;
    lookup->error = std::move(error);
    lookup->endpoints = std::move(endpoints);
    lookup->answered.notify_all();
}

}

bool is_localhost_name(std::string_view host)
{
    constexpr std::string_view NAME = "localhost";
    return host.size() == NAME.size() && std::equal(host.begin(), host.end(), NAME.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

Result<std::vector<tcp::endpoint>> resolve_endpoints(std::string const& host, std::string const& port,
    WireContext const& context, Clock::time_point deadline, milliseconds limit)
{
    std::uint16_t number = 0;
    auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole text must be a number that fits 16 bits: "80x" stops early and "70000" is out of
    // range, so both go to the lookup even when the host is an address.
    bool numeric_port = parsed == std::errc {} && end == port.data() + port.size();

    boost::system::error_code error;
    auto address = asio::ip::make_address(host, error);
    if (!error && numeric_port)
        return std::vector { tcp::endpoint(address, number) };
    if (is_localhost_name(host) && numeric_port)
        return std::vector { tcp::endpoint(asio::ip::address_v4::loopback(), number),
            tcp::endpoint(asio::ip::address_v6::loopback(), number) };

    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] { look_up(lookup, host, port); }).detach();
    std::unique_lock lock(lookup->mutex);
    while (!lookup->done) {
        if (context.stop_requested())
            return fail(std::string(STOP_REQUESTED));
        auto now = Clock::now();
        if (now >= deadline)
            return fail(fmt::format("timed out after {} ms", limit.count()));
        // Sleeps at most one stop_poll: with 250 ms left and a 100 ms poll, the waits end near
        // 100, 200 and 250 ms. A spurious wakeup only repeats the loop.
        lookup->answered.wait_until(lock, std::min(deadline, now + context.limits.stop_poll));
    }
    if (!lookup->error.empty())
        return fail(std::move(lookup->error));
    if (lookup->endpoints.empty())
        return fail("no addresses");
    return std::move(lookup->endpoints);
}

}

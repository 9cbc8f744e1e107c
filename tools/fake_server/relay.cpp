/*
 * Reads the head of each accepted connection, then hands the socket either to a relay session or
 * to a pair of byte pumps joined to the HTTP backend. Once start() has launched the thread, every
 * handler runs on it, so the sessions and the listener map need no locks. A session lives through
 * the shared_ptr held by its pending operations; the map and the partner links hold only weak
 * ones. Bytes read while routing have already left the socket, so whatever takes over is given
 * them along with it.
 */
#include "relay.h"

#include <utility>  // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <thread>

namespace tarnu::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr std::size_t OPEN_MESSAGE_MAX = 64 * 1024;
constexpr std::size_t FORWARDED_MESSAGE_MAX = 6 + 16 * 1024 * 1024;  // one frame of the peer wire

class RelaySession;

struct Hub {
    FakeState& state;
    // Waiting listeners by (organization id, wireDeviceId).
    std::map<std::pair<std::string, std::string>, std::weak_ptr<RelaySession>> listeners;
};

// After the handshake, read_next() loops until an error. The first valid open message either parks
// the session in the hub or pairs it with a parked one; from then on its binary messages go to the
// partner's outbox.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
public:
    RelaySession(tcp::socket socket, Hub& hub)
        : m_socket(std::move(socket))
        , m_hub(hub)
    {
        // This small limit holds until pair_with() raises it to 6 + 16 * 1024 * 1024 = 16777222
        // bytes.
        m_socket.read_message_max(OPEN_MESSAGE_MAX);
    }

    void start(std::string const& request_bytes)
    {
        m_request = request_bytes;
        m_socket.async_accept(asio::buffer(m_request), [self = shared_from_this()](beast::error_code ec) {
            if (!ec)
                self->read_next();
        });
    }

    void send(std::string payload, bool binary)
    {
        // The front of m_outbox is the write in flight, as a WebSocket stream allows one at a
        // time. A size of 1 here means nothing was running; at 2 or more, the handler in
        // write_next() gets to the new message in turn.
        m_outbox.emplace_back(std::move(payload), binary);
        if (m_outbox.size() == 1)
            write_next();
    }

    void end()
    {
        if (m_ended)
            return;
        // Set before the partner is told, because its end() calls back into this one and the flag
        // stops the recursion. Closing the socket makes pending operations fail, which releases
        // the session.
        m_ended = true;
        beast::error_code ignored;
        beast::get_lowest_layer(m_socket).close(ignored);
        if (auto partner = m_partner.lock())
            partner->end();
    }

    void pair_with(std::shared_ptr<RelaySession> const& partner)
    {
        m_partner = partner;
        m_paired = true;
        m_socket.read_message_max(FORWARDED_MESSAGE_MAX);
        send(R"({"type":"paired"})", false);
    }

private:
    void read_next()
    {
        m_buffer.clear();
        m_socket.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->end();
                return;
            }
            self->on_message();
            if (!self->m_ended)
                self->read_next();
        });
    }

    void on_message()
    {
        std::string payload = beast::buffers_to_string(m_buffer.cdata());
        if (m_paired) {
            // Text messages from a paired side are dropped, as is anything sent after the partner
            // has gone.
            if (auto partner = m_partner.lock(); partner && !m_socket.got_text())
                partner->send(std::move(payload), true);
            return;
        }
        if (m_opened || !m_socket.got_text())
            return;  // a waiting listener says nothing more that matters
        on_open(payload);
    }

    void refuse(std::string const& why)
    {
        nlohmann::json reply = { { "type", "error" }, { "message", why } };
        m_close_after_write = true;
        send(reply.dump(), false);
    }

    void on_open(std::string const& text)
    {
        // With exceptions turned off, broken JSON becomes a discarded value, which is_object()
        // rejects before value() is called on it.
        auto open = nlohmann::json::parse(text, nullptr, false);
        if (!open.is_object() || open.value("type", "") != "open" || !open.contains("jwt") || !open["jwt"].is_string()
            || !open.contains("wireDeviceId") || !open["wireDeviceId"].is_string())
            return refuse("malformed open message");
        auto account = m_hub.state.account_for_token(open["jwt"].get<std::string>());
        if (!account)
            return refuse("unauthorized");
        m_opened = true;
        // Sent before the target is looked up, so a dialing side whose target is absent receives
        // "open-ok" first and "error" second.
        send(R"({"type":"open-ok"})", false);
        std::string own = open["wireDeviceId"].get<std::string>();
        if (!open.contains("targetWireDeviceId")) {
            auto& slot = m_hub.listeners[{ account->organization_id, own }];
            // The newest listener for an id wins and the older session is closed. end() leaves the
            // map alone, so `slot` stays valid.
            if (auto previous = slot.lock())
                previous->end();
            slot = shared_from_this();
            return;
        }
        if (!open["targetWireDeviceId"].is_string())
            return refuse("malformed open message");
        // The organization comes from the token's account, not from the message, so equal device
        // ids in two organizations never meet.
        auto found = m_hub.listeners.find({ account->organization_id, open["targetWireDeviceId"].get<std::string>() });
        auto listener = found == m_hub.listeners.end() ? nullptr : found->second.lock();
        if (!listener)
            return refuse("target not connected");
        // A listener serves one pairing; to be reachable again it has to connect and open anew.
        // Both pair_with() calls finish within this handler, so neither side's next message can
        // see a half-made pair.
        m_hub.listeners.erase(found);
        listener->pair_with(shared_from_this());
        pair_with(listener);
    }

    void write_next()
    {
        // These are references into the deque. The payload must stay in place until the write
        // completes, hence the pop in the handler; appending to a deque does not move it.
        auto& [payload, binary] = m_outbox.front();
        m_socket.binary(binary);
        m_socket.async_write(asio::buffer(payload), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->m_outbox.pop_front();
            if (ec) {
                self->end();
                return;
            }
            // Waits for the queue to drain so the reason reaches the client. With "open-ok" in
            // flight and "error" queued, the first completion leaves one entry and writes it; the
            // second finds none and closes.
            if (self->m_close_after_write && self->m_outbox.empty()) {
                self->m_socket.async_close(
                    websocket::close_code::policy_error, [self](beast::error_code) { self->end(); });
                return;
            }
            if (!self->m_outbox.empty())
                self->write_next();
        });
    }

    websocket::stream<tcp::socket> m_socket;
    Hub& m_hub;
    std::string m_request;
    beast::flat_buffer m_buffer;
    std::deque<std::pair<std::string, bool>> m_outbox;
    std::weak_ptr<RelaySession> m_partner;
    bool m_opened { false };
    bool m_paired { false };
    bool m_ended { false };
    bool m_close_after_write { false };
};

// Copies bytes one way until either side ends, then closes both.
void pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to)
{
    auto chunk = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(asio::buffer(*chunk), [from, to, chunk](beast::error_code ec, std::size_t n) {
        if (ec) {
            beast::error_code ignored;
            // Only the sending direction is shut, so the opposite pump can still deliver the rest
            // of a response after its client has finished sending.
            to->shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        // The next read waits until the whole chunk is written, so a slow receiver holds back the
        // sender and each direction buffers at most 16384 bytes.
        asio::async_write(*to, asio::buffer(*chunk, n), [from, to, chunk](beast::error_code ec, std::size_t) {
            if (ec) {
                beast::error_code ignored;
                from->close(ignored);
                return;
            }
            pump(from, to);
        });
    });
}

bool is_relay_upgrade(std::string const& head)
{
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The space after the path demands an exact target: "/api/sync/relay?x=1" does not match and
    // goes to the HTTP backend.
    return lower.starts_with("get /api/sync/relay ") && lower.find("\r\nupgrade: websocket") != std::string::npos;
}

}

struct FrontDoor::State {
    asio::io_context io;
    tcp::acceptor acceptor { io };
    std::uint16_t http_port { 0 };
    Hub hub;
    std::thread thread;

    explicit State(FakeState& fake)
        : hub { fake, {} }
    {
    }

    void accept_next()
    {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!ec)
                route(std::make_shared<tcp::socket>(std::move(socket)));
            accept_next();
        });
    }

    void route(std::shared_ptr<tcp::socket> socket)
    {
        auto head = std::make_shared<std::string>();
        // The read may run past the blank line, so `head` can also hold the start of a body. A
        // head that exceeds 64 KiB fails the read, and the connection is dropped.
        asio::async_read_until(*socket, asio::dynamic_buffer(*head, 64 * 1024), "\r\n\r\n",
            [this, socket, head](beast::error_code ec, std::size_t) {
                if (ec)
                    return;
                if (is_relay_upgrade(*head)) {
                    std::make_shared<RelaySession>(std::move(*socket), hub)->start(*head);
                    return;
                }
                auto backend = std::make_shared<tcp::socket>(io);
                backend->async_connect(
                    { asio::ip::make_address("127.0.0.1"), http_port }, [socket, backend, head](beast::error_code ec) {
                        if (ec)
                            return;
                        asio::async_write(
                            *backend, asio::buffer(*head), [socket, backend, head](beast::error_code ec, std::size_t) {
                                if (ec)
                                    return;
                                // Started only after the head is written, so later bytes cannot
                                // overtake it. Routing happens once per connection: further
                                // requests on a kept-alive one follow the same pumps.
                                pump(socket, backend);
                                pump(backend, socket);
                            });
                    });
            });
    }
};

std::unique_ptr<FrontDoor> FrontDoor::start(std::uint16_t port, std::uint16_t http_port, FakeState& fake)
{
    std::unique_ptr<FrontDoor> door(new FrontDoor());
    door->m_state = std::make_unique<State>(fake);
    auto& state = *door->m_state;
    state.http_port = http_port;
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (state.acceptor.open(endpoint.protocol(), ec)
        || state.acceptor.set_option(tcp::acceptor::reuse_address(true), ec) || state.acceptor.bind(endpoint, ec)
        || state.acceptor.listen(asio::socket_base::max_listen_connections, ec))
        return nullptr;
    // Must come before the thread starts, since run() returns at once when no work is pending.
    // Each accept queues the next, which keeps it running.
    state.accept_next();
    state.thread = std::thread([&state] { state.io.run(); });
    return door;
}

FrontDoor::~FrontDoor()
{
    // Pending operations are abandoned, not completed. The join must finish before m_state is
    // destroyed, because the thread uses it; after a failed bind there is no thread to join.
    m_state->io.stop();
    if (m_state->thread.joinable())
        m_state->thread.join();
}

// Asks the socket, so a door started with port 0 reports the port the system picked.
std::uint16_t FrontDoor::port() const { return m_state->acceptor.local_endpoint().port(); }

}

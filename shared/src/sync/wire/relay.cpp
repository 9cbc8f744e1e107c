/*
 * Carries wire frames as binary WebSocket messages through a relay, over TLS or, to a loopback
 * host only, plain TCP. connect_and_open builds the address, connects and sends the JSON open
 * message; open_relay then waits for the pairing notice, while RelayPairingWaiter lets its caller
 * poll for one. Either way the connection then moves into a RelayFrameTransport. Network handlers
 * run on the thread that is inside read or write, and both start reads that fill a shared inbox,
 * so messages arriving during a write are kept for later reads.
 */
#include "sync/wire/relay.h"

#include "sync/wire/asio_wait.h"
#include "sync/wire/frame.h"
#include "sync/wire/resolve.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <deque>

namespace tarnu::wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string timed_out_text(milliseconds limit) { return fmt::format("timed out after {} ms", limit.count()); }

// Quotes and escapes the text. Invalid UTF-8 becomes the replacement character, where the default
// handler of dump would throw.
std::string json_string(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A literal loopback address, or the name that is never looked up: plain ws carries the token.
bool is_loopback_host(std::string const& host)
{
    if (is_localhost_name(host))
        return true;
    boost::system::error_code error;
    auto address = asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

// Looks for the quoted word anywhere in the text and does not parse the JSON, so spacing and other
// fields do not matter.
bool is_pairing_notice(std::string_view text) { return text.find("\"paired\"") != std::string_view::npos; }

// host is held without IPv6 brackets, as address parsing and certificate checks need it;
// finish_connect puts them back for the Host header.
struct RelayTarget {
    bool secure;
    std::string host;
    std::string port;
    std::string path;
};

Result<RelayTarget> parse_relay_url(std::string_view url)
{
    RelayTarget target;
    std::string_view rest;
    if (url.starts_with("ws://")) {
        target.secure = false;
        rest = url.substr(5);
    } else if (url.starts_with("wss://")) {
        target.secure = true;
        rest = url.substr(6);
    } else {
        return fail("unsupported URL scheme");
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.empty())
        return fail("missing host");
    // A colon separates the port only when it follows the closing bracket of an IPv6 literal. In
    // [::1]:8080 the last colon does, giving port 8080; in [::1] it lies inside the brackets, so
    // the scheme's default port is used.
    auto colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        target.host = std::string(authority.substr(0, colon));
        target.port = std::string(authority.substr(colon + 1));
    } else {
        target.host = std::string(authority);
        target.port = target.secure ? "443" : "80";
    }
    if (target.host.starts_with('[') && target.host.ends_with(']'))
        target.host = target.host.substr(1, target.host.size() - 2);
    if (target.host.empty() || target.port.empty())
        return fail("missing host or port");
    return target;
}

}

// What the transports need of a WebSocket, whatever stream it runs on.
class RelayConnection {
public:
    // Text and Binary carry a payload and Failed an error text; the other kinds carry neither.
    // Closed is a proper WebSocket close, Failed a read that ended in another error.
    enum class Kind { Text, Binary, TimedOut, Stopped, Woken, Closed, Failed };
    // A read that is not wakeable leaves the wake flag set, so a wake during the handshake is kept
    // for the next wakeable read.
    enum class Wakeable { No, Yes };
    struct Message {
        Kind kind;
        Bytes payload;
        std::string error;
    };

    virtual ~RelayConnection() = default;
    // One message, or why none came before `deadline` (Woken only for a wakeable read). A
    // timed-out or woken read stays outstanding and the next call picks it up.
    virtual Message read(Clock::time_point deadline, Wakeable = Wakeable::No) = 0;
    // Ends the wait of a wakeable read, or the next one's at once. Callable from any thread.
    virtual void wake() = 0;
    // Payload bytes received so far, of whole messages and of the one being read.
    virtual std::uint64_t received_bytes() const = 0;
    // Whether a message is being read and part of it is in.
    virtual bool message_in_part() const = 0;
    // The send queue of the socket underneath.
    virtual std::size_t unacknowledged_bytes() const = 0;
    // One whole message, failing once no byte went out for the write limit; the error is the
    // reason alone.
    virtual Result<void> write(ByteView payload, bool binary) = 0;

    WireContext const& context() const { return m_context; }
    void set_stop_flag(std::atomic<bool> const* stop) { m_context.stop = stop; }

protected:
    explicit RelayConnection(WireContext context)
        : m_context(context)
    {
    }
    WireContext m_context;
};

namespace {

// Whole messages buffered ahead of the reader: two largest frames, as on TCP.
constexpr std::size_t RELAY_READ_AHEAD_BYTES = 2 * (FRAME_HEADER_SIZE + MAX_FRAME_VALUE);

// The owned io_context has no thread of its own: handlers run only while read, write or a connect
// step drives it, so those must be called from one thread at a time. m_woken is atomic because
// wake may come from another thread.
template <typename NextLayer> class RelayConnectionOn final : public RelayConnection {
public:
    template <typename... Args>
    RelayConnectionOn(WireContext context, std::unique_ptr<asio::io_context> io, Args&&... args)
        : RelayConnection(context)
        , m_io(std::move(io))
        , m_socket(*m_io, std::forward<Args>(args)...)
    {
        // One largest frame is the most a message may hold; a longer one makes the read fail.
        m_socket.read_message_max(FRAME_HEADER_SIZE + MAX_FRAME_VALUE);
    }

    ~RelayConnectionOn() override
    {
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_socket).close(ignored);
    }

    websocket::stream<NextLayer>& socket() { return m_socket; }
    asio::io_context& io() { return *m_io; }

    Message read(Clock::time_point deadline, Wakeable wakeable) override
    {
        // Taking the flag clears it, so one wake ends one read, however often wake was called
        // before.
        auto woken = [&] { return wakeable == Wakeable::Yes && m_woken.exchange(false); };
        if (m_inbox.empty() && !m_read_end) {
            // What has arrived already is taken before a wake ends the wait (a hub's sessions
            // are woken by every commit of the others).
            keep_reading();
            // An io_context that ran out of work stays stopped, and poll would return at once
            // without running handlers, until restart is called.
            m_io->restart();
            m_io->poll();
        }
        if (m_inbox.empty() && !m_read_end) {
            if (woken())
                return { Kind::Woken, {}, {} };
            bool was_woken = false;
            // The messages are tested before the flag: when both are there, the message is
            // returned and the wake stays set for the next wakeable read.
            auto end = run_until(*m_io, m_context, deadline, [&] {
                if (!m_inbox.empty() || m_read_end)
                    return true;
                was_woken = woken();
                return was_woken;
            });
            if (was_woken)
                return { Kind::Woken, {}, {} };
            switch (end) {
            case WaitEnd::TimedOut:
                return { Kind::TimedOut, {}, {} };
            case WaitEnd::Stopped:
                return { Kind::Stopped, {}, {} };
            case WaitEnd::Done:
                break;
            }
        }
        // Buffered messages go out before the end of the connection is reported. The end stays
        // stored, so later reads return it again.
        if (m_inbox.empty())
            return *m_read_end;
        Message message = std::move(m_inbox.front());
        m_inbox.pop_front();
        m_inbox_bytes -= message.payload.size();
        return message;
    }

    Result<void> write(ByteView payload, bool binary) override
    {
        // async_write needs these bytes until its handler runs, so they are copied into a member
        // that lasts as long as the connection.
        m_write_buffer.assign(payload.begin(), payload.end());
        m_socket.binary(binary);
        bool done = false;
        boost::system::error_code error;
        m_socket.async_write(asio::buffer(m_write_buffer), [&](boost::system::error_code const& ec, std::size_t) {
            error = ec;
            done = true;
        });
        // A slow link may take long over a large message: only a link that stays silent for the
        // write limit fails it. The socket's queue changes whenever bytes go in or leave.
        auto& lowest = beast::get_lowest_layer(m_socket);
        auto moved = [&] { return wire::unacknowledged_bytes(lowest.native_handle()); };
        // The peer may be sending at the same time: reading on keeps its message, and so ours, moving.
        auto end = run_while_moving(*m_io, m_context, m_context.limits.write, moved, [&] {
            keep_reading();
            return done;
        });
        if (end != WaitEnd::Done) {
            // A message cut short cannot be followed by another; end the connection and let
            // the aborted handlers finish here, before this write's locals go.
            boost::system::error_code ignored;
            beast::get_lowest_layer(m_socket).close(ignored);
            // Run until neither handler is outstanding: the write's refers to the locals done and
            // error. An aborted read stores Failed in m_read_end, which later reads report.
            // run_one returning 0 means no work is left.
            m_io->restart();
            while ((!done || m_read_in_flight) && m_io->run_one() > 0) { }
            return fail(end == WaitEnd::Stopped ? std::string(STOP_REQUESTED) : timed_out_text(m_context.limits.write));
        }
        if (error)
            return fail(error.message());
        return {};
    }

    // A finished message moves from the second term to the first, as its buffer is cleared when
    // its size is added: 1000 bytes in whole messages and 200 of the next give 1200.
    std::uint64_t received_bytes() const override { return m_whole_message_bytes + m_buffer.size(); }
    bool message_in_part() const override { return m_read_in_flight && m_buffer.size() > 0; }

    std::size_t unacknowledged_bytes() const override
    {
        auto& lowest = beast::get_lowest_layer(const_cast<websocket::stream<NextLayer>&>(m_socket));
        return static_cast<std::size_t>(wire::unacknowledged_bytes(lowest.native_handle()));
    }

    void wake() override
    {
        // Set before the post: a reader woken by the handler looks at the flag at once, and
        // finding it unset would go back to waiting.
        m_woken.store(true);
        // A handler to run ends the reader's run_one_for, which then looks at the flag.
        asio::post(*m_io, [] { });
    }

private:
    // Starts reading the next message unless a read is outstanding, the connection has ended
    // or enough is buffered already.
    void keep_reading()
    {
        // The stream allows one outstanding read at a time. The cap is tested before a read
        // starts, so the inbox can pass it by up to one message: with F for the largest frame,
        // just under 2F buffered can grow to just under 3F.
        if (m_read_in_flight || m_read_end || m_inbox_bytes >= RELAY_READ_AHEAD_BYTES)
            return;
        m_read_in_flight = true;
        m_buffer.clear();
        m_socket.async_read(m_buffer, [this](boost::system::error_code const& ec, std::size_t) {
            m_read_in_flight = false;
            if (ec == websocket::error::closed) {
                m_read_end = Message { Kind::Closed, {}, {} };
            } else if (ec) {
                m_read_end = Message { Kind::Failed, {}, ec.message() };
            } else {
                auto data = m_buffer.cdata();
                auto const* bytes = static_cast<std::uint8_t const*>(data.data());
                m_inbox.push_back(
                    { m_socket.got_text() ? Kind::Text : Kind::Binary, Bytes(bytes, bytes + data.size()), {} });
                m_inbox_bytes += data.size();
                m_whole_message_bytes += data.size();
                m_buffer.clear();
            }
        });
    }

    std::unique_ptr<asio::io_context> m_io;  // before the socket: outlives it
    websocket::stream<NextLayer> m_socket;
    beast::flat_buffer m_buffer;  // the message being read
    std::deque<Message> m_inbox;  // whole messages not yet handed out, in order
    std::size_t m_inbox_bytes { 0 };
    std::uint64_t m_whole_message_bytes { 0 };  // payloads of the messages read whole so far
    std::optional<Message> m_read_end;  // Closed or Failed, handed out once the inbox is empty
    Bytes m_write_buffer;
    bool m_read_in_flight { false };
    std::atomic<bool> m_woken { false };  // set by wake(), taken by the wakeable read it ends
};

using PlainRelay = RelayConnectionOn<tcp::socket>;
using SecureRelay = RelayConnectionOn<asio::ssl::stream<tcp::socket>>;

// Runs one asynchronous step of the connect within the shared deadline.
template <typename Start>
Result<void> connect_step(asio::io_context& io, WireContext const& context, Clock::time_point deadline, Start start)
{
    // The handler refers to these locals. After a timeout or stop it may still be pending, so the
    // io_context must not run again; connect_relay keeps to this by dropping the connection on
    // failure.
    bool done = false;
    boost::system::error_code error;
    start([&](boost::system::error_code const& ec, auto&&...) {
        error = ec;
        done = true;
    });
    switch (run_until(io, context, deadline, [&] { return done; })) {
    case WaitEnd::TimedOut:
        return fail(timed_out_text(context.limits.connect));
    case WaitEnd::Stopped:
        return fail(std::string(STOP_REQUESTED));
    case WaitEnd::Done:
        break;
    }
    if (error)
        return fail(error.message());
    return {};
}

// Connects TCP, then runs the TLS step if there is one, then the WebSocket upgrade, each over the
// layer before it. An empty secure_step means plain TCP. The first failure ends the sequence, and
// the caller drops the connection.
template <typename Connection>
Result<void> finish_connect(Connection& connection, RelayTarget const& target, tcp::endpoint const& endpoint,
    Clock::time_point deadline, std::function<Result<void>(Connection&)> const& secure_step)
{
    auto& io = connection.io();
    auto const& context = connection.context();
    auto& lowest = beast::get_lowest_layer(connection.socket());
    TRY(connect_step(io, context, deadline, [&](auto handler) { lowest.async_connect(endpoint, handler); }));
    boost::system::error_code ignored;
    lowest.set_option(tcp::no_delay(true), ignored);
    if (secure_step)
        TRY(secure_step(connection));
    // An IPv6 host gets its brackets back, since its own colons would blur the port: ::1 and 8080
    // become [::1]:8080.
    std::string host_header = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    host_header += ":" + target.port;
    TRY(connect_step(io, context, deadline,
        [&](auto handler) { connection.socket().async_handshake(host_header, target.path, handler); }));
    return {};
}

// Stop is reported as itself, everything else under "relay connect <url>: ".
Result<std::unique_ptr<RelayConnection>> connect_relay(std::string const& url, WireContext context)
{
    auto with_prefix = [&](std::string const& reason) {
        return reason == STOP_REQUESTED ? reason : fmt::format("relay connect {}: {}", url, reason);
    };
    auto target = parse_relay_url(url);
    if (!target)
        return fail(with_prefix(target.error()));
    // Refused before the lookup, so neither the name nor the token goes out.
    if (!target->secure && !is_loopback_host(target->host))
        return fail(with_prefix("plain ws is allowed only to a loopback host"));
    // One deadline covers the lookup, TCP, TLS and upgrade together, so a slow step leaves less
    // time for the next.
    auto deadline = deadline_after(context.limits.connect);
    auto endpoints = resolve_endpoints(target->host, target->port, context, deadline, context.limits.connect);
    if (!endpoints)
        return fail(with_prefix(endpoints.error()));
    // Only the first address is tried; a failure there fails the connect.
    auto endpoint = endpoints->front();
    auto io = std::make_unique<asio::io_context>();

    if (!target->secure) {
        auto connection = std::make_unique<PlainRelay>(context, std::move(io));
        if (auto done = finish_connect<PlainRelay>(*connection, *target, endpoint, deadline, {}); !done)
            return fail(with_prefix(done.error()));
        return std::unique_ptr<RelayConnection>(std::move(connection));
    }

    // The TLS context must outlive the stream; a static one serves every connection.
    static asio::ssl::context tls = [] {
        asio::ssl::context made(asio::ssl::context::tls_client);
        made.set_default_verify_paths();
        made.set_verify_mode(asio::ssl::verify_peer);
        return made;
    }();
    auto connection = std::make_unique<SecureRelay>(context, std::move(io), tls);
    auto secure_step = [&](SecureRelay& relay) -> Result<void> {
        auto& stream = relay.socket().next_layer();
        // The name goes out in the TLS hello so that a server with several hosts can pick its
        // certificate; it must be set before the handshake starts.
        if (!SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str()))
            return fail("cannot set the TLS server name");
        // verify_peer alone checks the chain; this also requires the certificate to be for this
        // host.
        stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
        return connect_step(relay.io(), relay.context(), deadline,
            [&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, handler); });
    };
    if (auto done = finish_connect<SecureRelay>(*connection, *target, endpoint, deadline, secure_step); !done)
        return fail(with_prefix(done.error()));
    return std::unique_ptr<RelayConnection>(std::move(connection));
}

// The open message is the first thing sent, as text, and decides the role: with a target it dials
// that device, without one it registers this device to be dialed.
Result<std::unique_ptr<RelayConnection>> connect_and_open(std::string_view base_url, std::string_view token,
    std::string_view own_wire_device_id, std::optional<std::string_view> target, WireContext context)
{
    auto connection = TRY(connect_relay(relay_url(base_url), context));
    auto message = relay_open_message(token, own_wire_device_id, target);
    if (auto sent = connection->write(as_bytes(message), false); !sent)
        return fail(sent.error() == STOP_REQUESTED ? sent.error() : "relay send open: " + sent.error());
    return connection;
}

}

// Maps http to ws and https to wss and keeps other schemes for parse_relay_url to judge. Trailing
// slashes go first so that the joined path has no double slash: host:8080// ends as
// host:8080/api/sync/relay.
std::string relay_url(std::string_view base_url)
{
    while (base_url.ends_with('/'))
        base_url.remove_suffix(1);
    std::string url;
    if (base_url.starts_with("http://"))
        url = "ws://" + std::string(base_url.substr(7));
    else if (base_url.starts_with("https://"))
        url = "wss://" + std::string(base_url.substr(8));
    else
        url = std::string(base_url);
    return url + "/api/sync/relay";
}

// Built by hand, with json_string quoting and escaping each value. Without a target the field is
// left out, not sent as null: token t and device d give
// {"jwt":"t","type":"open","wireDeviceId":"d"}.
std::string relay_open_message(
    std::string_view token, std::string_view own_wire_device_id, std::optional<std::string_view> target_wire_device_id)
{
    std::string text = "{\"jwt\":" + json_string(token);
    if (target_wire_device_id)
        text += ",\"targetWireDeviceId\":" + json_string(*target_wire_device_id);
    text += ",\"type\":\"open\",\"wireDeviceId\":" + json_string(own_wire_device_id) + "}";
    return text;
}

RelayFrameTransport::RelayFrameTransport(std::unique_ptr<RelayConnection> connection)
    : m_connection(std::move(connection))
{
}

// Defined here because deleting a RelayConnection needs the complete class, which is defined
// above.
RelayFrameTransport::~RelayFrameTransport() = default;

Result<void> RelayFrameTransport::write_frame(ByteView frame)
{
    // One frame is one binary message, so the relay transport needs no framing of its own.
    auto sent = m_connection->write(frame, true);
    if (!sent)
        return fail(sent.error() == STOP_REQUESTED ? sent.error() : "relay send: " + sent.error());
    return {};
}

Result<std::optional<Bytes>> RelayFrameTransport::read_frame()
{
    // An empty optional means nothing yet: a timeout, a wake, a stop or a skipped text message. A
    // stop is not reported as an error, so the caller has to look at the flag itself.
    auto message = m_connection->read(deadline_after(m_read_timeout), RelayConnection::Wakeable::Yes);
    switch (message.kind) {
    case RelayConnection::Kind::Binary:
        return std::optional<Bytes>(std::move(message.payload));
    case RelayConnection::Kind::Closed:
        return fail("relay closed");
    case RelayConnection::Kind::Failed:
        return fail("relay read: " + message.error);
    default:
        return std::optional<Bytes> {};
    }
}

Result<Bytes> RelayFrameTransport::read_handshake_frame()
{
    auto const& context = m_connection->context();
    // Set once outside the loop, so skipped text messages do not extend the wait.
    auto deadline = deadline_after(context.limits.read);
    for (;;) {
        auto message = m_connection->read(deadline);
        switch (message.kind) {
        case RelayConnection::Kind::Binary:
            return std::move(message.payload);
        case RelayConnection::Kind::Text:
            continue;
        case RelayConnection::Kind::TimedOut:
        case RelayConnection::Kind::Woken:  // never, for this read
            return fail("relay read: " + timed_out_text(context.limits.read));
        case RelayConnection::Kind::Stopped:
            return fail(std::string(STOP_REQUESTED));
        case RelayConnection::Kind::Closed:
            return fail("relay closed");
        case RelayConnection::Kind::Failed:
            return fail("relay read: " + message.error);
        }
    }
}

void RelayFrameTransport::wake() { m_connection->wake(); }

void RelayFrameTransport::set_stop_flag(std::atomic<bool> const* stop) { m_connection->set_stop_flag(stop); }

std::uint64_t RelayFrameTransport::received_bytes() const { return m_connection->received_bytes(); }

bool RelayFrameTransport::frame_in_part() const { return m_connection->message_in_part(); }

std::size_t RelayFrameTransport::unacknowledged_bytes() const { return m_connection->unacknowledged_bytes(); }

Result<void> RelayFrameTransport::set_read_timeout(milliseconds timeout)
{
    if (timeout.count() <= 0)
        return fail("relay set timeout: the timeout must be positive");
    m_read_timeout = timeout;
    return {};
}

// Skips other messages until the notice arrives. The connection then moves into the transport
// together with its inbox, so a frame that came right behind the notice is what the first read
// returns.
Result<std::unique_ptr<RelayFrameTransport>> open_relay(std::string_view base_url, std::string_view token,
    std::string_view own_wire_device_id, std::string_view target_wire_device_id, WireContext context)
{
    auto connection = TRY(connect_and_open(base_url, token, own_wire_device_id, target_wire_device_id, context));
    auto opened = Clock::now();
    for (;;) {
        if (Clock::now() - opened > context.limits.relay_open)
            return fail("relay open timeout");
        auto message = connection->read(deadline_after(context.limits.read));
        switch (message.kind) {
        case RelayConnection::Kind::Text:
            if (is_pairing_notice(
                    std::string_view(reinterpret_cast<char const*>(message.payload.data()), message.payload.size())))
                return std::make_unique<RelayFrameTransport>(std::move(connection));
            continue;
        case RelayConnection::Kind::Binary:
            continue;
        case RelayConnection::Kind::TimedOut:
        case RelayConnection::Kind::Woken:  // never, for this read
            return fail("relay read: " + timed_out_text(context.limits.read));
        case RelayConnection::Kind::Stopped:
            return fail(std::string(STOP_REQUESTED));
        case RelayConnection::Kind::Closed:
            return fail("relay closed before pairing");
        case RelayConnection::Kind::Failed:
            return fail("relay read: " + message.error);
        }
    }
}

// A moved-from waiter holds no connection, and polling it fails as consumed.
RelayPairingWaiter::RelayPairingWaiter(RelayPairingWaiter&&) noexcept = default;
RelayPairingWaiter& RelayPairingWaiter::operator=(RelayPairingWaiter&&) noexcept = default;
RelayPairingWaiter::~RelayPairingWaiter() = default;

// Returns once the open message is written, without waiting for a reply; poll finds the notice
// later.
Result<RelayPairingWaiter> RelayPairingWaiter::register_listener(
    std::string_view base_url, std::string_view token, std::string_view own_wire_device_id, WireContext context)
{
    RelayPairingWaiter waiter;
    waiter.m_connection = TRY(connect_and_open(base_url, token, own_wire_device_id, std::nullopt, context));
    return waiter;
}

Result<std::unique_ptr<RelayFrameTransport>> RelayPairingWaiter::poll()
{
    if (!m_connection)
        return fail("relay pairing waiter already consumed");
    // Everything that has already arrived is looked at; nothing is waited for.
    for (;;) {
        // A deadline of now still lets read run the handlers that are ready, so each pass takes
        // one arrived message and the first pass that finds none leaves the loop.
        auto message = m_connection->read(Clock::now());
        switch (message.kind) {
        case RelayConnection::Kind::Text:
            // A match moves the connection out, so a later poll fails as consumed.
            if (is_pairing_notice(
                    std::string_view(reinterpret_cast<char const*>(message.payload.data()), message.payload.size())))
                return std::make_unique<RelayFrameTransport>(std::move(m_connection));
            continue;
        case RelayConnection::Kind::Binary:
            continue;
        case RelayConnection::Kind::TimedOut:
        // A stop also looks like no pairing yet, so the caller checks the flag itself.
        case RelayConnection::Kind::Stopped:
        case RelayConnection::Kind::Woken:
            return std::unique_ptr<RelayFrameTransport> {};
        case RelayConnection::Kind::Closed:
            return fail("relay closed before pairing");
        case RelayConnection::Kind::Failed:
            return fail("relay read: " + message.error);
        }
    }
}

}

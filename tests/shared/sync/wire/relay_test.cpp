// The relay client against a scripted WebSocket server (for what a correct relay never does)
// and against the fake organization server's relay in a separate process.
#include "sync/wire/relay.h"

#include "child_process.h"
#include "delayed_stop.h"
#include "fake_sign_in.h"
#include "private_resolver.h"
#include "raw_socket.h"
#include "short_wire_limits.h"
#include "sync/wire/handshake.h"
#include "sync/wire/messages.h"
#include "sync/wire/tcp_transport.h"
#include "throttled_proxy.h"
#include "wire_hex.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

using namespace tarnu;
using namespace tarnu::wire;
using namespace tarnu::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view DIALER_ID = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view LISTENER_ID = "101112131415161718191a1b1c1d1e1f";
OrganizationKey const ORG_KEY = counting<OrganizationKey>(0x00);

// One WebSocket connection on a loopback port, served by `script` on a thread of its own.
class ScriptedRelay {
public:
    using Socket = websocket::stream<asio::ip::tcp::socket>;

    explicit ScriptedRelay(std::function<void(Socket&, std::string const& open)> script)
        : m_acceptor(m_io, { asio::ip::make_address("127.0.0.1"), 0 })
    {
        m_thread = std::thread([this, script = std::move(script)] {
            try {
                Socket socket(m_acceptor.accept());
                socket.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
                    if (kind == websocket::frame_type::pong)
                        pong = std::string(payload);
                });
                socket.accept();
                beast::flat_buffer buffer;
                socket.read(buffer);
                open_message = beast::buffers_to_string(buffer.cdata());
                script(socket, open_message);
            } catch (std::exception const&) {
                // The client went away; what it saw is what the test checks.
            }
        });
    }
    ~ScriptedRelay() { m_thread.join(); }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()); }

    std::string open_message;
    std::string pong;

private:
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::thread m_thread;
};

void send_text(ScriptedRelay::Socket& socket, std::string const& text)
{
    socket.text(true);
    socket.write(asio::buffer(text));
}

void send_binary(ScriptedRelay::Socket& socket, Bytes const& bytes)
{
    socket.binary(true);
    socket.write(asio::buffer(bytes));
}

// Waits for the client to go away, so the script outlives the client's wait.
void wait_for_client_to_leave(ScriptedRelay::Socket& socket)
{
    beast::flat_buffer buffer;
    beast::error_code ignored;
    socket.read(buffer, ignored);
}
}

TEST(Relay, url_is_derived_from_the_base_url)
{
    struct Case {
        std::string_view base, url;
    };
    Case const cases[] = {
        { "https://sync.example/", "wss://sync.example/api/sync/relay" },
        { "http://127.0.0.1:8080//", "ws://127.0.0.1:8080/api/sync/relay" },
        { "sync.example", "sync.example/api/sync/relay" },
        { "HTTPS://sync.example", "HTTPS://sync.example/api/sync/relay" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(relay_url(c.base), c.url);
}

TEST(Relay, open_messages_are_compact_with_keys_in_byte_order)
{
    EXPECT_EQ(
        relay_open_message("t", "a", "b"), R"({"jwt":"t","targetWireDeviceId":"b","type":"open","wireDeviceId":"a"})");
    EXPECT_EQ(relay_open_message("t", "a", std::nullopt), R"({"jwt":"t","type":"open","wireDeviceId":"a"})");
    EXPECT_EQ(relay_open_message("a\"b", "x", std::nullopt), R"({"jwt":"a\"b","type":"open","wireDeviceId":"x"})");
}

TEST(Relay, dialing_side_waits_through_other_messages_until_paired_then_carries_frames)
{
    ScriptedRelay relay([](ScriptedRelay::Socket& socket, std::string const&) {
        send_text(socket, R"({"type":"open-ok"})");
        send_text(socket, R"({"note":"paired later"})");  // the word without its own quotes
        send_binary(socket, Bytes { 1, 2, 3 });
        socket.ping("p1");
        send_text(socket, R"({"peer":"x","type":"paired"})");
        beast::flat_buffer buffer;
        socket.read(buffer);  // the client's frame; its pong came in before it
        send_text(socket, "chatter");
        send_binary(socket, from_hex("001100000000"));
        wait_for_client_to_leave(socket);
    });
    auto transport = open_relay(relay.base_url(), "token", DIALER_ID, LISTENER_ID, short_limits());
    ASSERT_TRUE(transport) << transport.error();
    ASSERT_TRUE((*transport)->write_frame(from_hex("0010000000")));  // no length check on the relay
    ASSERT_TRUE((*transport)->set_read_timeout(200ms));
    auto first = (*transport)->read_frame();
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(*first);  // the text
    auto second = (*transport)->read_frame();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(encode_hex(**second), "001100000000");
    transport->reset();
    EXPECT_EQ(relay.open_message, relay_open_message("token", DIALER_ID, LISTENER_ID));
    EXPECT_EQ(relay.pong, "p1");
}

// The relay writes a large frame to us before it reads ours, as a peer writing at the same
// moment does through it: our write finishes only if it keeps reading meanwhile.
TEST(Relay, a_write_reads_on_while_the_peer_writes_at_the_same_time)
{
    Bytes theirs(12 * 1024 * 1024, 0x5a);
    Bytes ours(12 * 1024 * 1024, 0xa5);
    std::atomic<std::size_t> received { 0 };
    ScriptedRelay relay([&](ScriptedRelay::Socket& socket, std::string const&) {
        send_text(socket, R"({"type":"paired"})");
        send_binary(socket, theirs);
        beast::flat_buffer buffer;
        socket.read(buffer);
        received = buffer.size();
        wait_for_client_to_leave(socket);
    });
    auto context = short_limits();
    context.limits.write = 10000ms;
    auto transport = open_relay(relay.base_url(), "token", DIALER_ID, LISTENER_ID, context);
    ASSERT_TRUE(transport) << transport.error();
    auto written = (*transport)->write_frame(ours);
    EXPECT_TRUE(written) << written.error();
    auto read = (*transport)->read_frame();
    ASSERT_TRUE(read && *read) << (read ? "nothing" : read.error());
    EXPECT_EQ(**read, theirs);
    for (int i = 0; i < 500 && received == 0; ++i)
        std::this_thread::sleep_for(10ms);  // the relay reads the end of our message after we wrote it
    transport->reset();
    EXPECT_EQ(received, ours.size());
}

// A wake ends a wait, never a read of what is already here (a hub's sessions are woken by every
// commit of the others); the wake stays for the read after.
TEST(Relay, a_wake_never_hides_a_frame_already_received)
{
    Bytes frame = from_hex("001100000003010203");
    std::atomic<bool> sent { false };
    ScriptedRelay relay([&](ScriptedRelay::Socket& socket, std::string const&) {
        send_text(socket, R"({"type":"paired"})");
        send_binary(socket, frame);
        sent = true;
        wait_for_client_to_leave(socket);
    });
    auto transport = open_relay(relay.base_url(), "token", DIALER_ID, LISTENER_ID, short_limits());
    ASSERT_TRUE(transport) << transport.error();
    ASSERT_TRUE((*transport)->set_read_timeout(120000ms));
    while (!sent)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // in this socket's queue, as loopback delivers at once
    (*transport)->wake();
    auto read = (*transport)->read_frame();
    ASSERT_TRUE(read && *read) << (read ? "nothing" : read.error());
    EXPECT_EQ(**read, frame);

    auto started = Clock::now();
    auto early = (*transport)->read_frame();
    ASSERT_TRUE(early) << early.error();
    EXPECT_FALSE(*early);
    EXPECT_LT(Clock::now() - started, 60s);
    transport->reset();
}

// A session read waits long; another thread's wake ends it early, the connection carries the
// next frame whole, and a wake while nobody reads ends the next read alone.
TEST(Relay, a_wake_from_another_thread_ends_a_waiting_read_and_the_connection_carries_on)
{
    Bytes frame = from_hex("001100000003010203");
    std::atomic<bool> send_frame { false };
    ScriptedRelay relay([&](ScriptedRelay::Socket& socket, std::string const&) {
        send_text(socket, R"({"type":"paired"})");
        while (!send_frame)
            std::this_thread::sleep_for(1ms);
        send_binary(socket, frame);
        wait_for_client_to_leave(socket);
    });
    auto transport = open_relay(relay.base_url(), "token", DIALER_ID, LISTENER_ID, short_limits());
    ASSERT_TRUE(transport) << transport.error();
    ASSERT_TRUE((*transport)->set_read_timeout(120000ms));

    std::atomic<bool> reading { false };
    std::thread waker([&] {
        while (!reading)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);  // well into the read's wait
        (*transport)->wake();
    });
    reading = true;
    auto started = Clock::now();
    auto woken = (*transport)->read_frame();
    auto waited = Clock::now() - started;
    waker.join();
    ASSERT_TRUE(woken) << woken.error();
    EXPECT_FALSE(*woken);
    EXPECT_LT(waited, 60s);  // far below the read timeout, whatever the machine's load

    (*transport)->wake();
    started = Clock::now();
    auto early = (*transport)->read_frame();
    ASSERT_TRUE(early) << early.error();
    EXPECT_FALSE(*early);
    EXPECT_LT(Clock::now() - started, 60s);

    send_frame = true;
    auto read = (*transport)->read_frame();
    ASSERT_TRUE(read && *read) << (read ? "nothing" : read.error());
    EXPECT_EQ(**read, frame);
    transport->reset();
}

// A message still arriving (here its first fragment) shows in the count of received bytes
// before it is whole.
TEST(Relay, received_bytes_count_a_message_still_arriving)
{
    Bytes first(4000, 0x11);
    Bytes rest(96, 0x22);
    std::atomic<bool> send_rest { false };
    ScriptedRelay relay([&](ScriptedRelay::Socket& socket, std::string const&) {
        send_text(socket, R"({"type":"paired"})");
        socket.binary(true);
        socket.write_some(false, asio::buffer(first));
        while (!send_rest)
            std::this_thread::sleep_for(1ms);
        socket.write_some(true, asio::buffer(rest));
        wait_for_client_to_leave(socket);
    });
    auto transport = open_relay(relay.base_url(), "token", DIALER_ID, LISTENER_ID, short_limits());
    ASSERT_TRUE(transport) << transport.error();
    ASSERT_TRUE((*transport)->set_read_timeout(50ms));
    auto before = (*transport)->received_bytes();  // the pairing notice
    for (int i = 0; i < 400 && (*transport)->received_bytes() < before + first.size(); ++i) {
        auto read = (*transport)->read_frame();
        ASSERT_TRUE(read && !*read);
    }
    EXPECT_EQ((*transport)->received_bytes(), before + first.size());
    send_rest = true;
    std::optional<Bytes> whole;
    for (int i = 0; i < 400 && !whole; ++i) {
        auto read = (*transport)->read_frame();
        ASSERT_TRUE(read) << read.error();
        whole = std::move(*read);
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), first.size() + rest.size());
    EXPECT_EQ((*transport)->received_bytes(), before + first.size() + rest.size());
    transport->reset();
}

TEST(Relay, dialing_side_wait_ends_with_its_texts)
{
    using Script = std::function<void(ScriptedRelay::Socket&, std::string const&)>;
    struct Case {
        std::string_view name;
        Script script;
        std::string_view error;  // "" = paired
    };
    Case const cases[] = {
        { "closed", [](auto& s, auto&) { s.close(websocket::close_code::normal); }, "relay closed before pairing" },
        { "silent", [](auto& s, auto&) { wait_for_client_to_leave(s); }, "relay read: timed out after 300 ms" },
        { "late other message",
            [](auto& s, auto&) {
                send_text(s, R"({"type":"open-ok"})");
                std::this_thread::sleep_for(250ms);
                send_text(s, R"({"type":"open-ok"})");
                wait_for_client_to_leave(s);
            },
            "relay open timeout" },
        { "late notice",
            [](auto& s, auto&) {
                std::this_thread::sleep_for(250ms);
                send_text(s, R"({"type":"paired"})");
                wait_for_client_to_leave(s);
            },
            "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRelay relay(c.script);
        auto context = short_limits();
        context.limits.relay_open = 150ms;
        auto transport = open_relay(relay.base_url(), "token", DIALER_ID, LISTENER_ID, context);
        EXPECT_EQ(transport ? "" : transport.error(), c.error);
    }
}

TEST(Relay, stop_request_ends_the_pairing_wait_within_the_poll_step)
{
    ScriptedRelay relay([](auto& s, auto&) { wait_for_client_to_leave(s); });
    std::atomic<bool> stop { false };
    auto context = short_limits(&stop);
    context.limits.read = 15000ms;
    DelayedStop stopper(stop, 200ms);
    auto transport = open_relay(relay.base_url(), "token", DIALER_ID, LISTENER_ID, context);
    auto returned_at = Clock::now();
    auto const stopped_at = stopper.raised_at();
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error(), STOP_REQUESTED);
    EXPECT_LT(returned_at - stopped_at, 400ms);  // 100 ms poll step plus room for a loaded machine
}

TEST(Relay, connect_failures_name_the_relay_url)
{
    auto free_port = [] { return TcpListener::bind("127.0.0.1:0", {})->port(); }();
    std::string closed = "http://127.0.0.1:" + std::to_string(free_port);
    struct Case {
        std::string base, error;
    };
    Case const cases[] = {
        { "sync.example", "relay connect sync.example/api/sync/relay: unsupported URL scheme" },
        { closed, "relay connect " + relay_url(closed) + ": Connection refused" },
        // Plain ws carries the token: only to this machine, and a name below localhost is
        // looked up like any other.
        { "http://sync.localhost:1",
            "relay connect ws://sync.localhost:1/api/sync/relay: plain ws is allowed only to a loopback host" },
        { "http://10.0.0.1:1",
            "relay connect ws://10.0.0.1:1/api/sync/relay: plain ws is allowed only to a loopback host" },
    };
    for (auto const& c : cases) {
        auto transport = open_relay(c.base, "token", DIALER_ID, LISTENER_ID, short_limits());
        ASSERT_FALSE(transport);
        EXPECT_EQ(transport.error(), c.error);
    }
}

// "localhost" is this machine whatever the resolver would answer: here the hosts file sends it
// to another loopback address, where nothing listens.
TEST(Relay, localhost_is_reached_on_loopback_without_the_resolver)
{
    ResolverSetup setup { .hosts = "127.0.0.2 localhost\n" };
    TARNU_WITH_PRIVATE_RESOLVER(setup);
    ScriptedRelay relay([](ScriptedRelay::Socket& socket, std::string const&) {
        send_text(socket, R"({"type":"paired"})");
        wait_for_client_to_leave(socket);
    });
    auto port = relay.base_url().substr(relay.base_url().rfind(':') + 1);
    auto transport = open_relay("http://localhost:" + port, "token", DIALER_ID, LISTENER_ID, short_limits());
    if (!transport)
        RawSocket unblock(static_cast<std::uint16_t>(std::stoi(port)));  // the script waits for a client
    ASSERT_TRUE(transport) << transport.error();
    transport->reset();
    EXPECT_EQ(relay.open_message, relay_open_message("token", DIALER_ID, LISTENER_ID));
}

// A name lookup that never answers is abandoned, not awaited: a stop ends the relay's connect
// within about a second, and the connect limit ends it otherwise. The resolver here takes a
// minute to give up.
TEST(Relay, a_lookup_that_never_answers_holds_neither_a_stop_nor_the_connect_limit)
{
    ResolverSetup setup { .resolv_conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n", .own_network = true };
    TARNU_WITH_PRIVATE_RESOLVER(setup);
    std::atomic<bool> stop { false };
    auto context = short_limits(&stop);
    context.limits.connect = 120000ms;
    DelayedStop stopper(stop, 300ms);
    auto stopped = RelayPairingWaiter::register_listener("https://relay.tarnu.test", "token", LISTENER_ID, context);
    auto returned_at = Clock::now();
    auto const stopped_at = stopper.raised_at();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), STOP_REQUESTED);
    EXPECT_LT(returned_at - stopped_at, 2s);

    auto started = Clock::now();
    auto timed_out = open_relay("https://relay.tarnu.test", "token", DIALER_ID, LISTENER_ID, short_limits());
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "relay connect wss://relay.tarnu.test/api/sync/relay: timed out after 2000 ms");
    EXPECT_LT(Clock::now() - started, 30s);  // the resolver alone would take a minute
}

class FakeServerRelay : public testing::Test {
protected:
    void SetUp() override
    {
        auto server = start_fake_server();
        ASSERT_TRUE(server) << server.error();
        m_server.emplace(std::move(*server));
        demo_token = sign_in(url(), "demo@tarnu.example", "demo");
        colleague_token = sign_in(url(), "colleague@tarnu.example", "colleague");
        other_token = sign_in(url(), "other@tarnu.example", "other");
    }
    std::string const& url() const { return m_server->url; }

    std::string demo_token, colleague_token, other_token;

private:
    std::optional<FakeServerProcess> m_server;
};

TEST_F(FakeServerRelay, two_processes_complete_the_handshake_and_exchange_a_sealed_frame)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The listening device: registers, waits to be paired, answers the handshake, then
        // reports the acknowledgement it receives.
        ::close(pipe_fds[0]);
        auto run = [&]() -> Result<std::string> {
            auto context = short_limits();
            context.limits.read = 5000ms;
            auto waiter = TRY(RelayPairingWaiter::register_listener(url(), colleague_token, LISTENER_ID, context));
            std::unique_ptr<RelayFrameTransport> transport;
            for (int i = 0; i < 100 && !transport; ++i) {
                transport = TRY(waiter.poll());
                if (!transport)
                    std::this_thread::sleep_for(100ms);
            }
            if (!transport)
                return fail("never paired");
            auto device = counting<std::array<std::uint8_t, 16>>(0x20);
            auto outcome = TRY(run_responder_handshake(*transport, { "org-demo", device, ORG_KEY }));
            std::optional<Bytes> frame;
            for (int i = 0; i < 20 && !frame; ++i)
                frame = TRY(transport->read_frame());
            if (!frame)
                return fail("no frame after the handshake");
            auto ack = TRY(decode_sync_ack(outcome.session_key, *frame));
            return encode_hex(outcome.peer_device_id) + " " + encode_hex(ack.acknowledged_message_id);
        };
        auto result = run();
        std::string line = result ? *result : "error: " + result.error();
        [[maybe_unused]] auto written = ::write(pipe_fds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);

    auto context = short_limits();
    context.limits.read = 5000ms;
    // The listener may not have registered yet: until then the relay refuses the target.
    Result<std::unique_ptr<RelayFrameTransport>> transport = fail("not tried");
    for (int i = 0; i < 50; ++i) {
        transport = open_relay(url(), demo_token, DIALER_ID, LISTENER_ID, context);
        if (transport || transport.error() != "relay closed before pairing")
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(transport) << transport.error();
    auto device = counting<std::array<std::uint8_t, 16>>(0x10);
    auto outcome = run_initiator_handshake(**transport, { "org-demo", device, ORG_KEY });
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(encode_hex(outcome->peer_device_id), "202122232425262728292a2b2c2d2e2f");
    WireId message_id = counting<WireId>(0x70);
    ASSERT_TRUE((*transport)->write_frame(*encode_sync_ack(outcome->session_key, random_nonce(), message_id, {})));

    std::string reported;
    char chunk[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
        reported.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(reported, encode_hex(device) + " " + encode_hex(message_id));
}

TEST_F(FakeServerRelay, devices_of_another_organization_or_without_a_valid_token_are_never_paired)
{
    auto waiter = RelayPairingWaiter::register_listener(url(), colleague_token, LISTENER_ID, short_limits());
    ASSERT_TRUE(waiter) << waiter.error();
    for (auto const& token : { other_token, std::string("fake-not-issued") }) {
        auto transport = open_relay(url(), token, DIALER_ID, LISTENER_ID, short_limits());
        ASSERT_FALSE(transport);
        EXPECT_EQ(transport.error(), "relay closed before pairing");
    }
    auto polled = waiter->poll();
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_FALSE(*polled);
}

TEST_F(FakeServerRelay, a_silent_paired_peer_ends_the_handshake_after_the_read_limit)
{
    auto waiter = RelayPairingWaiter::register_listener(url(), colleague_token, LISTENER_ID, short_limits());
    ASSERT_TRUE(waiter) << waiter.error();
    std::this_thread::sleep_for(100ms);  // let the registration reach the relay
    auto transport = open_relay(url(), demo_token, DIALER_ID, LISTENER_ID, short_limits());
    ASSERT_TRUE(transport) << transport.error();
    auto device = counting<std::array<std::uint8_t, 16>>(0x10);
    auto outcome = run_initiator_handshake(**transport, { "org-demo", device, ORG_KEY });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "relay read: timed out after 300 ms");

    // The listener was paired too, and its waiter is spent once it handed the connection out.
    std::unique_ptr<RelayFrameTransport> paired;
    for (int i = 0; i < 50 && !paired; ++i) {
        auto polled = waiter->poll();
        ASSERT_TRUE(polled) << polled.error();
        paired = std::move(*polled);
        if (!paired)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(paired);
    EXPECT_EQ(waiter->poll().error(), "relay pairing waiter already consumed");
}

namespace {

// At this rate a frame of 8 MiB takes more than twice the write limit to be written, even after
// the sender's socket buffer (up to 4 MiB on loopback) took what it holds.
constexpr std::size_t SLOW_RATE = 1000 * 1000;
constexpr milliseconds SILENCE_LIMIT { 2000 };

}

// A dialer whose way to the relay is a slow link, paired with a listener on a fast one.
class SlowRelayLink : public FakeServerRelay {
protected:
    void SetUp() override
    {
        FakeServerRelay::SetUp();
        if (HasFatalFailure())
            return;
        auto port = static_cast<std::uint16_t>(std::stoul(url().substr(url().rfind(':') + 1)));
        proxy = std::make_unique<ThrottledProxy>(port, SLOW_RATE);
        auto context = short_limits();
        context.limits.read = 5000ms;
        context.limits.write = SILENCE_LIMIT;
        auto waiter = RelayPairingWaiter::register_listener(url(), colleague_token, LISTENER_ID, context);
        ASSERT_TRUE(waiter) << waiter.error();
        Result<std::unique_ptr<RelayFrameTransport>> dialed = fail("not tried");
        for (int i = 0; i < 50; ++i) {
            dialed = open_relay(proxy->url(), demo_token, DIALER_ID, LISTENER_ID, context);
            if (dialed || dialed.error() != "relay closed before pairing")
                break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(dialed) << dialed.error();
        dialer = std::move(*dialed);
        for (int i = 0; i < 500 && !listener; ++i) {
            auto polled = waiter->poll();
            ASSERT_TRUE(polled) << polled.error();
            listener = std::move(*polled);
            if (!listener)
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(listener);
    }

    // The next frame at the listener, reading on through the read timeouts until `limit` passed.
    Result<std::optional<Bytes>> receive_within(std::chrono::seconds limit)
    {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (auto frame = TRY(listener->read_frame()))
                return frame;
        }
        return std::optional<Bytes> {};
    }

    std::unique_ptr<ThrottledProxy> proxy;
    std::unique_ptr<RelayFrameTransport> dialer;
    std::unique_ptr<RelayFrameTransport> listener;
};

// A write that keeps moving bytes keeps going, however long the whole message takes.
TEST_F(SlowRelayLink, a_frame_goes_through_whole_while_its_bytes_keep_moving)
{
    Bytes frame = make_frame(SyncMessageType::SyncMessage, Bytes(8 * 1024 * 1024, 0x3c));
    Result<std::optional<Bytes>> received = fail("not read");
    std::thread reader([&] { received = receive_within(300s); });
    auto written = dialer->write_frame(frame);
    reader.join();
    EXPECT_TRUE(written) << written.error();
    ASSERT_TRUE(received && *received) << (received ? "nothing" : received.error());
    EXPECT_EQ(**received, frame);

    // The connection carries on after it.
    ASSERT_TRUE(dialer->write_frame(from_hex("001000000000")));
    auto next = receive_within(60s);
    ASSERT_TRUE(next && *next) << (next ? "nothing" : next.error());
    EXPECT_EQ(encode_hex(**next), "001000000000");
}

// A link that goes silent mid-message ends the write once it was silent for the write limit.
TEST_F(SlowRelayLink, a_write_ends_once_the_link_was_silent_for_the_write_limit)
{
    Clock::time_point silenced;
    std::thread silencer([&] {
        std::this_thread::sleep_for(3000ms);  // longer than the limit, well before the frame is out
        silenced = Clock::now();
        proxy->set_rate(0);
    });
    auto written = dialer->write_frame(make_frame(SyncMessageType::SyncMessage, Bytes(MAX_FRAME_VALUE, 1)));
    auto failed = Clock::now();
    silencer.join();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "relay send: timed out after 2000 ms");
    // Not before the link went silent; the margin is for the proxy's last chunk.
    EXPECT_GE(failed - silenced, SILENCE_LIMIT - 300ms);
}

#include "sync/wire/tcp_transport.h"

#include "delayed_stop.h"
#include "private_resolver.h"
#include "raw_socket.h"
#include "short_wire_limits.h"
#include "sync/wire/frame.h"
#include "throttled_proxy.h"
#include "wire_hex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tarnu;
using namespace tarnu::wire;
using namespace tarnu::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The listener's next connection, asked for up to `tries` times 5 ms apart; throws `none` without one.
std::unique_ptr<TcpFrameTransport> accept_one(TcpListener& listener, int tries, char const* none)
{
    for (int i = 0; i < tries; ++i) {
        auto accepted = listener.accept();
        if (!accepted)
            throw std::runtime_error(accepted.error());
        if (*accepted)
            return std::move(*accepted);
        std::this_thread::sleep_for(5ms);
    }
    throw std::runtime_error(none);
}

// A listener and the transport of the one connection made to it by a raw client.
struct AcceptedPair {
    std::unique_ptr<TcpFrameTransport> transport;
    std::unique_ptr<RawSocket> raw;
};

AcceptedPair accept_raw(WireContext context)
{
    auto listener = TcpListener::bind("127.0.0.1:0", context);
    if (!listener)
        throw std::runtime_error(listener.error());
    AcceptedPair pair;
    pair.raw = std::make_unique<RawSocket>(listener->port());
    pair.transport = accept_one(*listener, 200, "nothing accepted");
    return pair;
}

std::string frame_or_error(Result<std::optional<Bytes>> const& read)
{
    if (!read)
        return read.error();
    return *read ? encode_hex(**read) : "nothing";
}

}

// A peer that writes a large frame of its own before it reads ours: both writes finish only if
// ours keeps reading meanwhile. The frames are far larger than what the sockets buffer.
TEST(TcpTransport, a_write_reads_on_while_the_peer_writes_at_the_same_time)
{
    auto context = short_limits();
    context.limits.write = 10000ms;
    auto [transport, raw] = accept_raw(context);
    Bytes theirs = make_frame(SyncMessageType::SyncMessage, Bytes(12 * 1024 * 1024, 0x5a));
    Bytes ours = make_frame(SyncMessageType::SyncMessage, Bytes(12 * 1024 * 1024, 0xa5));
    std::size_t received = 0;
    std::thread peer([&] {
        raw->send(theirs);
        received = raw->receive(ours.size()).size();
    });
    auto written = transport->write_frame(ours);
    EXPECT_TRUE(written) << written.error();
    auto read = transport->read_frame();
    peer.join();
    ASSERT_TRUE(read && *read) << (read ? "nothing" : read.error());
    EXPECT_EQ(**read, theirs);
    EXPECT_EQ(received, ours.size());
}

TEST(TcpTransport, frames_split_or_joined_across_receives_reassemble)
{
    auto [transport, raw] = accept_raw(short_limits());
    ASSERT_TRUE(transport->set_read_timeout(50ms));

    // Two frames in one send come out one per call.
    raw->send(from_hex("001100000002abcd"
                       "001000000000"));
    EXPECT_EQ(frame_or_error(transport->read_frame()), "001100000002abcd");
    EXPECT_EQ(frame_or_error(transport->read_frame()), "001000000000");

    // A header split across a read timeout: nothing, then the frame.
    raw->send(from_hex("0011"));
    EXPECT_EQ(frame_or_error(transport->read_frame()), "nothing");
    raw->send(from_hex("0000000301"));
    EXPECT_EQ(frame_or_error(transport->read_frame()), "nothing");
    raw->send(from_hex("0203"
                       "0010000000"));
    EXPECT_EQ(frame_or_error(transport->read_frame()), "001100000003010203");
    raw->send(from_hex("01ff"));
    EXPECT_EQ(frame_or_error(transport->read_frame()),
        "00100000000"
        "1ff");
}

TEST(TcpTransport, largest_value_is_accepted_and_one_more_byte_is_refused_at_the_header)
{
    {
        auto [transport, raw] = accept_raw(short_limits());
        ASSERT_TRUE(transport->set_read_timeout(2000ms));
        std::thread writer([&raw] { raw->send(make_frame(SyncMessageType::SyncMessage, Bytes(MAX_FRAME_VALUE, 7))); });
        std::optional<Bytes> frame;
        for (int i = 0; i < 50 && !frame; ++i) {
            auto read = transport->read_frame();
            ASSERT_TRUE(read) << read.error();
            frame = std::move(*read);
        }
        writer.join();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->size(), MAX_FRAME_VALUE + 6u);
    }
    auto [transport, raw] = accept_raw(short_limits());
    raw->send(from_hex("001001000001"));
    EXPECT_EQ(frame_or_error(transport->read_frame()), "frame value too large: 16777217 bytes (max 16777216)");
    EXPECT_EQ(frame_or_error(transport->read_frame()), "frame value too large: 16777217 bytes (max 16777216)");
    EXPECT_EQ(transport->read_handshake_frame().error(), "frame value too large: 16777217 bytes (max 16777216)");
}

TEST(TcpTransport, peer_closing_mid_frame_is_reported)
{
    auto [transport, raw] = accept_raw(short_limits());
    raw->send(from_hex("00110000000401"));
    raw->close();
    std::string result = "nothing";
    for (int i = 0; i < 20 && result == "nothing"; ++i)
        result = frame_or_error(transport->read_frame());
    EXPECT_EQ(result, "peer closed the connection");
}

TEST(TcpTransport, handshake_read_refuses_streams_that_end_early_or_stay_silent)
{
    struct Case {
        std::string_view sent;
        bool close;
        std::string_view error;
    };
    Case const cases[] = {
        { "001100", true, "read frame header: failed to fill whole buffer" },
        { "0011000000040102", true, "read frame value: failed to fill whole buffer" },
        { "", false, "read frame header: timed out after 300 ms" },
        { "00110000000401", false, "read frame value: timed out after 300 ms" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        auto [transport, raw] = accept_raw(short_limits());
        if (!c.sent.empty())
            raw->send(from_hex(c.sent));
        if (c.close)
            raw->close();
        auto started = Clock::now();
        auto read = transport->read_handshake_frame();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
        EXPECT_LT(Clock::now() - started, 5s);  // a guard against a hang, not a speed check
    }
}

TEST(TcpTransport, writes_send_whole_frames_and_refuse_ones_shorter_than_a_header)
{
    auto [transport, raw] = accept_raw(short_limits());
    EXPECT_EQ(transport->write_frame(from_hex("0011000000")).error(), "frame too short for header");
    ASSERT_TRUE(transport->write_frame(from_hex("001100000009")));  // the header is not checked
    ASSERT_TRUE(transport->write_frame(from_hex("001000000001ee")));
    EXPECT_EQ(encode_hex(raw->receive(13)),
        "001100000009"
        "001000000001ee");
}

TEST(TcpTransport, writing_to_a_closed_peer_fails_without_a_signal)
{
    auto [transport, raw] = accept_raw(short_limits());
    raw->close();
    Bytes frame = make_frame(SyncMessageType::SyncMessage, Bytes(65536, 1));
    Result<void> written;
    for (int i = 0; i < 200 && written; ++i)
        written = transport->write_frame(frame);  // SIGPIPE would end this process here
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("write frame: ")) << written.error();
}

TEST(TcpTransport, a_peer_that_never_reads_ends_the_write_within_its_limit)
{
    auto [transport, raw] = accept_raw(short_limits());
    auto written = transport->write_frame(make_frame(SyncMessageType::SyncMessage, Bytes(64 * 1024 * 1024, 1)));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "write frame: timed out after 300 ms");
}

TEST(TcpTransport, stop_request_ends_a_handshake_read_within_the_poll_step)
{
    std::atomic<bool> stop { false };
    auto context = short_limits(&stop);
    context.limits.read = 15000ms;
    auto [transport, raw] = accept_raw(context);
    DelayedStop stopper(stop, 200ms);
    auto read = transport->read_handshake_frame();
    auto returned_at = Clock::now();
    auto const stopped_at = stopper.raised_at();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), STOP_REQUESTED);
    // 100 ms poll step plus room for a loaded machine.
    EXPECT_LT(returned_at - stopped_at, 400ms);
}

TEST(TcpTransport, connect_reports_bad_addresses_and_refused_ports)
{
    auto free_port = [] {
        auto listener = TcpListener::bind("127.0.0.1:0", {});
        return listener->port();  // closed again when the listener goes
    }();
    std::string refused = "127.0.0.1:" + std::to_string(free_port);
    struct Case {
        std::string address;
        std::string error;
    };
    Case const cases[] = {
        { "localhost", "resolve localhost: missing port" },
        { "localhost:http", "resolve localhost:http: invalid port" },
        { "::1:80", "resolve ::1:80: an IPv6 address must be written in brackets" },
        { refused, "connect " + refused + ": Connection refused" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        auto connected = TcpFrameTransport::connect(c.address, short_limits());
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error(), c.error);
    }
}

// A session read waits long; another thread's wake ends it early, and what was half received
// stays for the next read.
TEST(TcpTransport, a_wake_from_another_thread_ends_a_waiting_read_and_keeps_the_partial_frame)
{
    auto [transport, raw] = accept_raw(short_limits());
    ASSERT_TRUE(transport->set_read_timeout(120000ms));
    raw->send(from_hex("0011000000"));  // a header cut short
    std::atomic<bool> reading { false };
    std::thread waker([&] {
        while (!reading)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);  // well into the read's wait
        transport->wake();
    });
    reading = true;
    auto started = Clock::now();
    auto woken = transport->read_frame();
    auto waited = Clock::now() - started;
    waker.join();
    EXPECT_EQ(frame_or_error(woken), "nothing");
    EXPECT_LT(waited, 60s);  // far below the read timeout, whatever the machine's load

    raw->send(from_hex("0301020300"));
    EXPECT_EQ(frame_or_error(transport->read_frame()), "001100000003010203");
}

// A wake while nobody reads is kept for the next read, which returns at once; only that one.
TEST(TcpTransport, a_wake_before_the_read_ends_the_next_read_only)
{
    auto [transport, raw] = accept_raw(short_limits());
    ASSERT_TRUE(transport->set_read_timeout(120000ms));
    transport->wake();
    auto started = Clock::now();
    EXPECT_EQ(frame_or_error(transport->read_frame()), "nothing");
    EXPECT_LT(Clock::now() - started, 60s);

    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);  // the read below must be waiting for it
        raw->send(make_frame(SyncMessageType::SyncMessage, Bytes(3 * 1024 * 1024, 9)));
    });
    auto read = transport->read_frame();
    writer.join();
    ASSERT_TRUE(read && *read) << frame_or_error(read);
    EXPECT_EQ(**read, make_frame(SyncMessageType::SyncMessage, Bytes(3 * 1024 * 1024, 9)));
}

// A wake ends a wait, never a read of what is already here: a hub's sessions are woken by every
// commit of the others, hundreds a second while it takes events in, and must still read their
// peers' answers. The wake stays for the read after.
TEST(TcpTransport, a_wake_never_hides_a_frame_already_received)
{
    auto [transport, raw] = accept_raw(short_limits());
    ASSERT_TRUE(transport->set_read_timeout(120000ms));
    auto const frame = make_frame(SyncMessageType::SyncAck, Bytes(40 * 1024, 7));  // several reads' worth
    raw->send(frame);
    std::this_thread::sleep_for(50ms);  // in this socket's queue, as loopback delivers at once
    transport->wake();
    auto read = transport->read_frame();
    ASSERT_TRUE(read && *read) << frame_or_error(read);
    EXPECT_EQ(**read, frame);

    auto started = Clock::now();
    EXPECT_EQ(frame_or_error(transport->read_frame()), "nothing");
    EXPECT_LT(Clock::now() - started, 60s);
}

// A frame still arriving shows in the count of received bytes before it is whole.
TEST(TcpTransport, received_bytes_count_a_frame_still_arriving)
{
    auto [transport, raw] = accept_raw(short_limits());
    ASSERT_TRUE(transport->set_read_timeout(50ms));
    EXPECT_EQ(transport->received_bytes(), 0u);
    raw->send(from_hex("0011000000030102"));  // all but the last byte
    for (int i = 0; i < 400 && transport->received_bytes() < 8; ++i)
        EXPECT_EQ(frame_or_error(transport->read_frame()), "nothing");
    EXPECT_EQ(transport->received_bytes(), 8u);
    raw->send(from_hex("03"));
    std::string frame = "nothing";
    for (int i = 0; i < 400 && frame == "nothing"; ++i)
        frame = frame_or_error(transport->read_frame());
    EXPECT_EQ(frame, "001100000003010203");
    EXPECT_EQ(transport->received_bytes(), 9u);
}

namespace {

// A writer that reaches a listener through a slow link, and the listener's end of it.
struct SlowLink {
    std::unique_ptr<ThrottledProxy> proxy;
    std::unique_ptr<TcpFrameTransport> writer;
    std::unique_ptr<TcpFrameTransport> reader;
};

SlowLink slow_link(std::size_t bytes_per_second, WireContext context)
{
    auto listener = TcpListener::bind("127.0.0.1:0", context);
    if (!listener)
        throw std::runtime_error(listener.error());
    SlowLink link;
    link.proxy = std::make_unique<ThrottledProxy>(listener->port(), bytes_per_second);
    auto connected = TcpFrameTransport::connect(link.proxy->address(), context);
    if (!connected)
        throw std::runtime_error(connected.error());
    link.writer = std::move(*connected);
    link.reader = accept_one(*listener, 1000, "nothing accepted through the proxy");
    return link;
}

// The next frame, reading on through the read timeouts until `limit` passed.
Result<std::optional<Bytes>> read_within(FrameTransport& transport, std::chrono::seconds limit)
{
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (auto frame = TRY(transport.read_frame()))
            return frame;
    }
    return std::optional<Bytes> {};
}

// At this rate a frame of 8 MiB takes more than twice the write limit to be written, even after
// the sender's socket buffer (up to 4 MiB on loopback) took what it holds.
constexpr std::size_t SLOW_RATE = 1000 * 1000;
constexpr milliseconds SILENCE_LIMIT { 2000 };

}

// A write that keeps moving bytes keeps going, however long the whole frame takes.
TEST(TcpTransport, a_frame_on_a_slow_link_goes_through_whole_while_its_bytes_keep_moving)
{
    auto context = short_limits();
    context.limits.write = SILENCE_LIMIT;
    auto link = slow_link(SLOW_RATE, context);
    Bytes frame = make_frame(SyncMessageType::SyncMessage, Bytes(8 * 1024 * 1024, 0x3c));
    Result<std::optional<Bytes>> received = fail("not read");
    std::thread reader([&] { received = read_within(*link.reader, 300s); });
    auto written = link.writer->write_frame(frame);
    reader.join();
    EXPECT_TRUE(written) << written.error();
    ASSERT_TRUE(received && *received) << frame_or_error(received);
    EXPECT_EQ(**received, frame);

    // The connection carries on after it.
    ASSERT_TRUE(link.writer->write_frame(from_hex("001000000000")));
    EXPECT_EQ(frame_or_error(read_within(*link.reader, 60s)), "001000000000");
}

// A link that goes silent mid-frame ends the write once it was silent for the write limit.
TEST(TcpTransport, a_write_ends_once_the_link_was_silent_for_the_write_limit)
{
    auto context = short_limits();
    context.limits.write = SILENCE_LIMIT;
    auto link = slow_link(SLOW_RATE, context);
    Clock::time_point silenced;
    std::thread silencer([&] {
        std::this_thread::sleep_for(3000ms);  // longer than the limit, well before the frame is out
        silenced = Clock::now();
        link.proxy->set_rate(0);
    });
    auto written = link.writer->write_frame(make_frame(SyncMessageType::SyncMessage, Bytes(MAX_FRAME_VALUE, 1)));
    auto failed = Clock::now();
    silencer.join();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "write frame: timed out after 2000 ms");
    // Not before the link went silent; the margin is for the proxy's last chunk.
    EXPECT_GE(failed - silenced, SILENCE_LIMIT - 300ms);
}

// A name lookup that never answers is abandoned, not awaited: a stop ends the connect within
// about a second, and the connect limit ends it otherwise. The resolver here takes a minute
// to give up.
TEST(TcpTransport, a_lookup_that_never_answers_holds_neither_a_stop_nor_the_connect_limit)
{
    ResolverSetup setup { .resolv_conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n", .own_network = true };
    TARNU_WITH_PRIVATE_RESOLVER(setup);
    std::atomic<bool> stop { false };
    auto context = short_limits(&stop);
    context.limits.connect = 120000ms;
    DelayedStop stopper(stop, 300ms);
    auto stopped = TcpFrameTransport::connect("peer.tarnu.test:7000", context);
    auto returned_at = Clock::now();
    auto const stopped_at = stopper.raised_at();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), STOP_REQUESTED);
    EXPECT_LT(returned_at - stopped_at, 2s);

    auto started = Clock::now();
    auto timed_out = TcpFrameTransport::connect("peer.tarnu.test:7000", short_limits());
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "resolve peer.tarnu.test:7000: timed out after 2000 ms");
    EXPECT_LT(Clock::now() - started, 30s);  // the resolver alone would take a minute
}

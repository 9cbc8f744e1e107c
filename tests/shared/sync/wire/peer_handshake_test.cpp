// The handshake between real peers on loopback TCP: two processes for the main path, threads
// for the refusals, and scripted raw peers for messages a correct peer never sends.
#include "sync/wire/handshake.h"
#include "sync/wire/tcp_transport.h"

#include "raw_socket.h"
#include "wire_hex.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace tarnu;
using namespace tarnu::wire;
using namespace tarnu::test;
using namespace std::chrono_literals;

namespace {

// Runs the initiator and responder handshakes against one another over loopback TCP and checks the
// session key, the peer device ids and the exact error texts. A listener is bound first, on a port
// picked by the kernel, and its address goes to the initiating side. The two sides then run at the
// same time, in a forked process or on a second thread, because the handshake passes messages back
// and forth. Results written on a thread are read after its join. Where a correct side would stop
// too early to show a refusal, the test plays that side by hand, frame by frame.
OrganizationKey const ORG_KEY = counting<OrganizationKey>(0x00);
OrganizationKey const OTHER_KEY = counting<OrganizationKey>(0x01);
// The two ids differ, so a side that reported its own id as the peer's would fail the comparison.
auto const INITIATOR_DEVICE = counting<std::array<std::uint8_t, 16>>(0x10);
auto const RESPONDER_DEVICE = counting<std::array<std::uint8_t, 16>>(0x20);

WireContext short_limits()
{
    WireContext context;
    // The silent peer test expects this value in its error text, "timed out after 500 ms", so the
    // two change together.
    context.limits.read = 500ms;
    context.limits.write = 500ms;
    context.limits.connect = 2000ms;
    return context;
}

std::string address_of(TcpListener const& listener) { return "127.0.0.1:" + std::to_string(listener.port()); }

// Polls, since accept() can come back without a connection: an empty result means sleep 5 ms and
// ask again, while an error leaves at once through TRY.
Result<std::unique_ptr<TcpFrameTransport>> accept_within(TcpListener& listener, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto accepted = TRY(listener.accept());
        if (accepted)
            return accepted;
        std::this_thread::sleep_for(5ms);
    }
    return fail("nothing accepted");
}

// The transport belongs to this call, so returning, with a key or with an error, drops the
// connection. The other side then sees its pending read end. The read limit comes from the context
// the listener was bound with, as none is passed here.
Result<HandshakeOutcome> respond_once(TcpListener& listener, std::string_view organization, OrganizationKey const& key)
{
    auto transport = TRY(accept_within(listener, 5000ms));
    return run_responder_handshake(*transport, { organization, RESPONDER_DEVICE, key });
}

Result<HandshakeOutcome> initiate(std::string const& address, std::string_view organization, OrganizationKey const& key)
{
    auto transport = TRY(TcpFrameTransport::connect(address, short_limits()));
    return run_initiator_handshake(*transport, { organization, INITIATOR_DEVICE, key });
}

struct BothSides {
    Result<HandshakeOutcome> initiator;
    Result<HandshakeOutcome> responder;
};

// Keeps both results because a refusal reads differently on the side that decides it and on the
// side that is cut off. Binding before the thread starts lets the connect succeed even if the
// responder has not reached its accept yet.
BothSides run_pair(std::string_view initiator_org, OrganizationKey const& initiator_key, std::string_view responder_org,
    OrganizationKey const& responder_key)
{
    auto listener = *TcpListener::bind("127.0.0.1:0", short_limits());
    Result<HandshakeOutcome> responder = fail("not run");
    std::thread thread([&] { responder = respond_once(listener, responder_org, responder_key); });
    auto initiator = initiate(address_of(listener), initiator_org, initiator_key);
    thread.join();
    return { std::move(initiator), std::move(responder) };
}

}

TEST(PeerHandshake, two_processes_agree_on_the_session_key_over_loopback_tcp)
{
    // Bound before the fork, so the child inherits the listening socket and the parent already
    // knows the port.
    auto listener = TcpListener::bind("127.0.0.1:0", short_limits());
    ASSERT_TRUE(listener) << listener.error();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The responder process: reports "<session key hex> <peer device hex>" or the error.
        ::close(pipe_fds[0]);
        auto outcome = respond_once(*listener, "org-demo", ORG_KEY);
        std::string line
            = outcome ? encode_hex(outcome->session_key) + " " + encode_hex(outcome->peer_device_id) : outcome.error();
        [[maybe_unused]] auto written = ::write(pipe_fds[1], line.data(), line.size());
        ::_exit(outcome ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    auto outcome = initiate(address_of(*listener), "org-demo", ORG_KEY);
    std::string reported;
    char chunk[256];
    // Ends when read returns 0, which needs the write end closed in both processes: the parent
    // closed its copy above, the child's goes when it exits.
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
        reported.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    // Checked after the child has been reaped, so a failed handshake does not leave it behind.
    ASSERT_TRUE(outcome) << outcome.error();
    // The child's line holds the key it derived by itself, so equality shows that both processes
    // agree. After a failure it holds the error text, which then appears in the mismatch.
    EXPECT_EQ(reported, encode_hex(outcome->session_key) + " " + encode_hex(INITIATOR_DEVICE));
    EXPECT_EQ(encode_hex(outcome->peer_device_id), encode_hex(RESPONDER_DEVICE));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PeerHandshake, a_peer_with_another_organization_key_fails_on_both_sides)
{
    auto sides = run_pair("org-demo", ORG_KEY, "org-demo", OTHER_KEY);
    ASSERT_FALSE(sides.initiator);
    EXPECT_EQ(sides.initiator.error(), "REPLY proof tag mismatch");
    // The initiator closed without a CONFIRM.
    ASSERT_FALSE(sides.responder);
    EXPECT_EQ(sides.responder.error(), "read frame header: failed to fill whole buffer");
}

TEST(PeerHandshake, responder_refuses_an_initiator_with_the_wrong_key)
{
    auto listener = *TcpListener::bind("127.0.0.1:0", short_limits());
    Result<HandshakeOutcome> responder = fail("not run");
    std::thread thread([&] { responder = respond_once(listener, "org-demo", ORG_KEY); });
    {
        // An initiator that checks nothing and answers with a CONFIRM made under another key.
        auto transport = *TcpFrameTransport::connect(address_of(listener), short_limits());
        HandshakeFields hello { SYNC_PROTOCOL_VERSION, "org-demo",
            Bytes(INITIATOR_DEVICE.begin(), INITIATOR_DEVICE.end()), random_nonce() };
        ASSERT_TRUE(transport->write_frame(encode_hello(hello)));
        // Decoded because the CONFIRM tag covers the REPLY's fields as well as the HELLO's.
        auto reply = decode_reply(*transport->read_handshake_frame());
        ASSERT_TRUE(reply) << reply.error();
        auto wrong = *derive_handshake_key(OTHER_KEY);
        // The tag is made over the real exchange, which leaves the key as the reason for the
        // refusal.
        ASSERT_TRUE(transport->write_frame(encode_confirm(*confirm_proof_tag(wrong, 1, { hello, reply->fields }))));
        thread.join();
    }
    ASSERT_FALSE(responder);
    EXPECT_EQ(responder.error(), "CONFIRM proof tag mismatch");
}

TEST(PeerHandshake, organization_mismatch_is_refused_on_either_side)
{
    // Both sides hold the same key, so the organization is what differs.
    auto sides = run_pair("org-demo", ORG_KEY, "org-other", ORG_KEY);
    // The responder sees the HELLO first and closes.
    ASSERT_FALSE(sides.responder);
    EXPECT_EQ(sides.responder.error(), "peer organization mismatch");
    ASSERT_FALSE(sides.initiator);
    EXPECT_EQ(sides.initiator.error(), "read frame header: failed to fill whole buffer");
}

TEST(PeerHandshake, initiator_refuses_scripted_replies_with_their_texts)
{
    HandshakeFields good { SYNC_PROTOCOL_VERSION, "org-demo", Bytes(RESPONDER_DEVICE.begin(), RESPONDER_DEVICE.end()),
        counting<Nonce>(9) };
    auto version_two = good;
    version_two.version = 2;
    version_two.organization_id = "org-other";  // the version is looked at first
    auto other_org = good;
    other_org.organization_id = "org-other";
    struct Case {
        Bytes reply;
        std::string_view error;
    };
    // The first two replies carry an empty tag yet fail on version and organization, so those
    // checks come before the proof. The last is a frame of type 0x0003 with length 1 and the
    // single byte 00, too short for the two-byte number read first.
    Case const cases[] = {
        { encode_reply(version_two, {}), "peer protocol version mismatch: 0x0002" },
        { encode_reply(other_org, {}), "peer organization mismatch" },
        { encode_reply(good, counting<ProofTag>(0)), "REPLY proof tag mismatch" },
        { encode_hello(good), "unexpected message type 0x0002, expected 0x0003" },
        { from_hex("000300000001"
                   "00"),
            "truncated u16" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        auto listener = *TcpListener::bind("127.0.0.1:0", short_limits());
        Result<HandshakeOutcome> initiator = fail("not run");
        std::thread thread([&] { initiator = initiate(address_of(listener), "org-demo", ORG_KEY); });
        auto peer = *accept_within(listener, 5000ms);
        // Takes the initiator's HELLO off the connection; the scripted reply does not depend on
        // it.
        ASSERT_TRUE(peer->read_handshake_frame());
        ASSERT_TRUE(peer->write_frame(c.reply));
        thread.join();
        ASSERT_FALSE(initiator);
        EXPECT_EQ(initiator.error(), c.error);
    }
}

TEST(PeerHandshake, a_silent_peer_ends_the_attempt_after_the_read_limit)
{
    auto listener = *TcpListener::bind("127.0.0.1:0", short_limits());
    auto started = std::chrono::steady_clock::now();
    auto initiator = initiate(address_of(listener), "org-demo", ORG_KEY);  // accepted by the backlog, never answered
    ASSERT_FALSE(initiator);
    EXPECT_EQ(initiator.error(), "read frame header: timed out after 500 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // a guard against a hang

    // A responder facing a client that connects and says nothing fails the same way.
    auto fresh = *TcpListener::bind("127.0.0.1:0", short_limits());
    // Stays open to the end of the test, so the responder's read runs into its time limit instead
    // of a closed connection.
    RawSocket silent(fresh.port());
    auto responder = respond_once(fresh, "org-demo", ORG_KEY);
    ASSERT_FALSE(responder);
    EXPECT_EQ(responder.error(), "read frame header: timed out after 500 ms");
}

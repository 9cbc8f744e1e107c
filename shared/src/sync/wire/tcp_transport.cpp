/*
 * Carries frames over TCP, with an io_context per connection that the calling thread drives, so
 * that a wait can end on a deadline, a stop flag or a wake. connect and accept both produce a
 * transport. At most one socket read is outstanding; its bytes collect in m_frames, from which
 * both read methods take frames before they wait for more. Writing keeps that same read going, so
 * frames that arrive during a write are found by the next read. Completion handlers run only while
 * a member drives m_io, which is why the read state needs no lock; m_woken is the field another
 * thread sets.
 */
#include "sync/wire/tcp_transport.h"

#include "sync/wire/asio_wait.h"
#include "sync/wire/frame.h"
#include "sync/wire/resolve.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tarnu::wire {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string timed_out_text(milliseconds limit) { return fmt::format("timed out after {} ms", limit.count()); }

}

// Splits at the bracket or at the last colon: "[::1]:8080" has its bracket at index 4, giving host
// "::1" and port "8080". An unbracketed "::1:80" would split into "::1" and "80", but the colon
// left in the host gets it refused as ambiguous.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view address)
{
    std::string_view host, port;
    if (address.starts_with('[')) {
        auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return fail("expected [address]:port");
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos)
            return fail("missing port");
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return fail("an IPv6 address must be written in brackets");
    }
    // The five-digit cap and the digit check run before std::stoul, so it cannot throw; "99999"
    // passes them and then fails the 65535 limit. Port "0" is accepted.
    bool digits = !port.empty() && port.size() <= 5
        && std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!digits || std::stoul(std::string(port)) > 65535)
        return fail("invalid port");
    if (host.empty())
        return fail("missing host");
    return std::pair { std::string(host), std::string(port) };
}

TcpFrameTransport::TcpFrameTransport(std::unique_ptr<asio::io_context> io, WireContext context)
    : m_io(std::move(io))
    , m_socket(*m_io)
    , m_context(context)
{
}

TcpFrameTransport::~TcpFrameTransport()
{
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

Result<std::unique_ptr<TcpFrameTransport>> TcpFrameTransport::connect(std::string_view address, WireContext context)
{
    auto parts = split_host_port(address);
    if (!parts)
        return fail(fmt::format("resolve {}: {}", address, parts.error()));
    // The lookup and the connect share the connect limit.
    auto deadline = deadline_after(context.limits.connect);
    auto endpoints = resolve_endpoints(parts->first, parts->second, context, deadline, context.limits.connect);
    // These branches match the exact error text of resolve_endpoints. A stop is passed on without
    // a prefix so that callers can compare it with STOP_REQUESTED; rewording either string there
    // changes which message comes out here.
    if (!endpoints && endpoints.error() == STOP_REQUESTED)
        return fail(std::string(STOP_REQUESTED));
    if (!endpoints && endpoints.error() == "no addresses")
        return fail(fmt::format("no addresses for {}", address));
    if (!endpoints)
        return fail(fmt::format("resolve {}: {}", address, endpoints.error()));

    auto transport
        = std::unique_ptr<TcpFrameTransport>(new TcpFrameTransport(std::make_unique<asio::io_context>(), context));
    boost::system::error_code error;
    bool done = false;
    // The handler refers to locals of this function. On a timeout or stop the transport is
    // destroyed on return, and its io_context drops the pending handler without running it, so
    // those references are not used afterwards.
    transport->m_socket.async_connect(endpoints->front(), [&](boost::system::error_code const& ec) {
        error = ec;
        done = true;
    });
    switch (run_until(*transport->m_io, context, deadline, [&] { return done; })) {
    case WaitEnd::Done:
        break;
    case WaitEnd::TimedOut:
        return fail(fmt::format("connect {}: {}", address, timed_out_text(context.limits.connect)));
    case WaitEnd::Stopped:
        return fail(std::string(STOP_REQUESTED));
    }
    if (error)
        return fail(fmt::format("connect {}: {}", address, error.message()));
    // Sends small frames at once instead of letting the kernel hold them back to merge them. A
    // failure here is ignored, as the connection works without the option.
    transport->m_socket.set_option(tcp::no_delay(true), error);
    return transport;
}

std::uint16_t TcpFrameTransport::local_port() const
{
    boost::system::error_code error;
    auto endpoint = m_socket.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

asio::ip::address TcpFrameTransport::remote_address() const
{
    boost::system::error_code error;
    auto endpoint = m_socket.remote_endpoint(error);
    return error ? asio::ip::address {} : endpoint.address();
}

Result<void> TcpFrameTransport::write_frame(ByteView frame)
{
    if (frame.size() < FRAME_HEADER_SIZE)
        return fail("frame too short for header");
    // The frame is copied into a member so that the bytes given to the asynchronous write belong
    // to the transport and not to the caller.
    m_write_buffer.assign(frame.begin(), frame.end());
    bool done = false;
    boost::system::error_code error;
    std::size_t written = 0;
    std::size_t taken = 0;  // by the socket so far
    // Asio calls this completion condition between partial writes with the total so far, which
    // makes it a progress counter; the result is still that of transfer_all, so the write goes on
    // until the whole buffer is sent or an error occurs.
    auto count_taken = [&](boost::system::error_code const& ec, std::size_t n) {
        taken = n;
        return asio::transfer_all()(ec, n);
    };
    asio::async_write(m_socket, asio::buffer(m_write_buffer), count_taken,
        [&](boost::system::error_code const& ec, std::size_t n) {
            error = ec;
            written = n;
            done = true;
        });
    // A slow link may take long over a large frame: only a link that stays silent for the
    // write limit fails it. The bytes leaving the socket's queue count as well as those put in.
    auto moved = [&] { return std::pair { taken, wire::unacknowledged_bytes(m_socket.native_handle()) }; };
    // The peer may be writing to us at the same time: reading on keeps its write going, and so ours.
    auto end = run_while_moving(*m_io, m_context, m_context.limits.write, moved, [&] {
        // Starts another read once the previous one has completed, until READ_AHEAD_BYTES are
        // buffered.
        keep_receiving();
        return done;
    });
    if (end != WaitEnd::Done) {
        // Part of the frame may be out: the stream cannot carry another one. Run the aborted
        // handlers now so they never touch this frame's locals later.
        boost::system::error_code ignored;
        m_socket.close(ignored);
        // A stopped io_context would run nothing, hence the restart. Closing the socket has
        // aborted both operations, and the loop runs until the write handler has set done and the
        // read handler has cleared m_read_in_flight.
        m_io->restart();
        while ((!done || m_read_in_flight) && m_io->run_one() > 0) { }
        return fail(end == WaitEnd::Stopped ? std::string(STOP_REQUESTED)
                                            : "write frame: " + timed_out_text(m_context.limits.write));
    }
    if (error)
        return fail("write frame: " + error.message());
    if (written != m_write_buffer.size())
        return fail("write frame: failed to write whole buffer");
    return {};
}

std::size_t TcpFrameTransport::unacknowledged_bytes() const
{
    return static_cast<std::size_t>(wire::unacknowledged_bytes(const_cast<tcp::socket&>(m_socket).native_handle()));
}

// Starts a read unless one is pending, the stream has ended or enough is buffered. A second read
// at once would share m_scratch with the first and overwrite its bytes. The read outlives the call
// that started it: a timed-out wait leaves it pending, and the next call picks up its result.
void TcpFrameTransport::keep_receiving()
{
    if (m_read_in_flight || m_read_end || m_frames.buffered() >= READ_AHEAD_BYTES)
        return;
    m_read_in_flight = true;
    m_socket.async_read_some(asio::buffer(m_scratch), [this](boost::system::error_code const& ec, std::size_t n) {
        m_read_in_flight = false;
        m_received_bytes += n;
        m_frames.append(ByteView(m_scratch).first(n));
        // The end is recorded, not reported, because the read may complete inside write_frame. It
        // is not cleared here, so later receive calls return the same end at once.
        if (ec == asio::error::eof || (!ec && n == 0)) {
            m_read_end = Receive::Closed;
        } else if (ec) {
            m_read_end = Receive::Failed;
            m_read_error = ec.message();
        }
    });
}

// Waits until the pending read completes and says how the wait ended. Data means only that the
// caller should try m_frames again, not that a frame is complete. A wake is consumed by the
// exchange, so one wake ends one wait; with Wakeable::No the flag is left untouched for a later
// read_frame.
TcpFrameTransport::Receive TcpFrameTransport::receive(Clock::time_point deadline, Wakeable wakeable, std::string& error)
{
    auto woken = [&] { return wakeable == Wakeable::Yes && m_woken.exchange(false); };
    keep_receiving();
    if (m_read_in_flight) {
        // Bytes already here are taken before a wake ends the wait: a hub's sessions are woken
        // by every commit of the others, and must still read what their peers sent.
        m_io->restart();
        m_io->poll();
    }
    if (m_read_in_flight) {
        if (woken())
            return Receive::Woken;
        bool was_woken = false;
        auto end = run_until(*m_io, m_context, deadline, [&] {
            was_woken = woken();
            return was_woken || !m_read_in_flight;
        });
        if (was_woken)
            return Receive::Woken;
        switch (end) {
        case WaitEnd::TimedOut:
            return Receive::TimedOut;
        case WaitEnd::Stopped:
            return Receive::Stopped;
        case WaitEnd::Done:
            break;
        }
    }
    if (m_read_end) {
        error = m_read_error;
        return *m_read_end;
    }
    return Receive::Data;
}

// Takes a buffered frame first, since one socket read may bring several, and frames received
// before a close are still delivered. The deadline covers the whole call, not each chunk. When it
// passes in mid-frame, the bytes stay in m_frames and the next call continues from there.
Result<std::optional<Bytes>> TcpFrameTransport::read_frame()
{
    auto deadline = deadline_after(m_read_timeout);
    for (;;) {
        if (auto frame = TRY(m_frames.next()))
            return frame;
        std::string error;
        switch (receive(deadline, Wakeable::Yes, error)) {
        case Receive::Data:
            continue;
        case Receive::TimedOut:
        case Receive::Stopped:  // the session loop looks at the flag between reads
        case Receive::Woken:
            return std::optional<Bytes> {};
        case Receive::Closed:
            return fail("peer closed the connection");
        case Receive::Failed:
            return fail("read: " + error);
        }
    }
}

// Unlike read_frame, this uses the fixed read limit from the context, ignores wakes and treats a
// timeout or a stop as an error, because a handshake cannot go on without the frame.
Result<Bytes> TcpFrameTransport::read_handshake_frame()
{
    auto deadline = deadline_after(m_context.limits.read);
    for (;;) {
        if (auto frame = TRY(m_frames.next()))
            return std::move(*frame);
        // Chosen before each wait, so the error tells whether the peer stopped within the header
        // or after it.
        std::string_view prefix
            = m_frames.buffered() < FRAME_HEADER_SIZE ? "read frame header: " : "read frame value: ";
        std::string error;
        switch (receive(deadline, Wakeable::No, error)) {
        case Receive::Data:
            continue;
        case Receive::TimedOut:
        case Receive::Woken:  // never, for this read
            return fail(fmt::format("{}{}", prefix, timed_out_text(m_context.limits.read)));
        case Receive::Stopped:
            return fail(std::string(STOP_REQUESTED));
        case Receive::Closed:
            return fail(fmt::format("{}failed to fill whole buffer", prefix));
        case Receive::Failed:
            return fail(fmt::format("{}{}", prefix, error));
        }
    }
}

Result<void> TcpFrameTransport::set_read_timeout(milliseconds timeout)
{
    if (timeout.count() <= 0)
        return fail("set read timeout: the timeout must be positive");
    m_read_timeout = timeout;
    return {};
}

void TcpFrameTransport::wake()
{
    // The flag is set before the post, so the reader finds it when the empty handler ends its
    // wait. With no read waiting, it stays set and ends the next read_frame that would have to
    // wait.
    m_woken.store(true);
    // A handler to run ends the reader's run_one_for, which then looks at the flag.
    asio::post(*m_io, [] { });
}

// Kept on the heap because the acceptor refers to io: moving a listener moves only the pointer,
// and both stay where they are. A moved-from listener has no state, so port and accept must not be
// called on it. io is declared first so that it outlives the acceptor.
struct TcpListener::State {
    WireContext context;
    asio::io_context io;
    tcp::acceptor acceptor { io };
};

TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener> TcpListener::bind(std::string_view address, WireContext context)
{
    auto parts = split_host_port(address);
    if (!parts)
        return fail(fmt::format("listen {}: {}", address, parts.error()));
    TcpListener listener;
    listener.m_state = std::make_unique<State>();
    listener.m_state->context = context;
    boost::system::error_code error;
    // Only a literal address is accepted here; a name such as "localhost:80" fails, as nothing is
    // looked up.
    auto host = asio::ip::make_address(parts->first, error);
    if (error)
        return fail(fmt::format("listen {}: {}", address, error.message()));
    tcp::endpoint endpoint(host, static_cast<std::uint16_t>(std::stoul(parts->second)));
    auto& acceptor = listener.m_state->acceptor;
    // The chain stops at the first failing step, leaving its reason in error. Address reuse has to
    // be set before bind to have an effect, and non-blocking mode is what lets accept return when
    // nobody is waiting.
    if (acceptor.open(endpoint.protocol(), error) || acceptor.set_option(tcp::acceptor::reuse_address(true), error)
        || acceptor.bind(endpoint, error) || acceptor.listen(asio::socket_base::max_listen_connections, error)
        || acceptor.non_blocking(true, error))
        return fail(fmt::format("listen {}: {}", address, error.message()));
    return listener;
}

// Gives the port actually bound, which is how a caller learns the system's choice after binding to
// port 0; 0 means the lookup failed.
std::uint16_t TcpListener::port() const
{
    boost::system::error_code error;
    auto endpoint = m_state->acceptor.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

Result<std::unique_ptr<TcpFrameTransport>> TcpListener::accept() { return accept(m_state->context); }

// Returns at once: a null transport, not an error, means that no connection is waiting. The
// transport is created first because the acceptor fills in its socket, and it is dropped when
// there is none. The given context governs the new connection only; the listener keeps its own.
Result<std::unique_ptr<TcpFrameTransport>> TcpListener::accept(WireContext context)
{
    auto transport
        = std::unique_ptr<TcpFrameTransport>(new TcpFrameTransport(std::make_unique<asio::io_context>(), context));
    boost::system::error_code error;
    m_state->acceptor.accept(transport->m_socket, error);
    if (error == asio::error::would_block || error == asio::error::try_again)
        return std::unique_ptr<TcpFrameTransport> {};
    if (error)
        return fail("accept: " + error.message());
    transport->m_socket.set_option(tcp::no_delay(true), error);
    return transport;
}

}

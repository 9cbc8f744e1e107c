// asio_wait: runs a connection's io_context until an operation completes, its time limit
// passes (or, for a write, the connection stays silent for too long) or the stop flag is set,
// looking at the flag at least every stop_poll.
// Internal to the wire transports.
#pragma once

#include "sync/wire/limits.h"

#include <boost/asio/io_context.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>

namespace tarnu::wire {

enum class WaitEnd { Done, TimedOut, Stopped };

namespace detail {

// The loop of both waits; `next_deadline()` is asked after every step.
template <typename NextDeadline, typename IsDone>
WaitEnd run_with_deadline(
    boost::asio::io_context& io, WireContext const& context, NextDeadline next_deadline, IsDone is_done)
{
    for (;;) {
        // Whatever is ready already counts, even with no time left.
        io.restart();
        io.poll();
        if (is_done())
            return WaitEnd::Done;
        if (context.stop_requested())
            return WaitEnd::Stopped;
        auto now = std::chrono::steady_clock::now();
        auto deadline = next_deadline(now);
        if (now >= deadline)
            return WaitEnd::TimedOut;
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, context.limits.stop_poll);
        io.restart();
        io.run_one_for(slice);
    }
}

}

template <typename IsDone>
WaitEnd run_until(boost::asio::io_context& io, WireContext const& context,
    std::chrono::steady_clock::time_point deadline, IsDone is_done)
{
    return detail::run_with_deadline(io, context, [deadline](auto) { return deadline; }, is_done);
}

// As run_until, for an operation that may take long as long as it moves: the wait ends once
// `silence` passed with no change in what `progress()` returns (any equality-comparable value).
template <typename Progress, typename IsDone>
WaitEnd run_while_moving(
    boost::asio::io_context& io, WireContext const& context, milliseconds silence, Progress progress, IsDone is_done)
{
    auto seen = progress();
    auto deadline = std::chrono::steady_clock::now() + silence;
    return detail::run_with_deadline(io, context,
        [&](std::chrono::steady_clock::time_point now) {
            if (auto current = progress(); current != seen) {
                seen = current;
                deadline = now + silence;
            }
            return deadline;
        },
        is_done);
}

// Bytes a socket has taken but its peer has not yet acknowledged (Linux's SIOCOUTQ), or 0 when
// unknown. A change means the connection moves even while a write waits for room.
inline int unacknowledged_bytes(int native_socket)
{
    int queued = 0;
    return ::ioctl(native_socket, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

inline std::chrono::steady_clock::time_point deadline_after(milliseconds limit)
{
    return std::chrono::steady_clock::now() + limit;
}

}

// asio_wait: runs a connection's io_context until an operation completes, its time limit
// passes or the stop flag is set, looking at the flag at least every stop_poll.
// Internal to the wire transports.
#pragma once

#include "sync/wire/limits.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>

namespace tarnu::wire {

enum class WaitEnd { Done, TimedOut, Stopped };

template <typename IsDone>
WaitEnd run_until(boost::asio::io_context& io, WireContext const& context,
    std::chrono::steady_clock::time_point deadline, IsDone is_done)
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
        if (now >= deadline)
            return WaitEnd::TimedOut;
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, context.limits.stop_poll);
        io.restart();
        io.run_one_for(slice);
    }
}

inline std::chrono::steady_clock::time_point deadline_after(milliseconds limit)
{
    return std::chrono::steady_clock::now() + limit;
}

}

// resolve: the addresses a wire connection may go to, for a host name or address text.
//
// An IP address is itself. The name "localhost" (in any case) is 127.0.0.1 and then ::1, without
// asking the resolver: what a resolver answers for it cannot be trusted to stay on the machine.
// Any other name is looked up on a thread of its own, and a lookup that has not answered by the
// deadline or the stop flag is abandoned, not awaited: it finishes alone and its answer is
// dropped, so no stop waits on a resolver that never answers.
// Internal to the wire transports. Thread safety: any thread.
#pragma once

#include "base/result.h"
#include "sync/wire/limits.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::wire {

// At least one address, in the resolver's order. Errors (the reason alone, for the caller's
// prefix): the resolver's reason, "no addresses", "timed out after <limit> ms" (`limit` is
// only the figure shown), or STOP_REQUESTED.
[[nodiscard]] Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_endpoints(std::string const& host,
    std::string const& port, WireContext const&, std::chrono::steady_clock::time_point deadline, milliseconds limit);

// True for "localhost" in any case (and nothing below it).
bool is_localhost_name(std::string_view host);

}

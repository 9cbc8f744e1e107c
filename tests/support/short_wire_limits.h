// short_wire_limits: the wire limits the transport tests run under, short enough that a
// limit's end shows within a test, and the stop flag they watch.
#pragma once

#include "sync/wire/limits.h"

#include <atomic>
#include <chrono>

namespace tarnu::test {

inline wire::WireContext short_limits(std::atomic<bool> const* stop = nullptr)
{
    using namespace std::chrono_literals;
    wire::WireContext context;
    context.limits.read = 300ms;
    context.limits.write = 300ms;
    context.limits.connect = 2000ms;
    context.stop = stop;
    return context;
}

}

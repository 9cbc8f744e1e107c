// provider_flags: the headless host's provider seams, from its command line:
//   --provider-url NAME=URL   NAME resend, twilio, mocean or gemini; https, or http to loopback
//                             (gemini: only what its address guard takes, https to a host name)
//   --resolve HOST=ADDRESS    the address guard answers HOST with ADDRESS (exempt from its ranges)
//   --ca-file PATH            PEM certificates the HTTP clients trust besides the system store
//   --now-offset SECONDS      the application clock runs this far ahead
// They go through the same factories the unit tests use (ProviderSeams, set_clock_offset); the
// application itself has none of them.
#pragma once

#include "base/result.h"
#include "connectors/provider_seams.h"

#include <chrono>
#include <string_view>

namespace tarnu::headless {

struct ProviderFlags {
    ProviderSeams seams;
    std::chrono::seconds clock_offset { 0 };
};

// True when `flag` is one of the four; then `value` is applied or its error returned.
bool is_provider_flag(std::string_view flag);
[[nodiscard]] Result<void> apply_provider_flag(ProviderFlags&, std::string_view flag, std::string_view value);

}

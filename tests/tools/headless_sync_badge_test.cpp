// The badge of an idle hub says what the device is: its dialer's session ends when it has had
// nothing to exchange for a while (here through the relay, which the hub reads as the peer gone)
// and the dialer dials again, and none of that is the engine failing. Real headless hosts and the
// fake organization server.
#include "sync_hosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SyncBadge : public SyncHostsSuite { };

std::string file_text(std::filesystem::path const& path)
{
    std::ifstream in(path);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

TEST_F(SyncBadge, an_idle_hub_never_reads_error_while_its_sessions_end_and_begin_again)
{
    SyncHostDevice hub { "demo@tarnu.example", "demo", true };
    // Whoever finds the hub through discovery comes in by the relay.
    hub.arguments = { "--sync-announce", "127.0.0.1:1" };
    SyncHostDevice relayed { "demo@tarnu.example", "demo", false };
    relayed.discovers = true;
    for (auto* device : { &hub, &relayed }) {
        ASSERT_NO_FATAL_FAILURE(launch(*device));
        enroll(*device);
    }
    for (auto* device : { &hub, &relayed })
        start_engine(*device, hub);

    // The dialer ends its idle session after 30 s; the hub, with no other session running, sees it
    // go. The badge is read far more often than the front end does, until a few seconds after.
    std::vector<std::string> wrong;
    std::optional<Clock::time_point> ended_at;
    auto const give_up = Clock::now() + 150s;
    while (Clock::now() < give_up && !(ended_at && Clock::now() - *ended_at > 5s)) {
        auto status = hub.status();
        if (status.starts_with("error"))
            wrong.push_back(status);
        if (!ended_at && file_text(hub.stderr_path()).find("sync session ended") != std::string::npos)
            ended_at = Clock::now();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended_at) << "no session of the hub ended";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " readings, the first: " << wrong.front();
    EXPECT_FALSE(relayed.status().starts_with("error")) << relayed.status();
    for (auto* device : { &hub, &relayed })
        ASSERT_TRUE(device->client->finish());
}

}
}

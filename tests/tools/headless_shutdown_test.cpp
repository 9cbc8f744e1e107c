// Ending the real tarnu-headless process while a sign-in waits on a server that never answers.
#include "headless_client.h"
#include "silent_server.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace tarnu {
namespace {

using nlohmann::json;
using test::HeadlessClient;
using test::HeadlessOptions;

// Well below the sign-in's own time limit: ending within it shows that the transfer was cut short.
constexpr auto END_GUARD = std::chrono::seconds(20);

enum class Stop { Terminate, EndOfInput };

// The name becomes the last part of the generated test's name, so it must be unique and made of
// characters GoogleTest accepts there.
struct StopCase {
    char const* name;
    Stop how;
};

class HeadlessShutdownTest : public testing::TestWithParam<StopCase> { };

TEST_P(HeadlessShutdownTest, ends_promptly_while_a_sign_in_waits_on_a_silent_server)
{
    test::SilentServer server;
    ASSERT_NE(server.port(), 0);
    HeadlessOptions options;
    options.server_url = server.url();
    auto started = HeadlessClient::start(options);
    ASSERT_TRUE(started) << started.error();
    auto& host = **started;

    auto login = host.send("login", { { "email", "agent@tarnu.example" }, { "password", "pw" } });
    // The stop must come after the sign-in has reached the server; otherwise the host could end
    // with no transfer to cut short.
    ASSERT_TRUE(server.wait_accepted(1));
    // The command thread is not held by the sign-in.
    auto probe = host.call("__test_emit", { { "event", "meanwhile" } });
    ASSERT_TRUE(probe && probe->ok);

    if (GetParam().how == Stop::Terminate)
        kill(host.pid(), SIGTERM);
    // Both ways of stopping share the same limit and must give exit status 0, so SIGTERM has to
    // lead to an orderly exit, not death by the signal.
    auto status = GetParam().how == Stop::Terminate ? host.wait_exit(END_GUARD) : host.finish(END_GUARD);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);

    // The held sign-in still got its answer, and nothing of a session was kept.
    auto reply = host.wait_reply(login, std::chrono::seconds(1));
    // The process has already exited, so this answer must have been written before it ended.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->error, "application is shutting down");
    std::ifstream file(host.app_data_dir() / "settings.dat");
    auto settings = json::parse(file, nullptr, false);
    // A missing or malformed file parses to a discarded value and fails here, so the two absence
    // checks below cannot pass merely because nothing was read.
    ASSERT_TRUE(settings.is_object());
    EXPECT_FALSE(settings.contains("auth_token"));
    EXPECT_FALSE(settings.contains("salt"));
}

INSTANTIATE_TEST_SUITE_P(Stops, HeadlessShutdownTest,
    testing::Values(StopCase { "SIGTERM", Stop::Terminate }, StopCase { "EndOfInput", Stop::EndOfInput }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(HeadlessHttpShutdownTest, sigterm_ends_the_http_mode_while_a_page_waits_for_its_sign_in)
{
    test::SilentServer server;
    ASSERT_NE(server.port(), 0);
    HeadlessOptions options;
    options.server_url = server.url();
    options.arguments = { "--http", "0" };
    auto started = HeadlessClient::start(options);
    ASSERT_TRUE(started) << started.error();
    auto& host = **started;
    auto url = host.first_line();
    ASSERT_TRUE(url) << url.error();
    auto const port_start = url->find(':', 5) + 1;
    int const port = std::stoi(url->substr(port_start));
    std::string const token = url->substr(url->find("token=") + 6);

    // Post blocks until it is answered or fails, so it needs its own thread. Its 60-second read
    // timeout exceeds END_GUARD, so the page does not give up first.
    std::thread page([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60);
        json const body = { { "cmd", "login" }, { "args", { { "email", "a@b.example" }, { "password", "pw" } } } };
        (void)client.Post("/ipc", httplib::Headers { { "X-Tarnu-Token", token } }, body.dump(), "application/json");
    });
    ASSERT_TRUE(server.wait_accepted(1));
    kill(host.pid(), SIGTERM);
    auto status = host.wait_exit(END_GUARD);
    // Join comes before the status check because a failed ASSERT returns, and destroying a
    // joinable thread would terminate the test program.
    page.join();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
}

}
}

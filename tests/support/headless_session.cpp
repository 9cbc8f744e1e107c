/*
 * Starts one server process for the whole suite, takes the first line it prints as its URL, and
 * hands that URL to each client.
 */
#include "headless_session.h"

#include <utility>

namespace tarnu::test {

void HeadlessSuite::SetUpTestSuite()
{
    ChildOptions options;
    options.args = { "--port", "0" };
    auto server = ChildProcess::spawn(built_executable("tarnu-fake-server"), options);
    ASSERT_TRUE(server) << server.error();
    s_server = new ChildProcess(std::move(*server));
    auto url = s_server->read_line();
    ASSERT_TRUE(url) << url.error();
    s_url = *url;
}

void HeadlessSuite::TearDownTestSuite()
{
    // Deleting null is harmless, so this also works when the spawn failed and s_server was never
    // set.
    delete s_server;
    s_server = nullptr;
}

std::unique_ptr<HeadlessClient> HeadlessSuite::start_host(std::vector<std::string> arguments)
{
    HeadlessOptions options;
    options.server_url = s_url;
    options.arguments = std::move(arguments);
    auto client = HeadlessClient::start(options);
    EXPECT_TRUE(client) << client.error();
    return client ? std::move(*client) : nullptr;
}

}

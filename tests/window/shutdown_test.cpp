// Ending the real window while a sign-in waits on an organization server that never answers:
// the process ends, and a later launch on the same directories opens the window again.
#include "platform/single_instance.h"
#include "scoped_env.h"
#include "silent_server.h"
#include "window_driver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace tarnu::test::window;
namespace fs = std::filesystem;

// The tarnu-agent process whose environment names `data_home` (WebKitWebDriver started it).
std::optional<pid_t> agent_of(fs::path const& data_home)
{
    std::string const wanted = "XDG_DATA_HOME=" + data_home.string();
    for (auto const& entry : fs::directory_iterator("/proc")) {
        std::string const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command != "tarnu-agent")
            continue;
        std::ifstream environ_file(entry.path() / "environ");
        std::string variable;
        while (std::getline(environ_file, variable, '\0')) {
            if (variable == wanted)
                return static_cast<pid_t>(std::stoi(name));
        }
    }
    return std::nullopt;
}

// Gone, or a zombie that its parent has not reaped yet.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty())
        return true;
    auto const after_name = text.rfind(')');
    return after_name != std::string::npos && after_name + 2 < text.size() && text[after_name + 2] == 'Z';
}

// Where the window of `env` listens, computed as it does with the environment it was given.
fs::path socket_of(Environment const& env)
{
    tarnu::test::ScopedEnv runtime { { "XDG_RUNTIME_DIR", env.runtime().string() } };
    return tarnu::single_instance_socket_path(env.data() / "com.tarnu.agent");
}

TEST(WindowShutdown, ending_the_window_while_a_sign_in_waits_ends_the_process_and_allows_a_new_launch)
{
    ASSERT_FALSE(Display::get().name().empty());
    tarnu::test::SilentServer server;
    ASSERT_NE(server.port(), 0);
    Environment env;
    env.server_url = server.url();
    std::optional<pid_t> agent;
    {
        WindowSession window(env);
        auto opened = window.open();
        ASSERT_TRUE(opened) << opened.error();
        window.script("window.webkit.messageHandlers.tarnu.postMessage({cmd: 'login', "
                      "args: {email: 'agent@tarnu.example', password: 'pw'}}); return null;");
        ASSERT_TRUE(server.wait_accepted(1));
        agent = agent_of(env.data());
        ASSERT_TRUE(agent);

        // A polite end (what the desktop sends at logout) closes like the last window.
        kill(*agent, SIGTERM);
        // A guard well below the sign-in's own time limit.
        EXPECT_TRUE(wait_until([&] { return ended(*agent); }, std::chrono::seconds(20)));
    }

    // The next launch is not handed to a process that is still ending: it runs, with its window.
    Process again({ AGENT }, env.variables(), env.out(), "again");
    ASSERT_TRUE(again.started());
    auto const socket = socket_of(env);
    EXPECT_FALSE(fs::exists(socket));  // removed by the process that ended
    bool const listening = wait_until([&] { return !again.running() || fs::exists(socket); });
    EXPECT_TRUE(listening && again.running()) << again.err();
    again.stop();
}

}

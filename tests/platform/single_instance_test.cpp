#include "single_instance.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tarnu;

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsAndDirectoryToTheFirst)
{
    test::TempDir dir;
    auto const socket = dir.path() / "app.sock";
    auto first = SingleInstance::claim(socket, { { "tarnu-agent" }, "/first" });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);

    std::promise<LaunchRequest> received;
    (*first)->listen([&](LaunchRequest launch) { received.set_value(std::move(launch)); });

    LaunchRequest const second_launch { { "tarnu-agent", "--flag", "file with blanks \xc3\xa9" }, "/home/agent/some dir" };
    auto second = SingleInstance::claim(socket, second_launch);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);   // handed over: the caller ends

    auto launch = received.get_future().get();
    EXPECT_EQ(launch.args, second_launch.args);
    EXPECT_EQ(launch.cwd, second_launch.cwd);
}

TEST(SingleInstance, ASocketLeftByAnInstanceThatDiedIsTakenOver)
{
    test::TempDir dir;
    auto const socket = dir.path() / "app.sock";
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);   // the file stays, nobody listens
    }
    ASSERT_TRUE(std::filesystem::exists(socket));
    auto claimed = SingleInstance::claim(socket, { { "tarnu-agent" }, "/" });
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_TRUE(*claimed);

    claimed->reset();   // the instance ends: its socket goes with it
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(SingleInstance, APathHeldBySomethingElseIsAnErrorNotATakeover)
{
    test::TempDir dir;
    auto const plain_file = dir.path() / "app.sock";
    std::ofstream(plain_file) << "not a socket";
    auto claimed = SingleInstance::claim(plain_file, { { "tarnu-agent" }, "/" });
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), "cannot take the single-instance socket " + plain_file.string() + ": the path is in use by something else");
    std::ifstream in(plain_file);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "not a socket");

    auto const long_path = dir.path() / std::string(200, 'x');
    auto too_long = SingleInstance::claim(long_path, { { "tarnu-agent" }, "/" });
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "single-instance socket path is too long: " + long_path.string());
}

/*
 * Checks who becomes the running instance for a socket path, where that socket is placed, and how
 * a data directory is locked. A claim ends in one of three ways: an instance, an empty pointer
 * when the launch was handed to an earlier instance, or an error text. That is why the tests look
 * at the outer result before the pointer inside it. The socket path depends on environment
 * variables, which belong to the whole process, so the tests that change them also restore or
 * unset them.
 */
#include "other_user_socket.h"
#include "scoped_env.h"
#include "single_instance.h"
#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnu;

TEST(SingleInstance, a_later_launch_hands_its_arguments_and_directory_to_the_first)
{
    test::TempDir dir;
    auto const socket = dir.path() / "app.sock";
    auto first = SingleInstance::claim(socket, { { "tarnu-agent" }, "/first" });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);

    // Turns the callback into something the test can wait for, whichever thread calls it. A second
    // delivery would make set_value throw.
    std::promise<LaunchRequest> received;
    (*first)->listen([&](LaunchRequest launch) { received.set_value(std::move(launch)); });

    // An argument with blanks and a two-byte UTF-8 character, and a directory with a blank, show
    // that the strings arrive whole and are not split or re-encoded.
    LaunchRequest const second_launch { { "tarnu-agent", "--flag", "file with blanks \xc3\xa9" },
        "/home/agent/some dir" };
    auto second = SingleInstance::claim(socket, second_launch);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);  // handed over: the caller ends

    // Blocks until the first instance has received the launch.
    auto launch = received.get_future().get();
    EXPECT_EQ(launch.args, second_launch.args);
    EXPECT_EQ(launch.cwd, second_launch.cwd);
}

TEST(SingleInstance, a_socket_left_by_an_instance_that_died_is_taken_over)
{
    test::TempDir dir;
    auto const socket = dir.path() / "app.sock";
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        // bind creates the socket file, and closing the descriptor does not delete it. As listen
        // was never called, a connection to it is refused, just as with a dead instance.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);  // the file stays, nobody listens
    }
    ASSERT_TRUE(std::filesystem::exists(socket));
    auto claimed = SingleInstance::claim(socket, { { "tarnu-agent" }, "/" });
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_TRUE(*claimed);

    claimed->reset();  // the instance ends: its socket goes with it
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(SingleInstance, a_path_held_by_something_else_is_an_error_not_a_takeover)
{
    test::TempDir dir;
    auto const plain_file = dir.path() / "app.sock";
    std::ofstream(plain_file) << "not a socket";
    auto claimed = SingleInstance::claim(plain_file, { { "tarnu-agent" }, "/" });
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(),
        "cannot take the single-instance socket " + plain_file.string() + ": the path is in use by something else");
    // The file must be as it was: a claim may replace a dead socket but not somebody's file.
    std::ifstream in(plain_file);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "not a socket");

    // 200 characters are over the limit of 107 bytes by themselves, wherever the temporary
    // directory is. The message counts the full path, not just this name.
    auto const long_path = dir.path() / std::string(200, 'x');
    auto too_long = SingleInstance::claim(long_path, { { "tarnu-agent" }, "/" });
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(),
        fmt::format("single-instance socket path is too long for a socket address ({} bytes, at most 107): {}",
            long_path.string().size(), long_path.string()));
}

TEST(SingleInstance, the_socket_is_keyed_by_the_data_directory)
{
    test::TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    test::TempDir data;
    auto const first = data.path() / "one";
    auto const second = data.path() / "two";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);

    auto const socket = single_instance_socket_path(first);
    EXPECT_EQ(socket.parent_path(), runtime.path());
    EXPECT_TRUE(socket.filename().string().starts_with("com.tarnu.agent-")) << socket;
    EXPECT_TRUE(socket.filename().string().ends_with(".sock")) << socket;
    // Another spelling of the first directory gives the same socket, so the key comes from the
    // directory meant and not from the text of its path.
    EXPECT_EQ(single_instance_socket_path(data.path() / "two" / ".." / "one"), socket);
    EXPECT_NE(single_instance_socket_path(second), socket);

    // Two data directories each have their own instance, side by side.
    auto one = SingleInstance::claim(socket, { { "tarnu-agent" }, "/" });
    auto two = SingleInstance::claim(single_instance_socket_path(second), { { "tarnu-agent" }, "/" });
    // Both results are checked before either is dereferenced below.
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(*one);
    EXPECT_TRUE(*two);
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, without_a_runtime_directory_the_socket_is_in_the_data_directory_whatever_the_temp_dir_holds)
{
    test::TempDir root;
    auto const data = root.path() / "data" / "com.tarnu.agent";
    auto const shared_tmp = root.path() / "tmp";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(shared_tmp);
    // A shared temporary directory like /tmp, which the other user can reach.
    std::filesystem::permissions(root.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    // Mode 1777: everybody may create entries, and the sticky bit keeps users from removing each
    // other's.
    std::filesystem::permissions(shared_tmp, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    test::ScopedEnv env { { "XDG_RUNTIME_DIR", std::nullopt }, { "TMPDIR", shared_tmp.string() } };

    auto const socket = single_instance_socket_path(data);
    EXPECT_EQ(socket, data / "com.tarnu.agent.sock");

    // Another user holds the names the temporary directory gave before, keyed or not.
    std::string const hex = [&] {
        // A runtime directory is set only while the lambda runs, to get the keyed form of the
        // name. The 16 characters after the last dash are the key, without ".sock".
        test::ScopedEnv runtime { { "XDG_RUNTIME_DIR", root.path().string() } };
        auto const name = single_instance_socket_path(data).filename().string();
        return name.substr(name.rfind('-') + 1, 16);
    }();
    // Keeps the other user's sockets open until the test ends, so they are still there during the
    // claim.
    std::vector<std::unique_ptr<test::OtherUserSocket>> squatters;
    for (auto const& name : { fmt::format("com.tarnu.agent-{}.sock", getuid()),
             fmt::format("com.tarnu.agent-{}-{}.sock", getuid(), hex) }) {
        auto squatter = test::OtherUserSocket::listen(shared_tmp / name);
        // Without the means to act as another user there is nothing to test against, so the test
        // is skipped, not failed.
        if (!squatter)
            GTEST_SKIP() << "cannot act as another user here";
        squatters.push_back(std::move(squatter));
    }

    auto claimed = SingleInstance::claim(socket, { { "tarnu-agent" }, "/" });
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_TRUE(*claimed);
    struct stat status { };
    ASSERT_EQ(lstat(socket.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // Only the owner may read or write the socket; on Linux, connecting needs write permission on
    // it.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(SingleInstance, a_data_directory_too_deep_for_a_socket_address_is_a_clear_error)
{
    test::TempDir root;
    // Two names of 60 characters pass 107 bytes together, while each is short enough for a file
    // system to accept, so the directory can really be created.
    auto const data = root.path() / std::string(60, 'd') / std::string(60, 'e') / "com.tarnu.agent";
    std::filesystem::create_directories(data);
    test::ScopedEnv env { { "XDG_RUNTIME_DIR", std::nullopt } };
    auto const socket = single_instance_socket_path(data);
    // The path stays in the data directory even though it is too long; claim is what reports the
    // problem.
    ASSERT_EQ(socket.parent_path(), data);
    auto claimed = SingleInstance::claim(socket, { { "tarnu-agent" }, "/" });
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(),
        fmt::format("single-instance socket path is too long for a socket address ({} bytes, at most 107): {}",
            socket.string().size(), socket.string()));
}

TEST(DataDirectoryLock, one_process_holds_a_directory_and_its_own_takes_share_the_lock)
{
    test::TempDir data;
    auto const dir = data.path() / "com.tarnu.agent";
    std::filesystem::create_directories(dir);
    auto held = lock_data_directory(dir);
    ASSERT_TRUE(held) << held.error();
    auto again = lock_data_directory(data.path() / "." / "com.tarnu.agent");
    ASSERT_TRUE(again) << again.error();
    // The second take, under another spelling, gets the same lock object and is not refused as a
    // stranger would be.
    EXPECT_EQ(held->get(), again->get());

    // Another holder of the lock (another open of the directory, as another process has) is
    // refused, with the directory named.
    auto const elsewhere = data.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // An flock lock belongs to the open file description, not to the process, so this separate
    // open conflicts with the store's own take just as another process would.
    int const foreign = ::open(elsewhere.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(foreign, LOCK_EX | LOCK_NB), 0);
    auto refused = lock_data_directory(elsewhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error(), std::string(DATA_DIRECTORY_IN_USE) + std::filesystem::weakly_canonical(elsewhere).string());
    // Closing the only descriptor releases the lock, so the same directory can be taken on the
    // next line.
    close(foreign);
    EXPECT_TRUE(lock_data_directory(elsewhere));

    // The lock is exclusive for other processes too, and goes when every holder has let go.
    auto const try_from_outside = [&] {
        // With -n the flock tool gives up at once with a non-zero status if the lock is held;
        // otherwise it runs "true" and returns zero.
        std::string const command = "flock -n " + dir.string() + " true";
        return std::system(command.c_str()) == 0;
    };
    EXPECT_FALSE(try_from_outside());
    // One of the two holders lets go. The lock has to stay until the other does too, which the
    // next check confirms.
    held->reset();
    EXPECT_FALSE(try_from_outside());
    again->reset();
    EXPECT_TRUE(try_from_outside());
}

// Two real tarnu-headless processes on one data directory: the second touches nothing.
#include "headless_client.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace tarnu {
namespace {

using nlohmann::json;
using test::HeadlessClient;
using test::HeadlessOptions;
namespace fs = std::filesystem;

// Every file below `dir` with its content, to tell whether anything was written.
std::map<std::string, std::string> snapshot(fs::path const& dir)
{
    std::map<std::string, std::string> files;
    for (auto const& entry : fs::recursive_directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // Directories get a marker instead of content, so a new empty directory also makes two
        // snapshots differ.
        files[entry.path().string()]
            = entry.is_regular_file() ? std::string(std::istreambuf_iterator<char>(in), {}) : "<dir>";
    }
    return files;
}

// The first host must be running and the snapshot taken before the second one starts; otherwise
// the comparison would not show what the second did.
TEST(HeadlessDataDirectoryTest, a_second_host_on_the_same_directory_ends_without_touching_it)
{
    test::TempDir data_home;
    HeadlessOptions options;
    options.data_home = data_home.path();
    auto first = HeadlessClient::start(options);
    ASSERT_TRUE(first) << first.error();
    // A reply shows that the first host is serving before its directory is used by the test.
    auto ready = (*first)->call("__test_emit", { { "event", "ready" } });
    ASSERT_TRUE(ready && ready->ok);
    fs::path const app_dir = (*first)->app_data_dir();
    {
        // The temporary stream is destroyed at the end of the statement, which writes the file out
        // before the snapshot reads it.
        std::ofstream(app_dir / "settings.dat") << R"({"salt": "00112233445566778899aabbccddeeff", "user_id": "u"})";
    }
    auto const before = snapshot(app_dir);

    auto second = HeadlessClient::start(options);
    ASSERT_TRUE(second) << second.error();
    // The second host has to end by itself: nothing asks it to finish, and its exit status must be
    // 1.
    auto status = (*second)->wait_exit();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(snapshot(app_dir), before);

    // The first host is undisturbed; once it has ended the directory is free again.
    auto still = (*first)->call("__test_emit", { { "event", "still-here" } });
    ASSERT_TRUE(still && still->ok);
    auto ended = (*first)->finish();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, 0);
    // The planted salt must also survive the first host's own shutdown.
    auto settings = json::parse(std::ifstream(app_dir / "settings.dat"), nullptr, false);
    EXPECT_EQ(settings.value("salt", ""), "00112233445566778899aabbccddeeff");

    // Same options as the second host, but this one must answer a command, which shows that the
    // directory was released.
    auto third = HeadlessClient::start(options);
    ASSERT_TRUE(third) << third.error();
    auto answered = (*third)->call("get_salt");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(answered->ok) << answered->error;
}

}
}

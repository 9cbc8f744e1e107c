// The upload channel as the page's process writes to it: parts land in their places whatever
// their order, and a refused or missing part fails only its upload, with the text the page shows.
#include "upload_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace tarnu {
namespace {

using namespace std::chrono_literals;

// The page's end: writes records the way the page's process does.
class PageEnd {
public:
    explicit PageEnd(int fd)
        : m_fd(fd)
    {
    }

    void send_raw(std::string const& bytes) { ASSERT_FALSE(write_all(m_fd, bytes)); }

    void send(std::string const& query, std::string const& bytes)
    {
        std::string record;
        auto put_length = [&](std::size_t length) {
            auto const value = static_cast<std::uint32_t>(length);
            record.append(reinterpret_cast<char const*>(&value), sizeof value);
        };
        put_length(query.size());
        record += query;
        put_length(bytes.size());
        record += bytes;
        send_raw(record);
    }

    // The text in parts of `part` bytes, sent in order or last first.
    void send_parts(std::string const& id, std::string const& text, std::size_t part, bool last_first = false)
    {
        std::size_t const count = (text.size() + part - 1) / part;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t const index = last_first ? count - 1 - i : i;
            send("upload=" + id + "&part=" + std::to_string(index) + "&parts=" + std::to_string(count)
                    + "&at=" + std::to_string(index * part) + "&size=" + std::to_string(text.size()),
                text.substr(index * part, part));
        }
    }

private:
    FileDescriptor m_fd;
};

std::string request_text(std::size_t bytes)
{
    std::string text = R"({"cmd":"upload_document","args":{"input":{"file_content":[)";
    for (std::size_t i = 0; i < bytes; ++i)
        text += (i ? "," : "") + std::to_string((i * 7919) % 256);
    return text + "]}}}";
}

TEST(UploadChannel, parts_in_any_order_give_the_text_and_its_request)
{
    UploadChannel channel;
    auto end = channel.open();
    ASSERT_TRUE(end) << end.error();
    PageEnd page(*end);
    std::string const text = request_text(300'000);  // about a megabyte: parts larger than the socket's buffer
    page.send_parts("in-order", text, 256 * 1024);
    page.send_parts("last-first", text, 200 * 1024, true);
    for (char const* id : { "in-order", "last-first" }) {
        SCOPED_TRACE(id);
        auto taken = channel.take(id, 5s);
        ASSERT_TRUE(taken) << taken.error();
        EXPECT_TRUE((*taken)->text.view() == text);
        std::lock_guard const reading((*taken)->reading);
        auto request = (*taken)->reader.finish((*taken)->text.view());
        ASSERT_TRUE(request) << request.error();
        EXPECT_EQ(*request, parse_ipc_request(text).value());
    }
    // Taken once: the upload is gone.
    auto again = channel.take("in-order", 50ms);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Upload interrupted: send it again");
}

TEST(UploadChannel, a_refused_part_fails_its_upload_only)
{
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> parts;  // (query, bytes)
        char const* error;
    };
    std::string const no_part = "invalid IPC request: the address names no part of an upload";
    Case const cases[] = {
        { "a part longer than its place", { { "upload=long&part=0&parts=2&at=4&size=8", "12345" } }, no_part.c_str() },
        { "a part beyond the whole", { { "upload=far&part=0&parts=2&at=9&size=8", "1" } }, no_part.c_str() },
        { "the same part twice",
            { { "upload=twice&part=0&parts=2&at=0&size=8", "1234" },
                { "upload=twice&part=0&parts=2&at=0&size=8", "1234" } },
            no_part.c_str() },
        { "parts that leave a gap",
            { { "upload=gap&part=0&parts=2&at=0&size=8", "12" }, { "upload=gap&part=1&parts=2&at=4&size=8", "5678" } },
            no_part.c_str() },
        { "parts that overlap",
            { { "upload=overlap&part=0&parts=2&at=0&size=8", "12345" },
                { "upload=overlap&part=1&parts=2&at=4&size=8", "5678" } },
            no_part.c_str() },
        { "parts that disagree on the whole",
            { { "upload=disagree&part=0&parts=2&at=0&size=8", "1234" },
                { "upload=disagree&part=1&parts=3&at=4&size=8", "5678" } },
            no_part.c_str() },
        { "a whole over the limit", { { "upload=big&part=0&parts=20&at=0&size=67108865", "1234" } },
            "Request too large: the limit is 64 MiB" },
        { "a part index past the count", { { "upload=index&part=2&parts=2&at=0&size=8", "1234" } }, no_part.c_str() },
        { "parts that never all came", { { "upload=missing&part=0&parts=2&at=0&size=8", "1234" } },
            "Upload interrupted: send it again" },
    };
    UploadChannel channel;
    auto end = channel.open();
    ASSERT_TRUE(end) << end.error();
    PageEnd page(*end);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& [query, bytes] : c.parts)
            page.send(query, bytes);
        std::string const id = named_upload("?" + c.parts[0].first).value();
        auto taken = channel.take(id, 200ms);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), c.error);
    }
    // The channel goes on: a good upload after the refused ones.
    page.send_parts("after", "{\"cmd\":\"x\",\"args\":{}}", 8, true);
    auto taken = channel.take("after", 5s);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ((*taken)->text.view(), "{\"cmd\":\"x\",\"args\":{}}");
}

TEST(UploadChannel, a_broken_record_ends_the_channel_and_a_new_one_goes_on)
{
    UploadChannel channel;
    auto end = channel.open();
    ASSERT_TRUE(end) << end.error();
    {
        PageEnd page(*end);
        page.send("upload=cut&part=0&parts=2&at=0&size=8", "1234");
        page.send_raw(std::string(4, '\0'));  // a record with no query: not the channel's form
        // The upload is refused at once, not after the patience: no more parts can come.
        auto taken = channel.take("cut", 30s);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), "Upload interrupted: send it again");
        // The page's process learns it on its next write.
        std::string const more(64, 'x');
        EXPECT_LT(send(*end, more.data(), more.size(), MSG_NOSIGNAL), 0);
    }
    // The page's process asks again (a new process after a crash): a new channel works.
    auto renewed = channel.open();
    ASSERT_TRUE(renewed) << renewed.error();
    PageEnd page(*renewed);
    page.send_parts("renewed", "{\"cmd\":\"y\"}", 4);
    auto taken = channel.take("renewed", 5s);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ((*taken)->text.view(), "{\"cmd\":\"y\"}");
}

TEST(UploadChannel, an_upload_cut_off_mid_part_is_interrupted_and_only_four_wait)
{
    UploadChannel channel;
    auto end = channel.open();
    ASSERT_TRUE(end) << end.error();
    PageEnd page(*end);
    // Five uploads begun, none finished: the oldest is dropped for the fifth.
    for (int i = 0; i < 5; ++i)
        page.send("upload=pending-" + std::to_string(i) + "&part=0&parts=2&at=0&size=8", "1234");
    page.send("upload=pending-4&part=1&parts=2&at=4&size=8", "5678");
    ASSERT_TRUE(channel.take("pending-4", 5s));
    auto dropped = channel.take("pending-0", 100ms);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), "Upload interrupted: send it again");

    // A part whose bytes stop short: the process went away mid-write.
    std::string record;
    std::string const query = "upload=short&part=0&parts=1&at=0&size=8";
    std::uint32_t const query_length = query.size(), length = 8;
    record.append(reinterpret_cast<char const*>(&query_length), 4)
        .append(query)
        .append(reinterpret_cast<char const*>(&length), 4)
        .append("123");
    page.send_raw(record);
    shutdown(*end, SHUT_WR);
    auto cut = channel.take("short", 5s);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "Upload interrupted: send it again");
}

}
}

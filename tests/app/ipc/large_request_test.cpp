// Requests of several MiB through a real headless host, in both of its transports: an uploaded
// document's file arrives as a long JSON array of byte values, and the stored file must hold
// exactly those bytes. Also the lines around such a request (in the same write) and an odd
// element deep inside a large array, which must still get the reader's exact message.
#include "child_process.h"
#include "headless_client.h"
#include "headless_session.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::test {
namespace {

using nlohmann::json;

constexpr std::size_t MIB = 1024 * 1024;
constexpr auto GUARD = std::chrono::seconds(120);  // a hang guard, not a timing check

// Every byte value, in an order that is not a simple cycle.
std::vector<std::uint8_t> file_bytes(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 0x2545f491;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// The JSON text of an upload request, written directly (a tree of millions of numbers would
// cost the test more than the host). `spacing` goes after every comma.
std::string upload_request(std::optional<std::int64_t> id, std::string const& debtor_id,
    std::vector<std::uint8_t> const& bytes, std::string_view spacing = "", std::string_view last_element = "")
{
    std::string text = "{";
    if (id)
        text += "\"id\":" + std::to_string(*id) + ",";
    text += R"("cmd":"upload_document","args":{"input":{"entity_id":")" + debtor_id
        + R"(","entity_type":"debtor","file_name":"scan.bin","file_type":"application/octet-stream",)"
          R"("category":"contract","description":"large","file_content":[)";
    text.reserve(text.size() + bytes.size() * (4 + spacing.size()) + 64);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) {
            text += ',';
            text += spacing;
        }
        text += std::to_string(bytes[i]);
    }
    if (!last_element.empty()) {
        text += ',';
        text += last_element;
    }
    text += "]}}}";
    return text;
}

std::vector<std::uint8_t> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LargeRequests : public HeadlessSuite {
protected:
    // The stored file of a document reply, wherever the path is rooted.
    static std::vector<std::uint8_t> stored_bytes(HeadlessClient const& host, json const& document)
    {
        std::filesystem::path path = document.value("file_path", std::string());
        if (path.is_relative())
            path = host.app_data_dir() / path;
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        return read_file(path);
    }
};

json value_of(Result<HeadlessReply> const& reply)
{
    EXPECT_TRUE(reply) << (reply ? "" : reply.error());
    if (!reply)
        return json();
    EXPECT_TRUE(reply->ok) << reply->error;
    return reply->value;
}

TEST_F(LargeRequests, json_lines_upload_of_several_mib_stores_the_exact_bytes)
{
    auto host = start_host();
    ASSERT_TRUE(host);
    value_of(host->call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } }));
    value_of(host->call("unlock_database", { { "password", "pw" } }));
    auto debtor = value_of(host->call("insert_debtor",
        { { "input",
            { { "name", "Ann" }, { "surname", "Lee" }, { "email", nullptr }, { "phone", nullptr },
                { "data", json::object() } } } }));
    ASSERT_TRUE(debtor.contains("id"));
    auto const debtor_id = debtor["id"].get<std::string>();

    struct Case {
        char const* name;
        std::size_t size;
        char const* spacing;
    };
    Case const cases[] = {
        { "compact, an odd size", 3 * MIB + 17, "" },
        { "spaced out", 1 * MIB + 1, " \t " },
        { "empty", 0, "" },
    };
    std::int64_t id = 1000;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const bytes = file_bytes(c.size);
        // The large line and a small one behind it in one write: both are answered.
        auto const upload_id = id++;
        auto const list_id = id++;
        host->send_line(upload_request(upload_id, debtor_id, bytes, c.spacing) + "\n"
            + json { { "id", list_id }, { "cmd", "get_documents" }, { "args", { { "entityId", debtor_id } } } }.dump());
        auto document = value_of(host->wait_reply(upload_id, GUARD));
        auto list = value_of(host->wait_reply(list_id, GUARD));
        ASSERT_TRUE(document.is_object()) << document.dump();
        EXPECT_EQ(document["file_size"], c.size);
        EXPECT_EQ(document["description"], "large");
        EXPECT_TRUE(stored_bytes(*host, document) == bytes) << "the stored file differs from the upload";
        ASSERT_TRUE(list.is_array());
        EXPECT_NE(std::find_if(list.begin(), list.end(), [&](json const& d) { return d["id"] == document["id"]; }),
            list.end());
    }

    // A bad element at the very end of a large array is found and named like in a small one.
    auto const bad_id = id++;
    host->send_line(upload_request(bad_id, debtor_id, file_bytes(256 * 1024), "", "256"));
    auto bad = host->wait_reply(bad_id, GUARD);
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_FALSE(bad->ok);
    EXPECT_EQ(
        bad->error, "invalid args `input` for command `upload_document`: invalid value: integer `256`, expected u8");

    // Two large lines in one write: the second starts in the middle of a read.
    auto const first_id = id++;
    auto const second_id = id++;
    auto const first_bytes = file_bytes(2 * MIB + 3);
    auto const second_bytes = file_bytes(1 * MIB + 99);
    host->send_line(
        upload_request(first_id, debtor_id, first_bytes) + "\r\n" + upload_request(second_id, debtor_id, second_bytes));
    auto first = value_of(host->wait_reply(first_id, GUARD));
    auto second = value_of(host->wait_reply(second_id, GUARD));
    EXPECT_EQ(first["file_size"], first_bytes.size());
    EXPECT_EQ(second["file_size"], second_bytes.size());
    EXPECT_TRUE(stored_bytes(*host, first) == first_bytes);
    EXPECT_TRUE(stored_bytes(*host, second) == second_bytes);
}

TEST_F(LargeRequests, http_upload_of_several_mib_stores_the_exact_bytes)
{
    auto host = start_host({ "--http", "0" });
    ASSERT_TRUE(host);
    auto line = host->first_line();
    ASSERT_TRUE(line) << line.error();
    // http://127.0.0.1:PORT/index.html?token=TOKEN
    std::string_view const prefix = "http://127.0.0.1:";
    auto const path = line->find("/index.html?token=");
    ASSERT_TRUE(line->starts_with(prefix) && path != std::string::npos) << *line;
    int const port = std::stoi(line->substr(prefix.size(), path - prefix.size()));
    std::string const token = line->substr(path + std::string_view("/index.html?token=").size());
    ASSERT_EQ(token.size(), 64u) << *line;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(GUARD);
    client.set_write_timeout(GUARD);
    auto post = [&](std::string const& body) {
        auto response = client.Post("/ipc", httplib::Headers { { "X-Tarnu-Token", token } }, body, "application/json");
        EXPECT_TRUE(response);
        if (!response)
            return json();
        EXPECT_EQ(response->status, 200) << response->body;
        auto reply = json::parse(response->body, nullptr, false);
        EXPECT_TRUE(reply.contains("ok")) << response->body;
        return reply.value("ok", json());
    };

    post(json { { "cmd", "login" }, { "args", { { "email", "demo@tarnu.example" }, { "password", "demo" } } } }.dump());
    post(json { { "cmd", "unlock_database" }, { "args", { { "password", "pw" } } } }.dump());
    auto debtor = post(json { { "cmd", "insert_debtor" },
        { "args",
            { { "input",
                { { "name", "Bo" }, { "surname", "Ray" }, { "email", nullptr }, { "phone", nullptr },
                    { "data", json::object() } } } } } }
                           .dump());
    ASSERT_TRUE(debtor.contains("id"));

    auto const bytes = file_bytes(4 * MIB + 5);
    auto document = post(upload_request(std::nullopt, debtor["id"].get<std::string>(), bytes));
    ASSERT_TRUE(document.is_object()) << document.dump();
    EXPECT_EQ(document["file_size"], bytes.size());
    EXPECT_TRUE(stored_bytes(*host, document) == bytes) << "the stored file differs from the upload";
}

}
}

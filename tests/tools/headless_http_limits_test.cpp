// The real tarnu-headless in HTTP mode under hostile clients: the token is checked before any
// body is read, bodies are capped and never decompressed, and neither slow clients nor open
// event streams keep commands from being served. Also: replies to lines that do not parse carry
// the id where it can still be read.
#include "headless_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

namespace tarnu {
namespace {

using nlohmann::json;
using test::HeadlessClient;
using test::HeadlessOptions;

constexpr auto GUARD = std::chrono::seconds(20);  // a hang guard, not a timing check

struct HttpHost {
    std::unique_ptr<HeadlessClient> process;
    // Stays 0 when the host did not start or its first line was not understood; the tests check
    // for that before they connect.
    int port { 0 };
    std::string token;
};

HttpHost start_http_host()
{
    HttpHost host;
    HeadlessOptions options;
    // Port 0 leaves the choice to the system, so the real port has to be taken from the URL the
    // host prints first.
    options.arguments = { "--http", "0" };
    auto started = HeadlessClient::start(options);
    EXPECT_TRUE(started) << started.error();
    if (!started)
        return host;
    host.process = std::move(*started);
    auto line = host.process->first_line();
    std::smatch match;
    // The whole line must match: the first group is the port, the second the token of 64 lowercase
    // hexadecimal digits.
    static std::regex const url(R"(^http://127\.0\.0\.1:(\d+)/index\.html\?token=([0-9a-f]{64})$)");
    if (line && std::regex_match(*line, match, url)) {
        host.port = std::stoi(match[1]);
        host.token = match[2];
    } else {
        ADD_FAILURE() << "first line is not the page URL";
    }
    return host;
}

// A plain TCP connection to the host, closed with the object.
class RawConnection {
public:
    explicit RawConnection(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // A failed connection leaves the descriptor at -1; send then returns false and head
        // returns an empty string, so the failure shows up in the test's own checks.
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~RawConnection()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    RawConnection(RawConnection const&) = delete;

    bool send(std::string_view bytes)
    {
        while (m_fd >= 0 && !bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the test process. One call may take only part of the bytes, hence
            // the loop.
            ssize_t const sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return m_fd >= 0;
    }

    // The response's status line and headers; empty when none came within `limit`.
    std::string head(std::chrono::seconds limit = GUARD)
    {
        // The deadline is fixed once for the whole response, so a host that sends a few bytes at a
        // time cannot stretch the wait.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (m_fd >= 0 && m_received.find("\r\n\r\n") == std::string::npos) {
            auto const left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry { m_fd, POLLIN, 0 };
            if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return "";
            ssize_t const got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return "";
            m_received.append(buffer, static_cast<std::size_t>(got));
        }
        // The buffer may already hold part of the body after the blank line; only what comes
        // before it is returned. The buffer is kept, so a second call gives the same head without
        // reading again.
        return m_received.substr(0, m_received.find("\r\n\r\n"));
    }

private:
    int m_fd { -1 };
    std::string m_received;
};

std::string status_line(std::string const& head) { return head.substr(0, head.find("\r\n")); }

TEST(HeadlessHttpLimitsTest, refuses_before_reading_the_body)
{
    auto host = start_http_host();
    ASSERT_NE(host.port, 0);
    struct Case {
        char const* name;
        std::string headers;  // after the request line; the announced body is never sent
        char const* expected;
    };
    // Announces 256 MiB. The length alone must be enough for the host to refuse.
    std::string const large = "Content-Length: 268435456\r\n";
    // The first two cases announce the oversized body as well, yet expect 401: the token has to be
    // checked before the size. The gzip case has a valid token and announces only 1 MiB, so its
    // encoding is what gets it refused.
    Case const cases[] = {
        { "no token", large, "HTTP/1.1 401 Unauthorized" },
        { "wrong token", "X-Tarnu-Token: " + std::string(64, '0') + "\r\n" + large, "HTTP/1.1 401 Unauthorized" },
        { "a body above the cap", "X-Tarnu-Token: " + host.token + "\r\n" + large, "HTTP/1.1 413 Payload Too Large" },
        { "a gzip body", "X-Tarnu-Token: " + host.token + "\r\nContent-Encoding: gzip\r\nContent-Length: 1048576\r\n",
            "HTTP/1.1 415 Unsupported Media Type" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(host.port);
        ASSERT_TRUE(connection.send(
            "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + c.headers + "\r\n"));
        // A host that waited for the body would send nothing, and the status would be empty once
        // the guard time had passed.
        EXPECT_EQ(status_line(connection.head()), c.expected);
    }
    // The run's token still works.
    httplib::Client client("127.0.0.1", host.port);
    client.set_read_timeout(GUARD);
    // Sent with the same token after all the refusals, to show that they did not stop the host
    // from serving.
    auto answered = client.Post("/ipc", httplib::Headers { { "X-Tarnu-Token", host.token } },
        R"({"cmd":"__test_emit","args":{"event":"after"}})", "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, R"({"ok":null})");
}

TEST(HeadlessHttpLimitsTest, slow_clients_and_open_event_streams_do_not_starve_commands)
{
    auto host = start_http_host();
    ASSERT_NE(host.port, 0);

    // Slow clients send a header line now and then and never end their request.
    std::vector<std::unique_ptr<RawConnection>> slow;
    // These requests lack the blank line that ends the headers, so the host cannot treat any of
    // them as complete.
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawConnection>(host.port));
        ASSERT_TRUE(slow.back()->send("POST /ipc HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    std::atomic<bool> done { false };
    // The thread walks the list of slow connections by reference; the list is not changed after
    // this point.
    std::thread drip([&] {
        while (!done) {
            for (auto& connection : slow)
                (void)connection->send("X-Slow: 1\r\n");
            // Ten steps of 100 ms put about a second between rounds while letting the thread see
            // the flag within a step.
            for (int i = 0; i < 10 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // Event streams up to the limit open; those beyond it are refused.
    std::vector<std::unique_ptr<RawConnection>> streams;
    int opened = 0, refused = 0;
    for (int i = 0; i < 20; ++i) {
        // Each stream is kept in the list, so it stays open while the later ones are tried;
        // closing one could free its place.
        streams.push_back(std::make_unique<RawConnection>(host.port));
        ASSERT_TRUE(streams.back()->send("GET /events?token=" + host.token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        auto const status = status_line(streams.back()->head());
        // Each comparison adds 0 or 1. A missing or different answer adds to neither counter, so
        // 16 and 4 together account for all 20 attempts.
        opened += status == "HTTP/1.1 200 OK";
        refused += status == "HTTP/1.1 503 Service Unavailable";
    }
    EXPECT_EQ(opened, 16);
    EXPECT_EQ(refused, 4);

    httplib::Client client("127.0.0.1", host.port);
    client.set_read_timeout(GUARD);
    // Sent while the slow clients are still dripping and the accepted streams are still open.
    auto answered = client.Post("/ipc", httplib::Headers { { "X-Tarnu-Token", host.token } },
        R"({"cmd":"__test_emit","args":{"event":"served"}})", "application/json");
    // The thread is stopped and joined before the answer is asserted, because a failed assertion
    // returns from the test, and destroying a joinable thread ends the process.
    done = true;
    drip.join();
    ASSERT_TRUE(answered) << "the command was not served";
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, R"({"ok":null})");
}

TEST(HeadlessHttpLimitsTest, a_request_that_does_not_parse_gets_its_id_back)
{
    auto host = start_http_host();
    ASSERT_NE(host.port, 0);
    httplib::Client client("127.0.0.1", host.port);
    client.set_read_timeout(GUARD);
    // The body breaks off after the cmd key: it is not valid JSON, but its id of 5 has already
    // been given in full.
    auto answered = client.Post(
        "/ipc", httplib::Headers { { "X-Tarnu-Token", host.token } }, R"({"id":5,"cmd":)", "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 400);
    auto body = json::parse(answered->body, nullptr, false);
    // A reply without an id would give null here, which does not equal 5.
    EXPECT_EQ(body.value("id", json()), json(5)) << answered->body;
    EXPECT_TRUE(body.contains("err")) << answered->body;
}

TEST(HeadlessLinesTest, a_line_that_does_not_parse_is_answered_with_the_id_it_names)
{
    auto started = HeadlessClient::start();
    ASSERT_TRUE(started) << started.error();
    auto& host = **started;
    struct Case {
        char const* line;
        json id;
    };
    // The third line hides an id of 5 in a nested object and puts brackets and an escaped quote
    // inside a string; the answer must still carry the outer 42. The fourth shows that a negative
    // fraction comes back as a number. The last four must give null: text before the object, an id
    // that is itself an object, an array on the outside, and an id key without a value.
    Case const cases[] = {
        { R"({"id":41,"cmd":"get_debts","args":{"a":}})", 41 },
        { R"({"id":"abc","cmd":)", "abc" },
        { R"({"cmd":"x","args":[1,{"id":5},"]}\"{"],"id":42,"cmd":})", 42 },
        { R"({ "id" : -7.5 , "cmd" : 3 , })", -7.5 },
        { R"(not json {"id":7})", nullptr },
        { R"({"id":{"n":1},"cmd":})", nullptr },
        { R"([{"id":9}])", nullptr },
        { R"({"args":{"x":1},"id")", nullptr },
    };
    // Probe ids start at 1001, away from the ids in the cases, so waiting for a probe cannot be
    // satisfied by the reply under test.
    std::int64_t probe = 1000;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        host.send_line(c.line);
        // Error replies of the reading thread come before the next line's reply.
        host.send_line(
            json { { "id", ++probe }, { "cmd", "__test_emit" }, { "args", { { "event", "probe" } } } }.dump());
        ASSERT_TRUE(host.wait_reply(probe));
        auto const order = host.reply_order();
        ASSERT_GE(order.size(), 2u);
        // The probe's reply is the newest, so the one just before it answers the broken line.
        EXPECT_EQ(order[order.size() - 2], c.id);
    }
}

}
}

namespace tarnu {
namespace {

// Loopback replies go out as they are: compressing them (the library's default for a client
// that accepts Brotli, at its highest quality) cost seconds for a long list; the embedded
// assets keep their one build-time Brotli stream, never compressed a second time.
TEST(HeadlessHttpLimitsTest, replies_are_not_compressed_again_on_the_loopback)
{
    auto host = start_http_host();
    ASSERT_NE(host.port, 0);
    httplib::Client client("127.0.0.1", host.port);
    client.set_read_timeout(GUARD);
    // Keeps the client from decoding bodies, so that the checks see what the host really sent.
    client.set_decompress(false);
    httplib::Headers const accepting { { "Accept-Encoding", "gzip, deflate, br" }, { "X-Tarnu-Token", host.token } };

    auto reply = client.Post("/ipc", accepting, R"({"cmd":"__test_emit","args":{"event":"x"}})", "application/json");
    ASSERT_TRUE(reply);
    // The count is checked rather than the value, so the header has to be absent, not just empty.
    EXPECT_EQ(reply->get_header_value_count("Content-Encoding"), 0u);
    EXPECT_EQ(reply->body, R"({"ok":null})");

    auto page = client.Get("/index.html", accepting);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // Exactly one header: a second compression pass could otherwise show up as another one.
    EXPECT_EQ(page->get_header_value_count("Content-Encoding"), 1u);
    EXPECT_EQ(page->get_header_value("Content-Encoding"), "br");
    // Decoding is switched on again to check that the compressed page unpacks to real HTML.
    client.set_decompress(true);
    auto decoded = client.Get("/index.html", accepting);
    ASSERT_TRUE(decoded);
    EXPECT_NE(decoded->body.find("<html"), std::string::npos);
    // This request passes neither the token nor an encoding of its own, and must still get the
    // page, uncompressed and equal to the decoded one.
    auto plain = client.Get("/index.html", httplib::Headers {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->get_header_value_count("Content-Encoding"), 0u);
    EXPECT_EQ(plain->body, decoded->body);
}

}
}

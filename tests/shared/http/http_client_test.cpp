#include "http/http_client.h"
#include "loopback_server.h"
#include "private_resolver.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace tarnu;
using namespace std::string_literals;
using test::LoopbackServer;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

std::string text_of(std::vector<std::uint8_t> const& bytes) { return { bytes.begin(), bytes.end() }; }

// A port on which nothing listens: bound once, then released.
int refused_port()
{
    LoopbackServer server;
    server.start();
    int port = server.port();
    server.stop();
    return port;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto& s = loopback.server();
        s.Get("/hello", [this](httplib::Request const& req, httplib::Response& res) {
            seen_headers = req.headers;
            res.set_header("X-Reply", "yes");
            res.set_content("hello body", "text/plain");
        });
        s.Post("/echo", [this](httplib::Request const& req, httplib::Response& res) {
            seen_headers = req.headers;
            seen_body = req.body;
            res.set_content(req.body, "application/octet-stream");
        });
        s.Get("/fail", [](auto const&, httplib::Response& res) {
            res.status = 500;
            res.set_content("it broke", "text/plain");
        });
        s.Get("/moved", [](auto const&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/hello");
            res.set_content("go elsewhere", "text/plain");
        });
        s.Get("/sized", [](httplib::Request const& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
        });
        s.Get("/chunked", [](httplib::Request const& req, httplib::Response& res) {
            auto total = std::stoul(req.get_param_value("n"));
            res.set_chunked_content_provider(
                "text/plain", [total, sent = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
                    std::string chunk(std::min<std::size_t>(64 * 1024, total - sent), 'y');
                    sent += chunk.size();
                    sink.write(chunk.data(), chunk.size());
                    if (sent >= total)
                        sink.done();
                    return true;
                });
        });
        s.Get("/slow", [](auto const&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("late", "text/plain");
        });
        s.Get("/stalling", [](auto const&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
                if (offset > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    sink.done();
                    return true;
                }
                sink.write("first part", 10);
                return true;
            });
        });
        s.Get("/count", [this](auto const&, httplib::Response& res) {
            ++requests;
            res.set_content("counted", "text/plain");
        });
        loopback.start();
    }

    LoopbackServer loopback;
    httplib::Headers seen_headers;
    std::string seen_body;
    std::atomic<int> requests { 0 };
};

}

TEST_F(HttpClientTest, a_get_returns_status_headers_and_body_and_sends_the_given_headers)
{
    auto client = build_http_client();
    HttpRequest request { HttpMethod::Get, loopback.url("/hello"),
        { { "X-First", "1" }, { "Authorization", "Bearer abc" } }, {} };
    auto response = client->execute(request);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body_text(), "hello body");
    EXPECT_EQ(response->header("x-reply"), "yes");
    EXPECT_EQ(response->header("Content-Type"), "text/plain");
    EXPECT_EQ(response->header("X-Absent"), std::nullopt);
    EXPECT_EQ(seen_headers.find("X-First")->second, "1");
    EXPECT_EQ(seen_headers.find("Authorization")->second, "Bearer abc");
}

TEST_F(HttpClientTest, a_post_sends_its_body_exactly_and_an_empty_one_sends_none)
{
    auto client = build_http_client();
    std::string body = "{\"a\":1}\n\0binary"s;
    auto response = client->execute(
        { HttpMethod::Post, loopback.url("/echo"), { { "Content-Type", "application/json" } }, bytes_of(body) });
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(seen_body, body);
    EXPECT_EQ(text_of(response->body), body);
    EXPECT_EQ(seen_headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(seen_headers.count("Expect"), 0u);

    response = client->execute({ HttpMethod::Post, loopback.url("/echo"), {}, {} });
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(seen_body, "");
    EXPECT_EQ(seen_headers.count("Content-Type"), 0u);  // no form type made up by the library
}

TEST_F(HttpClientTest, error_and_redirect_statuses_are_replies_and_redirects_are_not_followed)
{
    auto client = build_http_client();
    auto failed = client->execute({ HttpMethod::Get, loopback.url("/fail"), {}, {} });
    ASSERT_TRUE(failed.has_value()) << failed.error();
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body_text(), "it broke");

    auto moved = client->execute({ HttpMethod::Get, loopback.url("/moved"), {}, {} });
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->header("Location"), "/hello");
    EXPECT_EQ(moved->body_text(), "go elsewhere");
}

TEST_F(HttpClientTest, bodies_above_the_cap_are_errors_with_or_without_a_length)
{
    struct Case {
        std::string path;
        bool accepted;
    };
    auto const cap = std::to_string(MAX_RESPONSE_BYTES);
    auto const over = std::to_string(MAX_RESPONSE_BYTES + 1);
    Case const cases[] = {
        { "/sized?n=" + cap, true },
        { "/sized?n=" + over, false },
        { "/chunked?n=" + cap, true },
        { "/chunked?n=" + over, false },
    };
    auto client = build_http_client();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto response = client->send({ HttpMethod::Get, loopback.url(c.path), {}, {} });
        if (c.accepted) {
            ASSERT_TRUE(response.has_value()) << response.error().message;
            EXPECT_EQ(response->body.size(), MAX_RESPONSE_BYTES);
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().message,
                fmt::format("failed to read response body: the body from {} exceeds 8388608 bytes",
                    loopback.url(c.path.substr(0, c.path.find('?')))));
            EXPECT_EQ(response.error().status, 200);
        }
    }
}

TEST_F(HttpClientTest, a_smaller_cap_can_be_chosen)
{
    HttpClientOptions options;
    options.max_response_bytes = 10;
    auto response = build_http_client(options)->execute({ HttpMethod::Get, loopback.url("/sized?n=11"), {}, {} });
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().starts_with("failed to read response body: ")) << response.error();
}

TEST_F(HttpClientTest, a_header_with_a_line_break_fails_before_anything_is_sent)
{
    auto client = build_http_client();
    HttpRequest request { HttpMethod::Get, loopback.url("/count"), { { "X-Evil", "a\r\nX-Injected: 1" } }, {} };
    auto response = client->execute(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(),
        fmt::format("libcurl: request to {} failed: a request header holds a line break or an invalid name",
            loopback.url("/count")));
    EXPECT_EQ(requests.load(), 0);
}

TEST(HttpClient, a_refused_connection_names_the_url_without_its_secrets)
{
    int port = refused_port();
    auto client = build_http_client();
    HttpRequest request { HttpMethod::Post, fmt::format("http://user:pw@127.0.0.1:{}/api/x?key=query-secret", port),
        { { "Authorization", "Bearer header-secret" } }, bytes_of("body-secret") };
    auto response = client->send(request);
    ASSERT_FALSE(response.has_value());
    auto const& message = response.error().message;
    EXPECT_TRUE(message.starts_with(
        fmt::format("libcurl: request to http://127.0.0.1:{}/api/x failed: Couldn't connect to server", port)))
        << message;
    EXPECT_FALSE(response.error().timed_out);
    EXPECT_EQ(response.error().status, std::nullopt);
    for (auto secret : { "query-secret", "header-secret", "body-secret", "pw" })
        EXPECT_EQ(message.find(secret), std::string::npos) << secret;
}

TEST_F(HttpClientTest, a_server_that_does_not_answer_in_time_is_a_timed_out_error)
{
    HttpClientOptions options;
    options.total_timeout = std::chrono::milliseconds(200);
    auto response = build_http_client(options)->send({ HttpMethod::Get, loopback.url("/slow"), {}, {} });
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().timed_out) << response.error().message;
    EXPECT_TRUE(response.error().message.starts_with("libcurl: ")) << response.error().message;
}

TEST_F(HttpClientTest, a_time_limit_while_the_body_is_read_is_a_body_error_and_not_timed_out)
{
    HttpClientOptions options;
    options.total_timeout = std::chrono::milliseconds(300);
    auto response = build_http_client(options)->send({ HttpMethod::Get, loopback.url("/stalling"), {}, {} });
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().message.starts_with("failed to read response body: libcurl: "))
        << response.error().message;
    EXPECT_FALSE(response.error().timed_out);
    EXPECT_EQ(response.error().status, 200);
}

TEST_F(HttpClientTest, the_pinned_client_connects_only_to_the_approved_address)
{
    auto pinned
        = build_pinned_http_client("provider.invalid", "127.0.0.1", static_cast<std::uint16_t>(loopback.port()));
    ASSERT_TRUE(pinned.has_value()) << pinned.error();
    auto response = (*pinned)->execute(
        { HttpMethod::Get, fmt::format("http://provider.invalid:{}/hello", loopback.port()), {}, {} });
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->body_text(), "hello body");
    EXPECT_EQ(seen_headers.find("Host")->second, fmt::format("provider.invalid:{}", loopback.port()));

    auto moved = (*pinned)->execute(
        { HttpMethod::Get, fmt::format("http://provider.invalid:{}/moved", loopback.port()), {}, {} });
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(moved->status, 302);

    auto bad = build_pinned_http_client("provider.invalid", "not-an-address", 443);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "pinned client builder failed: the address is not an IP address");
}

TEST(HttpClient, urls_in_error_texts_lose_user_information_query_and_fragment)
{
    struct Case {
        std::string_view url;
        std::string_view shown;
    };
    Case const cases[] = {
        { "https://api.example/v1/x?key=abc", "https://api.example/v1/x" },
        { "https://user:pass@api.example:8443/p#frag", "https://api.example:8443/p" },
        { "http://127.0.0.1:9", "http://127.0.0.1:9" },
        { "https://h.example?x=1", "https://h.example" },
        { "not a url?secret", "not a url" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redact_url(c.url), c.shown);
    }
}

// "localhost" is this machine whatever the resolver would answer: here the hosts file sends it
// to another loopback address, where nothing listens.
TEST_F(HttpClientTest, localhost_is_reached_on_loopback_without_the_resolver)
{
    test::ResolverSetup setup { .hosts = "127.0.0.2 localhost\n" };
    TARNU_WITH_PRIVATE_RESOLVER(setup);
    for (auto const* host : { "localhost", "LocalHost" }) {
        SCOPED_TRACE(host);
        auto response = build_http_client()->execute(
            { HttpMethod::Get, fmt::format("http://{}:{}/hello", host, loopback.port()), {}, {} });
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body_text(), "hello body");
    }
}

// Through a proxy a loopback address would be the proxy's own, and the request would travel in
// clear: a loopback host is always reached directly.
TEST_F(HttpClientTest, a_loopback_host_is_reached_directly_whatever_the_proxy_settings)
{
    auto proxy_port = refused_port();
    auto proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
    test::ScopedEnv env { { "http_proxy", proxy }, { "HTTPS_PROXY", proxy }, { "ALL_PROXY", proxy },
        { "no_proxy", std::nullopt }, { "NO_PROXY", std::nullopt } };
    for (auto const* host : { "127.0.0.1", "localhost" }) {
        SCOPED_TRACE(host);
        auto response = build_http_client()->execute(
            { HttpMethod::Get, fmt::format("http://{}:{}/hello", host, loopback.port()), {}, {} });
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body_text(), "hello body");
    }
    // Any other host goes to the proxy, which here refuses.
    auto elsewhere = build_http_client()->execute({ HttpMethod::Get, "http://sync.tarnu.test/hello", {}, {} });
    ASSERT_FALSE(elsewhere);
    EXPECT_NE(elsewhere.error().find(fmt::format("127.0.0.1 port {}", proxy_port)), std::string::npos)
        << elsewhere.error();
}

// A name lookup that never answers holds neither a stop nor the time limit: libcurl's clean-up
// does not wait for its resolver thread. The resolver here takes a minute to give up.
TEST(HttpClient, a_lookup_that_never_answers_holds_neither_a_stop_nor_the_time_limit)
{
    test::ResolverSetup setup { .resolv_conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n",
        .own_network = true };
    TARNU_WITH_PRIVATE_RESOLVER(setup);
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    std::stop_source stop;
    HttpClientOptions options;
    options.stop = stop.get_token();
    Clock::time_point stopped_at;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stopped_at = Clock::now();
        stop.request_stop();
    });
    auto stopped = build_http_client(options)->execute({ HttpMethod::Get, "https://sync.tarnu.test/", {}, {} });
    auto returned_at = Clock::now();
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().find("aborted"), std::string::npos) << stopped.error();
    EXPECT_LT(returned_at - stopped_at, 2s);

    HttpClientOptions limited;
    limited.total_timeout = 1000ms;
    auto started = Clock::now();
    auto timed_out = build_http_client(limited)->send({ HttpMethod::Get, "https://sync.tarnu.test/", {}, {} });
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().timed_out) << timed_out.error().message;
    EXPECT_LT(Clock::now() - started, 1000ms + 2s);
}

namespace {

// An HTTP proxy on loopback that accepts one CONNECT, answers 200 and then, in place of the
// server's TLS, sends bytes that are not TLS and closes.
class NotTlsBehindConnect {
public:
    NotTlsBehindConnect()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 4) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            std::string request;
            char chunk[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto n = ::recv(client, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            connect_line = request.substr(0, request.find("\r\n"));
            std::string reply = "HTTP/1.1 200 Connection established\r\n\r\nthis is not TLS at all\r\n\r\n";
            ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            while (::recv(client, chunk, sizeof chunk, 0) > 0) { }
            ::close(client);
        });
    }
    ~NotTlsBehindConnect()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    std::string connect_line;  // what the client asked of the proxy

private:
    int m_listener { -1 };
    std::uint16_t m_port { 0 };
    std::thread m_thread;
};

}

// The proxy's answer to CONNECT is not the server's: a TLS failure after it is a transport
// failure, not one of reading a body.
TEST(HttpClient, a_tls_failure_behind_a_proxy_is_reported_as_such)
{
    NotTlsBehindConnect proxy;
    test::ScopedEnv env { { "https_proxy", proxy.url() }, { "HTTPS_PROXY", proxy.url() }, { "no_proxy", std::nullopt },
        { "NO_PROXY", std::nullopt } };
    HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(60);
    auto response = build_http_client(options)->send({ HttpMethod::Get, "https://sync.tarnu.test/api", {}, {} });
    ASSERT_FALSE(response);
    EXPECT_EQ(proxy.connect_line, "CONNECT sync.tarnu.test:443 HTTP/1.1");
    EXPECT_TRUE(response.error().message.starts_with("libcurl: request to https://sync.tarnu.test/api failed: SSL"))
        << response.error().message;
    EXPECT_FALSE(response.error().status);
    EXPECT_FALSE(response.error().timed_out);
}

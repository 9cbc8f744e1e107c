#include "http_mode.h"

#include "base/hex.h"
#include "base/random.h"
#include "base/stack_wipe.h"
#include "base/wipe.h"
#include "host.h"
#include "json/ipc_json.h"

#include "app/ipc/record_tables.h"
#include "app/login.h"
#include "platform/app_context.h"
#include "platform/asset_table.h"
#include "platform/assets.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace tarnu::headless {

namespace {

// Every connection has a thread of its own (event streams keep theirs, /ipc waits for its
// reply), so slow clients and open streams cannot take the threads that commands need.
constexpr std::size_t MAX_CONNECTIONS = 256;
constexpr std::size_t MAX_EVENT_STREAMS = 16;
constexpr std::size_t MAX_REQUEST_BODY = 64 * 1024 * 1024;
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(5);  // per read, and between requests
constexpr auto EVENT_POLL = std::chrono::milliseconds(500);
constexpr int KEEPALIVE_EVERY = 20;  // polls without an event before a comment line
constexpr auto REPLY_POLL = std::chrono::milliseconds(100);

// Fans every event out to the open event streams.
class EventHub {
public:
    struct Subscriber {
        std::deque<std::string> queue;  // guarded by the hub's mutex
    };

    std::shared_ptr<Subscriber> subscribe()
    {
        auto subscriber = std::make_shared<Subscriber>();
        std::lock_guard lock(m_mutex);
        m_subscribers.push_back(subscriber);
        return subscriber;
    }

    void unsubscribe(std::shared_ptr<Subscriber> const& subscriber)
    {
        std::lock_guard lock(m_mutex);
        m_subscribers.remove(subscriber);
    }

    void publish(std::string data)
    {
        {
            std::lock_guard lock(m_mutex);
            for (auto& subscriber : m_subscribers)
                subscriber->queue.push_back(data);
        }
        m_wake.notify_all();
    }

    void close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_wake.notify_all();
    }

    // The next event of `subscriber`, or nothing after `wait`; `closed` once the hub closed.
    std::optional<std::string> next(Subscriber& subscriber, std::chrono::milliseconds wait, bool& closed)
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, wait, [&] { return m_closed || !subscriber.queue.empty(); });
        closed = m_closed;
        if (closed || subscriber.queue.empty())
            return std::nullopt;
        auto data = std::move(subscriber.queue.front());
        subscriber.queue.pop_front();
        return data;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::list<std::shared_ptr<Subscriber>> m_subscribers;
    bool m_closed { false };
};

// httplib's task queue, one thread per connection up to MAX_CONNECTIONS; at the limit the
// accept loop waits (new connections queue in the kernel) until one ends.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> connection) override
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_running < MAX_CONNECTIONS; });
        ++m_running;
        std::thread([this, connection = std::move(connection)] {
            connection();
            // The connection's requests may have carried a password; the stack of an ended
            // thread is kept for the next one.
            wipe_stack_and_registers();
            std::lock_guard done(m_mutex);
            --m_running;
            m_changed.notify_all();
        }).detach();
    }

    void shutdown() override
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_running == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_running { 0 };  // guarded by m_mutex
};

std::string random_token() { return encode_hex(random_bytes(32)); }

bool token_matches(std::string const& given, std::string const& expected)
{
    return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Sets a body that goes out as it is. The library would compress a body set with set_content
// for a client that accepts Brotli, at the encoder's highest quality: seconds for a list of
// thousands of debtors, over a loopback connection where the bytes cost next to nothing (and the
// embedded assets, already compressed, would be compressed again). A body of known length from
// a provider is never compressed.
template <typename Bytes>
void set_plain_body(httplib::Response& response, std::shared_ptr<Bytes const> body, std::string const& content_type)
{
    auto const size = body->size();
    response.set_content_provider(
        size, content_type, [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(
                reinterpret_cast<char const*>(body->data()) + offset, std::min(length, body->size() - offset));
        });
}

// Bytes that outlive the server (the embedded assets).
void set_plain_body(httplib::Response& response, std::span<std::uint8_t const> bytes, std::string const& content_type)
{
    response.set_content_provider(
        bytes.size(), content_type, [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(
                reinterpret_cast<char const*>(bytes.data()) + offset, std::min(length, bytes.size() - offset));
        });
}

void reply_json(httplib::Response& response, int status, std::string body)
{
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    set_plain_body(response, std::make_shared<std::string const>(std::move(body)), "application/json");
}

bool accepts_brotli(httplib::Request const& request)
{
    auto accepted = request.get_header_value("Accept-Encoding");
    for (std::size_t start = 0; start < accepted.size();) {
        auto end = accepted.find(',', start);
        if (end == std::string::npos)
            end = accepted.size();
        auto coding = accepted.substr(start, end - start);
        auto first = coding.find_first_not_of(' ');
        auto last = coding.find_first_of(" ;", first);
        if (first != std::string::npos && coding.substr(first, last - first) == "br")
            return coding.find("q=0") == std::string::npos || coding.find("q=0.") != std::string::npos;
        start = end + 1;
    }
    return false;
}

void serve_static(AppContext const& context, httplib::Request const& request, httplib::Response& response)
{
    auto path = request.target.substr(0, request.target.find('?'));
    auto served = serve_asset(*context.assets, context.configuration.content_security_policy, path);
    if (!served) {
        response.status = 404;
        response.set_content(served.error(), "text/plain");
        return;
    }
    response.set_header("Cache-Control", "no-store");
    response.set_header("Vary", "Accept-Encoding");
    if (served->content_security_policy)
        response.set_header("Content-Security-Policy", *served->content_security_policy);
    if (accepts_brotli(request)) {
        for (auto const& entry : context.assets->entries) {
            if (entry.path == served->path) {
                response.set_header("Content-Encoding", "br");
                set_plain_body(response, std::span<std::uint8_t const>(entry.compressed), served->content_type);
                return;
            }
        }
    }
    set_plain_body(
        response, std::make_shared<std::vector<std::uint8_t> const>(std::move(served->body)), served->content_type);
}

}

int run_http_mode(Application& app, int port, sigset_t const& stop_signals)
{
    if (!sodium_ready()) {
        fmt::print(stderr, "tarnu-headless: libsodium failed to initialise\n");
        return 1;
    }
    auto const token = random_token();
    auto const context = generate_app_context(embedded_asset_table());
    EventHub hub;
    Host host(app);
    std::atomic<bool> ending { false };
    app.set_event_sink([&hub](std::string name, nlohmann::json payload) {
        // Streams always carry the payload member, null included.
        hub.publish(event_text(name, payload, EventPayload::Always));
    });

    httplib::Server server;
    server.new_task_queue = [] { return new ConnectionThreads; };
    server.set_read_timeout(IDLE_TIMEOUT);
    server.set_write_timeout(IDLE_TIMEOUT);
    server.set_keep_alive_timeout(IDLE_TIMEOUT.count());
    server.set_payload_max_length(MAX_REQUEST_BODY);
    std::atomic<std::size_t> open_streams { 0 };

    // Runs once the request line and headers are in, before any body is read: a request without
    // the run's token, or with a compressed body, is answered here and its body never read.
    server.set_pre_routing_handler([&](httplib::Request const& request, httplib::Response& response) {
        auto const refuse = [&response](int status, std::string text) {
            reply_json(response, status, reply_envelope(fail(std::move(text))));
            response.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        };
        auto const encoding = request.get_header_value("Content-Encoding");
        if (!encoding.empty() && encoding != "identity")
            return refuse(415, "compressed request bodies are not accepted");
        if (request.path == "/events") {
            if (!token_matches(request.get_param_value("token"), token))
                return refuse(401, "unauthorized");
        } else if (request.method != "GET" || request.path == "/ipc") {
            if (!token_matches(request.get_header_value("X-Tarnu-Token"), token))
                return refuse(401, "unauthorized");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Post("/ipc", [&](httplib::Request const& request, httplib::Response& response) {
        auto parsed = parse_ipc_request(request.body);
        if (!parsed && parsed.error() != "not JSON") {
            auto id = scan_request_id(request.body);
            Result<Reply> const refused = fail("invalid request: " + parsed.error());
            return reply_json(response, 400, id ? reply_line(*id, refused) : reply_envelope(refused));
        }
        auto body = parsed ? std::move(*parsed) : nlohmann::json();
        if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
            Result<Reply> const refused
                = fail(std::string("invalid request: expected {\"cmd\": text, \"args\": object}"));
            // A body that names an id gets it back, as the lines transport does.
            auto id = body.is_object() && body.contains("id") ? std::optional<nlohmann::json>(body["id"])
                                                              : scan_request_id(request.body);
            return reply_json(response, 400, id ? reply_line(*id, refused) : reply_envelope(refused));
        }
        nlohmann::json args = body.contains("args") ? std::move(body["args"]) : nlohmann::json::object();
        // The body may carry a password or a passphrase; the library frees it without wiping.
        wipe_bytes(const_cast<char*>(request.body.data()), request.body.size());
        auto outcome = std::make_shared<std::promise<std::string>>();
        auto future = outcome->get_future();
        host.handle(body["cmd"].get<std::string>(), std::move(args),
            [outcome](Result<Reply> result) { outcome->set_value(reply_envelope(result)); });
        // A command abandoned at shutdown never replies; the connection must still end.
        while (future.wait_for(REPLY_POLL) != std::future_status::ready) {
            if (ending)
                return reply_json(response, 503, reply_envelope(fail(std::string(SHUTTING_DOWN_TEXT))));
        }
        reply_json(response, 200, future.get());
    });

    server.Get("/events", [&](httplib::Request const&, httplib::Response& response) {
        if (open_streams.fetch_add(1) >= MAX_EVENT_STREAMS) {
            open_streams.fetch_sub(1);
            return reply_json(response, 503, reply_envelope(fail(std::string("too many open event streams"))));
        }
        auto subscriber = hub.subscribe();
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream",
            [&hub, subscriber, idle = 0, greeted = false](std::size_t, httplib::DataSink& sink) mutable {
                // The first comment tells the client that it is subscribed.
                if (!greeted) {
                    greeted = true;
                    std::string_view hello = ": subscribed\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                bool closed = false;
                auto data = hub.next(*subscriber, EVENT_POLL, closed);
                if (closed) {
                    sink.done();
                    return true;
                }
                if (data) {
                    idle = 0;
                    std::string frame = "data: " + *data + "\n\n";
                    return sink.write(frame.data(), frame.size());
                }
                if (++idle >= KEEPALIVE_EVERY) {
                    idle = 0;
                    std::string_view keepalive = ": keepalive\n\n";
                    return sink.write(keepalive.data(), keepalive.size());
                }
                return sink.is_writable();
            },
            [&hub, &open_streams, subscriber](bool) {
                hub.unsubscribe(subscriber);
                open_streams.fetch_sub(1);
            });
    });

    server.Get(".*", [&](httplib::Request const& request, httplib::Response& response) {
        serve_static(context, request, response);
    });

    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        fmt::print(stderr, "tarnu-headless: cannot listen on 127.0.0.1:{}\n", port);
        return 1;
    }
    fmt::print("http://127.0.0.1:{}/index.html?token={}\n", bound, token);
    std::fflush(stdout);

    std::promise<void> listened;
    auto listener_ended = listened.get_future();
    std::thread listener([&server, &listened] {
        server.listen_after_bind();
        listened.set_value();
    });
    int signal = 0;
    sigwait(&stop_signals, &signal);
    hub.close();
    // The core first: a sign-in in flight is aborted and replies, so no handler waits on it.
    app.shutdown();
    ending = true;
    server.stop();
    // A client that keeps a request half sent holds its connection; it must not hold the exit.
    if (listener_ended.wait_for(2 * IDLE_TIMEOUT) != std::future_status::ready)
        end_process(0);
    listener.join();
    return 0;
}

}

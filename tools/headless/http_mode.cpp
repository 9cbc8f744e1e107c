#include "http_mode.h"

#include "host.h"
#include "base/hex.h"
#include "base/random.h"
#include "json/ipc_json.h"

#include "platform/app_context.h"
#include "platform/asset_table.h"
#include "platform/assets.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnu::headless {

namespace {

constexpr std::size_t HTTP_WORKERS = 16;  // event streams keep one each; /ipc waits for its reply
constexpr auto EVENT_POLL = std::chrono::milliseconds(500);
constexpr int KEEPALIVE_EVERY = 20;       // polls without an event before a comment line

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

std::string random_token()
{
    return encode_hex(random_bytes(32));
}

bool token_matches(std::string const& given, std::string const& expected)
{
    return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

void reply_json(httplib::Response& response, int status, std::string body)
{
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::move(body), "application/json");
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
                response.set_content(reinterpret_cast<char const*>(entry.compressed.data()), entry.compressed.size(),
                    served->content_type);
                return;
            }
        }
    }
    response.set_content(reinterpret_cast<char const*>(served->body.data()), served->body.size(), served->content_type);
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
    app.set_event_sink([&hub](std::string name, nlohmann::json payload) {
        // Streams always carry the payload member, null included.
        hub.publish(event_text(name, payload, EventPayload::Always));
    });

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(HTTP_WORKERS); };

    server.Post("/ipc", [&](httplib::Request const& request, httplib::Response& response) {
        if (!token_matches(request.get_header_value("X-Tarnu-Token"), token))
            return reply_json(response, 401, reply_body(fail(std::string("unauthorized"))));
        auto parsed = parse_ipc_request(request.body);
        if (!parsed && parsed.error() != "not JSON")
            return reply_json(response, 400, reply_body(fail("invalid request: " + parsed.error())));
        auto body = parsed ? std::move(*parsed) : nlohmann::json();
        if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
            return reply_json(response, 400, reply_body(fail(std::string("invalid request: expected {\"cmd\": text, \"args\": object}"))));
        nlohmann::json args = body.contains("args") ? std::move(body["args"]) : nlohmann::json::object();
        auto outcome = std::make_shared<std::promise<std::string>>();
        auto future = outcome->get_future();
        host.handle(body["cmd"].get<std::string>(), std::move(args),
            [outcome](Result<Reply> result) { outcome->set_value(reply_body(result)); });
        reply_json(response, 200, future.get());
    });

    server.Get("/events", [&](httplib::Request const& request, httplib::Response& response) {
        if (!token_matches(request.get_param_value("token"), token))
            return reply_json(response, 401, reply_body(fail(std::string("unauthorized"))));
        auto subscriber = hub.subscribe();
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider("text/event-stream",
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
            [&hub, subscriber](bool) { hub.unsubscribe(subscriber); });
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

    std::thread listener([&server] { server.listen_after_bind(); });
    int signal = 0;
    sigwait(&stop_signals, &signal);
    hub.close();
    server.stop();
    listener.join();
    return 0;
}

}

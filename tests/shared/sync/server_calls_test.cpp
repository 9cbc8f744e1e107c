/*
 * Checks how peer discovery, heartbeat and unregistration build their requests and turn replies
 * into results. The fake organization server covers the whole exchange between devices: a
 * heartbeat announces an address, discovery finds it, and unregistration removes it. The
 * ReplyShapes fixture instead answers with a status and body chosen by the test and keeps the last
 * request for inspection. The remaining tests use a port where nothing listens and a server that
 * stays silent. Error texts tell the stages apart: "request" for no reply, "HTTP" for a refused
 * status and "parse" for a body that doesn't decode.
 */
#include "sync/server_calls.h"

#include "child_process.h"
#include "database/change_log.h"
#include "http/sign_in.h"
#include "loopback_server.h"
#include "silent_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace tarnu {
namespace {

// A 16-byte device id that differs from the others only in its first byte; device(0x01) is 01
// followed by fifteen a0 bytes, or 32 hex digits.
Bytes device(std::uint8_t first)
{
    Bytes id(16, 0xa0);
    id[0] = first;
    return id;
}

// Throws on failure, so a test can't carry on without a token and the login error shows up as the
// reason.
std::string sign_in(std::string const& url, std::string const& email, std::string const& password)
{
    auto session = http_login(url, email, password);
    if (!session)
        throw std::runtime_error(session.error());
    return session->token;
}

TEST(SyncServerCalls, device_id_hex_keeps_leading_zeros_in_lower_case)
{
    EXPECT_EQ(device_id_hex(Bytes { 0x00, 0xAB, 0x0F }), "00ab0f");
    EXPECT_EQ(device_id_hex(Bytes {}), "");
    EXPECT_EQ(device_id_hex(device(0x01)).size(), 32u);
}

TEST(SyncServerCalls, devices_of_one_organization_find_each_other_through_the_fake_server)
{
    auto server = test::start_fake_server();
    ASSERT_TRUE(server) << server.error();
    auto const& url = server->url;
    auto listener_token = sign_in(url, "demo@tarnu.example", "demo");
    auto dialer_token = sign_in(url, "colleague@tarnu.example", "colleague");
    auto stranger_token = sign_in(url, "other@tarnu.example", "other");
    auto listener = device(0x01);
    auto dialer = device(0x02);

    // The result has two layers: the outer one says whether the call succeeded, the inner one
    // whether there was a peer. Before any heartbeat the call succeeds and the inner layer is
    // empty.
    auto none = discover_peer(url, dialer_token, dialer);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);

    ASSERT_TRUE(heartbeat(url, listener_token, listener, "127.0.0.1:40001"));
    auto found = discover_peer(url, dialer_token, dialer);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (PeerEntry { device_id_hex(listener), "127.0.0.1:40001" }));
    // The listener is not offered itself, and another organization sees nothing.
    EXPECT_EQ(discover_peer(url, listener_token, listener).value_or(PeerEntry {}), std::nullopt);
    // The fallback is an empty PeerEntry rather than nullopt on purpose: a failed call then yields
    // a present entry, compares unequal to nullopt and fails the check, instead of passing for "no
    // peer".
    EXPECT_EQ(discover_peer(url, stranger_token, dialer).value_or(PeerEntry {}), std::nullopt);

    // A later heartbeat moves the address.
    ASSERT_TRUE(heartbeat(url, listener_token, listener, "127.0.0.1:40002"));
    EXPECT_EQ(discover_peer(url, dialer_token, dialer).value_or(std::nullopt)->listen_address, "127.0.0.1:40002");

    // Nothing is returned to check here, so the discovery that follows shows whether the endpoint
    // is gone.
    unregister_endpoint(url, listener_token, listener);
    EXPECT_EQ(discover_peer(url, dialer_token, dialer).value_or(PeerEntry {}), std::nullopt);

    auto refused = discover_peer(url, "not-a-token", dialer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "discover_peer: HTTP 401");
    auto unannounced = heartbeat(url, "not-a-token", listener, "127.0.0.1:1");
    ASSERT_FALSE(unannounced);
    EXPECT_EQ(unannounced.error(), "heartbeat: HTTP 401");
    // The token is valid, so this refusal comes from the two-byte id; the server's 400 appears in
    // the error just as a 401 does.
    auto malformed = heartbeat(url, listener_token, Bytes { 1, 2 }, "127.0.0.1:1");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error(), "heartbeat: HTTP 400");
}

// What a loopback stand-in for the server received, and what it answers.
struct Recorded {
    // The handler runs on the server's thread while the test reads from its own, so both take this
    // lock. Each request overwrites the fields, leaving only the last one.
    std::mutex mutex;
    std::string method, path, query_id, authorization, content_type, body;
};

class ReplyShapes : public ::testing::Test {
protected:
    test::LoopbackServer server;
    Recorded recorded;
    // Set these before making a call; the handler copies them into whatever reply it gives next.
    int status { 200 };
    std::string body;

    void SetUp() override
    {
        auto record = [this](httplib::Request const& request, httplib::Response& response) {
            std::lock_guard lock(recorded.mutex);
            recorded.method = request.method;
            recorded.path = request.path;
            recorded.query_id = request.get_param_value("wireDeviceId");
            recorded.authorization = request.get_header_value("Authorization");
            recorded.content_type = request.get_header_value("Content-Type");
            recorded.body = request.body;
            response.status = status;
            response.set_content(body, "application/json");
        };
        // The pattern matches every path, so a call to a wrong path is still recorded and shows up
        // in the path check rather than as a 404.
        server.server().Get(".*", record);
        server.server().Post(".*", record);
        server.start();
    }
};

TEST_F(ReplyShapes, discovery_reads_the_peer_list_as_the_server_wrote_it)
{
    std::string const entry = R"({"wireDeviceId":"aa","listenAddress":"10.0.0.1:7000"})";
    struct Case {
        char const* what;
        int status;
        std::string body;
        std::optional<std::string> address;  // the first peer's address, or none
        std::string error;                   // "" when the call succeeds
    };
    // Any 2xx status counts as success, hence 299, while a redirect is an error. Missing or null
    // data means no peers, not a failure. With several entries the first one wins, and
    // success=false overrides an entry that is present.
    Case const cases[] {
        { "empty list", 200, R"({"success":true,"data":{"peers":[]}})", std::nullopt, "" },
        { "null data", 200, R"({"success":true,"data":null})", std::nullopt, "" },
        { "no data", 200, R"({"success":true})", std::nullopt, "" },
        { "two entries", 200,
            R"({"success":true,"data":{"peers":[)" + entry + R"(,{"wireDeviceId":"bb","listenAddress":"x:1"}]}})",
            "10.0.0.1:7000", "" },
        { "extra keys", 200,
            R"({"extra":1,"success":true,"data":{"more":[],"peers":[{"wireDeviceId":"aa","x":null,"listenAddress":"h:2"}]}})",
            "h:2", "" },
        { "status 299", 299, R"({"success":true,"data":{"peers":[)" + entry + "]}}", "10.0.0.1:7000", "" },
        { "success false with an entry", 200, R"({"success":false,"data":{"peers":[)" + entry + "]}}", std::nullopt,
            "discover_peer: backend returned success=false" },
        { "not found", 404, "{}", std::nullopt, "discover_peer: HTTP 404" },
        { "redirect", 302, "{}", std::nullopt, "discover_peer: HTTP 302" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        status = c.status;
        body = c.body;
        auto result = discover_peer(server.url(), "tok-1", device(0x0f));
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->has_value() ? std::optional((*result)->listen_address) : std::nullopt, c.address);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
    // Taken after the loop, because the handler needs the same lock to answer. The values checked
    // are those of the last case's request.
    std::lock_guard lock(recorded.mutex);
    EXPECT_EQ(recorded.method, "GET");
    EXPECT_EQ(recorded.path, "/api/sync/peers");
    EXPECT_EQ(recorded.query_id, device_id_hex(device(0x0f)));
    EXPECT_EQ(recorded.authorization, "Bearer tok-1");
}

TEST_F(ReplyShapes, discovery_refuses_bodies_that_do_not_decode)
{
    // The status stays at the fixture's 200, so the body alone causes each refusal: a missing or
    // mistyped field, a duplicate key, an object or array in the wrong place, trailing text, or
    // nothing at all. Missing data is tolerated elsewhere, but a missing success is not.
    char const* const bodies[] {
        R"({"success":true,"data":{"peers":[{"wireDeviceId":"aa"}]}})",
        R"({"success":true,"data":{"peers":[{"wireDeviceId":1,"listenAddress":"h:1"}]}})",
        R"({"success":"yes"})",
        R"({"data":null})",
        R"({"success":true,"success":true})",
        R"({"success":true,"data":{"peers":{}}})",
        R"({"success":true,"data":[]})",
        R"({"success":true} x)",
        R"([true,null])",
        "",
    };
    for (auto const* text : bodies) {
        SCOPED_TRACE(text);
        body = text;
        auto result = discover_peer(server.url(), "tok", device(1));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("discover_peer parse: ")) << result.error();
        // The token must not leak into error text, which may end up in front of a user or in a
        // log.
        EXPECT_EQ(result.error().find("tok"), std::string::npos);
    }
}

TEST_F(ReplyShapes, heartbeat_and_unregistration_send_compact_bodies)
{
    status = 204;
    ASSERT_TRUE(heartbeat(server.url(), "tok-2", Bytes { 0x00, 0xab }, "192.168.1.5:7000"));
    {
        // The lock lives in its own block so that it is released before the next call; held across
        // it, the handler would wait for the lock while the test waited for the handler.
        std::lock_guard lock(recorded.mutex);
        EXPECT_EQ(recorded.method, "POST");
        EXPECT_EQ(recorded.path, "/api/sync/heartbeat");
        EXPECT_EQ(recorded.body, R"({"wireDeviceId":"00ab","listenAddress":"192.168.1.5:7000"})");
        EXPECT_EQ(recorded.content_type, "application/json");
        EXPECT_EQ(recorded.authorization, "Bearer tok-2");
    }
    status = 503;
    auto failed = heartbeat(server.url(), "tok-2", Bytes { 1 }, "h:1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "heartbeat: HTTP 503");

    status = 500;
    // The 500 is not reported to the caller; what can be checked is that the request went out with
    // the right path and body.
    unregister_endpoint(server.url(), "tok-3", Bytes { 0x0f });
    std::lock_guard lock(recorded.mutex);
    EXPECT_EQ(recorded.path, "/api/sync/unregister-endpoint");
    EXPECT_EQ(recorded.body, R"({"wireDeviceId":"0f"})");
}

TEST(SyncServerCalls, an_unreachable_server_is_a_request_error_except_for_unregistration)
{
    // A port that was just free: nothing listens there.
    std::string url;
    {
        // Starting the server claims a real port, and leaving the block destroys the server, so
        // the connections below find no one there.
        test::LoopbackServer gone;
        gone.start();
        url = gone.url();
    }
    auto found = discover_peer(url, "secret-token", device(1));
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with("discover_peer request: ")) << found.error();
    EXPECT_EQ(found.error().find("secret-token"), std::string::npos);
    auto beat = heartbeat(url, "secret-token", device(1), "h:1");
    ASSERT_FALSE(beat);
    EXPECT_TRUE(beat.error().starts_with("heartbeat request: ")) << beat.error();
    // Passing here means just returning: the failure is swallowed, neither reported nor thrown.
    unregister_endpoint(url, "secret-token", device(1));
}

// A server that accepts and never answers: the stop ends discovery and heartbeat, and the
// unregistration, which a stopping command waits for, gives up after its own short limit.
TEST(SyncServerCalls, calls_to_a_server_that_never_answers_end_at_a_stop_or_at_the_unregistration_limit)
{
    using namespace std::chrono_literals;
    test::SilentServer silent;
    for (auto const* call : { "discover_peer", "heartbeat" }) {
        SCOPED_TRACE(call);
        std::stop_source stop;
        // Requests the stop from another thread, since the test's own thread is blocked inside the
        // call by then.
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            stop.request_stop();
        });
        auto started = std::chrono::steady_clock::now();
        std::string failed;
        if (std::string_view(call) == "heartbeat") {
            auto beat = heartbeat(silent.url(), "tok", device(1), "h:1", stop.get_token());
            // An unexpected success leaves the text empty, which then fails the prefix check
            // below.
            failed = beat ? "" : beat.error();
        } else {
            auto found = discover_peer(silent.url(), "tok", device(1), stop.get_token());
            failed = found ? "" : found.error();
        }
        auto took = std::chrono::steady_clock::now() - started;
        stopper.join();
        EXPECT_TRUE(failed.starts_with(std::string(call) + " request: ")) << failed;
        EXPECT_LT(took, 3s);  // the whole request limit is 30 s
    }
    auto started = std::chrono::steady_clock::now();
    unregister_endpoint(silent.url(), "tok", device(1));
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the call really waited for an answer instead of failing at once,
    // with 100 ms of slack for timing. The upper bound shows that the limit ended it, as no stop
    // token is passed here.
    EXPECT_GE(took, UNREGISTER_LIMIT - 100ms);
    EXPECT_LT(took, UNREGISTER_LIMIT + 2s);
}

}
}

// The real window: build/bin/tarnu-agent under an X display (Xvfb), driven through WebKit's own
// WebDriver (WebKitWebDriver launches the application with --automation and drives its web view).
// Every run gets fresh data, configuration and runtime directories.
#include "other_user_socket.h"
#include "platform/single_instance.h"
#include "scoped_env.h"
#include "window_driver.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace tarnu::test::window;

// The window answers with the reply's JSON text; the page parses it (api/bridge.ts does the same).
constexpr std::string_view REPLY_JS = "const reply = (r) => typeof r === 'string' ? JSON.parse(r) : r;\n";

// One WebDriver session over the real window, shared by the tests of the suite.
class WindowTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(Display::get().name().empty()) << "no X display and Xvfb could not start";
        s_env = new Environment;
        s_server = new Process({ FAKE_SERVER, "--port", "0" }, s_env->variables(),
            s_env->out(), "server");
        ASSERT_TRUE(s_server->started());
        ASSERT_TRUE(wait_until([] { return s_server->out().find('\n') != std::string::npos || !s_server->running(); }));
        s_env->server_url = s_server->out().substr(0, s_server->out().find('\n'));
        ASSERT_TRUE(s_env->server_url.starts_with("http://127.0.0.1:")) << s_server->out() << s_server->err();
        int const port = free_loopback_port();
        s_driver = new Process({ "/usr/bin/WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port) },
            s_env->variables(), s_env->out(), "webdriver");
        ASSERT_TRUE(s_driver->started());
        s_http = new httplib::Client("127.0.0.1", port);
        s_http->set_read_timeout(120, 0);
        ASSERT_TRUE(wait_until([] {
            auto status = s_http->Get("/status");
            return status && status->status == 200;
        })) << s_driver->err();

        json capabilities = { { "capabilities",
            { { "alwaysMatch",
                { { "webkitgtk:browserOptions", { { "binary", AGENT }, { "args", { "--automation" } } } } } } } } };
        auto created = s_http->Post("/session", capabilities.dump(), "application/json");
        ASSERT_TRUE(created) << "WebDriver did not answer";
        auto body = json::parse(created->body, nullptr, false);
        ASSERT_EQ(created->status, 200) << created->body;
        s_session = body["value"]["sessionId"].get<std::string>();

        // The page is ours and the front end has rendered into its root.
        ASSERT_TRUE(wait_until([] {
            auto state = script("return [location.href, document.readyState, document.title, "
                                "(document.getElementById('root') || {children: []}).children.length];");
            return state.is_array() && state[0] == "tarnu://localhost/index.html" && state[1] == "complete"
                && state[3].get<int>() > 0;
        })) << script("return [location.href, document.readyState, document.title];").dump();
    }

    static void TearDownTestSuite()
    {
        if (s_http && !s_session.empty())
            s_http->Delete(("/session/" + s_session).c_str());
        delete s_http;
        s_http = nullptr;
        delete s_driver;  // ends WebKitWebDriver and the application it started
        s_driver = nullptr;
        delete s_server;
        s_server = nullptr;
        delete s_env;
        s_env = nullptr;
    }

    static json call(std::string const& path, json const& body)
    {
        auto response = s_http->Post(("/session/" + s_session + path).c_str(), body.dump(), "application/json");
        if (!response)
            return json { { "error", "no answer" } };
        auto parsed = json::parse(response->body, nullptr, false);
        return parsed.is_object() && parsed.contains("value") ? parsed["value"] : parsed;
    }
    static json script(std::string const& body)
    {
        return call("/execute/sync", { { "script", body }, { "args", json::array() } });
    }
    // `body` ends by calling done(value).
    static json async_script(std::string const& body)
    {
        return call("/execute/async",
            { { "script",
                  std::string("const done = arguments[arguments.length - 1];\n").append(REPLY_JS).append(body) },
                { "args", json::array() } });
    }
    static json invoke(std::string const& cmd, json const& args)
    {
        json const request = { { "cmd", cmd }, { "args", args } };
        return async_script("window.webkit.messageHandlers.tarnu.postMessage(" + request.dump()
            + ").then(r => done(reply(r)), e => done({rejected: String(e)}));");
    }

    // Signed in and unlocked, with one debtor to upload documents to: its id.
    static std::string debtor_for_uploads(std::string const& password, std::string const& surname)
    {
        EXPECT_TRUE(invoke("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } }).contains("ok"));
        invoke("unlock_database", { { "password", password } });
        auto debtor = invoke("insert_debtor",
            { { "input", { { "name", "Ada" }, { "surname", surname }, { "data", json::object() } } } });
        EXPECT_TRUE(debtor.contains("ok")) << debtor.dump();
        return debtor.contains("ok") ? debtor["ok"]["id"].get<std::string>() : std::string();
    }
    // The page's `bytes`: a test document of `size` bytes, every value at shifting places.
    static std::string document_bytes_script(std::size_t size)
    {
        return "const bytes = new Uint8Array(" + std::to_string(size)
            + ").map((_, i) => (i * 7919 + (i >> 11)) & 0xff);\n";
    }
    // A stored file's bytes, and how many of them differ from the test document's.
    static std::pair<std::string, std::size_t> stored_document(std::string const& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < written.size(); ++i)
            wrong += static_cast<unsigned char>(written[i]) != ((i * 7919 + (i >> 11)) & 0xff);
        return { std::move(written), wrong };
    }

    static inline Environment* s_env = nullptr;
    static inline Process* s_driver = nullptr;
    static inline Process* s_server = nullptr;
    static inline httplib::Client* s_http = nullptr;
    static inline std::string s_session;
};

TEST_F(WindowTest, the_page_renders_in_the_window)
{
    EXPECT_EQ(script("return document.title;"), "TARNU Agent");
    auto const png = s_env->out() / "window.png";
    // The first frame may not be on the screen yet when the DOM is ready: take shots until it is.
    int colours = 0;
    wait_until(
        [&] {
            std::string const counted = screenshot_colours(Display::get().name(), png);
            colours = counted.empty() ? 0 : std::stoi(counted);
            return colours > 100;
        },
        std::chrono::seconds(30));
    // A blank or single-colour surface has a handful of colours; antialiased text and widgets hundreds.
    EXPECT_GT(colours, 100) << "screenshot " << png;
    // The window is the configured size.
    auto size = s_http->Get(("/session/" + s_session + "/window/rect").c_str());
    ASSERT_TRUE(size);
    auto value = json::parse(size->body)["value"];
    EXPECT_EQ(value["width"], 1280);
    EXPECT_EQ(value["height"], 800);
}

TEST_F(WindowTest, under_the_c_locale_the_page_formats_in_a_real_language)
{
    EXPECT_EQ(script("return navigator.language;"), "en-US");
    EXPECT_EQ(script("return new Intl.NumberFormat().format(1234567.891);"), "1,234,567.891");
}

TEST_F(WindowTest, commands_round_trip_through_the_command_thread)
{
    EXPECT_EQ(invoke("no_such_command", json::object()), json({ { "err", "Command no_such_command not found" } }));
    // The reply reaches the page as its JSON text, not as a value built on the main loop.
    EXPECT_EQ(async_script("window.webkit.messageHandlers.tarnu.postMessage({cmd: 'no_such_command', args: {}}).then(r "
                           "=> done(typeof r));"),
        "string");
    // The same request as JSON text, the form the page uses for large arguments.
    EXPECT_EQ(async_script("window.webkit.messageHandlers.tarnu.postMessage(JSON.stringify({cmd: 'no_such_command', "
                           "args: {}})).then(r => done(reply(r)));"),
        json({ { "err", "Command no_such_command not found" } }));
    EXPECT_EQ(async_script("window.webkit.messageHandlers.tarnu.postMessage('not json').then(r => done(reply(r)));"),
        json({ { "err", "invalid IPC request: expected an object {cmd, args} with a text cmd" } }));
    EXPECT_EQ(invoke("automation_emit_event", { { "name", "unheard" } }), json({ { "ok", nullptr } }));
    auto refused = invoke("login", json::object());
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_TRUE(refused["err"].get<std::string>().starts_with("invalid args `email` for command `login`"))
        << refused.dump();
    // Several requests in flight at once each get their own reply.
    auto many = async_script(R"(
        const send = (i) => window.webkit.messageHandlers.tarnu.postMessage({cmd: 'nope_' + i, args: {}});
        Promise.all([0, 1, 2, 3, 4].map(send)).then((rs) => done(rs.map(reply)));)");
    ASSERT_TRUE(many.is_array()) << many.dump();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(many[i]["err"], "Command nope_" + std::to_string(i) + " not found");
}

TEST_F(WindowTest, a_request_of_tens_of_megabytes_as_text_reaches_the_dispatcher)
{
    // The size of a 10 MiB document's bytes in their JSON form, sent the way the page sends it.
    auto reply = async_script(R"(
        const bytes = new Uint8Array(10 * 1024 * 1024).map((_, i) => i & 0xff);
        const text = '{"cmd":"no_such_upload","args":{"input":{"file_content":[' + bytes.join(',') + ']}}}';
        const started = Date.now();
        window.webkit.messageHandlers.tarnu.postMessage(text).then((r) => done([reply(r), text.length, Date.now() - started]));)");
    ASSERT_TRUE(reply.is_array()) << reply.dump().substr(0, 300);
    EXPECT_EQ(reply[0], json({ { "err", "Command no_such_upload not found" } }));
    EXPECT_GT(reply[1].get<std::int64_t>(), 30'000'000);
    std::printf("# a %lld-character request took %lld ms to its reply\n",
        static_cast<long long>(reply[1].get<std::int64_t>()), static_cast<long long>(reply[2].get<std::int64_t>()));
}

// Posts `body` (a script expression for the request body) to the page's own `path` the way
// the page posts large requests, and gives back [status, reply] to done.
std::string post_script(std::string const& method, std::string const& path, std::string const& body)
{
    return "const request = new XMLHttpRequest();\nrequest.open('" + method + "', '" + path
        + "');\n"
          "request.setRequestHeader('Content-Type', 'application/json');\n"
          "request.onload = () => { let r = null; try { r = JSON.parse(request.responseText); } catch { r = "
          "request.responseText; }"
          " done([request.status, r]); };\n"
          "request.onerror = () => done(['no answer']);\n"
          "request.send("
        + body + ");\n";
}

TEST_F(WindowTest, a_document_posted_to_the_ipc_path_is_stored_byte_exact_and_its_reply_reaches_the_page)
{
    std::string const debtor_id = debtor_for_uploads("window-upload", "Upload");
    ASSERT_FALSE(debtor_id.empty());

    // 3 MiB and 5 bytes of every value, sent as the page sends them: the request's text as one
    // buffer of bytes (the scheme handler gets no body of a Blob).
    std::size_t const size = 3 * 1024 * 1024 + 5;
    auto stored = async_script(document_bytes_script(size)
        + "const head = '{\"cmd\":\"upload_document\",\"args\":{\"input\":{\"entity_id\":\"" + debtor_id
        + "\",\"entity_type\":\"debtor\","
          "\"file_name\":\"scan "
          "\\u00e9.pdf\",\"file_type\":\"application/pdf\",\"category\":\"contract\",\"file_content\":[';\n"
        + post_script("POST", "/ipc", "new TextEncoder().encode(head + bytes.join(',') + ']}}}')"));
    ASSERT_TRUE(stored.is_array() && stored.size() == 2) << stored.dump().substr(0, 400);
    EXPECT_EQ(stored[0], 200);
    ASSERT_TRUE(stored[1].contains("ok")) << stored.dump().substr(0, 400);
    auto const& document = stored[1]["ok"];
    EXPECT_EQ(document["file_name"], "scan \u00e9.pdf");
    EXPECT_EQ(document["file_size"], size);
    auto const [written, wrong] = stored_document(document["file_path"].get<std::string>());
    ASSERT_EQ(written.size(), size);
    EXPECT_EQ(wrong, 0u);

    // The same in parts of 1 MiB: posted side by side, last first; and the first ones one after
    // the other (each read in and decoded before the next comes), the rest last first. The part
    // that completes the text gets the reply, the others 202; each lands in its place.
    auto upload_in_parts = [&](std::string const& id, std::string const& order) {
        return async_script(document_bytes_script(size)
            + "const text = new "
              "TextEncoder().encode('{\"cmd\":\"upload_document\",\"args\":{\"input\":{\"entity_id\":\""
            + debtor_id
            + "\",\"entity_type\":\"debtor\","
              "\"file_name\":\"parts.pdf\",\"file_type\":\"application/"
              "pdf\",\"category\":\"contract\",\"file_content\":[' + bytes.join(',') + ']}}}');\n"
              "const PART = 1 << 20, count = Math.ceil(text.length / PART);\n"
              "const post = (i) => new Promise((resolve) => { const r = new XMLHttpRequest();\n"
              "  r.open('POST', `/ipc?upload="
            + id
            + "&part=${i}&parts=${count}&at=${i * PART}&size=${text.length}`);\n"
              "  r.onload = () => resolve([r.status, JSON.parse(r.responseText)]); r.send(text.subarray(i * PART, (i + "
              "1) * PART)); });\n"
            + order);
    };
    std::pair<char const*, std::string> const orders[] = {
        { "last first", "Promise.all(Array.from({length: count}, (_, i) => post(count - 1 - i))).then(done);" },
        { "the first two in turn, then the rest last first",
            "(async () => { const first = [await post(0), await post(1)];\n"
            "  done([...first, ...await Promise.all(Array.from({length: count - 2}, (_, i) => post(count - 1 - i)))]); "
            "})();" },
    };
    int round = 0;
    for (auto const& [name, order] : orders) {
        SCOPED_TRACE(name);
        auto in_parts = upload_in_parts("window-test-" + std::to_string(++round), order);
        ASSERT_TRUE(in_parts.is_array() && in_parts.size() > 5) << in_parts.dump().substr(0, 400);
        json reply;
        int accepted = 0;
        for (auto const& answer : in_parts) {
            if (answer[0] == 202)
                ++accepted;
            else
                reply = answer;
        }
        EXPECT_EQ(accepted + 1, static_cast<int>(in_parts.size())) << in_parts.dump().substr(0, 400);
        ASSERT_EQ(reply[0], 200) << reply.dump().substr(0, 400);
        ASSERT_TRUE(reply[1].contains("ok")) << reply.dump().substr(0, 400);
        EXPECT_EQ(reply[1]["ok"]["file_name"], "parts.pdf");
        std::ifstream parts_file(reply[1]["ok"]["file_path"].get<std::string>(), std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(parts_file)), std::istreambuf_iterator<char>()), written);
    }

    // A part that starts inside text another part has filled in is refused.
    auto overlapping
        = async_script("const post = (i, at, body) => new Promise((resolve) => { const r = new XMLHttpRequest();\n"
                       "  r.open('POST', `/ipc?upload=window-overlap&part=${i}&parts=2&at=${at}&size=8`);\n"
                       "  r.onload = () => resolve([r.status, JSON.parse(r.responseText)]); r.send(new "
                       "TextEncoder().encode(body)); });\n"
                       "(async () => done([await post(0, 0, '[1,2'), await post(1, 2, '2,3]')]))();");
    EXPECT_EQ(overlapping,
        json::array({ json::array({ 202, { { "ok", nullptr } } }),
            json::array({ 400, { { "err", "invalid IPC request: the address names no part of an upload" } } }) }));

    // A command's error comes back the same way, as does one of the message channel's texts.
    EXPECT_EQ(
        async_script(post_script("POST", "/ipc",
            "new TextEncoder().encode('{\"cmd\":\"upload_document\",\"args\":{\"input\":{\"file_content\":[1]}}}')")),
        json::array(
            { 200, { { "err", "invalid args `input` for command `upload_document`: missing field `entity_id`" } } }));
    EXPECT_EQ(async_script(post_script("POST", "/ipc", "'{\"cmd\":\"no_such_upload\",\"args\":{}}'")),
        json::array({ 200, { { "err", "Command no_such_upload not found" } } }));
}

TEST_F(WindowTest, a_document_sent_over_the_upload_channel_is_stored_byte_exact)
{
    std::string const debtor_id = debtor_for_uploads("window-channel", "Channel");
    ASSERT_FALSE(debtor_id.empty());

    // The page's process writes the parts (last first; one from inside a larger buffer, so its
    // offset counts), then the page commits and gets the command's reply.
    std::size_t const size = 3 * 1024 * 1024 + 5;
    auto sent = async_script(document_bytes_script(size)
        + "const text = new TextEncoder().encode('{\"cmd\":\"upload_document\",\"args\":{\"input\":{\"entity_id\":\""
        + debtor_id
        + "\",\"entity_type\":\"debtor\","
          "\"file_name\":\"channel.pdf\",\"file_type\":\"application/"
          "pdf\",\"category\":\"contract\",\"file_content\":[' + bytes.join(',') + ']}}}');\n"
          "const PART = 1 << 20, count = Math.ceil(text.length / PART);\n"
          "const wrote = Array.from({length: count}, (_, n) => { const i = count - 1 - n;\n"
          "  let part = text.subarray(i * PART, (i + 1) * PART);\n"
          "  if (i === 1) { const padded = new Uint8Array(part.length + 7); padded.set(part, 3); part = "
          "padded.subarray(3, 3 + part.length); }\n"
          "  return __tarnuSendPart(`upload=window-channel&part=${i}&parts=${count}&at=${i * "
          "PART}&size=${text.length}`, part); });\n"
          "const r = new XMLHttpRequest(); r.open('POST', '/ipc?upload=window-channel&commit');\n"
          "r.onload = () => done([wrote, r.status, JSON.parse(r.responseText)]); r.send(new Uint8Array(0));");
    ASSERT_TRUE(sent.is_array() && sent.size() == 3) << sent.dump().substr(0, 400);
    EXPECT_GT(sent[0].size(), 5u);
    for (auto const& wrote : sent[0])
        EXPECT_EQ(wrote, true);
    ASSERT_EQ(sent[1], 200) << sent.dump().substr(0, 400);
    ASSERT_TRUE(sent[2].contains("ok")) << sent.dump().substr(0, 400);
    EXPECT_EQ(sent[2]["ok"]["file_name"], "channel.pdf");
    auto const [written, wrong] = stored_document(sent[2]["ok"]["file_path"].get<std::string>());
    EXPECT_EQ(written.size(), size);
    EXPECT_EQ(wrong, 0u);

    // What the page's process will not write, and commits that cannot finish, with their texts.
    EXPECT_EQ(async_script("done([__tarnuSendPart('upload=x&part=0&parts=1&at=0&size=1', 'x'),"
                           " __tarnuSendPart('upload=x&part=0&parts=1&at=0&size=2', new Uint16Array(1)), "
                           "__tarnuSendPart(7, new Uint8Array(1))])"),
        json::array({ false, false, false }));
    auto commit = [&](std::string const& id, std::string const& parts) {
        return async_script(parts + "\nconst r = new XMLHttpRequest(); r.open('POST', '/ipc?upload=" + id
            + "&commit');\n"
              "r.onload = () => done([r.status, JSON.parse(r.responseText)]); r.send(new Uint8Array(0));");
    };
    EXPECT_EQ(commit("window-refused",
                  "__tarnuSendPart('upload=window-refused&part=0&parts=2&at=4&size=8', new Uint8Array(5));"),
        json::array({ 400, { { "err", "invalid IPC request: the address names no part of an upload" } } }));
    EXPECT_EQ(
        commit("window-never-sent", ""), json::array({ 400, { { "err", "Upload interrupted: send it again" } } }));
    // The channel goes on.
    EXPECT_EQ(commit("window-small",
                  "__tarnuSendPart('upload=window-small&part=0&parts=1&at=0&size=40', new "
                  "TextEncoder().encode('{\"cmd\":\"no_such_upload\",\"args\":{}}'.padEnd(40)));"),
        json::array({ 200, { { "err", "Command no_such_upload not found" } } }));
}

TEST_F(WindowTest, requests_the_ipc_path_refuses_get_their_error_text)
{
    struct Case {
        char const* name;
        char const* method;
        char const* path;
        std::string body;
        int status;
        json reply;
    };
    Case const cases[] = {
        { "a body over the limit", "POST", "/ipc", "new Uint8Array(64 * 1024 * 1024 + 1)", 413,
            { { "err", "Request too large: the limit is 64 MiB" } } },
        { "a read of the IPC path", "GET", "/ipc", "null", 405, { { "err", "IPC requests are posted" } } },
        { "a post to a page", "POST", "/index.html", "'{}'", 405, { { "err", "POST is not allowed here" } } },
        { "parts of a whole over the limit, unread", "POST", "/ipc?upload=big-1&part=0&parts=20&at=0&size=67108865",
            "new Uint8Array(16)", 413, { { "err", "Request too large: the limit is 64 MiB" } } },
        { "a part longer than its place", "POST", "/ipc?upload=long-1&part=0&parts=2&at=0&size=8", "new Uint8Array(9)",
            400, { { "err", "invalid IPC request: the address names no part of an upload" } } },
        { "a part beyond the whole", "POST", "/ipc?upload=far-1&part=0&parts=2&at=9&size=8", "new Uint8Array(1)", 400,
            { { "err", "invalid IPC request: the address names no part of an upload" } } },
        { "an upload id of other characters", "POST", "/ipc?upload=a/b&part=0&parts=1&at=0&size=1", "'x'", 400,
            { { "err", "invalid IPC request: the address names no part of an upload" } } },
        { "parts that leave a gap", "POST", "/ipc?upload=gap-1&part=0&parts=1&at=0&size=8", "new Uint8Array(4)", 400,
            { { "err", "invalid IPC request: the address names no part of an upload" } } },
        { "text that is no request", "POST", "/ipc", "'not json'", 200,
            { { "err", "invalid IPC request: expected an object {cmd, args} with a text cmd" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(async_script(post_script(c.method, c.path, c.body)), json::array({ c.status, c.reply }));
    }
    // The page and the channel go on.
    EXPECT_EQ(invoke("no_such_command", json::object()), json({ { "err", "Command no_such_command not found" } }));
}

TEST_F(WindowTest, signing_in_from_the_page_reaches_the_server_and_keeps_the_session)
{
    auto wrong = invoke("login", { { "email", "demo@tarnu.example" }, { "password", "not the password" } });
    ASSERT_TRUE(wrong.contains("err")) << wrong.dump();
    auto signed_in = invoke("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    ASSERT_TRUE(signed_in.contains("ok") && signed_in["ok"].is_string()) << signed_in.dump();
    EXPECT_FALSE(signed_in["ok"].get<std::string>().empty());
    EXPECT_TRUE(fs::exists(s_env->data() / "com.tarnu.agent" / "settings.dat"));
}

TEST_F(WindowTest, only_the_granted_facility_operations_run)
{
    auto listened = invoke("plugin:event|listen", { { "event", "connector-sync" }, { "handler", 7 } });
    ASSERT_TRUE(listened.contains("ok") && listened["ok"].is_number_integer()) << listened.dump();
    EXPECT_EQ(invoke("plugin:event|unlisten", { { "event", "connector-sync" }, { "eventId", listened["ok"] } }),
        json({ { "ok", nullptr } }));

    for (char const* refused : { "plugin:window|set_title", "plugin:window|close", "plugin:app|exit",
             "plugin:event|emit", "plugin:store|get", "plugin:fs|read_file", "plugin:dialog|save" }) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(invoke(refused, { { "title", "changed" } }),
            json({ { "err",
                std::string(refused)
                    + " not allowed on window \"main\": the operation is not granted to this window" } }));
    }
    // Nothing of the refused operations happened.
    EXPECT_EQ(script("return document.title;"), "TARNU Agent");
    auto handles = s_http->Get(("/session/" + s_session + "/window/handles").c_str());
    ASSERT_TRUE(handles);
    EXPECT_EQ(json::parse(handles->body)["value"].size(), 1u);
}

TEST_F(WindowTest, an_event_emitted_off_the_main_thread_reaches_the_page)
{
    auto received = async_script(R"(
        const previous = window.__tarnuEvent;
        window.__tarnuEvent = (name, payload) => {
            if (name === 'test-event') { window.__tarnuEvent = previous; done({name, payload}); }
            else if (previous) previous(name, payload);
        };
        window.webkit.messageHandlers.tarnu.postMessage({cmd: 'automation_emit_event',
            args: {name: 'test-event', payload: {text: 'caf\u00e9 </script>', n: 3}}});)");
    EXPECT_EQ(
        received, json({ { "name", "test-event" }, { "payload", { { "n", 3 }, { "text", "caf\u00e9 </script>" } } } }))
        << received.dump();
}

TEST_F(WindowTest, the_policy_blocks_inline_scripts_and_allows_inline_styles)
{
    auto outcome = async_script(R"(
        document.addEventListener('securitypolicyviolation', (e) => {
            if (e.violatedDirective.startsWith('script-src'))
                done({ran: window.__inlineRan === true, directive: e.violatedDirective, style: styled()});
        }, {once: true});
        const styled = () => getComputedStyle(probe).color;
        const probe = document.createElement('span');
        probe.setAttribute('style', 'color: rgb(1, 2, 3)');
        document.body.appendChild(probe);
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(s);)");
    EXPECT_EQ(outcome["ran"], false) << outcome.dump();
    EXPECT_TRUE(outcome["directive"].get<std::string>().starts_with("script-src")) << outcome.dump();
    EXPECT_EQ(outcome["style"], "rgb(1, 2, 3)");

    // The page's response carries the policy with the script bundle's hash; the style sheet's none.
    auto headers = async_script(R"(
        Promise.all([fetch('/'), fetch('/assets/index.css'), fetch('/no/such/page')]).then(async ([page, css, other]) => done({
            page: page.headers.get('content-security-policy'), pageType: page.headers.get('content-type'),
            css: css.headers.get('content-security-policy'), cssType: css.headers.get('content-type'),
            fallback: (await other.text()) === (await (await fetch('/index.html')).text())}));)");
    ASSERT_TRUE(headers["page"].is_string()) << headers.dump();
    std::string const policy = headers["page"];
    EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
    EXPECT_NE(policy.find("object-src 'none'"), std::string::npos) << policy;
    EXPECT_EQ(headers["pageType"], "text/html");
    EXPECT_TRUE(headers["css"].is_null());
    EXPECT_EQ(headers["cssType"], "text/css");
    EXPECT_EQ(headers["fallback"], true);
}

TEST_F(WindowTest, a_second_launch_ends_quietly_and_leaves_the_first_undisturbed)
{
    script("window.__marker = 'before the second launch';");
    Process second({ AGENT }, s_env->variables(), s_env->out(), "second");
    ASSERT_TRUE(second.started());
    int const status = second.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << second.err();
    EXPECT_EQ(second.err(), "");

    // Same page, not reloaded, still one window, still answering.
    EXPECT_EQ(script("return window.__marker;"), "before the second launch");
    auto handles = s_http->Get(("/session/" + s_session + "/window/handles").c_str());
    ASSERT_TRUE(handles);
    EXPECT_EQ(json::parse(handles->body)["value"].size(), 1u);
    EXPECT_EQ(invoke("no_such_command", json::object()), json({ { "err", "Command no_such_command not found" } }));
    // The same request as JSON text, the form the page uses for large arguments.
    EXPECT_EQ(async_script("window.webkit.messageHandlers.tarnu.postMessage(JSON.stringify({cmd: 'no_such_command', "
                           "args: {}})).then(r => done(reply(r)));"),
        json({ { "err", "Command no_such_command not found" } }));
    EXPECT_EQ(async_script("window.webkit.messageHandlers.tarnu.postMessage('not json').then(r => done(reply(r)));"),
        json({ { "err", "invalid IPC request: expected an object {cmd, args} with a text cmd" } }));
}

// Last of the suite: the dialog stays open (nothing here can click it away).
TEST_F(WindowTest, the_file_open_dialog_shows_without_holding_the_page)
{
    script(R"(window.webkit.messageHandlers.tarnu.postMessage({cmd: 'plugin:dialog|open', args: {
        title: 'Choose a test package', multiple: false, directory: false,
        filters: [{name: 'Enrollment package', extensions: ['tarnu']}]}}).then(r => { window.__dialogReply = r; });
        return null;)");
    // ImageMagick finds a window by its title: the dialog is on the screen. (Without a window of
    // that name import waits for a click instead, hence the timeout around each try.)
    auto const png = s_env->out() / "dialog.png";
    std::string const grab = "timeout 10 import -display " + Display::get().name() + " -window 'Choose a test package' "
        + png.string() + " 2>/dev/null";
    EXPECT_TRUE(wait_until([&] { return std::system(grab.c_str()) == 0; }, std::chrono::seconds(30)));
    // The page and the command channel go on while the dialog waits for the agent.
    EXPECT_EQ(invoke("no_such_command", json::object()), json({ { "err", "Command no_such_command not found" } }));
    // The same request as JSON text, the form the page uses for large arguments.
    EXPECT_EQ(async_script("window.webkit.messageHandlers.tarnu.postMessage(JSON.stringify({cmd: 'no_such_command', "
                           "args: {}})).then(r => done(reply(r)));"),
        json({ { "err", "Command no_such_command not found" } }));
    EXPECT_EQ(async_script("window.webkit.messageHandlers.tarnu.postMessage('not json').then(r => done(reply(r)));"),
        json({ { "err", "invalid IPC request: expected an object {cmd, args} with a text cmd" } }));
    EXPECT_TRUE(script("return window.__dialogReply === undefined;").get<bool>());
}

TEST(WindowStartup, a_plain_file_where_the_data_directory_goes_ends_start_up_with_the_cause)
{
    ASSERT_FALSE(Display::get().name().empty());
    struct Case {
        char const* blocked;  // below the application data directory
        char const* os_text;
    };
    Case const cases[] = {
        { "data", "Not a directory" },
        { "data/files", "Not a directory" },
        { "data/files/debtors", "Not a directory" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.blocked);
        Environment env;
        fs::path const blocked = env.data() / "com.tarnu.agent" / c.blocked;
        fs::create_directories(blocked.parent_path());
        std::ofstream(blocked) << "in the way";
        Process agent({ AGENT }, env.variables(), env.out(), "agent");
        ASSERT_TRUE(agent.started());
        int const status = agent.wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 101);
        std::string const err = agent.err();
        EXPECT_NE(
            err.find("Failed to create the application data directories: Failed to create debtor files directory: "),
            std::string::npos)
            << err;
        EXPECT_NE(err.find(c.os_text), std::string::npos) << err;
        EXPECT_TRUE(fs::is_regular_file(blocked));  // left as it was
        EXPECT_FALSE(fs::exists(env.data() / "com.tarnu.agent" / "data" / "tarnu-agent.db"));
    }
}

// `variables` with each of `changes` ("NAME=value") in place of its name's entry.
std::vector<std::string> with_variables(std::vector<std::string> variables, std::vector<std::string> const& changes)
{
    for (auto const& change : changes) {
        auto const name = change.substr(0, change.find('=') + 1);
        std::erase_if(variables, [&](std::string const& entry) { return entry.starts_with(name); });
        variables.push_back(change);
    }
    return variables;
}

// Without XDG_RUNTIME_DIR the shared temporary directory once held the socket, under a name
// another user could take first; the window must start whatever that directory holds.
TEST(WindowStartup, another_users_socket_in_the_temporary_directory_does_not_keep_the_window_from_starting)
{
    ASSERT_FALSE(Display::get().name().empty());
    Environment env;
    fs::path const base = env.data() / "com.tarnu.agent";
    fs::path const shared_tmp = env.root.path() / "tmp";
    fs::create_directories(shared_tmp);
    fs::permissions(env.root.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(shared_tmp, fs::perms::all | fs::perms::sticky_bit);
    std::string hex;
    {
        tarnu::test::ScopedEnv runtime { { "XDG_RUNTIME_DIR", env.runtime().string() } };
        auto const name = tarnu::single_instance_socket_path(base).filename().string();
        hex = name.substr(name.rfind('-') + 1, 16);
    }
    auto const squatter = tarnu::test::OtherUserSocket::listen(
        shared_tmp / ("com.tarnu.agent-" + std::to_string(getuid()) + "-" + hex + ".sock"));
    if (!squatter)
        GTEST_SKIP() << "cannot act as another user here";

    auto const variables = with_variables(env.variables(), { "XDG_RUNTIME_DIR=", "TMPDIR=" + shared_tmp.string() });
    Process agent({ AGENT }, variables, env.out(), "agent");
    ASSERT_TRUE(agent.started());
    fs::path const socket = base / "com.tarnu.agent.sock";
    ASSERT_TRUE(wait_until([&] { return fs::exists(socket) || !agent.running(); })) << agent.err();
    ASSERT_TRUE(agent.running()) << agent.err();
    EXPECT_EQ(fs::status(base).permissions() & fs::perms::all, fs::perms::owner_all);

    // A second launch finds the first through the socket in the data directory.
    Process second({ AGENT }, variables, env.out(), "second");
    ASSERT_TRUE(second.started());
    int const status = second.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << second.err();
    EXPECT_TRUE(agent.running());
    agent.stop();
}

TEST(WindowStartup, a_data_directory_too_deep_for_the_socket_address_ends_start_up_saying_so)
{
    ASSERT_FALSE(Display::get().name().empty());
    Environment env;
    fs::path const deep = env.root.path() / std::string(60, 'd') / std::string(60, 'e');
    fs::create_directories(deep);
    auto const variables = with_variables(env.variables(), { "XDG_RUNTIME_DIR=", "XDG_DATA_HOME=" + deep.string() });
    Process agent({ AGENT }, variables, env.out(), "agent");
    ASSERT_TRUE(agent.started());
    int const status = agent.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 101);
    fs::path const socket = deep / "com.tarnu.agent" / "com.tarnu.agent.sock";
    EXPECT_NE(agent.err().find("failed to build the application: single-instance socket path is too long for a socket "
                               "address ("
                  + std::to_string(socket.string().size()) + " bytes, at most 107): " + socket.string()),
        std::string::npos)
        << agent.err();
}

TEST(WindowStartup, a_first_start_creates_the_debtor_files_directory_and_no_database)
{
    ASSERT_FALSE(Display::get().name().empty());
    Environment env;
    Process agent({ AGENT }, env.variables(), env.out(), "agent");
    ASSERT_TRUE(agent.started());
    fs::path const base = env.data() / "com.tarnu.agent";
    ASSERT_TRUE(wait_until([&] { return fs::is_directory(base / "data/files/debtors") || !agent.running(); }))
        << agent.err();
    ASSERT_TRUE(agent.running()) << agent.err();
    EXPECT_EQ(fs::status(base).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(base / "data" / "tarnu-agent.db"));
    // The instance is keyed by the data directory.
    {
        tarnu::test::ScopedEnv runtime { { "XDG_RUNTIME_DIR", env.runtime().string() } };
        auto const socket = tarnu::single_instance_socket_path(base);
        EXPECT_EQ(socket.parent_path(), env.runtime());
        EXPECT_TRUE(fs::exists(socket)) << socket;
    }
    // Started the ordinary way (no automation), the window shows the page too.
    int colours = 0;
    auto const png = env.out() / "plain-start.png";
    wait_until(
        [&] {
            std::string const counted = screenshot_colours(Display::get().name(), png);
            colours = counted.empty() ? 0 : std::stoi(counted);
            return colours > 100 || !agent.running();
        },
        std::chrono::seconds(30));
    EXPECT_GT(colours, 100) << "screenshot " << png;
    agent.stop();
}

}

// window_upload_bench: a 10 MiB document uploaded from the real window's page by the page's own
// code (the bytes encoded while the request's parts go out over the upload channel, stored, the
// reply back in the page), beside the native parse and store of the same request in this process: the floor.
// The paths the page falls back to are timed too: the parts posted to the page's own /ipc (no
// upload channel), and the message channel's text, which large requests took before.
//
// Needs an X display (run under xvfb-run) and the built tarnu-agent and tarnu-fake-server.
#include "app/ipc/record_tables.h"
#include "db_fixture.h"
#include "json/ipc_json.h"
#include "records/documents.h"
#include "window_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace tarnu::bench::window;

constexpr std::size_t SIZE = 10 * 1024 * 1024;
constexpr int ROUNDS = 5;

// Set up in the page before each run: the page's own upload code (api/documents.ts and what it
// uses, bundled for this benchmark as TarnuUpload), the file's bytes and its record. The bundle
// brings a second event hook of its own; the page's is kept.
constexpr char const* PAGE_SETUP = R"(
const bytes = new Uint8Array(SIZE).map((_, i) => (i * 7919) % 256);
const input = { entity_id: DEBTOR, entity_type: 'debtor', file_name: 'scan.pdf', file_content: bytes,
  file_type: 'application/pdf', category: 'contract', is_primary: false };
)";

// One upload the way the page makes it (encoded while its parts go out): [ms until the bytes were
// encoded, ms to the reply, reply ok, reply].
constexpr char const* POSTED_UPLOAD = R"(
const started = performance.now();
let encoded = 0;
TarnuUpload.documentsApi.uploadDocument(input, (p) => { if (p.phase !== 'encoding' && !encoded) encoded = performance.now() - started; })
  .then((reply) => done([encoded, performance.now() - started, true, JSON.stringify(reply).slice(0, 200)]),
        (error) => done([0, 0, false, String(error)]));
)";

// The same with the parts posted, as the page does when its process has no upload channel.
constexpr char const* POSTED_WITHOUT_CHANNEL = R"(
const channel = window.__tarnuSendPart;
window.__tarnuSendPart = undefined;
const started = performance.now();
let encoded = 0;
TarnuUpload.documentsApi.uploadDocument(input, (p) => { if (p.phase !== 'encoding' && !encoded) encoded = performance.now() - started; })
  .then((reply) => { window.__tarnuSendPart = channel; done([encoded, performance.now() - started, true, JSON.stringify(reply).slice(0, 200)]); },
        (error) => { window.__tarnuSendPart = channel; done([0, 0, false, String(error)]); });
)";

// The same through the message channel as one string, the way large requests went before:
// [encode ms, ms from there to the reply, reply ok, reply].
constexpr char const* MESSAGE_UPLOAD = R"(
const started = performance.now();
const decoder = new TextDecoder();
const { file_content, ...fields } = input;
const text = '{"cmd":"upload_document","args":{"input":{"file_content":' + decoder.decode(TarnuUpload.byteArrayJson(bytes)) + ',' + JSON.stringify(fields).slice(1) + '}}';
const encoded = performance.now();
window.webkit.messageHandlers.tarnu.postMessage(text).then((r) =>
  done([encoded - started, performance.now() - encoded, JSON.parse(r).ok !== undefined, String(r).slice(0, 200)]));
)";

std::string document_request(std::string const& debtor)
{
    std::string text = R"({"cmd":"upload_document","args":{"input":{"file_content":[)";
    text.reserve(SIZE * 4 + 400);
    for (std::size_t i = 0; i < SIZE; ++i) {
        if (i)
            text += ',';
        text += std::to_string((i * 7919) % 256);
    }
    text += R"(],"entity_id":")" + debtor
        + R"(","entity_type":"debtor","file_name":"scan.pdf","file_type":"application/pdf","category":"contract","is_primary":false}}})";
    return text;
}

// The floor: the same request text parsed by the transports' parser and stored (real encrypted
// database, real files directory).
double native_store_ms()
{
    tarnu::test::TestDatabase database;
    std::string const organization = "org-bench";
    auto const debtor = database.seed_debtor(organization);
    std::string const text = document_request(debtor);
    std::vector<double> times;
    for (int round = 0; round < ROUNDS; ++round) {
        auto const started = std::chrono::steady_clock::now();
        auto request = tarnu::parse_ipc_request(text);
        if (!request) {
            std::fprintf(stderr, "the request did not parse: %s\n", request.error().c_str());
            return 0;
        }
        auto input = tarnu::read_record<tarnu::DocumentInput>((*request)["args"]["input"]);
        if (!input) {
            std::fprintf(stderr, "the record did not read: %s\n", input.error().c_str());
            return 0;
        }
        auto stored = tarnu::upload_document(database.db(), database.paths(), organization, std::move(*input));
        if (!stored) {
            std::fprintf(stderr, "the document was not stored: %s\n", stored.error().c_str());
            return 0;
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    return median(times);
}

struct WindowTimes {
    double encode { 0 };    // posted: until the bytes were encoded (the parts going out meanwhile)
    double to_reply { 0 };  // posted: from the start; message channel: from the encoding's end
};

std::optional<WindowTimes> window_upload_ms(WindowSession& session, std::string const& script)
{
    std::vector<double> encode, to_reply;
    for (int round = 0; round < ROUNDS; ++round) {
        auto outcome = session.async_script(script);
        if (!outcome.is_array() || outcome.size() != 4 || outcome[2] != true) {
            std::fprintf(stderr, "the upload failed: %s\n", outcome.dump().substr(0, 400).c_str());
            return std::nullopt;
        }
        encode.push_back(outcome[0].get<double>());
        to_reply.push_back(outcome[1].get<double>());
    }
    return WindowTimes { median(encode), median(to_reply) };
}

}

int main()
{
    if (!has_display())
        return 1;
    Environment env;
    FakeServer server(env);
    if (!use_server(env, server))
        return 1;
    WindowSession session(env);
    if (!open_window(session))
        return 1;
    auto invoke = [&](std::string const& cmd, json const& args) {
        json const request = { { "cmd", cmd }, { "args", args } };
        return session.async_script("window.webkit.messageHandlers.tarnu.postMessage(" + request.dump()
            + ").then(r => done(JSON.parse(r)), e => done({rejected: String(e)}));");
    };
    invoke("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    invoke("unlock_database", { { "password", "window-upload-bench" } });
    auto debtor = invoke(
        "insert_debtor", { { "input", { { "name", "Ada" }, { "surname", "Bench" }, { "data", json::object() } } } });
    if (!debtor.contains("ok")) {
        std::fprintf(stderr, "no debtor: %s\n", debtor.dump().c_str());
        return 1;
    }
    std::ifstream bundle_file(TARNU_BENCH_PAGE_SCRIPT);
    std::string const bundle((std::istreambuf_iterator<char>(bundle_file)), std::istreambuf_iterator<char>());
    if (bundle.empty()) {
        std::fprintf(stderr, "no page bundle at %s\n", TARNU_BENCH_PAGE_SCRIPT);
        return 1;
    }
    std::string const prelude = "const SIZE = " + std::to_string(SIZE) + ", DEBTOR = '"
        + debtor["ok"]["id"].get<std::string>() + "';\nconst pageEventHook = window.__tarnuEvent;\n" + bundle
        + "\nwindow.__tarnuEvent = pageEventHook;\n" + PAGE_SETUP;

    auto const has_channel = session.async_script("done(typeof window.__tarnuSendPart === 'function')");
    auto const posted = window_upload_ms(session, prelude + POSTED_UPLOAD);
    auto const without_channel = window_upload_ms(session, prelude + POSTED_WITHOUT_CHANNEL);
    auto const message = window_upload_ms(session, prelude + MESSAGE_UPLOAD);
    double const floor = native_store_ms();
    if (!posted || !without_channel || !message || floor <= 0)
        return 1;
    if (has_channel != true)
        std::fprintf(stderr, "the page has no upload channel: its upload is posted in parts\n");

    std::printf("10 MiB upload_document, median of %d\n", ROUNDS);
    std::printf("  native parse + store (floor)          %8.1f ms\n", floor);
    std::printf("  window, page's upload: bytes encoded   %8.1f ms (parts going out meanwhile)\n", posted->encode);
    std::printf("  window, page's upload: to the reply    %8.1f ms\n", posted->to_reply);
    std::printf("  window, parts posted (no channel)      %8.1f ms\n", without_channel->to_reply);
    std::printf("  window, message channel text: encode  %8.1f ms\n", message->encode);
    std::printf("  window, message channel text: reply   %8.1f ms\n", message->to_reply);
    double const posted_total = posted->to_reply;
    double const message_total = message->encode + message->to_reply;
    std::printf("ratio page's upload / floor:      %.2f (target <= 3)\n", posted_total / floor);
    std::printf("ratio parts posted / floor:       %.2f\n", without_channel->to_reply / floor);
    std::printf("ratio message channel / floor:     %.2f\n", message_total / floor);
    return 0;
}

// window_upload_bench: a 10 MiB document uploaded from the real window's page (the bytes encoded
// as the page encodes them, the request posted in parts to the page's own /ipc, stored, the reply
// back in the page), beside the native parse and store of the same request in this process: the floor.
// The message channel's text path, which large requests took before, is timed too.
//
// Needs an X display (run under xvfb-run) and the built tarnu-agent and tarnu-fake-server.
#include "app/ipc/record_tables.h"
#include "db_fixture.h"
#include "json/ipc_json.h"
#include "records/documents.h"
#include "window_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace tarnu::test::window;

constexpr std::size_t SIZE = 10 * 1024 * 1024;
constexpr int ROUNDS = 5;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The page's encoder (api/byte-json.ts), request pieces (api/documents.ts) and its parts posted
// side by side (api/bridge.ts).
constexpr char const* PAGE_ENCODER = R"(
const PACKED = new Uint32Array(256), LENGTH = new Uint8Array(256);
for (let value = 0; value < 256; value++) {
  const text = `${value},`;
  let packed = 0;
  for (let i = text.length - 1; i >= 0; i--) packed = packed * 256 + text.charCodeAt(i);
  PACKED[value] = packed;
  LENGTH[value] = text.length;
}
const encode = (bytes) => {
  const out = new Uint8Array(bytes.length * 4 + 4);
  let at = 0;
  out[at++] = 0x5b;
  for (let i = 0; i < bytes.length; i++) {
    const packed = PACKED[bytes[i]];
    out[at] = packed; out[at + 1] = packed >>> 8; out[at + 2] = packed >>> 16; out[at + 3] = packed >>> 24;
    at += LENGTH[bytes[i]];
  }
  if (bytes.length > 0) at--;
  out[at++] = 0x5d;
  return out.subarray(0, at);
};
const bytes = new Uint8Array(SIZE).map((_, i) => (i * 7919) % 256);
const pieces = () => {
  const encoder = new TextEncoder();
  return ['{"cmd":"upload_document","args":', encoder.encode('{"input":{"file_content":'), encode(bytes),
    encoder.encode(',"entity_id":"' + DEBTOR + '","entity_type":"debtor","file_name":"scan.pdf","file_type":"application/pdf","category":"contract","is_primary":false}}'), '}'];
};
const PART_BYTES = 4 << 20;
const requestParts = (parts) => {
  const encoder = new TextEncoder();
  const out = [];
  let group = [], size = 0;
  const flush = () => {
    if (group.length === 1) out.push(group[0]);
    else if (group.length > 1) {
      const joined = new Uint8Array(size);
      let at = 0;
      for (const slice of group) { joined.set(slice, at); at += slice.length; }
      out.push(joined);
    }
    group = []; size = 0;
  };
  for (const part of parts) {
    const bytes = typeof part === 'string' ? encoder.encode(part) : part;
    for (let at = 0; at < bytes.length; at += PART_BYTES) {
      const slice = bytes.subarray(at, at + PART_BYTES);
      if (size + slice.length > PART_BYTES) flush();
      group.push(slice); size += slice.length;
    }
  }
  flush();
  return out;
};
let nextUpload = 1;
const post = (url, body) => new Promise((resolve) => {
  const request = new XMLHttpRequest();
  request.open('POST', url);
  request.setRequestHeader('Content-Type', 'application/json');
  request.onload = () => resolve(request.status === 202 ? null : request.responseText);
  request.onerror = () => resolve('no answer');
  request.send(body);
});
const postInParts = async (pieces) => {
  const id = Date.now().toString(36) + '-' + nextUpload++;
  const size = pieces.reduce((sum, piece) => sum + piece.length, 0);
  let at = 0;
  const replies = await Promise.all(pieces.map((piece, index) => {
    const url = '/ipc?upload=' + id + '&part=' + index + '&parts=' + pieces.length + '&at=' + at + '&size=' + size;
    at += piece.length;
    return post(url, piece);
  }));
  return replies.find((reply) => reply !== null);
};
)";

// One upload in parts posted side by side: [encode ms, post-to-reply ms, reply ok, reply].
constexpr char const* POSTED_UPLOAD = R"(
const started = performance.now();
const body = requestParts(pieces());
const encoded = performance.now();
postInParts(body).then((reply) => done([encoded - started, performance.now() - encoded, JSON.parse(reply).ok !== undefined, reply.slice(0, 200)]));
)";

// The same through the message channel as one string, the way large requests went before.
constexpr char const* MESSAGE_UPLOAD = R"(
const started = performance.now();
const decoder = new TextDecoder();
const text = pieces().map((part) => (typeof part === 'string' ? part : decoder.decode(part))).join('');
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
    double encode { 0 };
    double to_reply { 0 };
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
    if (Display::get().name().empty()) {
        std::fprintf(stderr, "no X display: run under xvfb-run\n");
        return 1;
    }
    Environment env;
    FakeServer server(env);
    auto url = server.url();
    if (!url) {
        std::fprintf(stderr, "%s\n", url.error().c_str());
        return 1;
    }
    env.server_url = *url;
    WindowSession session(env);
    if (auto opened = session.open(); !opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    auto invoke = [&](std::string const& cmd, json const& args) {
        json const request = { { "cmd", cmd }, { "args", args } };
        return session.async_script("window.webkit.messageHandlers.tarnu.postMessage(" + request.dump()
            + ").then(r => done(JSON.parse(r)), e => done({rejected: String(e)}));");
    };
    invoke("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    invoke("unlock_database", { { "password", "window-upload-bench" } });
    auto debtor = invoke("insert_debtor", { { "input", { { "name", "Ada" }, { "surname", "Bench" }, { "data", json::object() } } } });
    if (!debtor.contains("ok")) {
        std::fprintf(stderr, "no debtor: %s\n", debtor.dump().c_str());
        return 1;
    }
    std::string const prelude = "const SIZE = " + std::to_string(SIZE) + ", DEBTOR = '" + debtor["ok"]["id"].get<std::string>() + "';\n" + PAGE_ENCODER;

    auto const posted = window_upload_ms(session, prelude + POSTED_UPLOAD);
    auto const message = window_upload_ms(session, prelude + MESSAGE_UPLOAD);
    double const floor = native_store_ms();
    if (!posted || !message || floor <= 0)
        return 1;

    std::printf("10 MiB upload_document, median of %d\n", ROUNDS);
    std::printf("  native parse + store (floor)          %8.1f ms\n", floor);
    std::printf("  window, posted in parts: encode        %8.1f ms\n", posted->encode);
    std::printf("  window, posted in parts: to the reply  %8.1f ms\n", posted->to_reply);
    std::printf("  window, message channel text: encode  %8.1f ms\n", message->encode);
    std::printf("  window, message channel text: reply   %8.1f ms\n", message->to_reply);
    double const posted_total = posted->encode + posted->to_reply;
    double const message_total = message->encode + message->to_reply;
    std::printf("ratio posted in parts / floor:    %.2f (target <= 3)\n", posted_total / floor);
    std::printf("ratio message channel / floor:     %.2f\n", message_total / floor);
    return 0;
}

// window_reply_bench: a long list's reply through the real window's bridge, as the page's own
// bridge code takes it (bundled from frontend/src/api/bridge.ts): get_primary_debtors at 10,000
// debtors (3.6 MB of text), from the call to its whole value (`call`) and to its first rows
// (`callList`). Beside it, in the same rounds, the floor: the time to the reply's first answer
// (the command's own time to its first rows) plus the page's JSON.parse of the same text, which
// no way of carrying it can avoid. And the transport alone: the whole reply as one answer, and
// its text in pieces without parsing. Interleaved rounds; medians, spread and ratios printed.
//
//   window_reply_bench [--debtors 10000] [--rounds 9]
//
// Needs an X display (run under xvfb-run) and the built tarnu-agent and tarnu-fake-server.
#include "window_records.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace tarnu::bench::window;
using tarnu::bench::die;

constexpr char const* PASSWORD = "window-reply-bench";
constexpr char const* PASSPHRASE = "window reply bench";

// One round: [call to value, callList to first rows, callList to value, first answer, parse of
// the text, whole reply as one answer, text in pieces], ms; then the rows of both.
constexpr char const* ROUND = R"(
const handlers = window.webkit.messageHandlers;
const now = () => performance.now();
let t = now();
const value = await TarnuReply.call('get_primary_debtors');
const toValue = now() - t;
t = now();
let toFirst = null;
const listed = await TarnuReply.callList('get_primary_debtors', {}, 21, () => { toFirst = now() - t; });
const listValue = now() - t;
t = now();
const head = await handlers.tarnu.postMessage({ cmd: 'get_primary_debtors', args: {}, pieces: true });
const firstAnswer = now() - t;
const parts = [head.slice(head.indexOf('\n') + 1)];
if (head.startsWith('\x1e')) {
  const id = Number(head.slice(1, head.indexOf('\n')));
  for (;;) {
    const more = await handlers.tarnuMore.postMessage(id);
    if (!more.startsWith('\x1e')) { parts.push(more); break; }
    parts.push(more.slice(1));
  }
}
const inPieces = now() - t;
const text = parts.join('');
t = now();
JSON.parse(text);
const parse = now() - t;
t = now();
await handlers.tarnu.postMessage({ cmd: 'get_primary_debtors', args: {} });
const oneAnswer = now() - t;
return [toValue, toFirst ?? listValue, listValue, firstAnswer, parse, oneAnswer, inPieces, value.length, listed.length];
)";
constexpr int FIGURES = 7;

}

int main(int argc, char** argv)
{
    int debtors = 10'000;
    int rounds = 9;
    debtors_and_rounds(argc, argv, debtors, rounds);
    if (debtors < 1 || rounds < 1)
        die("--debtors and --rounds need at least 1");
    if (!has_display())
        return 1;

    std::ifstream bundle_file(TARNU_BENCH_REPLY_SCRIPT);
    std::string const bundle((std::istreambuf_iterator<char>(bundle_file)), std::istreambuf_iterator<char>());
    if (bundle.empty())
        die(std::string("no page bundle at ") + TARNU_BENCH_REPLY_SCRIPT);

    Environment env;
    FakeServer server(env);
    if (!use_server(env, server))
        return 1;
    WindowSession session(env);
    if (!open_window(session) || !pass_gates(env, session, PASSWORD, PASSPHRASE))
        return 1;
    auto raw = open_window_database(env, session, PASSWORD);
    add_debtors(raw.handle(), window_organization(session), 0, debtors);
    if (!reload_past_gates(session))
        return 1;
    // The bundle's own event hook would replace the page's.
    std::string const prelude = "const pageEventHook = window.__tarnuEvent;\n" + bundle
        + "\nwindow.__tarnuEvent = pageEventHook;\nwindow.TarnuReply = TarnuReply;\n";
    if (session.async_script(async_body(prelude + "return true;")) != true)
        die("the page bundle did not load");

    std::vector<double> figures[FIGURES], ratio, list_ratio;
    for (int round = 0; round <= rounds; ++round) {
        auto measured = session.async_script(async_body(ROUND));
        if (!measured.is_array() || measured.size() != FIGURES + 2 || measured[FIGURES] != debtors
            || measured[FIGURES + 1] != debtors)
            die("the round failed: " + measured.dump().substr(0, 400));
        if (round == 0)
            continue;  // warms the page cache and the bundle's code
        for (int i = 0; i < FIGURES; ++i)
            figures[i].push_back(measured[i].get<double>());
        double const floor = measured[3].get<double>() + measured[4].get<double>();
        ratio.push_back(measured[0].get<double>() / floor);
        list_ratio.push_back(measured[2].get<double>() / floor);
    }
    char const* const names[FIGURES] = { "page's call, to the whole value", "page's callList, to its first rows",
        "page's callList, to the whole value", "first answer (the command's first rows)", "JSON.parse of the text",
        "whole reply as one answer, text", "reply in pieces, text" };
    std::printf("get_primary_debtors at %d debtors through the window's bridge, median of %d rounds (spread)\n",
        debtors, rounds);
    for (int i = 0; i < FIGURES; ++i) {
        auto const figure = spread(figures[i]);
        std::printf("  %-42s %8.1f ms (%.1f to %.1f)\n", names[i], figure.median, figure.low, figure.high);
    }
    auto const r = spread(ratio);
    auto const l = spread(list_ratio);
    std::printf("ratio call / floor (first answer + parse):     %.2f (%.2f to %.2f)\n", r.median, r.low, r.high);
    std::printf("ratio callList / floor (first answer + parse): %.2f (%.2f to %.2f)\n", l.median, l.low, l.high);
    return 0;
}

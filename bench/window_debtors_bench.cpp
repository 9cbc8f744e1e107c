// window_debtors_bench: the Debtors page of the real window at 1, 1,000, 10,000 and 100,000
// debtors, from the click on its sidebar entry to its first row on screen, beside a bare page in
// the same window that makes the calls the page waits for before its first row (the orphan
// clean-up and the list's first piece) over the same bridge and renders the same rows as a plain
// table: the floor. Both are timed in the page (performance.now, up to the frame that draws the
// first row), interleaved, and their medians, spread and ratios printed, with the ratio of the
// largest page to the smallest of at least 1,000 debtors. Then the page settled (every read it
// makes replied and the frame after it), and its ratio at 10,000 debtors to the page with one.
// Beside them, where the page's reads go: each command's round trip (the list's whole text, its
// first piece and all its pieces), and the list reply's parse. After the largest page has shown,
// the resident memory of the window's process and its web process.
//
// Debtors are added between the scales straight into the window's database (window_records.h):
// every tenth owes in two currencies.
//
//   window_debtors_bench [--debtors 1,1000,10000,100000] [--rounds 7]
//
// Needs an X display (run under xvfb-run) and the built tarnu-agent and tarnu-fake-server.
#include "window_records.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tarnu::bench::window;
using nlohmann::json;
using tarnu::bench::die;

constexpr char const* PASSWORD = "window-debtors-bench";
constexpr char const* PASSPHRASE = "window debtors bench";

// Leaves the Debtors page for another screen of the shell.
constexpr char const* LEAVE = R"(
const away = [...document.querySelectorAll('.sidebar a')].find((a) => a.textContent.trim() === 'Settings');
away.click();
while (document.querySelector('.debtors-page')) await frame();
await frame();
return true;
)";

// [ms from the click to the frame that draws the first row (its callbacks find the row in the
// document, as the floor's find its table), rows rendered, ms from the click until the page has
// settled: every request it made replied (the clean-up, the list and its pieces, roles and
// totals) and the frame after]. Waiting for it also keeps the page's later work out of the next
// measurement.
constexpr char const* PAGE = R"(
const handlers = [window.webkit.messageHandlers.tarnu, window.webkit.messageHandlers.tarnuMore];
const posts = handlers.map((handler) => handler.postMessage);
let pending = 0;
const asked = new Set();
handlers.forEach((handler, i) => {
  handler.postMessage = (message) => {
    pending++;
    if (i === 0) asked.add(message.cmd);
    return posts[i].call(handler, message).finally(() => { pending--; });
  };
});
const link = [...document.querySelectorAll('.sidebar a')].find((a) => a.textContent.trim() === 'Debtors');
try {
  const started = performance.now();
  link.click();
  await frame();
  while (!document.querySelector('.debtors-page__table tbody tr[data-row="0"]')) await frame();
  const elapsed = performance.now() - started;
  await frame();
  const rows = document.querySelectorAll('.debtors-page__table tbody tr[data-row]').length;
  while (!asked.has('get_primary_debtor_relations') || !asked.has('get_debtor_debt_totals') || pending > 0) await frame();
  await frame();
  return [elapsed, rows, performance.now() - started];
} finally {
  handlers.forEach((handler, i) => { handler.postMessage = posts[i]; });
}
)";

// A list's reply in pieces (the window's way for long replies): [ms to its first piece, ms to the
// whole, the whole text, the first piece's text]; `taken` gets the first piece's text first.
constexpr char const* PIECED = R"(
const pieced = async (cmd, taken = () => undefined) => {
  const started = performance.now();
  const head = await window.webkit.messageHandlers.tarnu.postMessage({ cmd, args: {}, pieces: true });
  const first = performance.now() - started;
  taken(head.startsWith('\x1e') ? head.slice(head.indexOf('\n') + 1) : head);
  if (!head.startsWith('\x1e')) return [first, first, head, head];
  const lineEnd = head.indexOf('\n');
  const id = Number(head.slice(1, lineEnd));
  const parts = [head.slice(lineEnd + 1)];
  for (;;) {
    const more = await window.webkit.messageHandlers.tarnuMore.postMessage(id);
    if (!more.startsWith('\x1e')) {
      parts.push(more);
      break;
    }
    parts.push(more.slice(1));
  }
  return [first, performance.now() - started, parts.join(''), parts[0]];
};
// The first `count` records of a list reply's text so far.
const leading = (text, count) => {
  let depth = 0, inText = false, records = 0;
  for (let i = 7; i < text.length; i++) {
    const c = text[i];
    if (inText) { if (c === '\\') i++; else if (c === '"') inText = false; }
    else if (c === '"') inText = true;
    else if (c === '{' || c === '[') depth++;
    else if ((c === '}' || c === ']') && --depth === 0 && ++records === count) return JSON.parse('[' + text.slice(7, i + 1) + ']');
  }
  return JSON.parse(text).ok.slice(0, count);
};
)";

// What the page waits for before its first row, over the same bridge: the orphan clean-up, then
// the list's first piece, and ROWS rows of the same columns as a plain table laid over the page:
// [ms to the frame after it is in the document, debtors listed]. The rest of the list, the roles
// and the totals the page asks for after its first row are taken here after the timing too, so
// that neither side leaves more work to the next.
constexpr char const* FLOOR = R"(
const started = performance.now();
await call('cleanup_orphaned_related_debtors');
let drawn;
const list = pieced('get_primary_debtors', (head) => {
  const host = document.createElement('div');
  host.style.cssText = 'position:fixed;inset:0;overflow:auto;background:#fff;z-index:1000';
  const table = document.createElement('table');
  const body = document.createElement('tbody');
  for (const debtor of leading(head, ROWS)) {
    const row = body.insertRow();
    for (const text of [debtor.surname + ', ' + debtor.name, debtor.email ?? '-', debtor.phone ?? '-', '0', '', '', ''])
      row.insertCell().textContent = text;
  }
  table.append(body);
  host.append(table);
  document.body.append(host);
  drawn = frame().then(() => [performance.now() - started, host]);
});
const [, , whole] = await list;
const [elapsed, host] = await drawn;
const count = JSON.parse(whole).ok.length;
await Promise.all([call('get_primary_debtor_relations'), call('get_debtor_debt_totals')]);
host.remove();
return [elapsed, count];
)";

// The page's own requests on its way to the first row: [[command, ms from the click to the request,
// to its reply], ..., ["first row", ms]]. The bridge's handler is wrapped for this run only.
constexpr char const* TRACE = R"(
const handler = window.webkit.messageHandlers.tarnu;
const post = handler.postMessage;
const link = [...document.querySelectorAll('.sidebar a')].find((a) => a.textContent.trim() === 'Debtors');
const trace = [];
const started = performance.now();
handler.postMessage = (message) => {
  const entry = [message.cmd, performance.now() - started, null];
  trace.push(entry);
  return post.call(handler, message).finally(() => { entry[2] = performance.now() - started; });
};
try {
  link.click();
  while (!document.querySelector('.debtors-page__table tbody tr[data-row="0"]')) await frame();
  trace.push(['first row in the document', performance.now() - started]);
  await frame();
  trace.push(['the frame after it', performance.now() - started]);
  await call('get_debtor_count');
} finally {
  handler.postMessage = post;
}
return trace;
)";

// Where the page's reads go, one after another: [clean-up, list round trip (the command and its
// whole text's way to the page), the list's first piece, all its pieces, the list's parse, roles,
// totals] in ms, and the list's text in MB. The pieces are read first, right after the clean-up,
// as the page reads them.
constexpr char const* READS = R"(
const post = (cmd) => window.webkit.messageHandlers.tarnu.postMessage({ cmd, args: {} });
const timed = async (work) => { const t = performance.now(); const value = await work(); return [performance.now() - t, value]; };
const [cleanup] = await timed(() => post('cleanup_orphaned_related_debtors'));
const [first, all] = await pieced('get_primary_debtors');
const [trip, text] = await timed(() => post('get_primary_debtors'));
const [parse] = await timed(async () => JSON.parse(text));
const [roles] = await timed(() => post('get_primary_debtor_relations'));
const [totals] = await timed(() => post('get_debtor_debt_totals'));
return [cleanup, trip, first, all, parse, roles, totals, text.length / 1e6];
)";
constexpr int READ_FIGURES = 8;
char const* const READ_NAMES[] = { "clean-up", "list round trip", "list first piece", "list in pieces", "list parse",
    "roles", "totals" };

struct Scale {
    int debtors = 0;
    int rendered = 0;
    std::vector<double> page_ms, floor_ms, ratio, settled_ms;
    std::vector<double> reads[READ_FIGURES];
    json trace;
};

}

int main(int argc, char** argv)
{
    std::vector<int> scales { 1, 1'000, 10'000, 100'000 };
    int rounds = 7;
    tarnu::bench::Options options(argc, argv);
    while (auto name = options.next()) {
        if (*name == "--debtors")
            scales = tarnu::bench::numbers<int>(options.value());
        else if (*name == "--rounds")
            rounds = options.integer();
        else
            die("unknown option " + *name + " (--debtors N,N,... --rounds N)");
    }
    std::sort(scales.begin(), scales.end());
    if (scales.empty() || scales.front() <= 0 || rounds < 1)
        die("--debtors needs counts above 0 and --rounds at least 1");

    if (!has_display())
        return 1;
    Environment env;
    FakeServer server(env);
    if (!use_server(env, server))
        return 1;
    WindowSession session(env);
    if (!open_window(session))
        return 1;
    auto run = [&](std::string const& body) {
        return session.async_script(async_body(std::string(CALL) + PIECED + body));
    };
    if (!pass_gates(env, session, PASSWORD, PASSPHRASE))
        return 1;

    auto raw = open_window_database(env, session, PASSWORD);
    auto const organization = window_organization(session);

    if (!reload_past_gates(session))
        return 1;

    std::vector<Scale> measured;
    std::optional<Resident> host_memory, web_memory;
    int seeded = 0;
    for (int debtors : scales) {
        auto const started = tarnu::bench::Clock::now();
        add_debtors(raw.handle(), organization, seeded, debtors);
        seeded = debtors;
        std::fprintf(stderr, "seeded %d debtors in %.1f s\n", debtors, tarnu::bench::seconds_since(started));

        Scale scale;
        scale.debtors = debtors;
        for (int round = 0; round <= rounds; ++round) {
            if (run(LEAVE) != true)
                die("could not leave the Debtors page");
            auto page = run(PAGE);
            if (!page.is_array())
                die("the Debtors page failed: " + page.dump().substr(0, 400));
            scale.rendered = page[1].get<int>();
            if (debtors == scales.back() && round == 0) {
                host_memory = resident("tarnu-agent", env);
                web_memory = resident("WebKitWebProces", env);
            }
            auto floor = run("const ROWS = " + std::to_string(scale.rendered) + ";\n" + FLOOR);
            if (!floor.is_array() || floor[1] != debtors)
                die("the bare page failed: " + floor.dump().substr(0, 400));
            auto reads = run(READS);
            if (!reads.is_array() || reads.size() != READ_FIGURES)
                die("the reads failed: " + reads.dump().substr(0, 400));

            if (round == 0)
                continue;  // the first round warms the page cache and the bundle's code
            scale.page_ms.push_back(page[0].get<double>());
            scale.floor_ms.push_back(floor[0].get<double>());
            scale.ratio.push_back(scale.page_ms.back() / scale.floor_ms.back());
            scale.settled_ms.push_back(page[2].get<double>());
            for (int i = 0; i < READ_FIGURES; ++i)
                scale.reads[i].push_back(reads[i].get<double>());
        }
        if (run(LEAVE) != true)
            die("could not leave the Debtors page");
        scale.trace = run(TRACE);
        measured.push_back(std::move(scale));
    }

    std::printf("Debtors page in the real window, click to first row, median of %d rounds (spread)\n", rounds);
    for (auto const& scale : measured) {
        auto const floor = spread(scale.floor_ms);
        auto const page = spread(scale.page_ms);
        auto const ratio = spread(scale.ratio);
        std::printf("  %7d debtors, %d rows rendered\n", scale.debtors, scale.rendered);
        std::printf("    bare page, same calls and rows (floor)  %8.1f ms (%.1f to %.1f)\n", floor.median, floor.low,
            floor.high);
        std::printf("    Debtors page                            %8.1f ms (%.1f to %.1f)\n", page.median, page.low,
            page.high);
        std::printf("    ratio page / floor                      %8.2f (%.2f to %.2f)\n", ratio.median, ratio.low,
            ratio.high);
        auto const settled = spread(scale.settled_ms);
        std::printf("    Debtors page settled                    %8.1f ms (%.1f to %.1f)\n", settled.median,
            settled.low, settled.high);
        std::printf("    the reads, one after another (ms):");
        for (int i = 0; i < READ_FIGURES - 1; ++i)
            std::printf(" %s %.1f;", READ_NAMES[i], median(scale.reads[i]));
        std::printf(" list text %.1f MB\n", median(scale.reads[READ_FIGURES - 1]));
        std::printf("    one opening of the page, ms from the click:");
        for (auto const& step : scale.trace)
            if (step.is_array() && step.size() == 3 && step[2].is_number())
                std::printf(" %s %.0f to %.0f;", step[0].get<std::string>().c_str(), step[1].get<double>(),
                    step[2].get<double>());
            else if (step.is_array() && step.size() == 2)
                std::printf(" %s %.0f;", step[0].get<std::string>().c_str(), step[1].get<double>());
        std::printf("\n");
    }
    // The first row against the smallest page of at least a thousand debtors; the settled page
    // at ten thousand against the page with one.
    auto const at = [&](auto pick) { return std::find_if(measured.begin(), measured.end(), pick); };
    auto const smallest = at([](Scale const& scale) { return scale.debtors >= 1'000; });
    if (smallest != measured.end() && smallest != measured.end() - 1) {
        auto const small = spread(smallest->page_ms);
        auto const large = spread(measured.back().page_ms);
        std::printf("ratio page at %d / page at %d debtors: %.2f (%.2f to %.2f; target <= 3, and <= 1000 ms)\n",
            measured.back().debtors, smallest->debtors, large.median / small.median, large.low / small.high,
            large.high / small.low);
    }
    auto const one = at([](Scale const& scale) { return scale.debtors == 1; });
    auto const ten_thousand = at([](Scale const& scale) { return scale.debtors == 10'000; });
    if (one != measured.end() && ten_thousand != measured.end()) {
        auto const small = spread(one->settled_ms);
        auto const large = spread(ten_thousand->settled_ms);
        std::printf("ratio settled page at 10000 / page at 1 debtor: %.2f (%.2f to %.2f; target <= 1.5)\n",
            large.median / small.median, large.low / small.high, large.high / small.low);
    }
    if (host_memory && web_memory) {
        std::printf("memory after the page at %d debtors first showed, resident now / peak (MiB):\n", scales.back());
        std::printf("  window process %.0f / %.0f, web process %.0f / %.0f, together %.0f / %.0f (target < 1024)\n",
            host_memory->now_kib / 1024.0, host_memory->peak_kib / 1024.0, web_memory->now_kib / 1024.0,
            web_memory->peak_kib / 1024.0, (host_memory->now_kib + web_memory->now_kib) / 1024.0,
            (host_memory->peak_kib + web_memory->peak_kib) / 1024.0);
    }
    return 0;
}

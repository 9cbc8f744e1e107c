// window_screens_bench: the Plan, Actions and Debtors screens of the real window with one debtor
// (the floor) and with 10,000, from the click on the sidebar entry to the screen settled: every
// bridge request answered and the frames after it drawn; and, timed the same way from the typed
// text, the Debtors page's search for "Okafor" and the event dialog's debtor picker as "kova" is
// typed into it a key at a time. Each debtor has a payment due this month and every fifth a
// follow-up, so the Plan's month and its next-30-days lists, and the Actions list, grow with the
// register; surnames come from a short list of real ones, so the searches match a share of it.
// Timed in the page (performance.now); medians, spread and the ratio of each screen to itself
// at one debtor printed.
//
//   window_screens_bench [--debtors 10000] [--rounds 5]
//
// Needs an X display (run under xvfb-run) and the built tarnu-agent and tarnu-fake-server.
#include "window_records.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace tarnu::bench::window;
using tarnu::bench::die;

constexpr char const* PASSWORD = "window-screens-bench";
constexpr char const* PASSPHRASE = "window screens bench";
constexpr char const* SCREENS[] = { "Plan", "Actions", "Debtors", "Search", "Picker" };
// What the picker is given, a key at a time.
constexpr char const* PICKER_TERMS[] = { "k", "ko", "kov", "kova" };
// The first is the one debtor of the floor, so both of its searches find it.
constexpr char const* SURNAMES[]
    = { "Okafor-Kovacs", "Smith", "Kovacs", "Okafor", "Kovalenko", "Novak", "Garcia", "Nguyen", "Okonkwo", "Schmidt",
          "Kowalski", "Rossi", "Dubois", "Jensen", "Silva", "Murphy", "Kaur", "Tanaka", "Ivanova", "Brown" };

// Counts the bridge's requests in flight, so a measurement ends when the screen's reads are
// answered: the commands, and the requests for the rest of a reply that comes in pieces.
constexpr char const* COUNT_REQUESTS = R"(
const handler = window.webkit.messageHandlers.tarnu;
const more = window.webkit.messageHandlers.tarnuMore;
if (!window.__pending) {
  // The wrappers are held, or the engine may hand the page fresh ones without the counting.
  window.__pending = { n: 0, log: [], since: 0, held: [window.webkit, window.webkit.messageHandlers, handler, more] };
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    const pending = window.__pending;
    const entry = [message.cmd, performance.now() - pending.since, null];
    pending.log.push(entry);
    pending.n++;
    return post(message).finally(() => { pending.n--; entry[2] = performance.now() - pending.since; });
  };
  if (more) {
    const postMore = more.postMessage.bind(more);
    more.postMessage = (message) => {
      const pending = window.__pending;
      pending.n++;
      return postMore(message).finally(() => { pending.n--; });
    };
  }
}
return true;
)";

// Leaves for the Settings screen and waits until it has settled.
constexpr char const* LEAVE = R"(
const away = [...document.querySelectorAll('.sidebar a')].find((a) => a.textContent.trim() === 'Settings');
away.click();
while (!document.querySelector('.settings-page') || window.__pending.n > 0) await frame();
await frame();
return true;
)";

// Opens SCREEN by its sidebar entry and waits until it has settled: its reads answered, its
// content in the page and the frames after it drawn.
constexpr char const* SETTLE = R"(
const ready = {
  Plan: () => document.querySelector('.fc-daygrid-day') && !document.querySelector('.plan-page__muted')?.textContent.startsWith('Loading'),
  Actions: () => document.querySelector('.actions-page__table, .actions-page .page-state__icon'),
  Debtors: () => document.querySelector('.debtors-page__table tbody tr[data-row]'),
}[SCREEN];
// A reply may start further reads (a list's roles and totals once it is in): settled when three
// frames in a row find the content in the page and nothing in flight (the two after it drawn).
const settled = async () => {
  await frame();
  for (let quiet = 0; quiet < 3;) {
    await frame();
    quiet = ready() && window.__pending.n === 0 ? quiet + 1 : 0;
  }
};
const measured = (started, log) => [performance.now() - started, document.getElementsByTagName('*').length, log.map((entry) => entry.slice())];
const timing = () => {
  const log = [];
  window.__pending.log = log;
  window.__pending.since = performance.now();
  return [window.__pending.since, log];
};
const open = () => [...document.querySelectorAll('.sidebar a')].find((a) => a.textContent.trim() === SCREEN).click();
// What a key press does to a controlled React field: the value changes and input fires.
const type = (field, text) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, text);
  field.dispatchEvent(new Event('input', { bubbles: true }));
};
)";

// [[ms from the click on SCREEN's entry to the second frame after it settled, DOM elements in the
// page then, [[command, ms to its request, to its reply], ...]]].
constexpr char const* OPEN = R"(
const [started, log] = timing();
open();
await settled();
return [measured(started, log)];
)";

// The Debtors page settled, then [[ms from "Okafor" typed into its search to the frame after
// the matches are drawn, elements, requests]].
constexpr char const* SEARCH = R"(
open();
await settled();
const field = document.querySelector('.debtors-page input[placeholder^="Search by name"]');
field.focus();
const [started, log] = timing();
type(field, 'Okafor');
await settled();
return [measured(started, log)];
)";

// The Plan's event dialog settled, then for each of TERMS typed a key at a time into its debtor
// picker: [ms from the key to the frame after the matches are drawn, elements, requests].
constexpr char const* PICKER = R"(
open();
await settled();
[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'New Event').click();
while (!document.querySelector('#event-debtor')) await frame();
const field = document.querySelector('#event-debtor');
field.focus();
const times = [];
for (const term of TERMS) {
  const [started, log] = timing();
  type(field, term);
  await settled();
  times.push(measured(started, log));
}
[...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === 'Cancel').click();
while (document.querySelector('[role="dialog"]')) await frame();
return times;
)";

// Gives debtors [from, to) the surnames of the list, in turn.
void name_debtors(sqlite3* db, int from, int to)
{
    BulkWriter writer(db);
    auto* rename = writer.prepare("UPDATE debtors SET surname = ?1 WHERE id = ?2");
    for (int i = from; i < to; ++i) {
        BulkWriter::bind(rename, 1, SURNAMES[i % std::size(SURNAMES)]);
        BulkWriter::bind(rename, 2, bench_debtor_id(i));
        writer.step(rename);
    }
    writer.commit();
}

std::string this_month()
{
    std::time_t const now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[8];
    std::strftime(text, sizeof text, "%Y-%m", &local);
    return text;
}

struct Measured {
    std::vector<double> ms;
    double elements = 0;
    nlohmann::json requests;  // of the last round
};

}

int main(int argc, char** argv)
{
    int debtors = 10'000;
    int rounds = 5;
    debtors_and_rounds(argc, argv, debtors, rounds);
    if (debtors < 2 || rounds < 1)
        die("--debtors needs at least 2 and --rounds at least 1");

    if (!has_display())
        return 1;
    Environment env;
    FakeServer server(env);
    if (!use_server(env, server))
        return 1;
    WindowSession session(env);
    if (!open_window(session))
        return 1;
    auto run = [&](std::string const& body) { return session.async_script(async_body(std::string(CALL) + body)); };
    if (!pass_gates(env, session, PASSWORD, PASSPHRASE))
        return 1;
    auto raw = open_window_database(env, session, PASSWORD);
    auto const organization = window_organization(session);
    if (!reload_past_gates(session))
        return 1;
    if (run(COUNT_REQUESTS) != true)
        die("could not count the bridge's requests");

    std::string const month = this_month();
    std::vector<std::string> const terms(std::begin(PICKER_TERMS), std::end(PICKER_TERMS));
    // A screen's measurements: one, or the picker's one per term.
    auto measure_name = [&](std::string const& screen, std::size_t k) {
        return screen == "Picker" ? "Picker \"" + terms.at(k) + "\""
            : screen == "Search"  ? "Search \"Okafor\""
                                  : screen;
    };
    std::vector<std::string> measures;
    for (char const* screen : SCREENS)
        for (std::size_t k = 0; k < (std::string(screen) == "Picker" ? terms.size() : 1); ++k)
            measures.push_back(measure_name(screen, k));
    std::map<int, std::map<std::string, Measured>> results;
    int seeded = 0;
    for (int scale : { 1, debtors }) {
        add_debtors(raw.handle(), organization, seeded, scale);
        add_due_records(raw.handle(), seeded, scale, month);
        name_debtors(raw.handle(), seeded, scale);
        seeded = scale;
        for (int round = 0; round <= rounds; ++round) {
            for (char const* screen : SCREENS) {
                if (run(LEAVE) != true)
                    die("could not leave for the Settings screen");
                std::string const name = screen;
                std::string const script = name == "Search" ? SEARCH : name == "Picker" ? PICKER : OPEN;
                std::string const opens = name == "Search" ? "Debtors" : name == "Picker" ? "Plan" : name;
                auto opened = run("const SCREEN = '" + opens + "';\nconst TERMS = " + nlohmann::json(terms).dump()
                    + ";\n" + SETTLE + script);
                if (!opened.is_array() || opened.empty())
                    die(name + " did not settle: " + opened.dump().substr(0, 400));
                if (round == 0)
                    continue;  // the first round warms the bundle's code and the host's caches
                for (std::size_t k = 0; k < opened.size(); ++k) {
                    auto& measured = results[scale][measure_name(name, k)];
                    measured.ms.push_back(opened[k][0].get<double>());
                    measured.elements = opened[k][1].get<double>();
                    measured.requests = opened[k][2];
                }
            }
        }
    }

    std::printf("Screens of the real window, click to settled, median of %d rounds (spread)\n", rounds);
    for (auto const& measure : measures) {
        char const* screen = measure.c_str();
        auto const& one = results[1][measure];
        auto const& many = results[debtors][measure];
        auto const floor = spread(one.ms);
        auto const large = spread(many.ms);
        std::printf("  %s\n", screen);
        std::printf("    1 debtor (floor)   %8.1f ms (%.1f to %.1f), %.0f elements\n", floor.median, floor.low,
            floor.high, one.elements);
        std::printf("    %d debtors    %8.1f ms (%.1f to %.1f), %.0f elements\n", debtors, large.median, large.low,
            large.high, many.elements);
        std::printf("    ratio %.2f (%.2f to %.2f; target <= 1.5)\n", large.median / floor.median,
            large.low / floor.high, large.high / floor.low);
        std::printf("    its requests at %d debtors, ms from the click:", debtors);
        for (auto const& request : many.requests)
            if (request.is_array() && request.size() == 3 && request[2].is_number())
                std::printf(" %s %.0f to %.0f;", request[0].get<std::string>().c_str(), request[1].get<double>(),
                    request[2].get<double>());
        std::printf("\n");
    }
    return 0;
}

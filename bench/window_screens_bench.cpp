// window_screens_bench: the Plan, Actions and Debtors screens of the real window with one debtor
// (the floor) and with 10,000, from the click on the sidebar entry to the screen settled: every
// bridge request answered and the frames after it drawn. Each debtor has a payment due this month
// and every fifth a follow-up, so the Plan's month and its next-30-days lists, and the Actions
// list, grow with the register. Timed in the page (performance.now); medians, spread and the
// ratio of each screen to itself at one debtor printed.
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
constexpr char const* SCREENS[] = { "Plan", "Actions", "Debtors" };

// Counts the bridge's requests in flight, so a measurement ends when the screen's reads are answered.
constexpr char const* COUNT_REQUESTS = R"(
const handler = window.webkit.messageHandlers.tarnu;
if (!window.__pending) {
  // The wrappers are held, or the engine may hand the page fresh ones without the counting.
  window.__pending = { n: 0, log: [], since: 0, held: [window.webkit, window.webkit.messageHandlers, handler] };
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    const pending = window.__pending;
    const entry = [message.cmd, performance.now() - pending.since, null];
    pending.log.push(entry);
    pending.n++;
    return post(message).finally(() => { pending.n--; entry[2] = performance.now() - pending.since; });
  };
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

// [ms from the click on SCREEN's entry to the second frame after its reads are answered and its
// content is in the page, DOM elements in the page then, [[command, ms to its request, to its
// reply], ...]].
constexpr char const* OPEN = R"(
const ready = {
  Plan: () => document.querySelector('.fc-daygrid-day') && !document.querySelector('.plan-page__muted')?.textContent.startsWith('Loading'),
  Actions: () => document.querySelector('.actions-page__table, .actions-page .page-state__icon'),
  Debtors: () => document.querySelector('.debtors-page__table tbody tr[data-row]'),
}[SCREEN];
const link = [...document.querySelectorAll('.sidebar a')].find((a) => a.textContent.trim() === SCREEN);
const started = performance.now();
const log = [];
window.__pending.log = log;
window.__pending.since = started;
link.click();
await frame();
while (!ready() || window.__pending.n > 0) await frame();
await frame();
await frame();
return [performance.now() - started, document.getElementsByTagName('*').length, log.map((entry) => entry.slice())];
)";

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
    tarnu::bench::Options options(argc, argv);
    while (auto name = options.next()) {
        if (*name == "--debtors")
            debtors = options.integer();
        else if (*name == "--rounds")
            rounds = options.integer();
        else
            die("unknown option " + *name + " (--debtors N --rounds N)");
    }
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
    std::map<int, std::map<std::string, Measured>> results;
    int seeded = 0;
    for (int scale : { 1, debtors }) {
        add_debtors(raw.handle(), organization, seeded, scale);
        add_due_records(raw.handle(), seeded, scale, month);
        seeded = scale;
        for (int round = 0; round <= rounds; ++round) {
            for (char const* screen : SCREENS) {
                if (run(LEAVE) != true)
                    die("could not leave for the Settings screen");
                auto opened = run(std::string("const SCREEN = '") + screen + "';\n" + OPEN);
                if (!opened.is_array())
                    die(std::string(screen) + " did not settle: " + opened.dump().substr(0, 400));
                if (round == 0)
                    continue;  // the first round warms the bundle's code and the host's caches
                auto& measured = results[scale][screen];
                measured.ms.push_back(opened[0].get<double>());
                measured.elements = opened[1].get<double>();
                measured.requests = opened[2];
            }
        }
    }

    std::printf("Screens of the real window, click to settled, median of %d rounds (spread)\n", rounds);
    for (char const* screen : SCREENS) {
        auto const& one = results[1][screen];
        auto const& many = results[debtors][screen];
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

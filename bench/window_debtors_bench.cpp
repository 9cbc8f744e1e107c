// window_debtors_bench: the Debtors page of the real window with 10,000 debtors, from the click on
// its sidebar entry to its first row on screen, beside a bare page in the same window that makes
// the calls the page waits for before its first row (the orphan clean-up and the list) over the
// same bridge and renders the same rows as a plain table: the floor.
// Both are timed in the page (performance.now, up to the frame after the first row is in the
// document), interleaved, and their medians and ratio printed.
//
// Needs an X display (run under xvfb-run) and the built tarnu-agent and tarnu-fake-server.
#include "window_bench.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace tarnu::bench::window;

constexpr int DEBTORS = 10'000;
constexpr int SEED_BATCH = 500;  // one script per batch keeps each within WebDriver's script limit
constexpr int ROUNDS = 7;

constexpr char const* PASSPHRASE = "window debtors bench";

// Every tenth debtor owes in two currencies, the way the page's totals column sees real data.
constexpr char const* SEED = R"(
for (let i = FIRST; i < FIRST + COUNT; i += 100) {
  await Promise.all(Array.from({ length: 100 }, async (_, k) => {
    const n = i + k;
    const debtor = await call('insert_debtor', { input: { name: 'Name' + (n % 97), surname: 'Surname' + String(n).padStart(5, '0'),
      email: 'user' + n + '@example.com', phone: '+1 555 ' + String(n).padStart(5, '0'),
      data: { contacts: { phone1: '+1 555 0' + n }, address: { street: n + ' Main Street', city: 'Springfield' } } } });
    if (n % 10 !== 0) return;
    await call('insert_debt', { input: { debtor_id: debtor.id, amount: 100 + (n % 1000), currency: 'USD', data: {} } });
    await call('insert_debt', { input: { debtor_id: debtor.id, amount: 5, currency: 'EUR', data: {} } });
  }));
}
return true;
)";

// Leaves the Debtors page for another screen of the shell.
constexpr char const* LEAVE = R"(
const away = [...document.querySelectorAll('.sidebar a')].find((a) => a.textContent.trim() === 'Settings');
away.click();
while (document.querySelector('.debtors-page')) await frame();
await frame();
return true;
)";

// [ms from the click to the frame after the first row is in the document, rows rendered].
constexpr char const* PAGE = R"(
const link = [...document.querySelectorAll('.sidebar a')].find((a) => a.textContent.trim() === 'Debtors');
const started = performance.now();
link.click();
while (!document.querySelector('.debtors-page__table tbody tr[data-row="0"]')) await frame();
await frame();
const elapsed = performance.now() - started;
return [elapsed, document.querySelectorAll('.debtors-page__table tbody tr[data-row]').length];
)";

// What the page waits for before its first row, over the same bridge: the orphan clean-up, then
// the list, and ROWS rows of the same columns as a plain table laid over the page: [ms to the
// frame after it is in the document]. The roles and totals the page asks for after its first row
// are asked for here after the timing too, so that neither side leaves more work to the next.
constexpr char const* FLOOR = R"(
const started = performance.now();
await call('cleanup_orphaned_related_debtors');
const list = await call('get_primary_debtors');
const host = document.createElement('div');
host.style.cssText = 'position:fixed;inset:0;overflow:auto;background:#fff;z-index:1000';
const table = document.createElement('table');
const body = document.createElement('tbody');
for (const debtor of list.slice(0, ROWS)) {
  const row = body.insertRow();
  for (const text of [debtor.surname + ', ' + debtor.name, debtor.email ?? '-', debtor.phone ?? '-', '0', '', '', ''])
    row.insertCell().textContent = text;
}
table.append(body);
host.append(table);
document.body.append(host);
await frame();
const elapsed = performance.now() - started;
await Promise.all([call('get_primary_debtor_relations'), call('get_debtor_debt_totals')]);
host.remove();
return [elapsed, list.length];
)";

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
    auto run = [&](std::string const& body) { return session.async_script(async_body(std::string(CALL) + body)); };
    if (!pass_gates(env, session, "window-debtors-bench", PASSPHRASE))
        return 1;
    for (int first = 0; first < DEBTORS; first += SEED_BATCH) {
        auto seeded
            = run("const FIRST = " + std::to_string(first) + ", COUNT = " + std::to_string(SEED_BATCH) + ";\n" + SEED);
        if (seeded != true) {
            std::fprintf(stderr, "seeding failed: %s\n", seeded.dump().substr(0, 400).c_str());
            return 1;
        }
    }
    if (!reload_past_gates(session))
        return 1;

    std::vector<double> page_ms, floor_ms;
    int rendered = 0;
    for (int round = 0; round <= ROUNDS; ++round) {
        if (run(LEAVE) != true) {
            std::fprintf(stderr, "could not leave the Debtors page\n");
            return 1;
        }
        auto page = run(PAGE);
        if (!page.is_array()) {
            std::fprintf(stderr, "the Debtors page failed: %s\n", page.dump().substr(0, 400).c_str());
            return 1;
        }
        rendered = page[1].get<int>();
        auto floor = run("const ROWS = " + std::to_string(rendered) + ";\n" + FLOOR);
        if (!floor.is_array() || floor[1] != DEBTORS) {
            std::fprintf(stderr, "the bare page failed: %s\n", floor.dump().substr(0, 400).c_str());
            return 1;
        }
        if (round == 0)
            continue;  // the first round warms the page cache and the bundle's code
        page_ms.push_back(page[0].get<double>());
        floor_ms.push_back(floor[0].get<double>());
    }
    auto const [page_low, page_high] = std::minmax_element(page_ms.begin(), page_ms.end());
    auto const [floor_low, floor_high] = std::minmax_element(floor_ms.begin(), floor_ms.end());
    double const page = median(page_ms);
    double const floor = median(floor_ms);
    std::printf("Debtors page in the real window, %d debtors, %d rows rendered, median of %d (spread)\n", DEBTORS,
        rendered, ROUNDS);
    std::printf("  bare page, same calls and rows (floor)  %8.1f ms (%.1f to %.1f)\n", floor, *floor_low, *floor_high);
    std::printf("  Debtors page, click to first row        %8.1f ms (%.1f to %.1f)\n", page, *page_low, *page_high);
    std::printf("ratio Debtors page / floor: %.2f (target <= 2, and <= 1500 ms)\n", page / floor);
    return 0;
}

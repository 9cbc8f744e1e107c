// window_plan_bench: the Plan's month view in the real window, from a click on "Next" to the frame
// after the next month is drawn with its three range reads answered, for a month with 5,000
// payments due on one day, a month with 1,000 spread over its days, and an empty month: the
// floor. Timed in the page (performance.now), interleaved, medians and ratios printed.
//
// Needs an X display (run under xvfb-run) and the built tarnu-agent and tarnu-fake-server.
#include "window_driver.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace tarnu::test::window;

constexpr int CROWDED = 5'000;
constexpr int SPREAD = 1'000;
constexpr int SEED_BATCH = 100;  // one script per batch keeps each within WebDriver's script limit
constexpr int ROUNDS = 7;

constexpr char const* PASSPHRASE = "window plan bench";

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string async_body(std::string const& body)
{
    return "(async () => {\n" + body + "\n})().then(done, (e) => done({ error: String(e) }));";
}

constexpr char const* CALL = R"(
const call = (cmd, args = {}) => window.webkit.messageHandlers.tarnu.postMessage({ cmd, args }).then((raw) => {
  const reply = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if ('err' in reply) throw new Error(cmd + ': ' + reply.err);
  return reply.ok;
});
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const monthStart = (offset) => { const now = new Date(); return new Date(now.getFullYear(), now.getMonth() + offset, 1); };
const title = (offset) => monthStart(offset).toLocaleDateString(undefined, { month: 'long', year: 'numeric' });
const pad = (n) => String(n).padStart(2, '0');
const dueOn = (offset, day) => { const m = monthStart(offset); return m.getFullYear() + '-' + pad(m.getMonth() + 1) + '-' + pad(day) + 'T00:00:00.000Z'; };
)";

// COUNT payments from FIRST, shared by a hundred debtors (each insert of a debt costs more as its
// debtor's list grows), on the 15th of next month (crowded) or over the days of the month after
// (spread).
constexpr char const* SEED = R"(
await Promise.all(Array.from({ length: COUNT }, (_, k) => {
  const n = FIRST + k;
  const due = n < CROWDED ? dueOn(1, 15) : dueOn(2, ((n - CROWDED) % 28) + 1);
  return call('insert_debt', { input: { debtor_id: OWNERS[n % OWNERS.length], amount: 10, currency: 'USD', status: 'ACTIVE', due_date: due, data: {} } });
}));
return true;
)";

// Counts the bridge's requests in flight, so a measurement ends when the month's reads are answered.
constexpr char const* COUNT_REQUESTS = R"(
const handler = window.webkit.messageHandlers.tarnu;
if (!window.__planPending) {
  window.__planPending = { n: 0 };
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    window.__planPending.n++;
    return post(message).finally(() => window.__planPending.n--);
  };
}
return window.webkit.messageHandlers.tarnu.postMessage !== undefined;
)";

// [ms from the click on LABEL to the frame after month OFFSET is drawn and its reads answered].
constexpr char const* NAVIGATE = R"(
const control = [...document.querySelectorAll('.plan-page__nav-btn')].find((b) => b.textContent.trim() === LABEL);
const started = performance.now();
control.click();
await frame();
while (document.querySelector('.plan-page__period')?.textContent !== title(OFFSET) || window.__planPending.n > 0) await frame();
await frame();
await frame();
return [performance.now() - started, document.querySelectorAll('.fc-daygrid-more-link').length];
)";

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
    auto const package = env.root.path() / "org.tarnu";
    std::string const write_package = FAKE_SERVER + " --write-package " + package.string() + " --passphrase '"
        + PASSPHRASE + "' --org org-demo > /dev/null";
    if (std::system(write_package.c_str()) != 0) {
        std::fprintf(stderr, "no enrollment package\n");
        return 1;
    }
    WindowSession session(env);
    if (auto opened = session.open(); !opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    auto run = [&](std::string const& body) { return session.async_script(async_body(std::string(CALL) + body)); };
    auto const gates = run("await call('login', { email: 'demo@tarnu.example', password: 'demo' });"
                           "await call('unlock_database', { password: 'window-plan-bench' });"
                           "await call('import_enrollment_package', { passphrase: '"
        + std::string(PASSPHRASE) + "', filePath: '" + package.string() + "' }); return true;");
    if (gates != true) {
        std::fprintf(stderr, "the gates did not pass: %s\n", gates.dump().c_str());
        return 1;
    }
    auto const owners = run("return Promise.all(Array.from({ length: 100 }, (_, i) => call('insert_debtor', "
                            "{ input: { name: 'Owner' + i, surname: 'Crowded' + i, data: {} } }).then((d) => d.id)));");
    if (!owners.is_array()) {
        std::fprintf(stderr, "no debtors: %s\n", owners.dump().substr(0, 400).c_str());
        return 1;
    }
    for (int first = 0; first < CROWDED + SPREAD; first += SEED_BATCH) {
        auto seeded = run("const FIRST = " + std::to_string(first) + ", COUNT = " + std::to_string(SEED_BATCH)
            + ", CROWDED = " + std::to_string(CROWDED) + ", OWNERS = " + owners.dump() + ";\n" + SEED);
        if (seeded != true) {
            std::fprintf(stderr, "seeding failed: %s\n", seeded.dump().substr(0, 400).c_str());
            return 1;
        }
    }
    // The shell reads its gates when it starts: a reload shows it signed in, unlocked and enrolled.
    session.script("location.reload(); return true;");
    if (!session.wait_for("document.querySelector('.sidebar')")) {
        std::fprintf(stderr, "the shell did not show after the gates\n");
        return 1;
    }
    session.script("location.hash = '#/plan'; return true;");
    if (!session.wait_for("document.querySelector('.plan-page__period') && document.querySelector('.fc-daygrid-day')")) {
        std::fprintf(stderr, "the Plan did not show\n");
        return 1;
    }
    if (run(COUNT_REQUESTS) != true) {
        std::fprintf(stderr, "could not count the bridge's requests\n");
        return 1;
    }
    auto navigate = [&](char const* label, int offset) {
        return run(std::string("const LABEL = '") + label + "', OFFSET = " + std::to_string(offset) + ";\n" + NAVIGATE);
    };

    std::vector<double> crowded_ms, spread_ms, empty_ms;
    for (int round = 0; round <= ROUNDS; ++round) {
        auto const crowded = navigate("Next", 1);
        auto const spread = navigate("Next", 2);
        auto const empty = navigate("Next", 3);
        auto const back = navigate("Today", 0);
        if (!crowded.is_array() || !spread.is_array() || !empty.is_array() || !back.is_array()) {
            std::fprintf(stderr, "a navigation failed: %s %s %s\n", crowded.dump().substr(0, 200).c_str(),
                spread.dump().substr(0, 200).c_str(), empty.dump().substr(0, 200).c_str());
            return 1;
        }
        if (crowded[1].get<int>() < 1) {
            std::fprintf(stderr, "the crowded month shows no link to its hidden entries\n");
            return 1;
        }
        if (round == 0)
            continue;  // the first round warms the bundle's code and the host's caches
        crowded_ms.push_back(crowded[0].get<double>());
        spread_ms.push_back(spread[0].get<double>());
        empty_ms.push_back(empty[0].get<double>());
    }
    double const floor = median(empty_ms);
    double const spread = median(spread_ms);
    double const crowded = median(crowded_ms);
    std::printf("Plan month view in the real window, click on Next to the drawn month, median of %d\n", ROUNDS);
    std::printf("  empty month (floor)              %8.1f ms\n", floor);
    std::printf("  %5d payments spread over it     %8.1f ms  ratio %.2f\n", SPREAD, spread, spread / floor);
    std::printf("  %5d payments on one day         %8.1f ms  ratio %.2f (target <= 1.5)\n", CROWDED, crowded,
        crowded / floor);
    return 0;
}

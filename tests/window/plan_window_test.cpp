// The Plan in the real window with 5,000 payments due on one day of the month on show: the month
// opens with that day's cell at the height of the others (the rest behind the "+N more" link),
// and the application still answers a click on the sidebar. The times are printed, not asserted:
// the window benchmark compares them with an empty month.
#include "own_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using nlohmann::json;
using namespace tarnu::test::window;

constexpr int PAYMENTS = 5'000;
constexpr int BATCH = 100;  // one script per batch keeps each within WebDriver's script limit
constexpr char const* PASSPHRASE = "plan window test";

constexpr char const* CALL = R"(
const call = (cmd, args = {}) => window.webkit.messageHandlers.tarnu.postMessage({ cmd, args }).then((raw) => {
  const reply = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if ('err' in reply) throw new Error(cmd + ': ' + reply.err);
  return reply.ok;
});
)";

std::string async_body(std::string const& body)
{
    return std::string(CALL) + "(async () => {\n" + body + "\n})().then(done, (e) => done({ error: String(e) }));";
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using PlanWindow = OwnWindow;

TEST_F(PlanWindow, a_day_with_thousands_of_payments_keeps_its_cell_and_the_window_answers_a_click)
{
    std::string const& display = m_display;
    Environment& env = *m_env;
    WindowSession& window = *m_window;
    auto const package = env.root.path() / "org.tarnu";
    std::string const write_package = FAKE_SERVER + " --write-package " + package.string() + " --passphrase '"
        + PASSPHRASE + "' --org org-demo > /dev/null";
    ASSERT_EQ(std::system(write_package.c_str()), 0);

    auto gates = window.async_script(async_body("await call('login', { email: 'demo@tarnu.example', password: 'demo' });"
                                                "await call('unlock_database', { password: 'plan-window-test' });"
                                                "await call('import_enrollment_package', { passphrase: '"
        + std::string(PASSPHRASE) + "', filePath: '" + package.string() + "' }); return true;"));
    ASSERT_EQ(gates, true) << gates.dump();
    // Due on the 15th of this month, so the Plan opens on that month; a hundred debtors share them
    // (each insert of a debt costs more as its debtor's list grows).
    auto owners = window.async_script(async_body(
        "return Promise.all(Array.from({ length: 100 }, (_, i) => call('insert_debtor', { input: { name: 'Owner' + i, "
        "surname: 'Crowded' + i, data: {} } }).then((d) => d.id)));"));
    ASSERT_TRUE(owners.is_array()) << owners.dump();
    for (int first = 0; first < PAYMENTS; first += BATCH) {
        auto seeded = window.async_script(async_body("const OWNERS = " + owners.dump() + ";\n"
            + "const now = new Date();\n"
              "const due = new Date(Date.UTC(now.getFullYear(), now.getMonth(), 15)).toISOString();\n"
              "await Promise.all(Array.from({ length: "
            + std::to_string(BATCH) + " }, (_, k) => call('insert_debt', { input: { debtor_id: OWNERS[k % OWNERS.length], "
            "amount: 10, currency: 'USD', status: 'ACTIVE', due_date: due, data: {} } })));\nreturn true;"));
        ASSERT_EQ(seeded, true) << seeded.dump().substr(0, 400);
    }
    window.script("location.reload(); return true;");
    ASSERT_TRUE(window.wait_for("document.querySelector('.sidebar a[href=\"#/plan\"]')"));

    auto plan = window.element(".sidebar a[href=\"#/plan\"]");
    ASSERT_TRUE(plan) << plan.error();
    auto const clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(window.click(*plan));
    ASSERT_TRUE(window.wait_for("document.querySelector('.fc-daygrid-more-link')", std::chrono::seconds(180)));
    double const opened_in = seconds_since(clicked);

    // Every cell of the month as tall as the others; the crowded one shows a few entries and a
    // link that stands for the rest.
    auto const look = window.script(R"(
const cells = [...document.querySelectorAll('.fc-daygrid-day')].map((c) => Math.round(c.getBoundingClientRect().height));
const link = document.querySelector('.fc-daygrid-more-link');
const cell = link.closest('.fc-daygrid-day');
const shown = [...cell.querySelectorAll('.fc-daygrid-event-harness')].filter((h) => getComputedStyle(h).visibility !== 'hidden').length;
return [Math.min(...cells), Math.max(...cells), shown, link.textContent];)");
    ASSERT_TRUE(look.is_array()) << look.dump();
    EXPECT_LE(look[1].get<int>() - look[0].get<int>(), 2) << look.dump();
    std::string const more = look[3].get<std::string>();
    ASSERT_TRUE(more.starts_with("+") && more.ends_with(" more")) << more;
    EXPECT_EQ(std::stoi(more.substr(1)) + look[2].get<int>(), PAYMENTS) << look.dump();
    screenshot_until_rendered(display, env.out() / "plan-crowded.png");

    // The window answers: a click on Debtors shows the Debtors page.
    auto debtors = window.element(".sidebar a[href=\"#/debtors\"]");
    ASSERT_TRUE(debtors) << debtors.error();
    auto const asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(window.click(*debtors));
    ASSERT_TRUE(window.wait_for("document.querySelector('.debtors-page')", std::chrono::seconds(180)));
    double const answered_in = seconds_since(asked);
    std::printf("# Plan with %d payments on one day: month shown %.2f s after the click, Debtors %.2f s after "
                "the next click (cells %d-%d px, %s)\n",
        PAYMENTS, opened_in, answered_in, look[0].get<int>(), look[1].get<int>(), more.c_str());
}

}

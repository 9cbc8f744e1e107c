// The Debtors page in the real window with a list of several hundred kilobytes: the list's reply
// comes to the page in pieces, and the page shows its first rows while the rest is still on its
// way. The page's requests for more are held until the first row is in the document, so a page
// that waited for the whole reply would never show it.
#include "own_window.h"
#include "window_bench.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tarnu::test::window;
using tarnu::bench::window::async_body;
using tarnu::bench::window::CALL;

constexpr int DEBTORS = 400;
constexpr int BATCH = 100;  // one script per batch keeps each within WebDriver's script limit
constexpr char const* PASSWORD = "debtors-window-test";
constexpr char const* PASSPHRASE = "debtors window test";

// Holds the page's requests for more of a reply until the Debtors page shows its first row, and
// notes what had come by then: window.__pieces {asked, askedAtFirstRow, completeAtFirstRow,
// complete}. Then opens the page.
constexpr char const* OPEN_HOLDING_PIECES = R"(
const more = window.webkit.messageHandlers.tarnuMore;
const post = more.postMessage;
const seen = { asked: 0, askedAtFirstRow: -1, completeAtFirstRow: null, complete: false };
window.__pieces = seen;
const firstRow = new Promise((resolve) => {
  const look = () => (document.querySelector('.debtors-page__table tbody tr[data-row="0"]') ? resolve() : requestAnimationFrame(look));
  look();
});
firstRow.then(() => {
  seen.askedAtFirstRow = seen.asked;
  seen.completeAtFirstRow = seen.complete;
});
more.postMessage = (id) => {
  seen.asked++;
  return firstRow.then(() => post.call(more, id)).then((text) => {
    if (typeof text === 'string' && !text.startsWith('\x1e')) seen.complete = true;
    return text;
  });
};
[...document.querySelectorAll('.sidebar a')].find((a) => a.textContent.trim() === 'Debtors').click();
return true;
)";

using DebtorsWindow = OwnWindow;

TEST_F(DebtorsWindow, a_long_list_comes_in_pieces_and_its_first_rows_show_before_the_last)
{
    Environment& env = *m_env;
    WindowSession& window = *m_window;
    ASSERT_TRUE(tarnu::bench::window::pass_gates(env, window, PASSWORD, PASSPHRASE));
    // Debtors with a long note each, so that a few hundred make a list of several pieces.
    for (int first = 0; first < DEBTORS; first += BATCH) {
        auto seeded = window.async_script(async_body(std::string(CALL) + "const FIRST = " + std::to_string(first)
            + ";\nawait Promise.all(Array.from({ length: " + std::to_string(BATCH)
            + " }, (_, k) => call('insert_debtor', { input: { name: 'Ann', surname: 'Piece' + String(FIRST + "
              "k).padStart(4, '0'), email: null, phone: null, data: { note: 'n'.repeat(2000) } } })));\n"
              "return true;"));
        ASSERT_EQ(seeded, true) << seeded.dump().substr(0, 400);
    }
    ASSERT_TRUE(tarnu::bench::window::reload_past_gates(window));

    ASSERT_EQ(window.script(OPEN_HOLDING_PIECES), true);
    ASSERT_TRUE(window.wait_for("window.__pieces.askedAtFirstRow >= 0"));
    ASSERT_TRUE(window.wait_for("window.__pieces.complete")) << window.script("return window.__pieces;").dump();
    auto const seen = window.script("return window.__pieces;");
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    // The page asked for more after the first piece; the last came only after the first row.
    EXPECT_GE(seen["asked"].get<int>(), 1) << seen.dump();
    EXPECT_EQ(seen["completeAtFirstRow"], false) << seen.dump();

    // The whole list reached the page: its last debtor is at the bottom of the table. Each look
    // scrolls to the bottom again, since the table grows as the page takes in the rest.
    std::string const last = fmt::format("Piece{:04}", DEBTORS - 1);
    EXPECT_TRUE(window.wait_for("(() => { const box = document.querySelector('.debtors-page__container');"
                                "box.scrollTop = box.scrollHeight;"
                                "return [...document.querySelectorAll('.debtors-page__table tbody tr')].some((r) => "
                                "r.textContent.includes('"
        + last + ", Ann')); })()"))
        << window.script("const box = document.querySelector('.debtors-page__container');"
                         "const rows = [...document.querySelectorAll('.debtors-page__table tbody tr')];"
                         "return { rows: rows.length, scrollTop: box.scrollTop, scrollHeight: box.scrollHeight,"
                         " last: rows.length ? rows[rows.length - 1].textContent.slice(0, 80) : null,"
                         " page: document.querySelector('.debtors-page')?.textContent.slice(0, 200) };")
               .dump();
}

}

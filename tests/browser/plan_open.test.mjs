// Opening the Plan in headless Chromium against the real headless host: its five reads go out at
// once, the month's three before its grid is drawn and for the dates the grid shows, and the grid
// is drawn with that month's entries (three in a day cell and the widget's link to the rest)
// instead of empty first and again when the replies come.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { inBatches, openShell } from './support.mjs';

const WAIT = { timeout: 60000 };
const ON_ONE_DAY = 5; // two more than a cell shows

let shell;
let page;

const pad = (n) => String(n).padStart(2, '0');
const ymd = (d) => `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
const RANGE_READS = ['get_calendar_events', 'get_upcoming_payments', 'get_upcoming_followups'];

before(async () => {
  shell = await openShell('tarnu-plan-open-', { viewport: { width: 1280, height: 900 } });
  page = shell.page;
  const debtor = await shell.ipc('insert_debtor', { input: { name: 'Ana', surname: 'Lopez', email: null, phone: null, data: {} } });
  const now = new Date();
  const midMonth = `${ymd(now).slice(0, 8)}15T00:00:00.000Z`;
  await inBatches(ON_ONE_DAY, () =>
    shell.ipc('insert_debt', { input: { debtor_id: debtor.id, amount: 10, currency: 'USD', status: 'ACTIVE', due_date: midMonth, description: null, data: {} } }),
  );
  // The page's commands, each with whether the calendar's grid was in the page when it went out
  // and when its reply had been read; and whether the grid held entries when it first appeared.
  await page.addInitScript(() => {
    window.__reads = [];
    window.__grid = null;
    new MutationObserver(() => {
      if (window.__grid || !document.querySelector('.fc-daygrid-day')) return;
      window.__grid = { at: performance.now(), entries: document.querySelectorAll('.fc-daygrid-event').length };
    }).observe(document, { childList: true, subtree: true });
    const fetched = window.fetch.bind(window);
    window.fetch = (url, init) => {
      if (!String(url).includes('/ipc')) return fetched(url, init);
      const { cmd, args } = JSON.parse(String(init?.body ?? '{}'));
      const read = { cmd, args, gridDrawn: document.querySelector('.fc-daygrid-day') !== null, answered: null };
      window.__reads.push(read);
      return fetched(url, init).then((response) => {
        response.clone().text().finally(() => (read.answered = performance.now()));
        return response;
      });
    };
  });
  await page.reload();
  await page.locator('.sidebar').waitFor(WAIT);
});

after(async () => {
  await shell?.close();
});

test('opening the Plan reads the month before its grid is drawn, and draws the grid with its entries', async () => {
  await page.evaluate(() => (window.__reads.length = 0));
  await page.locator('.sidebar a', { hasText: 'Plan' }).click();
  const midMonth = `${ymd(new Date()).slice(0, 8)}15`;
  const cell = page.locator(`.fc-daygrid-day[data-date="${midMonth}"]`);
  await cell.locator('.fc-daygrid-more-link').waitFor(WAIT);
  await page.locator('.plan-page__card .plan-page__muted', { hasText: 'Loading' }).first().waitFor({ state: 'detached', ...WAIT });
  // Whatever the screen would still send on its own comes within this.
  await page.waitForTimeout(1000);
  const { reads, grid, first, dayAfterLast } = await page.evaluate(() => {
    const days = [...document.querySelectorAll('.fc-daygrid-day')].map((d) => d.dataset.date);
    const [y, m, d] = days.at(-1).split('-').map(Number);
    const next = new Date(y, m - 1, d + 1);
    const pad = (n) => String(n).padStart(2, '0');
    return {
      reads: window.__reads.filter((r) => /^get_(calendar_events|upcoming_)/.test(r.cmd)),
      grid: window.__grid,
      first: days[0],
      dayAfterLast: `${next.getFullYear()}-${pad(next.getMonth() + 1)}-${pad(next.getDate())}`,
    };
  });

  // Five reads in all: the month's three, for the dates its grid shows, and the next 30 days' two.
  const today = new Date();
  const in30 = new Date(today.getTime() + 30 * 86_400_000);
  const month = reads.filter((r) => r.args.startDate === first);
  assert.deepEqual(
    reads.map((r) => [r.cmd, r.args.startDate, r.args.endDate]).sort(),
    [
      ...RANGE_READS.map((cmd) => [cmd, first, dayAfterLast]),
      ['get_upcoming_followups', ymd(today), ymd(in30)],
      ['get_upcoming_payments', ymd(today), ymd(in30)],
    ].sort(),
  );
  // The month's reads went out before the widget was drawn, so the host works while it is.
  assert.deepEqual(
    month.map((r) => [r.cmd, r.gridDrawn]),
    RANGE_READS.map((cmd) => [cmd, false]),
  );
  // Their replies came first (the widget waits a moment for them): the grid appeared with their entries.
  if (month.every((r) => r.answered !== null && r.answered < grid.at)) assert.ok(grid.entries > 0, 'the grid was drawn empty first');

  // The crowded day shows three entries and the widget's link, counting the rest.
  const look = await cell.evaluate((c) => ({
    shown: [...c.querySelectorAll('.fc-daygrid-event-harness')].filter((h) => getComputedStyle(h).visibility !== 'hidden').length,
    more: c.querySelector('.fc-daygrid-more-link')?.textContent ?? '',
  }));
  assert.deepEqual(look, { shown: 3, more: `+${ON_ONE_DAY - 3} more` });
  assert.deepEqual(shell.pageErrors, []);
});

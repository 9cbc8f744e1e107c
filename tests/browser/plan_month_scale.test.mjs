// The Plan at an organization's size, in headless Chromium against the real headless host: the
// month view keeps its day cells at their height when thousands of payments fall due on one day
// (the rest behind the widget's "+N more" link). The times to a drawn month are printed beside an
// empty month measured in the same run, never asserted.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { inBatches, openShell, screenshots } from './support.mjs';

const WAIT = { timeout: 60000 };
const CROWDED = 5_000;
const SPREAD = 1_000;
const SOON = 300;
const OWNERS = 100;
const ROUNDS = 5;

let shell;
let page;
let shot;

const button = (text) => page.locator(`button:text-is("${text}")`);
const pad = (n) => String(n).padStart(2, '0');

// The first day of the month `offset` months after this one, local (the page runs in UTC).
function monthStart(offset) {
  const now = new Date();
  return new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() + offset, 1));
}
const ymd = (d) => `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
const monthTitle = (d) => d.toLocaleDateString('en-US', { month: 'long', year: 'numeric', timeZone: 'UTC' });

before(async () => {
  shell = await openShell('tarnu-plan-scale-', { viewport: { width: 1280, height: 900 } });
  page = shell.page;
  shot = screenshots(shell);
  // A hundred debtors share the payments (each insert of a debt costs more as its debtor's list grows).
  const owners = [];
  await inBatches(OWNERS, (i) =>
    shell.ipc('insert_debtor', { input: { name: `Owner${i}`, surname: `Crowded${i}`, email: null, phone: null, data: {} } }).then((d) => owners.push(d.id)),
  );
  const debt = (due, i) =>
    shell.ipc('insert_debt', { input: { debtor_id: owners[i % OWNERS], amount: 10, currency: 'USD', status: 'ACTIVE', due_date: due, description: null, data: {} } });
  // Next month: every payment on its 15th. The month after: spread over its days. Then an empty one.
  const crowdedDay = `${ymd(monthStart(1)).slice(0, 8)}15T00:00:00.000Z`;
  await inBatches(CROWDED, (i) => debt(crowdedDay, i));
  // And a day of four, one more than its cell shows: its link opens the widget's own box of them.
  await inBatches(4, (i) => debt(`${ymd(monthStart(1)).slice(0, 8)}28T00:00:00.000Z`, i));
  await inBatches(SPREAD, (i) => debt(`${ymd(monthStart(2)).slice(0, 8)}${pad((i % 28) + 1)}T00:00:00.000Z`, i));
  // And some due tomorrow, so the next-30-days list holds hundreds whatever the date.
  await inBatches(SOON, (i) => debt(`${ymd(new Date(Date.now() + 86_400_000))}T00:00:00.000Z`, i));
  // The page counts its bridge requests: in flight, the range reads answered, and when the last
  // reply came, so a measurement ends when the month's reads have been answered and drawn.
  await page.addInitScript(() => {
    window.__ipc = { pending: 0, rangeReads: 0, lastReply: 0 };
    const fetched = window.fetch.bind(window);
    window.fetch = (url, init) => {
      if (!String(url).includes('/ipc')) return fetched(url, init);
      const range = /"cmd":"get_(calendar_events|upcoming_payments|upcoming_followups)"/.test(String(init?.body ?? ''));
      window.__ipc.pending++;
      // Counted once the reply's body has been read, as the bridge reads it.
      return fetched(url, init).then((response) => {
        const read = response.clone().text();
        read.finally(() => {
          window.__ipc.pending--;
          window.__ipc.lastReply = performance.now();
          if (range) window.__ipc.rangeReads++;
        });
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

// ms from a click on the toolbar button to the frame after the month named `title` is drawn with
// its reads answered.
function timedNavigation(label, title) {
  return page.evaluate(
    async ([label, title]) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const control = [...document.querySelectorAll('.plan-page__nav-btn')].find((b) => b.textContent.trim() === label);
      const reads = window.__ipc.rangeReads + 3;
      const started = performance.now();
      control.click();
      await frame();
      while (document.querySelector('.plan-page__period')?.textContent !== title || window.__ipc.rangeReads < reads) await frame();
      await frame();
      await frame();
      return performance.now() - started;
    },
    [label, title],
  );
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

test('the month view keeps a crowded day at its cell height and opens about as fast as an empty month', async () => {
  await shell.goto('#/plan');
  await page.locator('.fc-daygrid-day').first().waitFor(WAIT);
  const crowded = monthTitle(monthStart(1));
  const spread = monthTitle(monthStart(2));
  const empty = monthTitle(monthStart(3));
  const times = { empty: [], spread: [], crowded: [] };
  // Forward from this month to the empty one, then back: each step is one navigation.
  await button('Today').click();
  for (let round = 0; round <= ROUNDS; round++) {
    const c = await timedNavigation('Next', crowded);
    const s = await timedNavigation('Next', spread);
    const e = await timedNavigation('Next', empty);
    await timedNavigation('Today', monthTitle(monthStart(0)));
    if (round === 0) continue; // warms the bundle's code and the host's caches
    times.crowded.push(c);
    times.spread.push(s);
    times.empty.push(e);
  }
  const floor = median(times.empty);
  console.log(`# Plan month view in Chromium, median of ${ROUNDS} navigations (ms):`);
  console.log(`#   empty month (floor)            ${floor.toFixed(1)}`);
  console.log(`#   ${SPREAD} payments spread         ${median(times.spread).toFixed(1)}  ratio ${(median(times.spread) / floor).toFixed(2)}`);
  console.log(`#   ${CROWDED} payments on one day     ${median(times.crowded).toFixed(1)}  ratio ${(median(times.crowded) / floor).toFixed(2)} (target <= 1.5)`);

  // What the crowded month shows: every cell of its grid as tall as the others, a few entries on
  // the 15th and the widget's link to the rest.
  await button('Next').click();
  await page.locator('.plan-page__period', { hasText: crowded }).waitFor(WAIT);
  await page.locator('.fc-daygrid-more-link').first().waitFor(WAIT);
  const day = `${ymd(monthStart(1)).slice(0, 8)}15`;
  const look = await page.evaluate((day) => {
    const cells = [...document.querySelectorAll('.fc-daygrid-day')];
    const heights = cells.map((c) => Math.round(c.getBoundingClientRect().height));
    const cell = document.querySelector(`.fc-daygrid-day[data-date="${day}"]`);
    const harnesses = [...cell.querySelectorAll('.fc-daygrid-event-harness')];
    const shown = harnesses.filter((h) => getComputedStyle(h).visibility !== 'hidden');
    return {
      tallest: Math.max(...heights),
      lowest: Math.min(...heights),
      shown: shown.length,
      // Entries in the cell's document, drawn or hidden: the widget measures every one it has.
      given: harnesses.length,
      more: cell.querySelector('.fc-daygrid-more-link')?.textContent ?? '',
      calendar: Math.round(document.querySelector('.plan-page__calendar-wrap').getBoundingClientRect().height),
    };
  }, day);
  console.log(`# crowded month: cells ${look.lowest}-${look.tallest} px, calendar ${look.calendar} px, ${look.shown} entries shown of ${look.given} in the cell, link "${look.more}"`);
  assert.ok(look.tallest - look.lowest <= 2, `day cells ${look.lowest} to ${look.tallest} px`);
  assert.ok(look.calendar < 1200, `the calendar is ${look.calendar} px tall`);
  assert.equal(look.shown, 3, 'three entries shown in the cell');
  // The widget draws its link only for an entry it has and hides: one, no more.
  assert.ok(look.given <= 4, `${look.given} entries in the cell's document`);
  assert.match(look.more, /^\+\d+ more$/);
  assert.equal(Number(look.more.match(/\d+/)[0]) + look.shown, CROWDED, 'the link stands for every entry not shown');
  await shot('plan-crowded-month');

  // A day of one entry more than it shows: its link opens the widget's box of them.
  await page.locator(`.fc-daygrid-day[data-date="${ymd(monthStart(1)).slice(0, 8)}28"] .fc-daygrid-more-link`).click();
  await page.locator('.fc-popover').waitFor(WAIT);
  assert.equal(await page.locator('.fc-popover .fc-event').count(), 4);
  await shot('plan-few-popover');
  await page.locator('.fc-popover-close').click();
  // The crowded day's link leads to every entry of that day: the list of its week.
  await page.locator(`.fc-daygrid-day[data-date="${day}"] .fc-daygrid-more-link`).click();
  await page.locator('.plan-page__view-btn--active', { hasText: 'List' }).waitFor(WAIT);
  await page.locator('.fc-list-event').first().waitFor(WAIT);
  assert.equal(await page.locator('.fc-list-event').count(), CROWDED);
  await shot('plan-crowded-list');
  await button('Month').click();
  await button('Next').click();
  await page.locator('.plan-page__period', { hasText: spread }).waitFor(WAIT);
  await page.locator('.fc-daygrid-more-link').first().waitFor(WAIT);
  await shot('plan-spread-month');
  await button('Week').click();
  await page.locator('.fc-timegrid').waitFor(WAIT);
  await shot('plan-spread-week');
  assert.deepEqual(shell.pageErrors, []);
});

test('the next-30-days list renders only the rows in view, and scrolling reaches its last', async () => {
  await shell.goto('#/plan');
  const today = new Date();
  const due = await shell.ipc('get_upcoming_payments', { startDate: ymd(today), endDate: ymd(new Date(today.getTime() + 30 * 86_400_000)) });
  assert.ok(due.length >= SOON, `${due.length} payments due in the next 30 days`);
  const list = page.locator('.plan-page__card').first().locator('.plan-page__rows');
  await list.locator('[data-row="0"]').waitFor(WAIT);
  const look = () =>
    list.evaluate((box) => {
      const rows = [...box.querySelectorAll(':scope > [data-row]')];
      const edge = box.getBoundingClientRect();
      const last = rows.filter((row) => row.getBoundingClientRect().top < edge.bottom - 1).at(-1);
      return { rendered: rows.length, last: Number(last?.dataset.row ?? -1), name: last?.querySelector('button')?.textContent ?? '' };
    });
  const top = await look();
  assert.ok(top.rendered < 100, `rendered ${top.rendered} of ${due.length} rows`);
  // Heights measured on the way refine the scroll height: the end is reached on a second scroll.
  for (let i = 0; i < 2; i++) {
    await list.evaluate((box) => (box.scrollTop = 1e9));
    await page.waitForTimeout(150);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  }
  const bottom = await look();
  assert.ok(bottom.rendered < 100, `rendered ${bottom.rendered} rows at the end`);
  assert.equal(bottom.last, due.length - 1, 'the last row in view');
  const lastDue = due.at(-1);
  assert.equal(bottom.name, `${lastDue.debtor_surname}, ${lastDue.debtor_name}`);
  assert.deepEqual(shell.pageErrors, []);
});

// The Plan's month in headless Chromium against the real headless host: the calendar is drawn
// again only when what it shows changes. Each drawing measures the month's cells and entries, so
// one for every render of the page (a dialog opened, a list loaded) costs a crowded month dearly.
// Its "+N more" links still count every entry of their day.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { inBatches, openShell } from './support.mjs';

const WAIT = { timeout: 60000 };
const PER_DAY = 5; // two more than a cell shows
const FEW_DAYS = 3;
const ALL_DAYS = 28;

let shell;
let page;

const pad = (n) => String(n).padStart(2, '0');
// The first day of the month `offset` months after this one (the page runs in UTC).
function monthStart(offset) {
  const now = new Date();
  return new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() + offset, 1));
}
const dueOn = (offset, day) => {
  const m = monthStart(offset);
  return `${m.getUTCFullYear()}-${pad(m.getUTCMonth() + 1)}-${pad(day)}T00:00:00.000Z`;
};
const monthTitle = (d) => d.toLocaleDateString('en-US', { month: 'long', year: 'numeric', timeZone: 'UTC' });

before(async () => {
  shell = await openShell('tarnu-plan-redraws-', { viewport: { width: 1280, height: 900 } });
  page = shell.page;
  const owners = [];
  await inBatches(10, (i) =>
    shell.ipc('insert_debtor', { input: { name: `Owner${i}`, surname: `Due${i}`, email: null, phone: null, data: {} } }).then((d) => owners.push(d.id)),
  );
  const debt = (due, i) =>
    shell.ipc('insert_debt', { input: { debtor_id: owners[i % owners.length], amount: 10, currency: 'USD', status: 'ACTIVE', due_date: due, description: null, data: {} } });
  // Next month: a crowded day on a few of its days; two months later: on every day. The month
  // between stays empty, so neither grid shows crowded days of another month at its edges.
  await inBatches(FEW_DAYS * PER_DAY, (i) => debt(dueOn(1, (i % FEW_DAYS) + 1), i));
  await inBatches(ALL_DAYS * PER_DAY, (i) => debt(dueOn(3, (i % ALL_DAYS) + 1), i));
  // Every measurement the page takes of an element of the calendar is counted.
  await page.addInitScript(() => {
    window.__measured = 0;
    const measure = Element.prototype.getBoundingClientRect;
    Element.prototype.getBoundingClientRect = function () {
      if (this.closest('.plan-page__calendar-wrap')) window.__measured++;
      return measure.call(this);
    };
  });
  await page.reload();
  await page.locator('.sidebar').waitFor(WAIT);
});

after(async () => {
  await shell?.close();
});

// Moves to the next month and waits until it shows `links` links and has settled; returns the
// measurements taken since the click and the links' texts.
async function nextMonth(title, links) {
  await page.evaluate(() => (window.__measured = 0));
  await page.locator('.plan-page__nav-btn', { hasText: 'Next' }).click();
  await page.locator('.plan-page__period', { hasText: title }).waitFor(WAIT);
  await page.waitForFunction((n) => document.querySelectorAll('.fc-daygrid-more-link').length === n, links, WAIT);
  // Whatever the widget still draws after the links appear belongs to this month's count.
  await page.waitForTimeout(1000);
  return page.evaluate(() => [window.__measured, [...document.querySelectorAll('.fc-daygrid-more-link')].map((a) => a.textContent)]);
}

test('the month is drawn again only when what it shows changes; its links count every entry', async () => {
  await shell.goto('#/plan');
  await page.locator('.fc-daygrid-day').first().waitFor(WAIT);
  const [few, fewLinks] = await nextMonth(monthTitle(monthStart(1)), FEW_DAYS);
  await page.locator('.plan-page__nav-btn', { hasText: 'Next' }).click();
  await page.locator('.plan-page__period', { hasText: monthTitle(monthStart(2)) }).waitFor(WAIT);
  const [all, allLinks] = await nextMonth(monthTitle(monthStart(3)), ALL_DAYS);
  const expected = `+${PER_DAY - 3} more`;
  assert.deepEqual(fewLinks, Array(FEW_DAYS).fill(expected));
  assert.deepEqual(allLinks, Array(ALL_DAYS).fill(expected));

  // The dialog opens and closes over the page; the month it leaves is the same.
  await page.evaluate(() => (window.__measured = 0));
  await page.locator('button', { hasText: 'New Event' }).click();
  const dialog = page.locator('[role="dialog"]');
  await dialog.waitFor(WAIT);
  await dialog.locator('button', { hasText: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached', ...WAIT });
  await page.waitForTimeout(1000);
  const redrawn = await page.evaluate(() => window.__measured);
  console.log(`# calendar measurements: ${few} drawing a month with ${FEW_DAYS} links, ${all} with ${ALL_DAYS}, ${redrawn} for a dialog opened and closed`);
  assert.equal(redrawn, 0, 'the calendar measured itself again for a dialog');
  assert.deepEqual(await page.locator('.fc-daygrid-more-link').allTextContents(), allLinks);
  assert.deepEqual(shell.pageErrors, []);
});

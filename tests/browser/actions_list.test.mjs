// The Actions list at an organization's size in headless Chromium against the real headless host:
// with thousands of actions only the rows in view are in the page, scrolling shows the rows that
// belong there in the list's order, and Tab and Shift+Tab walk past the rendered rows to the last.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { holdKey, inBatches, openShell } from './support.mjs';

const WAIT = { timeout: 30000 };
const ACTIONS = 2000;
const OWNERS = 50;

let shell;
let page;

// Due on consecutive days, so the list's order (by due date) is the index's.
const description = (i) => `Task ${String(i).padStart(5, '0')}`;
const dueDate = (i) => new Date(Date.UTC(2030, 0, 1) + i * 86_400_000).toISOString();

before(async () => {
  shell = await openShell('tarnu-actions-');
  page = shell.page;
  const owners = [];
  await inBatches(OWNERS, (i) =>
    shell.ipc('insert_debtor', { input: { name: 'Name', surname: `Owner${i}`, email: null, phone: null, data: {} } }).then((d) => owners.push(d.id)),
  );
  // Inserted out of list order; every seventh in progress, for the filter.
  await inBatches(ACTIONS, (k) => {
    const i = (k * 7919) % ACTIONS;
    return shell.ipc('insert_action', {
      input: {
        debtor_id: owners[i % OWNERS],
        type: 'CALL',
        status: i % 7 === 0 ? 'IN_PROGRESS' : 'PENDING',
        assigned_to: null,
        due_date: dueDate(i),
        description: description(i),
        data: {},
      },
    });
  });
});

after(async () => {
  await shell?.close();
});

// The rendered rows' indices, and the descriptions of those in view of the scroll box.
function shown() {
  return page.evaluate(() => {
    const container = document.querySelector('.actions-page__container');
    const box = container.getBoundingClientRect();
    // The header cells are what stick (a row's own box stays where the table puts it).
    const header = document.querySelector('.actions-page__table thead th').getBoundingClientRect();
    const rows = [...document.querySelectorAll('.actions-page__table tbody tr[data-row]')];
    const visible = rows.filter((row) => {
      const r = row.getBoundingClientRect();
      return r.bottom > Math.max(box.top, header.bottom) + 1 && r.top < box.bottom - 1;
    });
    return {
      rendered: rows.length,
      visible: visible.map((row) => [Number(row.dataset.row), row.lastElementChild.textContent]),
      headerTop: header.top - (box.top + container.clientTop),
      scrollHeight: container.scrollHeight,
    };
  });
}

async function scrollTo(top) {
  await page.evaluate((y) => {
    document.querySelector('.actions-page__container').scrollTop = y;
  }, top);
  await page.waitForTimeout(150);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

function assertInOrder(view, what, name = description) {
  assert.ok(view.visible.length > 3, `${what}: rows in view`);
  const first = view.visible[0][0];
  view.visible.forEach(([index, text], k) => {
    assert.equal(index, first + k, `${what}: consecutive rows`);
    assert.equal(text, name(index), `${what}: row ${index}`);
  });
  assert.ok(Math.abs(view.headerTop) < 1, `${what}: the column row at the top (${view.headerTop})`);
}

test('only the rows in view are rendered, in list order, and scrolling reaches the last', async () => {
  await shell.goto('#/actions');
  await page.locator('.actions-page__table tbody tr[data-row="0"]').waitFor(WAIT);
  const top = await shown();
  assert.ok(top.rendered < 200, `rendered ${top.rendered} of ${ACTIONS} rows`);
  assert.equal(top.visible[0][0], 0);
  assertInOrder(top, 'at the top');
  assert.ok(top.scrollHeight > ACTIONS * 30, 'the scroll height stands for every row');

  await scrollTo(Math.round(top.scrollHeight * 0.5));
  const middle = await shown();
  assert.ok(middle.rendered < 200, `rendered ${middle.rendered} rows halfway`);
  assert.ok(Math.abs(middle.visible[0][0] - ACTIONS / 2) < ACTIONS * 0.05, `row ${middle.visible[0][0]} in view halfway`);
  assertInOrder(middle, 'halfway');

  // Heights measured on the way refine the scroll height: the end is reached on a second scroll.
  await scrollTo(1e9);
  await scrollTo(1e9);
  const bottom = await shown();
  assertInOrder(bottom, 'at the bottom');
  assert.equal(bottom.visible.at(-1)[0], ACTIONS - 1);

  // A filter narrows the same window: the in-progress actions, every seventh.
  await scrollTo(0);
  await page.locator('.actions-page__chip', { hasText: 'In Progress' }).click();
  await page.locator('.actions-page__table tbody tr[data-row="0"]', { hasText: description(0) }).waitFor(WAIT);
  await scrollTo(1e9);
  await scrollTo(1e9);
  const filtered = await shown();
  const last = Math.floor((ACTIONS - 1) / 7);
  assertInOrder(filtered, 'filtered, at the bottom', (index) => description(index * 7));
  assert.equal(filtered.visible.at(-1)[0], last);
  await page.locator('.actions-page__chip', { hasText: 'All' }).click();
  assert.deepEqual(shell.pageErrors, []);
});

test('Tab held down walks the rows beyond those rendered to the last, and back', async () => {
  await scrollTo(0);
  const first = page.locator('.actions-page__table tbody tr[data-row="0"]');
  await first.waitFor(WAIT);
  await first.locator('button').first().focus();
  const focusedRow = () => page.evaluate(() => document.activeElement.closest('tr[data-row]')?.dataset.row ?? null);
  // One Tab stop a row: the debtor's link.
  await holdKey(page, 'Tab', ACTIONS - 1);
  assert.equal(await focusedRow(), String(ACTIONS - 1), `${ACTIONS - 1} Tabs reach the last row`);
  const atEnd = await shown();
  assert.ok(atEnd.rendered < 200, `rendered ${atEnd.rendered} rows at the end`);
  assert.equal(atEnd.visible.at(-1)[0], ACTIONS - 1, 'the last row is scrolled into view');
  await holdKey(page, 'Tab', ACTIONS - 1, { shift: true });
  assert.equal(await focusedRow(), '0', 'and as many Shift+Tabs back to the first');
  assert.deepEqual(shell.pageErrors, []);
});

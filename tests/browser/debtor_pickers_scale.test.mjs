// The debtor pickers at an organization's size, in headless Chromium against the real headless
// host: the link-debtor and event-debtor searches list only the matches in view, in reply order,
// every match reachable by scrolling and by Tab. The time from a key to the drawn list is printed
// beside the same search through the same bridge with no list drawn, never asserted.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { holdKey, inBatches, openShell, screenshots } from './support.mjs';

const WAIT = { timeout: 60000 };
const DEBTORS = 10_000;
const ROUNDS = 5;

let shell;
let page;
let shot;
let owner;

const button = (text) => page.locator(`button:text-is("${text}")`);

before(async () => {
  shell = await openShell('tarnu-picker-scale-', { viewport: { width: 1280, height: 900 } });
  page = shell.page;
  shot = screenshots(shell);
  await inBatches(DEBTORS, (i) =>
    shell.ipc('insert_debtor', {
      input: { name: `Name${i % 97}`, surname: `Surname${String(i).padStart(5, '0')}`, email: i % 3 === 0 ? null : `user${i}@example.com`, phone: null, data: {} },
    }),
  );
  owner = await shell.ipc('insert_debtor', { input: { name: 'Profile', surname: 'Owner', email: null, phone: null, data: {} } });
  // The page counts its bridge requests in flight and notes when the last reply came, so a
  // measurement ends when the search has been answered and drawn.
  await page.addInitScript(() => {
    window.__ipc = { pending: 0, lastReply: 0 };
    const fetched = window.fetch.bind(window);
    window.fetch = (url, init) => {
      if (!String(url).includes('/ipc')) return fetched(url, init);
      window.__ipc.pending++;
      return fetched(url, init).then((response) => {
        response
          .clone()
          .text()
          .finally(() => {
            window.__ipc.pending--;
            window.__ipc.lastReply = performance.now();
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

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// [ms from the key to the frame after the list shows the new matches, buttons in the list, ms of
// that after the search's reply arrived].
function timedKey(selector, key) {
  return page.evaluate(
    async ([selector, key]) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const field = document.querySelector(selector);
      const list = () => field.parentElement.querySelector('.debtor-search__results');
      const before = list()?.querySelector('button')?.textContent ?? '';
      field.focus();
      const started = performance.now();
      // What a key press does to a controlled React field: the value changes and input fires.
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      setter.call(field, field.value + key);
      field.dispatchEvent(new Event('input', { bubbles: true }));
      await frame();
      while (window.__ipc.pending > 0 || (list()?.querySelector('button')?.textContent ?? '') === before) await frame();
      await frame();
      const now = performance.now();
      return [now - started, list().querySelectorAll('button').length, now - window.__ipc.lastReply];
    },
    [selector, key],
  );
}

// The same search through the same bridge, its reply parsed, nothing drawn: the floor.
function timedBareSearch(query) {
  return page.evaluate(async (query) => {
    const url = new URL(location.href);
    const started = performance.now();
    const response = await fetch('/ipc', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tarnu-Token': url.searchParams.get('token') ?? '' },
      body: JSON.stringify({ cmd: 'search_debtors', args: { query } }),
    });
    const reply = JSON.parse(await response.text());
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return [performance.now() - started, reply.ok.length];
  }, query);
}

async function pickerRows() {
  return page.evaluate(() =>
    [...document.querySelectorAll('.debtor-search__results > li[data-row]')].map((li) => [Number(li.dataset.row), li.querySelector('.debtor-search__result-name').textContent]),
  );
}

async function checkPicker(what, field, open) {
  await open();
  await page.locator(field).waitFor(WAIT);
  const keyTimes = [];
  const afterReply = [];
  const floorTimes = [];
  let rendered = 0;
  for (let round = 0; round <= ROUNDS; round++) {
    await page.fill(field, '');
    const [ms, buttons, drawing] = await timedKey(field, 'a');
    const [floor, matches] = await timedBareSearch('a');
    assert.ok(matches >= DEBTORS, `"a" matches ${matches}`);
    rendered = buttons;
    if (round === 0) continue;
    keyTimes.push(ms);
    afterReply.push(drawing);
    floorTimes.push(floor);
  }
  console.log(`# ${what} at ${DEBTORS} debtors, "a": key to list ${median(keyTimes).toFixed(1)} ms (target <= 100), ` +
    `bare search ${median(floorTimes).toFixed(1)} ms (floor), ratio ${(median(keyTimes) / median(floorTimes)).toFixed(2)}, ` +
    `reply to drawn list ${median(afterReply).toFixed(1)} ms, ${rendered} buttons in the page`);
  assert.ok(rendered < 200, `${rendered} buttons rendered`);

  // Every match, in reply order: at the top, in the middle, at the end.
  const reply = (await shell.ipc('search_debtors', { query: 'a' })).map((d) => `${d.surname}, ${d.name}`);
  const check = async (where) => {
    const rows = await pickerRows();
    assert.ok(rows.length > 3, `${what} ${where}: rows`);
    for (const [index, label] of rows) assert.equal(label, reply[index], `${what} ${where}: row ${index}`);
    rows.forEach(([index], k) => assert.equal(index, rows[0][0] + k, `${what} ${where}: consecutive`));
    return rows;
  };
  const top = await check('at the top');
  assert.equal(top[0][0], 0);
  const scroll = async (y) => {
    await page.evaluate((y) => {
      document.querySelector('.debtor-search__results').scrollTop = y;
    }, y);
    await page.waitForTimeout(100);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };
  await scroll(250_000);
  await check('in the middle');
  await scroll(1e9);
  await scroll(1e9);
  await scroll(1e9);
  const bottom = await check('at the end');
  assert.equal(bottom.at(-1)[0], reply.length - 1, `${what}: the last match is reachable`);

  // By keyboard: from the field, Tab walks the matches in order, past the first screenful, even
  // with the key held down.
  await scroll(0);
  await page.focus(field);
  await holdKey(page, 'Tab', 30);
  const focused = await page.evaluate(() => document.activeElement.closest('li[data-row]')?.dataset.row ?? null);
  assert.equal(focused, '29', `${what}: the 30th Tab is on the 30th match`);
  await shot(`${what.replaceAll(' ', '-')}-list`);
  await page.keyboard.press('Enter');
}

test('the debtor pickers list only the matches in view, in order, every one reachable', async () => {
  await shell.goto(`#/debtors/${owner.id}`);
  await checkPicker('link-debtor picker', '#relation-search', async () => {
    await button('+ Add Guarantor').click();
    await page.locator('label', { hasText: 'Link existing debtor' }).click();
  });
  assert.match(await page.locator('.relation-edit-modal__picked').innerText(), /^Selected: Surname\d{5}, Name\d+$/);
  await shot('picker-link-debtor');
  await page.locator('[role="dialog"]').getByRole('button', { name: 'Close' }).click();

  await shell.goto('#/plan');
  await checkPicker('event-debtor picker', '#event-debtor', async () => {
    await button('New Event').click();
  });
  await page.locator('.calendar-event-modal__linked').waitFor(WAIT);
  await shot('picker-event-debtor');
  await page.locator('[role="dialog"]').getByRole('button', { name: 'Close' }).click();
  assert.deepEqual(shell.pageErrors, []);
});

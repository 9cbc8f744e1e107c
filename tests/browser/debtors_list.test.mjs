// The Debtors list at an organization's size in headless Chromium against the real headless
// host: with thousands of debtors only the rows in view are in the page, and scrolling shows
// the rows that belong there, in list order, with the totals row kept and the column headers and
// totals row pinned at the top of the table's scroll area.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { callHost, holdKey, launchBrowser, passFirstRunGates, startWithUrl, tempDir, writeEnrollmentPackage } from './support.mjs';

const LOCAL_PASSWORD = 'correct horse battery';
const PASSPHRASE = 'package passphrase 42';
const WAIT = { timeout: 30000 };
const DEBTORS = 2000;

const work = tempDir('tarnu-debtors-');
const packagePath = path.join(work.dir, 'org.tarnu');
let server;
let host;
let browser;
let page;
const pageErrors = [];

const ipc = async (cmd, args) => callHost(await host.url, cmd, args);

const surname = (i) => `Surname${String(i).padStart(5, '0')}`;

before(async () => {
  server = startWithUrl('tarnu-fake-server', ['--port', '0'], {});
  const serverUrl = await server.url;
  writeEnrollmentPackage(packagePath, PASSPHRASE, 'org-demo');
  host = startWithUrl('tarnu-headless', ['--http', '0'], {
    XDG_DATA_HOME: path.join(work.dir, 'data'),
    XDG_CONFIG_HOME: path.join(work.dir, 'config'),
    XDG_RUNTIME_DIR: work.dir,
    TARNU_SERVER_URL: serverUrl,
    TARNU_TEST_DIALOG_PATH: packagePath,
  });
  browser = await launchBrowser();
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1280, height: 800 } });
  page = await context.newPage();
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(await host.url);
  await passFirstRunGates(page, { localPassword: LOCAL_PASSWORD, packagePath, passphrase: PASSPHRASE, wait: WAIT });

  // Inserted out of list order; every tenth debtor owes in two currencies (a taller row), the
  // others nothing.
  const order = Array.from({ length: DEBTORS }, (_, i) => (i * 7919) % DEBTORS);
  for (let start = 0; start < DEBTORS; start += 100) {
    await Promise.all(
      order.slice(start, start + 100).map(async (i) => {
        const debtor = await ipc('insert_debtor', {
          input: { name: 'Name', surname: surname(i), email: `user${i}@example.com`, phone: null, data: {} },
        });
        if (i % 10 !== 0) return;
        await ipc('insert_debt', { input: { debtor_id: debtor.id, amount: 10, currency: 'USD', data: {} } });
        await ipc('insert_debt', { input: { debtor_id: debtor.id, amount: 1, currency: 'EUR', data: {} } });
      }),
    );
  }
});

after(async () => {
  await browser?.close();
  await Promise.all([host?.stop(), server?.stop()]);
  work.remove();
});

// What the table shows: the rendered rows' indices and names, and where the totals row sits.
function shown() {
  return page.evaluate(() => {
    const container = document.querySelector('.debtors-page__container');
    const box = container.getBoundingClientRect();
    const rows = [...document.querySelectorAll('.debtors-page__table tbody tr[data-row]')];
    // The header cells are what stick (a row's own box stays where the table puts it).
    const total = document.querySelector('.debtors-page__total-row th').getBoundingClientRect();
    const columns = document.querySelector('.debtors-page__columns th').getBoundingClientRect();
    const visible = rows.filter((row) => {
      const r = row.getBoundingClientRect();
      return r.bottom > Math.max(box.top, total.bottom) + 1 && r.top < box.bottom - 1;
    });
    return {
      rendered: rows.length,
      indices: rows.map((row) => Number(row.dataset.row)),
      visible: visible.map((row) => [Number(row.dataset.row), row.querySelector('td').textContent]),
      totalsText: document.querySelector('.debtors-page__total-row').textContent,
      // Where the header rows sit, in pixels from the top of the scroll area's content box.
      columnsTop: columns.top - (box.top + container.clientTop),
      totalsTop: total.top - columns.bottom,
      scrollHeight: container.scrollHeight,
      clientHeight: container.clientHeight,
    };
  });
}

async function scrollTo(top) {
  await page.evaluate((y) => {
    document.querySelector('.debtors-page__container').scrollTop = y;
  }, top);
  await page.waitForTimeout(150);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

function assertInOrder(view, what) {
  assert.ok(view.visible.length > 3, `${what}: rows in view`);
  for (const [index, name] of view.visible) assert.equal(name, `${surname(index)}, Name`, `${what}: row ${index}`);
  const first = view.visible[0][0];
  view.visible.forEach(([index], k) => assert.equal(index, first + k, `${what}: consecutive rows`));
  assert.equal(view.totalsText, 'TOTAL2002,000EURUSD', `${what}: the totals row`);
  assert.ok(Math.abs(view.columnsTop) < 1, `${what}: the column headers at the top (${view.columnsTop})`);
  assert.ok(Math.abs(view.totalsTop) < 1, `${what}: the totals row beneath them (${view.totalsTop})`);
}

test('only the rows in view are rendered, in list order, and the totals row stays', async () => {
  await page.goto(new URL('#/debtors', await host.url).href);
  await page.locator('.debtors-page__table tbody tr[data-row="0"]').waitFor(WAIT);
  await page.locator('.debtors-page__total-row', { hasText: 'EUR' }).waitFor(WAIT);
  const top = await shown();
  assert.ok(top.rendered < 200, `rendered ${top.rendered} of ${DEBTORS} rows`);
  assert.equal(top.visible[0][0], 0);
  assertInOrder(top, 'at the top');
  assert.ok(top.scrollHeight > DEBTORS * 40, 'the scroll height stands for every row');

  for (const fraction of [0.37, 0.81]) {
    await scrollTo(Math.round(top.scrollHeight * fraction));
    const view = await shown();
    assert.ok(view.rendered < 200, `rendered ${view.rendered} rows at ${fraction}`);
    const first = view.visible[0][0];
    assert.ok(Math.abs(first - DEBTORS * fraction) < DEBTORS * 0.05, `row ${first} in view at ${fraction}`);
    assertInOrder(view, `at ${fraction}`);
  }

  // Heights measured on the way refine the scroll height: the end is reached on a second scroll.
  await scrollTo(1e9);
  await scrollTo(1e9);
  const bottom = await shown();
  assertInOrder(bottom, 'at the bottom');
  assert.equal(bottom.visible.at(-1)[0], DEBTORS - 1);
  assert.deepEqual(pageErrors, []);
});

test('Tab held down walks the rows beyond those rendered, forward and back', async () => {
  await scrollTo(0);
  const first = page.locator('.debtors-page__table tbody tr[data-row="0"]');
  await first.waitFor(WAIT);
  // The row's Tab stops, as the browser counts them.
  const stops = await first.evaluate((row) => {
    const all = [...row.querySelectorAll('button, [href], input, select, textarea, [tabindex]')].filter((e) => e.tabIndex >= 0 && !e.disabled);
    all[0].focus();
    return all.length;
  });
  const rendered = (await shown()).rendered;
  const rows = rendered + 20;
  const focusedRow = () => page.evaluate(() => document.activeElement.closest('tr[data-row]')?.dataset.row ?? null);
  await holdKey(page, 'Tab', rows * stops);
  assert.equal(await focusedRow(), String(rows), `${rows * stops} Tabs over rows of ${stops} stops`);
  await holdKey(page, 'Tab', rows * stops, { shift: true });
  assert.equal(await focusedRow(), '0', 'and as many Shift+Tabs back');
  assert.deepEqual(pageErrors, []);
});

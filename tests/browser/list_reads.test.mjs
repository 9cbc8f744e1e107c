// When the list screens' reads go out and which reply they show, in headless Chromium against the
// real headless host, with the page's requests held back where a test needs a reply to be late:
// the Debtors page asks for roles and totals while its list is still on its way, and a debtor
// picker shows the matches of the latest text, whatever order the replies come in.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openShell } from './support.mjs';

const WAIT = { timeout: 30000 };
// How long a held reply waits for what should come first before it goes anyway (the test then
// fails on what it saw, instead of hanging).
const HOLD_LIMIT_MS = 20000;

let shell;
let page;
let owner;

const person = (surname, name, email = null) => ({ name, surname, email, phone: null, data: {} });

before(async () => {
  shell = await openShell('tarnu-list-reads-');
  page = shell.page;
  const alpha = await shell.ipc('insert_debtor', { input: person('Kovacs', 'Ana', 'ana@example.com') });
  const beta = await shell.ipc('insert_debtor', { input: person('Kowalski', 'Ben') });
  for (const input of [person('Okafor', 'Chi'), person('Smith', 'Dan'), person('Kovalenko', 'Eva', 'eva@example.com')])
    await shell.ipc('insert_debtor', { input });
  // The picker's own debtor matches "k" and "ko" too, and is never offered.
  owner = await shell.ipc('insert_debtor', { input: person('Owner', 'Kora') });
  await shell.ipc('insert_debt', { input: { debtor_id: alpha.id, amount: 120.5, currency: 'USD', data: {} } });
  await shell.ipc('insert_debt', { input: { debtor_id: alpha.id, amount: 7, currency: 'EUR', data: {} } });
  for (const [debtor, role] of [[alpha, 'GUARANTOR'], [alpha, 'PLEDGER'], [beta, 'GUARANTOR']]) {
    const related = await shell.ipc('insert_related_debtor', { input: person(`Related${role}`, debtor.name), role });
    await shell.ipc('insert_debtor_relation', { input: { debtor_id: debtor.id, related_debtor_id: related.id, relation_type: role } });
  }
});

after(async () => {
  await shell?.close();
});

const commandOf = (request) => {
  try {
    return JSON.parse(request.postData() ?? '{}');
  } catch {
    return {};
  }
};

const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('the Debtors page asks for roles and totals while its list is on its way, and shows them', async () => {
  const asked = new Set();
  let extrasAsked;
  const bothExtras = new Promise((resolve) => (extrasAsked = resolve));
  let extrasBeforeList = false;
  await page.route('**/ipc', async (route) => {
    const { cmd } = commandOf(route.request());
    asked.add(cmd);
    if (asked.has('get_primary_debtor_relations') && asked.has('get_debtor_debt_totals')) extrasAsked();
    if (cmd === 'get_primary_debtors') {
      extrasBeforeList = await Promise.race([bothExtras.then(() => true), later(HOLD_LIMIT_MS).then(() => false)]);
    }
    await route.continue();
  });
  try {
    await shell.goto('#/debtors');
    const row = (surname) => page.locator('.debtors-page__table tbody tr[data-row]', { hasText: surname });
    await row('Kovacs').locator('.debtors-page__role-badge--pledger').waitFor(WAIT);
    assert.ok(extrasBeforeList, 'roles and totals were asked for before the list replied');

    const cells = (surname) => row(surname).locator('td').allInnerTexts();
    const [, , , debt, currency, roles] = await cells('Kovacs');
    assert.deepEqual([debt.split('\n'), currency.split('\n'), roles.split('\n')], [['7', '120.5'], ['EUR', 'USD'], ['GUARANTOR', 'PLEDGER']]);
    const [, , , benDebt, , benRoles] = await cells('Kowalski');
    assert.deepEqual([benDebt, benRoles], ['0', 'GUARANTOR']);
    assert.equal(await page.locator('.debtors-page__total-row').innerText().then((t) => t.replace(/\s+/g, ' ').trim()), 'TOTAL 7 120.5 EUR USD');
  } finally {
    await page.unroute('**/ipc');
  }
  assert.deepEqual(shell.pageErrors, []);
});

test('a debtor picker shows the matches of each text typed, and a late reply to an earlier text never replaces them', async () => {
  const labels = async (query) =>
    (await shell.ipc('search_debtors', { query })).filter((d) => d.id !== owner.id).map((d) => `${d.surname}, ${d.name}`);
  let releaseFirst;
  const firstReleased = new Promise((resolve) => (releaseFirst = resolve));
  let firstDelivered;
  const delivered = new Promise((resolve) => (firstDelivered = resolve));
  await page.route('**/ipc', async (route) => {
    const { cmd, args } = commandOf(route.request());
    if (cmd !== 'search_debtors' || args?.query !== 'k') return route.continue();
    // The reply to "k", the longest, is read at once and handed over only once "ko" is shown.
    const response = await route.fetch();
    await Promise.race([firstReleased, later(HOLD_LIMIT_MS)]);
    await route.fulfill({ response });
    firstDelivered();
  });
  try {
    await shell.goto(`#/debtors/${owner.id}`);
    await page.locator('button:text-is("+ Add Guarantor")').click();
    await page.locator('label', { hasText: 'Link existing debtor' }).click();
    const field = page.locator('#relation-search');
    await field.waitFor(WAIT);
    const results = () => page.locator('.debtor-search__result-name').allInnerTexts();
    const showing = async (expected, what) => {
      await page.waitForFunction(
        (expected) => JSON.stringify([...document.querySelectorAll('.debtor-search__result-name')].map((e) => e.textContent)) === expected,
        JSON.stringify(expected),
        WAIT,
      ).catch(() => undefined);
      assert.deepEqual(await results(), expected, what);
    };

    await field.focus();
    await page.keyboard.type('k');
    await page.keyboard.type('o');
    const ko = await labels('ko');
    assert.ok(ko.length >= 3, `"ko" matches ${ko.length}`);
    await showing(ko, '"ko" shown while the reply to "k" is held');
    releaseFirst();
    await delivered;
    // The late reply has had its turn: a few frames later the list is still that of "ko".
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 200)))));
    assert.deepEqual(await results(), ko, 'the late reply to "k" left the matches of "ko"');
    assert.equal(await page.locator('.relation-edit-modal__searching').count(), 0, 'no search shown as running');

    for (const [key, text] of [['v', 'kov'], ['a', 'kova']]) {
      await page.keyboard.type(key);
      await showing(await labels(text), `"${text}"`);
    }
    // Back to "k" and to nothing: every debtor with a k but the picker's own, then no list.
    for (let i = 0; i < 3; i++) await page.keyboard.press('Backspace');
    await showing(await labels('k'), '"k" again');
    assert.ok(!(await results()).includes('Owner, Kora'), "the picker's own debtor is not offered");
    await page.keyboard.press('Backspace');
    await page.locator('.debtor-search__results').waitFor({ state: 'detached', ...WAIT });
  } finally {
    await page.unroute('**/ipc');
  }
  await page.locator('[role="dialog"]').getByRole('button', { name: 'Close' }).click();
  assert.deepEqual(shell.pageErrors, []);
});

// The dialogs driven from the keyboard as an agent does, in headless Chromium against the real
// headless host: while a dialog is open Tab, Enter and typing stay in it (the page behind takes
// none of them), so a dialog can never save one record's values into another; the focus starts in
// the dialog and goes back to the control that opened it; and the Documents card uploads with Tab
// and Enter alone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { openShell } from './support.mjs';

const WAIT = { timeout: 30000 };

let shell;
let page;
let alpha;
let beta;
const confirms = [];

const button = (text) => page.locator(`button:text-is("${text}")`);
const dialog = () => page.locator('[role="dialog"]');

// Where the focus is: inside the open dialog, or a description of the element behind it.
const focusPlace = () =>
  page.evaluate(() => {
    const active = document.activeElement;
    if (active && active.closest('[role="dialog"]')) return 'dialog';
    return active ? `${active.tagName.toLowerCase()}.${active.className} "${(active.textContent ?? '').slice(0, 30)}"` : 'none';
  });

async function tabsStayInDialog(what, count = 25) {
  assert.equal(await focusPlace(), 'dialog', `${what}: the focus starts in the dialog`);
  for (let i = 1; i <= count; i++) {
    await page.keyboard.press(i % 5 === 0 ? 'Shift+Tab' : 'Tab');
    assert.equal(await focusPlace(), 'dialog', `${what}: after ${i} Tab presses`);
  }
}

async function shot(name) {
  const dir = process.env.TARNU_BROWSER_SHOTS ?? path.join(shell.dir, 'shots');
  mkdirSync(dir, { recursive: true });
  const png = await page.screenshot();
  writeFileSync(path.join(dir, `${name}.png`), png);
  assert.ok(png.length > 8000, `${name}: screenshot looks blank`);
}

const isFocused = (locator) => locator.evaluate((element) => element === document.activeElement);

before(async () => {
  shell = await openShell('tarnu-dialogs-');
  page = shell.page;
  page.on('dialog', (d) => {
    confirms.push(d.message());
    void d.dismiss();
  });
  alpha = await shell.ipc('insert_debtor', {
    input: { name: 'Anna', surname: 'Alpha', email: 'anna@example.com', phone: '111', data: { opt_out: { sms: true }, marker: 'alpha' } },
  });
  beta = await shell.ipc('insert_debtor', {
    input: { name: 'Bruno', surname: 'Beta', email: 'bruno@example.com', phone: '222', data: { collateral: { type: 'Car' }, marker: 'beta' } },
  });
});

after(async () => {
  await shell?.close();
});

async function openDebtors() {
  await shell.goto('#/debtors');
  await page.locator('.debtors-page__table tbody tr', { hasText: 'Beta' }).waitFor(WAIT);
}

const rowButton = (surname, name) => page.locator('.debtors-page__table tbody tr', { hasText: surname }).getByRole('button', { name, exact: true });

test('Tab and Enter from a debtor\'s edit dialog never reach another row: Save keeps each record its own', async () => {
  await openDebtors();
  await rowButton('Alpha', 'Edit').click();
  await dialog().waitFor(WAIT);
  assert.equal(await page.inputValue('#debtor-name'), 'Anna');
  // Before, three Tabs walked from Alpha's Edit to Beta's Edit behind the dialog.
  for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#debtor-name'), 'Anna');
  await page.fill('#debtor-phone', '111-1');
  await shot('dialog-edit-debtor');
  await button('Save Changes').click();
  await dialog().waitFor({ state: 'detached', ...WAIT });

  const [a, b] = await Promise.all([shell.ipc('get_debtor', { id: alpha.id }), shell.ipc('get_debtor', { id: beta.id })]);
  assert.deepEqual([b.name, b.surname, b.email, b.phone, b.data], ['Bruno', 'Beta', 'bruno@example.com', '222', beta.data]);
  assert.deepEqual([a.name, a.surname, a.phone, a.data], ['Anna', 'Alpha', '111-1', alpha.data]);
  assert.deepEqual(confirms, []);
});

test('typing and Enter with Add Debtor open stay in the dialog: no search, no delete behind it', async () => {
  await openDebtors();
  await button('Add Debtor').click();
  await dialog().waitFor(WAIT);
  await page.keyboard.press('Tab');
  await page.keyboard.type('Zed');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    if ((await dialog().count()) === 0) break;
  }
  assert.equal(await page.inputValue('.debtors-page__search-input'), '', 'nothing typed into the search behind');
  assert.deepEqual(confirms, [], 'no delete confirmation from a row behind the dialog');
  const surnames = (await shell.ipc('get_primary_debtors')).map((d) => d.surname).sort();
  assert.deepEqual(surnames, ['Alpha', 'Beta']);
  // The page behind takes no clicks either while the dialog is open.
  if ((await dialog().count()) === 0) await button('Add Debtor').click();
  assert.ok(await page.locator('.debtors-page__search-input').evaluate((e) => e.closest('[inert]') !== null), 'the page is inert');
  await dialog().getByRole('button', { name: 'Close' }).click();
  await dialog().waitFor({ state: 'detached', ...WAIT });
  assert.ok(await isFocused(button('Add Debtor')), 'the focus is back on Add Debtor');
  assert.ok(await page.locator('.debtors-page__search-input').evaluate((e) => e.closest('[inert]') === null), 'the page is live again');
});

test('Tab and Enter from a calendar event\'s dialog never open another event: Update keeps each its own', async () => {
  const today = new Date().toISOString().slice(0, 10);
  const event = (title, hour) =>
    shell.ipc('insert_calendar_event', {
      input: { title, description: `${title} notes`, start_date: `${today}T${hour}:00`, end_date: `${today}T${hour}:30`, all_day: false, debtor_id: null, data: null },
    });
  const one = await event('Event one', '09');
  const two = await event('Event two', '11');
  await shell.goto('#/plan');
  const entry = (title) => page.locator('.fc-event', { hasText: title });
  await entry('Event two').waitFor(WAIT);
  await entry('Event one').click();
  await dialog().waitFor(WAIT);
  assert.equal(await page.inputValue('#event-title'), 'Event one');
  // Before, the next Tab reached event two behind the dialog, and Enter opened it in this form.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#event-title'), 'Event one');
  await shot('dialog-edit-event');
  await button('Update').click();
  await dialog().waitFor({ state: 'detached', ...WAIT });
  const stored = await shell.ipc('get_calendar_events', { startDate: today, endDate: '9999-12-31' });
  const byId = new Map(stored.map((e) => [e.id, e]));
  assert.equal(byId.get(two.id).title, 'Event two');
  assert.equal(byId.get(two.id).description, 'Event two notes');
  assert.equal(byId.get(one.id).title, 'Event one');
  // Saving redraws the entries; a dialog closed without saving gives the focus back to its entry.
  await entry('Event one').click();
  await dialog().waitFor(WAIT);
  await button('Cancel').click();
  await dialog().waitFor({ state: 'detached', ...WAIT });
  assert.ok(await isFocused(entry('Event one')), 'the focus is back on the entry that opened the dialog');
  await Promise.all([one, two].map((e) => shell.ipc('delete_calendar_event', { id: e.id })));
});

test('every dialog keeps Tab inside it, starts on its own record and returns the focus to its opener', async () => {
  const debt = (amount) =>
    shell.ipc('insert_debt', { input: { debtor_id: alpha.id, amount, currency: 'USD', status: 'ACTIVE', due_date: null, description: `debt ${amount}`, data: {} } });
  const action = (description) =>
    shell.ipc('insert_action', { input: { debtor_id: alpha.id, type: 'CALL', status: 'PENDING', assigned_to: null, due_date: null, description, data: {} } });
  await debt(111);
  await debt(222);
  await action('first action');
  await action('second action');

  const profile = async () => {
    await shell.goto(`#/debtors/${alpha.id}`);
    await page.locator('.debtor-profile__row', { hasText: 'second action' }).waitFor(WAIT);
  };
  const nth = (label, n) => page.getByRole('button', { name: label, exact: true }).nth(n);
  // [where, opener, the dialog's first field and what it holds when it opens]
  const cases = [
    [openDebtors, () => button('Add Debtor'), '#debtor-name', ''],
    [openDebtors, () => rowButton('Beta', 'Edit'), '#debtor-name', 'Bruno'],
    [profile, () => page.locator('.debtor-profile button', { hasText: /^Edit$/ }), '#debtor-name', 'Anna'],
    [profile, () => button('+ Add Debt'), '#debt-amount', ''],
    [profile, () => nth('Edit debt', 0), '#debt-amount', null],
    [profile, () => nth('Edit debt', 1), '#debt-amount', null],
    [profile, () => button('+ Add Guarantor'), null, null],
    [profile, () => button('+ Add Pledger'), null, null],
    [profile, () => button('+ Log Communication'), null, null],
    [profile, () => button('+ Add Action'), null, null],
    [profile, () => nth('Edit action', 0), '#action-description', null],
    [profile, () => nth('Edit action', 1), '#action-description', null],
    [profile, () => button('Call'), null, null],
    [() => shell.goto('#/plan').then(() => button('New Event').waitFor(WAIT)), () => button('New Event'), '#event-title', ''],
  ];
  const debts = await shell.ipc('get_debts', { debtorId: alpha.id });
  const actions = await shell.ipc('get_actions', { debtorId: alpha.id });
  const seen = { '#debt-amount': [], '#action-description': [] };
  for (const [where, opener, field, value] of cases) {
    await where();
    const control = opener();
    const what = await control.evaluate((e) => e.textContent.trim() || e.getAttribute('aria-label'));
    await control.click();
    await dialog().waitFor(WAIT);
    if (field) {
      await page.locator(field).waitFor(WAIT);
      if (value !== null) assert.equal(await page.inputValue(field), value, `${what}: opens on its record`);
      else seen[field].push(await page.inputValue(field));
    }
    await tabsStayInDialog(what);
    await dialog().getByRole('button', { name: 'Close' }).first().click();
    await dialog().waitFor({ state: 'detached', ...WAIT });
    assert.ok(await isFocused(opener()), `${what}: the focus is back on the control that opened it`);
  }
  // Each edit opened on the record it was opened for, in the order the cards list them.
  const amounts = seen['#debt-amount'].map(Number);
  assert.deepEqual([...amounts].sort(), debts.map((d) => d.amount).sort());
  assert.notEqual(amounts[0], amounts[1]);
  assert.deepEqual([...seen['#action-description']].sort(), actions.map((a) => a.description).sort());
  assert.deepEqual(confirms, []);
  assert.deepEqual(shell.pageErrors, []);
});

test('the Documents card uploads from the keyboard: Tab to "Choose file", Enter opens the file dialog', async () => {
  // Waiting starts before the page loads: the browser intercepts file dialogs only once that
  // request has reached it, and a key pressed straight after asking can beat it.
  const chooserOpened = page.waitForEvent('filechooser', { timeout: 120_000 });
  await shell.goto(`#/debtors/${alpha.id}`);
  const category = page.locator('.debtor-profile__category');
  await category.waitFor(WAIT);
  await category.focus();
  await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => document.activeElement.textContent.trim());
  assert.equal(focused, 'Choose file', 'Tab from the category reaches the upload control');
  await page.keyboard.press('Enter');
  const chooser = await chooserOpened;
  await chooser.setFiles({ name: 'keyboard.txt', mimeType: 'text/plain', buffer: Buffer.from('chosen by keyboard') });
  await page.locator('.debtor-profile__row', { hasText: 'keyboard.txt' }).waitFor(WAIT);
  const documents = await shell.ipc('get_documents', { entityId: alpha.id, entityType: 'debtor' });
  assert.deepEqual(documents.map((d) => d.file_name), ['keyboard.txt']);
  assert.deepEqual(shell.pageErrors, []);
});

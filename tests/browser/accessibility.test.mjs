// Every screen and dialog as an agent who uses a keyboard or a screen reader meets them, in
// headless Chromium against the real headless host with a few hundred records: axe-core's WCAG
// 2.1 A and AA rules find nothing serious or critical; the control the keyboard reaches shows a
// ring at least 2px wide with 3:1 contrast against what it is drawn on; and an opened profile
// puts the focus on its heading.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { inBatches, openShell, requireFromFrontend } from './support.mjs';

const { AxeBuilder } = requireFromFrontend('@axe-core/playwright');
// The host takes test-only commands (a connector seeded, so the composer can open).
process.env.TARNU_TEST_HOOKS = '1';

const WAIT = { timeout: 30000 };
const DEBTORS = 120;
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

let shell;
let page;
let primary;
let guarantor;
const gateFindings = [];

const button = (text) => page.locator(`button:text-is("${text}")`);
const dialog = () => page.locator('[role="dialog"]');
const pad = (n) => String(n).padStart(2, '0');
// Day `offset` from today (UTC, as the page runs), as a date text.
const day = (offset) => new Date(Date.now() + offset * 86_400_000).toISOString().slice(0, 10);

// The serious and critical findings of one scan, one line each, named by where they were found;
// `within` limits the scan to one part of the page (an open dialog: the page behind it is inert).
// A dialog's name is axe's best practice, outside the WCAG tags: it is asked for by name.
async function findings(where, within) {
  let scan = new AxeBuilder({ page }).withTags(WCAG_TAGS).options({ rules: { 'aria-dialog-name': { enabled: true } } });
  if (within) scan = scan.include(within);
  const { violations } = await scan.analyze();
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${where}: ${v.id} (${v.impact}, ${v.nodes.length}x) ${v.nodes.slice(0, 2).map((n) => n.target.join(' ')).join(' | ')}`);
}

// Each gate is scanned as it first shows, and again with its error banner up.
async function atGate(name, gatePage) {
  page = gatePage;
  gateFindings.push(...(await findings(name)));
  if (name === 'sign-in') {
    await page.fill('#login-email', 'demo@tarnu.example');
    await page.fill('#login-password', 'not the password');
    await button('Sign In').click();
  } else if (name === 'set-password') {
    await page.fill('#unlock-password', 'one password here');
    await page.fill('#unlock-confirm', 'another one');
    await button('Set Password').click();
  } else {
    return;
  }
  await page.locator('.error-banner').waitFor(WAIT);
  gateFindings.push(...(await findings(`${name} with its error`)));
}

before(async () => {
  shell = await openShell('tarnu-a11y-', { viewport: { width: 1280, height: 900 }, atGate });
  page = shell.page;
  await shell.ipc('__test_seed_connector', {
    connectorCode: 'resend-email',
    enabled: true,
    credential: '{"apiKey":"re_test_key"}',
    configuration: '{"from":"desk@tarnu.example"}',
  });
  const ids = [];
  await inBatches(DEBTORS, (i) =>
    shell
      .ipc('insert_debtor', { input: { name: `Given${i}`, surname: `Family${pad(i)}`, email: `p${i}@example.com`, phone: `555-${i}`, data: {} } })
      .then((d) => (ids[i] = d.id)),
  );
  primary = ids[0];
  // A payment and a follow-up for every debtor over the next four weeks (on days of their own, so
  // each kind shows in the month), a logged call for some, and today a crowded day of events.
  await inBatches(DEBTORS, (i) =>
    shell.ipc('insert_debt', {
      input: { debtor_id: ids[i], amount: 100 + i, currency: 'USD', status: 'ACTIVE', due_date: `${day(1 + 2 * (i % 14))}T00:00:00.000Z`, description: `Loan ${i}`, data: {} },
    }),
  );
  await inBatches(DEBTORS, (i) =>
    shell.ipc('insert_action', {
      input: { debtor_id: ids[i], type: 'CALL', status: 'PENDING', assigned_to: null, due_date: `${day(2 + 2 * (i % 14))}T00:00:00.000Z`, description: `Call back ${i}`, data: {} },
    }),
  );
  await inBatches(40, (i) =>
    shell.ipc('insert_communication', {
      input: { debtor_id: ids[i % 4], type: 'CALL', direction: 'OUTBOUND', content: `Spoke briefly, call ${i}`, duration: 60, data: {} },
    }),
  );
  await inBatches(8, (i) =>
    shell.ipc('insert_calendar_event', {
      input: { title: `Meeting ${i}`, description: null, start_date: `${day(0)}T${pad(9 + i)}:00`, end_date: `${day(0)}T${pad(9 + i)}:30`, all_day: false, debtor_id: null, data: null },
    }),
  );
  const related = await shell.ipc('insert_related_debtor', { input: { name: 'Gina', surname: 'Guarantor', email: null, phone: null, data: {} }, role: 'GUARANTOR' });
  guarantor = related.id;
  await shell.ipc('insert_debtor_relation', { input: { debtor_id: primary, related_debtor_id: guarantor, relation_type: 'GUARANTOR' } });
});

after(async () => {
  await shell?.close();
});

const profileReady = () => page.locator('.debtor-profile__row', { hasText: 'Call back 0' }).waitFor(WAIT);

async function openProfile(id = primary) {
  await shell.goto(`#/debtors/${id}`);
  await page.locator('.debtor-profile__name').waitFor(WAIT);
}

// A screen opened anew, its lists at their first rows.
async function fresh(hash) {
  await shell.goto('#/');
  await page.locator('.stub-page').waitFor(WAIT);
  await shell.goto(hash);
}

const planReady = async () => {
  await shell.goto('#/plan');
  await page.locator('.plan-page__fc-event--followup').first().waitFor(WAIT);
  await page.locator('.fc-more-link').first().waitFor(WAIT);
};

test('the gates, every screen and every record dialog have no serious or critical axe finding', async () => {
  const found = [...gateFindings];

  // [name, how to reach it and wait until it has drawn its records]
  const screens = [
    ['Today', () => shell.goto('#/').then(() => page.locator('.stub-page').waitFor(WAIT))],
    ['Plan, month', planReady],
    ['Plan, week', () => button('Week').click().then(() => page.locator('.fc-timeGridWeek-view').waitFor(WAIT))],
    ['Plan, list', () => button('List').click().then(() => page.locator('.fc-list').waitFor(WAIT))],
    ['Debtors', () => shell.goto('#/debtors').then(() => page.locator('.debtors-page__table tbody tr', { hasText: 'Family00' }).waitFor(WAIT))],
    ['profile', () => openProfile().then(profileReady)],
    ['a guarantor\'s profile', () => openProfile(guarantor)],
    ['Communication Tools', () => shell.goto('#/communication-tools').then(() => page.locator('.communication-tools-page').waitFor(WAIT))],
    ['Actions', () => shell.goto('#/actions').then(() => page.locator('.actions-page__table tbody tr', { hasText: 'Call back' }).first().waitFor(WAIT))],
    ['Documents', () => shell.goto('#/documents').then(() => page.locator('.stub-page').waitFor(WAIT))],
    ['Copilot', () => shell.goto('#/copilot').then(() => page.locator('.copilot-page').waitFor(WAIT))],
    ['Settings', () => shell.goto('#/settings').then(() => page.locator('.settings-page').waitFor(WAIT))],
  ];
  for (const [name, reach] of screens) {
    await reach();
    found.push(...(await findings(name)));
  }

  // [name, where it opens from, the control that opens it]
  const dialogs = [
    ['Add Debtor', () => shell.goto('#/debtors').then(() => button('Add Debtor').waitFor(WAIT)), () => button('Add Debtor')],
    ['Edit Debtor', () => openProfile().then(profileReady), () => page.locator('.debtor-profile__actions-right button', { hasText: 'Edit' })],
    ['Add Debt', () => openProfile().then(profileReady), () => button('+ Add Debt')],
    ['Edit Debt', () => openProfile().then(profileReady), () => page.getByRole('button', { name: 'Edit debt', exact: true }).first()],
    ['Log Communication', () => openProfile().then(profileReady), () => button('+ Log Communication')],
    ['Add Action', () => openProfile().then(profileReady), () => button('+ Add Action')],
    ['Add Guarantor', () => openProfile().then(profileReady), () => button('+ Add Guarantor')],
    ['Add Pledger', () => openProfile().then(profileReady), () => button('+ Add Pledger')],
    ['the composer', () => openProfile().then(profileReady), () => page.locator('.communication-card__button', { hasText: 'Resend Email' })],
    ['voice calling', () => openProfile().then(profileReady), () => page.locator('.communication-card__button', { hasText: 'Call' })],
    ['New Event', planReady, () => button('New Event')],
    ['Edit Event', planReady, () => page.locator('.plan-page__fc-event--manual:visible').first()],
  ];
  for (const [name, where, opener] of dialogs) {
    await where();
    await opener().click();
    await dialog().waitFor(WAIT);
    found.push(...(await findings(`the ${name} dialog`, '[role="dialog"]')));
    await dialog().getByRole('button', { name: 'Close' }).first().click();
    await dialog().waitFor({ state: 'detached', ...WAIT });
  }

  // The widget's box of one day's entries, opened from its "+N more" link.
  await planReady();
  await page.locator('.fc-more-link').first().click();
  await page.locator('.fc-popover').waitFor(WAIT);
  found.push(...(await findings('the Plan\'s box of a day\'s entries', '.fc-popover')));

  assert.deepEqual(found, []);
  assert.deepEqual(shell.pageErrors, []);
});

// WCAG's contrast ratio of two [r, g, b] colours.
function contrast(a, b) {
  const luminance = ([r, g, bl]) => {
    const linear = (c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(bl);
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Reaches `locator`'s control with Tab from the stop before it, as an agent does (a date field
// before it takes a Tab for each of its parts).
async function tabTo(locator, what) {
  const target = await locator.elementHandle();
  const before = await target.evaluate((element) => {
    const stops = [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')].filter(
      (e) => e.tabIndex >= 0 && !e.disabled && !e.closest('[inert]') && e.checkVisibility({ visibilityProperty: true }),
    );
    const at = stops.indexOf(element);
    if (at < 0 || stops.length < 2) return false;
    // Before the first stop comes the last: a dialog's Tab goes round.
    stops.at(at - 1).focus();
    return true;
  });
  assert.ok(before, `${what}: no stop before it`);
  const reached = () => target.evaluate((e) => e === document.activeElement);
  for (let i = 0; i < 4 && !(await reached()); i++) await page.keyboard.press('Tab');
  assert.ok(await reached(), `${what}: Tab reaches it`);
}

// The focused element's rings (its outline and box-shadow spreads): each one's width, colour and
// the colours beside it (the element's own fill for a ring inside its edge or touching it, and
// the first filled box behind it for one outside), all as the page computes them.
const focusRing = () =>
  page.evaluate(() => {
    const rgb = (text) => {
      const parts = text.match(/[\d.]+/g)?.map(Number) ?? [];
      return { colour: parts.slice(0, 3), alpha: parts.length > 3 ? parts[3] : 1 };
    };
    const fillBehind = (start) => {
      for (let e = start; e; e = e.parentElement) {
        const fill = rgb(getComputedStyle(e).backgroundColor);
        if (fill.alpha > 0.5) return fill.colour;
      }
      return [255, 255, 255];
    };
    const element = document.activeElement;
    const style = getComputedStyle(element);
    const rings = [];
    if (style.outlineStyle !== 'none') {
      const offset = parseFloat(style.outlineOffset);
      const width = parseFloat(style.outlineWidth);
      rings.push({ width, colour: rgb(style.outlineColor).colour, inside: offset + width <= 0, touching: offset <= 0 });
    }
    // Box shadows as "rgb(...) x y blur spread [inset]"; a ring is one with a spread and no offset.
    for (const shadow of style.boxShadow === 'none' ? [] : style.boxShadow.split(/,(?![^(]*\))/)) {
      const colour = rgb(shadow.match(/rgba?\([^)]*\)/)?.[0] ?? '').colour;
      const lengths = shadow.replace(/rgba?\([^)]*\)/, '').match(/-?[\d.]+px/g)?.map(parseFloat) ?? [];
      if (lengths.length === 4 && lengths[0] === 0 && lengths[1] === 0) rings.push({ width: lengths[3], colour, inside: /inset/.test(shadow), touching: true });
    }
    const own = rgb(style.backgroundColor);
    const filled = own.alpha > 0.5;
    return rings.map((ring) => ({
      width: ring.width,
      colour: ring.colour,
      beside: [...(ring.inside && filled ? [] : [fillBehind(element.parentElement)]), ...(ring.touching && filled ? [own.colour] : [])],
    }));
  });

test('the control the keyboard reaches shows a ring at least 2px wide with 3:1 contrast', async () => {
  const failures = [];
  const check = async (what) => {
    const rings = await focusRing();
    const lowest = (r) => Math.min(...r.beside.map((colour) => contrast(r.colour, colour)));
    const good = rings.filter((r) => r.width >= 2 && lowest(r) >= 3);
    if (good.length === 0) {
      const seen = rings.map((r) => `${r.width}px rgb(${r.colour}) beside ${r.beside.map((c) => `rgb(${c})`).join(' and ')}, ${lowest(r).toFixed(2)}:1`);
      failures.push(`${what}: ${seen.join('; ') || 'no ring at all'}`);
    }
  };
  // [what, where (fresh, the focus at the top of the page), the control], in the order Tab meets them.
  const debtors = () => fresh('#/debtors').then(() => page.locator('.debtors-page__table tbody tr').first().waitFor(WAIT));
  const plan = () => fresh('#/plan').then(planReady);
  const cases = [
    ['a screen in the sidebar (a link)', debtors, () => page.locator('.sidebar a', { hasText: 'Plan' })],
    ['Add Debtor (a button)', null, () => button('Add Debtor')],
    ['the debtor search (a text input)', null, () => page.locator('.debtors-page__search-input')],
    ['a debtor\'s name (a link to the profile)', null, () => page.locator('.debtors-page__table tbody tr .record-link').first()],
    ['the document category (a select)', () => fresh(`#/debtors/${primary}`).then(profileReady), () => page.locator('.debtor-profile__category')],
    ['Choose file (a button beside it)', null, () => page.locator('.debtor-profile__upload')],
    ['an event on the Plan (a violet entry)', plan, () => page.locator('.plan-page__fc-event--manual:visible').first()],
    ['"+N more" on the Plan', null, () => page.locator('.fc-more-link').first()],
    ['a payment on the Plan (a red entry)', plan, () => page.locator('.plan-page__fc-event--payment:visible').first()],
    ['a follow-up on the Plan (a dark entry)', plan, () => page.locator('.plan-page__fc-event--followup:visible').first()],
  ];
  for (const [what, where, control] of cases) {
    if (where) await where();
    await tabTo(control(), what);
    await check(what);
  }
  // And inside a dialog: a text input, a select and a button of the Add Action form.
  await openProfile();
  await profileReady();
  await button('+ Add Action').click();
  await dialog().waitFor(WAIT);
  for (const [what, control] of [
    ['a select in a dialog', () => dialog().locator('select').first()],
    ['a text area in a dialog', () => dialog().locator('textarea').first()],
    ['Cancel in a dialog', () => dialog().locator('button', { hasText: 'Cancel' })],
    ['the dialog\'s close cross', () => dialog().getByRole('button', { name: 'Close' })],
  ]) {
    await tabTo(control(), what);
    await check(what);
  }
  await dialog().getByRole('button', { name: 'Close' }).click();
  await dialog().waitFor({ state: 'detached', ...WAIT });
  assert.deepEqual(failures, []);
});

test('opening a profile puts the focus on its heading, wherever it is opened from', async () => {
  const headingFocused = () =>
    page.waitForFunction(() => document.activeElement?.matches('h1.debtor-profile__name') ?? false, null, WAIT).then(
      () => true,
      () => false,
    );
  const focusedNow = () => page.evaluate(() => `${document.activeElement?.tagName} ${document.activeElement?.className}`);
  const places = [];

  await fresh('#/debtors');
  const name = page.locator('.debtors-page__table tbody tr', { hasText: 'Family00' }).locator('.record-link');
  await name.waitFor(WAIT);
  await name.focus();
  await page.keyboard.press('Enter');
  await profileReady();
  if (!(await headingFocused())) places.push(`from Debtors: ${await focusedNow()}`);

  await page.locator('.debtor-profile__row', { hasText: 'Guarantor' }).locator('.debtor-profile__link').click();
  await page.locator('.debtor-profile__name', { hasText: 'Guarantor' }).waitFor(WAIT);
  if (!(await headingFocused())) places.push(`from a related person's link: ${await focusedNow()}`);

  await shell.goto('#/plan');
  const payment = page.locator('.plan-page__card', { hasText: 'Upcoming Payments' }).locator('.record-link').first();
  await payment.waitFor(WAIT);
  await payment.click();
  await page.locator('.debtor-profile__name').waitFor(WAIT);
  if (!(await headingFocused())) places.push(`from the Plan's Upcoming Payments: ${await focusedNow()}`);
  assert.deepEqual(places, []);
  assert.deepEqual(shell.pageErrors, []);
});

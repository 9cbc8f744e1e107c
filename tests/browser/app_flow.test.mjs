// The whole agent journey in headless Chromium against the real command layer: the headless host
// serves the embedded page and its IPC over loopback HTTP, the fake organization server signs the
// agent in, and an enrollment package made by the fake server enrolls the device.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync, existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import {
  distinctColours,
  launchBrowser,
  makePng,
  startWithUrl,
  tempDir,
  writeEnrollmentPackage,
} from './support.mjs';

const EMAIL = 'demo@tarnu.example';
const ACCOUNT_PASSWORD = 'demo';
const LOCAL_PASSWORD = 'correct horse battery';
const PASSPHRASE = 'package passphrase 42';
// West of UTC, so a due date stored at midnight UTC would show the day before if it were shifted.
const ZONE = 'America/Los_Angeles';
const WAIT = { timeout: 30000 };

const work = tempDir('tarnu-browser-');
const shotsDir = process.env.TARNU_BROWSER_SHOTS ?? path.join(work.dir, 'shots');
const packagePath = path.join(work.dir, 'device.tarnu');
const photoPath = path.join(work.dir, 'portrait.png');
const env = {
  XDG_DATA_HOME: path.join(work.dir, 'data'),
  XDG_CONFIG_HOME: path.join(work.dir, 'config'),
  XDG_RUNTIME_DIR: path.join(work.dir, 'runtime'),
};

let server;
let host;
let browser;
let page;
const consoleLines = [];

// The local calendar day `offset` days from today in ZONE, as YYYY-MM-DD and as en-US text.
function zoneDay(offset) {
  const today = new Intl.DateTimeFormat('en-CA', { timeZone: ZONE, year: 'numeric', month: '2-digit', day: '2-digit' })
    .format(new Date())
    .split('-')
    .map(Number);
  const day = new Date(Date.UTC(today[0], today[1] - 1, today[2] + offset));
  const y = day.getUTCFullYear();
  const m = day.getUTCMonth() + 1;
  const d = day.getUTCDate();
  return { iso: `${y}-${String(m).padStart(2, '0')}-${String(d).padStart(2, '0')}`, shown: `${m}/${d}/${y}` };
}

function findFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    return entry.isDirectory() ? findFiles(full) : entry.isFile() ? [full] : [];
  });
}

async function startHost(dialogPath) {
  host = startWithUrl('tarnu-headless', ['--http', '0'], { ...env, TARNU_SERVER_URL: await server.url, TARNU_TEST_DIALOG_PATH: dialogPath });
  return host.url;
}

async function shot(name) {
  const png = await page.screenshot({ fullPage: true });
  writeFileSync(path.join(shotsDir, `${name}.png`), png);
  assert.ok(png.length > 8000, `${name}: screenshot of ${png.length} bytes looks blank`);
  const colours = distinctColours(png);
  assert.ok(colours > 30, `${name}: only ${colours} colours on screen`);
}

const bannerText = () => page.locator('.error-banner').first().innerText(WAIT);
const button = (text) => page.locator(`button:text-is("${text}")`);
const confirmNext = () => page.once('dialog', (dialog) => dialog.accept());

before(async () => {
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  mkdirSync(shotsDir, { recursive: true });
  server = startWithUrl('tarnu-fake-server', ['--port', '0'], {});
  await server.url;
  writeEnrollmentPackage(packagePath, PASSPHRASE, 'org-demo');
  browser = await launchBrowser();
  const context = await browser.newContext({ locale: 'en-US', timezoneId: ZONE, viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.on('console', (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => consoleLines.push(`pageerror: ${error.message}`));
  await page.goto(await startHost(packagePath));
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.stop();
  if (!process.env.TARNU_BROWSER_SHOTS) work.remove();
});

test('a wrong account password is refused on the sign-in screen, the right one passes', async () => {
  await page.locator('#login-email').waitFor(WAIT);
  await shot('sign-in');
  await page.fill('#login-email', EMAIL);
  await page.fill('#login-password', 'not the password');
  await button('Sign In').click();
  assert.notEqual((await bannerText()).trim(), '');
  await page.fill('#login-password', ACCOUNT_PASSWORD);
  await button('Sign In').click();
  await page.locator('#unlock-confirm').waitFor(WAIT);
});

test('a new local password must match its confirmation and have eight characters', async () => {
  await shot('set-password');
  const cases = [
    ['abcdefgh', 'abcdefgX', 'Passwords do not match'],
    ['1234567', '1234567', 'Password must be at least 8 characters'],
  ];
  for (const [password, confirm, message] of cases) {
    await page.fill('#unlock-password', password);
    await page.fill('#unlock-confirm', confirm);
    await button('Set Password').click();
    await page.locator('.error-banner', { hasText: message }).waitFor(WAIT);
  }
  await page.fill('#unlock-password', LOCAL_PASSWORD);
  await page.fill('#unlock-confirm', LOCAL_PASSWORD);
  await button('Set Password').click();
  await page.locator('.enroll-page__file-row').waitFor(WAIT);
});

test('the device enrolls from the package chosen in the file dialog', async () => {
  await button('Import Package').click();
  await page.locator('.error-banner', { hasText: 'Select an enrollment package file first' }).waitFor(WAIT);
  await button('Select').click();
  await page.waitForFunction((p) => document.querySelector('#enroll-file')?.value === p, packagePath, WAIT);
  await button('Import Package').click();
  await page.locator('.error-banner', { hasText: 'Enter the passphrase for the package' }).waitFor(WAIT);
  await page.fill('#enroll-passphrase', 'wrong passphrase');
  await button('Import Package').click();
  await page.locator('.error-banner', { hasText: /passphrase/i }).waitFor(WAIT);
  await shot('enroll');
  await page.fill('#enroll-passphrase', PASSPHRASE);
  await button('Import Package').click();
  await page.locator('.sidebar').waitFor(WAIT);
  assert.equal(existsSync(packagePath), false, 'an imported package file is deleted');
  // Synchronization starts with the next unlock, not with the import.
  assert.equal(await page.locator('.sync__label').innerText(), 'Sync off');
  assert.equal(await page.locator('.top-header__title').innerText(), 'Today');
});

test('debtors are created in a dialog that checks names and ignores clicks beside it', async () => {
  await page.locator('.sidebar__item', { hasText: 'Debtors' }).click();
  await page.locator('text=No debtors yet').waitFor(WAIT);
  await button('Add Debtor').click();
  await button('Create Debtor').click();
  await page.locator('.modal__box .error-banner', { hasText: 'Name and surname are required' }).waitFor(WAIT);
  await page.mouse.click(10, 450);
  assert.equal(await page.locator('.modal__box').count(), 1, 'a click beside the dialog keeps it open');
  await page.fill('#debtor-name', 'Ana');
  await page.fill('#debtor-surname', 'Lopez');
  // A long address and a phone number with blanks: the table must still fit beside the sidebar.
  await page.fill('#debtor-email', 'ana.maria.lopez-fernandez@collections.example.org');
  await page.fill('#debtor-phone', '+1 (555) 010-4477');
  await button('Create Debtor').click();
  await page.locator('.debtors-page__name-link', { hasText: 'Lopez, Ana' }).waitFor(WAIT);
  assert.equal(await page.locator('.modal__box').count(), 0);
  await button('Add Debtor').click();
  await page.fill('#debtor-name', 'Bruno');
  await page.fill('#debtor-surname', 'Silva');
  await button('Create Debtor').click();
  await page.locator('.debtors-page__name-link', { hasText: 'Silva, Bruno' }).waitFor(WAIT);
  await shot('debtors');
});

test('the profile keeps a guarantor, a debt, an action, a communication and a document', async () => {
  await page.locator('.debtors-page__name-link', { hasText: 'Lopez, Ana' }).click();
  await page.locator('.debtor-profile__name', { hasText: 'Lopez, Ana' }).waitFor(WAIT);
  assert.equal(await page.locator('.top-header__title').innerText(), 'Debtor Profile');
  assert.equal((await page.locator('.debtor-profile__back').innerText()).trim(), 'Back to Debtors');

  await button('+ Add Guarantor').click();
  await page.fill('#relation-name', 'Pedro');
  await page.fill('#relation-surname', 'Garcia');
  await button('Create Guarantor').click();
  await page.locator('.debtor-profile__card-title', { hasText: 'Relations (1)' }).waitFor(WAIT);
  await page.locator('.debtor-profile__link', { hasText: 'Garcia, Pedro' }).waitFor(WAIT);

  const due = zoneDay(2);
  await button('+ Add Debt').click();
  await page.fill('#debt-amount', '-5');
  await button('Create Debt').click();
  await page.locator('.modal__box .error-banner', { hasText: 'Amount must be a non-negative number' }).waitFor(WAIT);
  await page.fill('#debt-amount', '1234.5');
  await page.selectOption('#debt-currency', 'EUR');
  await page.fill('#debt-due-date', due.iso);
  await page.fill('#debt-description', 'Car loan');
  await button('Create Debt').click();
  await page.locator('.debtor-profile__row', { hasText: `1,234.5 EUR` }).waitFor(WAIT);
  const debtRow = await page.locator('.debtor-profile__row', { hasText: 'Car loan' }).innerText();
  assert.match(debtRow, new RegExp(`Car loan - due ${due.shown.replace(/\//g, '\\/')}`));

  await page.locator('button[aria-label="Edit debt"]').click();
  assert.equal(await page.inputValue('#debt-due-date'), due.iso, 'editing shows the stored day again');
  await button('Cancel').click();

  const actionDue = zoneDay(3);
  await button('+ Add Action').click();
  await page.selectOption('#action-type', 'VISIT');
  await page.fill('#action-due-date', actionDue.iso);
  await page.fill('#action-description', 'Visit the branch office');
  await button('Create Action').click();
  await page.locator('.debtor-profile__row', { hasText: 'Visit the branch office' }).waitFor(WAIT);

  await button('+ Log Communication').click();
  await page.fill('#communication-content', 'Promised <b>payment</b> on Friday');
  await page.fill('#communication-duration', '30');
  await button('Log Communication').last().click();
  const commRow = page.locator('.debtor-profile__row', { hasText: 'Promised <b>payment</b> on Friday - 30s' });
  await commRow.waitFor(WAIT);
  assert.equal(await commRow.locator('b').count(), 0, 'logged text is shown as text, not markup');

  await page.setInputFiles('.debtor-profile__file-input', {
    name: 'contract.txt',
    mimeType: 'text/plain',
    buffer: Buffer.alloc(1536, 'a'),
  });
  await page.locator('.debtor-profile__row', { hasText: 'contract.txt' }).waitFor(WAIT);
  assert.match(await page.locator('.debtor-profile__row', { hasText: 'contract.txt' }).innerText(), /other - 1\.5 KB/);

  // A large document: stored byte for byte, with the button telling how far the upload is.
  const large = Buffer.alloc(10 * 1024 * 1024);
  for (let i = 0; i < large.length; i++) large[i] = (i * 131 + (i >> 12)) & 0xff;
  await page.evaluate(() => {
    window.__uploadTexts = new Map();
    const button = document.querySelector('.debtor-profile__upload');
    new MutationObserver(() => {
      if (!window.__uploadTexts.has(button.textContent)) window.__uploadTexts.set(button.textContent, Date.now());
    }).observe(button, { subtree: true, childList: true, characterData: true });
  });
  // Chosen from disk, as the agent would: the browser reads the file itself.
  const largePath = path.join(work.dir, 'scan.bin');
  writeFileSync(largePath, large);
  const started = Date.now();
  await page.setInputFiles('.debtor-profile__file-input', largePath);
  const largeRow = page.locator('.debtor-profile__row', { hasText: 'scan.bin' });
  await largeRow.waitFor({ timeout: 120000 });
  console.log(`# a 10 MiB document was stored ${Date.now() - started} ms after it was chosen`);
  assert.match(await largeRow.innerText(), /other - 10\.0 MB/);
  const seen = await page.evaluate(() => [...window.__uploadTexts]);
  console.log(`# ${seen.map(([text, at]) => `${text} at ${at - started} ms`).join(', ')}`);
  const texts = seen.map(([text]) => text);
  assert.ok(texts.some((t) => /^Uploading\.\.\. \d+%$/.test(t)), `no progress shown: ${JSON.stringify(texts)}`);
  assert.equal(await page.locator('.debtor-profile__upload').innerText(), 'Choose file');
  const stored = findFiles(env.XDG_DATA_HOME).filter((file) => file !== largePath && statSync(file).size === large.length);
  assert.equal(stored.length, 1, 'one stored file of that size');
  assert.ok(readFileSync(stored[0]).equals(large), 'the stored file holds the chosen bytes');

  await shot('profile');

  // A long page scrolls under the header: the title and the sync badge stay where they are.
  const scrolled = await page.evaluate(() => {
    const content = document.querySelector('.app-shell__content');
    content.scrollTop = content.scrollHeight;
    const header = document.querySelector('.top-header').getBoundingClientRect();
    const badge = document.querySelector('.sync').getBoundingClientRect();
    return {
      moved: content.scrollTop,
      windowScroll: document.scrollingElement.scrollHeight - window.innerHeight,
      headerTop: header.top,
      badgeVisible: badge.top >= 0 && badge.bottom <= header.bottom,
    };
  });
  assert.ok(scrolled.moved > 0, 'the profile is longer than the window');
  assert.deepEqual(
    { windowScroll: Math.max(0, scrolled.windowScroll), headerTop: scrolled.headerTop, badgeVisible: scrolled.badgeVisible },
    { windowScroll: 0, headerTop: 0, badgeVisible: true },
  );
  await page.evaluate(() => {
    document.querySelector('.app-shell__content').scrollTop = 0;
  });

  // An existing debtor linked as pledger keeps the collateral in its own record.
  await button('+ Add Pledger').click();
  await page.locator('.relation-edit-modal__mode-option', { hasText: 'Link existing debtor' }).locator('input').check();
  await button('Link Person').click();
  await page.locator('.modal__box .error-banner', { hasText: 'Select a debtor to link' }).waitFor(WAIT);
  await page.fill('#relation-search', 'Silva');
  await page.locator('.relation-edit-modal__result', { hasText: 'Silva, Bruno' }).click();
  await page.locator('.relation-edit-modal__picked', { hasText: 'Selected: Silva, Bruno' }).waitFor(WAIT);
  await page.fill('#relation-collateral-type', ' Car ');
  await button('Link Person').click();
  await page.locator('.debtor-profile__card-title', { hasText: 'Relations (2)' }).waitFor(WAIT);
  await page.locator('.debtor-profile__row', { hasText: 'Collateral: Car' }).waitFor(WAIT);
  assert.match(await page.locator('.debtor-profile__row', { hasText: 'Garcia, Pedro' }).innerText(), /GUARANTOR\s+Garcia, Pedro\s+-/);

  // A guarantor's own profile: reached through the relation, without debts or relation buttons.
  await page.locator('.debtor-profile__link', { hasText: 'Garcia, Pedro' }).click();
  await page.locator('.debtor-profile__name', { hasText: 'Garcia, Pedro' }).waitFor(WAIT);
  await page.locator('.debtor-profile__back', { hasText: 'Back to Lopez, Ana' }).waitFor(WAIT);
  await page.locator('.debtor-profile__card-title', { hasText: 'Communications' }).waitFor(WAIT);
  await page.waitForFunction(() => !document.body.innerText.includes('+ Add Debt'), null, WAIT);
  assert.equal(await button('+ Add Guarantor').count(), 0);
  await page.locator('.debtor-profile__back').click();
  await page.locator('.debtor-profile__name', { hasText: 'Lopez, Ana' }).waitFor(WAIT);
  await page.locator('.debtor-profile__card-title', { hasText: 'Debts' }).waitFor(WAIT);
});

test('an opt-out change is kept, and a failed one shows its text in place of the profile', async () => {
  const sms = () => page.locator('.debtor-profile__opt-out', { hasText: 'sms' }).locator('input');
  // A change the host refuses: the request reaches the real host naming a channel it has not.
  await page.route('**/ipc', async (route) => {
    const request = JSON.parse(route.request().postData() ?? '{}');
    if (request.cmd !== 'set_debtor_opt_out') return route.continue();
    return route.continue({ postData: JSON.stringify({ ...request, args: { ...request.args, channel: 'fax' } }) });
  });
  try {
    await sms().click();
    await page.locator('.error-banner', { hasText: 'unknown channel: fax' }).waitFor(WAIT);
    assert.equal(await page.locator('.debtor-profile__name').count(), 0, 'the error stands in place of the profile');
  } finally {
    await page.unroute('**/ipc');
  }
  await page.locator('.debtor-profile__back').click();
  await page.locator('.debtors-page__name-link', { hasText: 'Lopez, Ana' }).click();
  await page.locator('.debtor-profile__name', { hasText: 'Lopez, Ana' }).waitFor(WAIT);
  assert.equal(await sms().isChecked(), false, 'the refused change stored nothing');

  await sms().click();
  await page.waitForFunction(
    () => document.querySelectorAll('.debtor-profile__opt-out input')[1]?.checked === true,
    null,
    WAIT,
  );
  await page.reload();
  await page.locator('.debtor-profile__name', { hasText: 'Lopez, Ana' }).waitFor(WAIT);
  assert.equal(await page.locator('.debtor-profile__opt-out input').nth(1).isChecked(), true);
});

test('after a restart the stored session leads to the password screen, and a photo can be set', async () => {
  writeFileSync(photoPath, makePng(48, 48, [220, 38, 38]));
  const profileHash = await page.evaluate(() => location.hash);
  await host.stop();
  const url = await startHost(photoPath);
  await page.goto(url + profileHash);
  await page.locator('#unlock-password').waitFor(WAIT);
  assert.equal(await page.locator('#unlock-confirm').count(), 0, 'an existing database asks for its password only');
  await page.fill('#unlock-password', 'wrong local password');
  await button('Unlock').click();
  assert.notEqual((await bannerText()).trim(), '');
  await page.fill('#unlock-password', LOCAL_PASSWORD);
  await button('Unlock').click();
  await page.locator('.debtor-profile__name', { hasText: 'Lopez, Ana' }).waitFor(WAIT);
  await page.locator('button:text-is("Change photo")').click();
  await page.locator('img.debtor-profile__photo-img').waitFor(WAIT);
  assert.ok(await page.locator('img.debtor-profile__photo-img').evaluate((img) => img.src.startsWith('blob:')));
});

test('the debtor is found by search and the totals add up', async () => {
  await page.locator('.sidebar__item', { hasText: 'Debtors' }).click();
  await page.locator('.debtors-page__name-link').first().waitFor(WAIT);
  assert.deepEqual(
    await page.locator('.debtors-page__name-link').allInnerTexts(),
    ['Lopez, Ana', 'Silva, Bruno'],
    'related persons who are not primary debtors are not listed',
  );
  const total = page.locator('.debtors-page__total-row', { hasText: '1,234.5' });
  await total.waitFor(WAIT);
  assert.match(await total.innerText(), /EUR/);
  const anaRow = page.locator('.debtors-page__table tbody tr', { hasText: 'Lopez, Ana' });
  await anaRow.locator('.debtors-page__role-badge--guarantor', { hasText: 'GUARANTOR' }).waitFor(WAIT);
  await anaRow.locator('.debtors-page__role-badge--pledger', { hasText: 'PLEDGER' }).waitFor(WAIT);
  const search = page.locator('.debtors-page__search-input');
  await search.fill('lope');
  await page.locator('.debtors-page__name-link', { hasText: 'Lopez, Ana' }).waitFor(WAIT);
  await search.fill('nobody-by-this-name');
  await page.locator('text=No matching debtors').waitFor(WAIT);
  await search.fill('');
  await page.locator('.debtors-page__name-link', { hasText: 'Lopez, Ana' }).waitFor(WAIT);
});

// Where the debtors table, its row buttons and the screen's content sit at one window size.
async function debtorsLayout() {
  return page.evaluate(() => {
    const container = document.querySelector('.debtors-page__container');
    const box = container.getBoundingClientRect();
    const content = document.querySelector('.app-shell__content');
    const row = [...document.querySelectorAll('.debtors-page__table tbody tr')].find((tr) => tr.innerText.includes('Lopez, Ana'));
    const reachable = [...row.querySelectorAll('button[aria-label="Edit"], button[aria-label="Delete"], .debtors-page__role-badge')]
      .concat([...row.querySelectorAll('td')].slice(3, 5))
      .map((el) => {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        const ok = r.right <= box.right && r.right <= window.innerWidth && Boolean(hit && el.contains(hit));
        return ok || `${el.outerHTML.slice(0, 80)} at ${JSON.stringify(r)} in ${JSON.stringify(box)} hits ${hit?.outerHTML.slice(0, 80)}`;
      });
    const phone = row.querySelector('.debtors-page__phone');
    const range = document.createRange();
    range.selectNodeContents(phone);
    const fontSize = parseFloat(getComputedStyle(phone).fontSize);
    return {
      reachable,
      horizontalOverflow: container.scrollWidth - container.clientWidth,
      phoneOnOneLine: range.getBoundingClientRect().height < 2 * fontSize,
      pageScroll: content.scrollHeight - content.clientHeight,
      windowScroll: document.scrollingElement.scrollHeight - window.innerHeight,
      indent: document.querySelector('.debtors-page').getBoundingClientRect().left - content.getBoundingClientRect().left,
    };
  });
}

test('at the smallest and the default window size the debtors table fits, with its buttons in reach', async () => {
  await page.locator('.sidebar__item', { hasText: 'Actions' }).click();
  await page.locator('.actions-page').waitFor(WAIT);
  const otherIndent = await page.evaluate(
    () => document.querySelector('.actions-page').getBoundingClientRect().left - document.querySelector('.app-shell__content').getBoundingClientRect().left,
  );
  try {
    for (const [width, height] of [
      [1024, 600],
      [1024, 768],
      [1280, 800],
    ]) {
      await page.setViewportSize({ width, height });
      await page.locator('.sidebar__item', { hasText: 'Debtors' }).click();
      await page.locator('.debtors-page__table tbody tr', { hasText: 'Lopez, Ana' }).locator('.debtors-page__role-badge').first().waitFor(WAIT);
      const layout = await debtorsLayout();
      const size = `${width}x${height}`;
      await shot(`debtors-${size}`);
      assert.deepEqual(layout.reachable, [true, true, true, true, true, true], `${size}: edit, delete, role chips, debt and currency in view`);
      assert.ok(layout.horizontalOverflow <= 0, `${size}: the table runs ${layout.horizontalOverflow}px past its container`);
      assert.ok(layout.phoneOnOneLine, `${size}: the phone number breaks`);
      assert.ok(layout.windowScroll <= 0, `${size}: the window scrolls as well as the content`);
      if (height >= 768) assert.ok(layout.pageScroll <= 0, `${size}: the page scrolls beside the table's own scroll`);
      assert.equal(layout.indent, otherIndent, `${size}: the Debtors content starts elsewhere than the other screens`);
      await page.locator('.sidebar__item', { hasText: 'Actions' }).click();
      await page.locator('.actions-page').waitFor(WAIT);
    }
  } finally {
    await page.setViewportSize({ width: 1280, height: 900 });
  }
});

test('the sidebar keeps every label on one line and tells the hovered item from the shown one', async () => {
  const item = page.locator('.sidebar__item', { hasText: 'Communication Tools' });
  const label = await item.evaluate((el) => {
    const span = el.querySelector('span');
    return { height: el.getBoundingClientRect().height, cut: span.scrollWidth > span.clientWidth };
  });
  assert.deepEqual(label, { height: 36, cut: false });
  await item.hover();
  // Colours ease over 0.15 s: let them settle before comparing.
  await page.waitForTimeout(300);
  const settled = await page.evaluate(() => {
    const look = (el) => getComputedStyle(el).backgroundColor;
    return {
      hovered: look([...document.querySelectorAll('.sidebar__item')].find((el) => el.textContent === 'Communication Tools')),
      active: look(document.querySelector('.sidebar__item--active')),
    };
  });
  assert.notEqual(settled.hovered, settled.active, 'a hovered item looks like the selected one');
  await page.mouse.move(800, 500);
});

test('a failed load shows only its error, not an empty state', async () => {
  const failing = new Set(['get_primary_debtors', 'get_upcoming_payments', 'get_all_actions']);
  await page.route('**/ipc', async (route) => {
    const { cmd } = JSON.parse(route.request().postData() ?? '{}');
    if (failing.has(cmd)) await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ err: `${cmd} is down` }) });
    else await route.continue();
  });
  try {
    const cases = [
      ['Debtors', 'get_primary_debtors is down', ['No debtors yet', 'No matching debtors']],
      ['Plan', 'get_upcoming_payments is down', ['No payments due in the next 30 days', 'No follow-ups due in the next 30 days']],
      ['Actions', 'get_all_actions is down', ['No actions recorded yet', 'No pending actions']],
    ];
    for (const [screen, error, claims] of cases) {
      await page.locator('.sidebar__item', { hasText: 'Settings' }).click();
      await page.locator('.top-header__title', { hasText: 'Settings' }).waitFor(WAIT);
      await page.locator('.sidebar__item', { hasText: screen }).click();
      await page.locator('.error-banner', { hasText: error }).waitFor(WAIT);
      await page.waitForFunction(() => !document.querySelector('.spinner'), null, WAIT);
      const text = await page.locator('.app-shell__content').innerText();
      for (const claim of claims) assert.ok(!text.includes(claim), `${screen}: "${claim}" beside the failure`);
    }
  } finally {
    await page.unroute('**/ipc');
  }
});

test('the plan shows the debt as a payment and keeps a new event', async () => {
  await page.locator('.sidebar__item', { hasText: 'Plan' }).click();
  await page.locator('.plan-page__row', { hasText: 'Lopez, Ana' }).first().waitFor(WAIT);
  const payment = await page.locator('.plan-page__card', { hasText: 'Upcoming Payments' }).innerText();
  assert.match(payment, /1,234\.5 EUR/);
  assert.ok(payment.includes(zoneDay(2).shown), payment);
  const followups = await page.locator('.plan-page__card', { hasText: 'Upcoming Follow-ups' }).innerText();
  assert.match(followups, /VISIT/);
  await page.locator('.fc-event', { hasText: 'Payment: Lopez, Ana' }).first().click();
  await page.locator('.debtor-profile__back', { hasText: 'Back to Debtors' }).waitFor(WAIT);
  await page.locator('.sidebar__item', { hasText: 'Plan' }).click();
  await page.locator('.plan-page__row', { hasText: 'Lopez, Ana' }).first().waitFor(WAIT);

  await button('New Event').click();
  await button('Create').click();
  await page.locator('.modal__box .error-banner', { hasText: 'Title is required' }).waitFor(WAIT);
  await page.fill('#event-title', 'Team review');
  await button('Create').click();
  await page.locator('.fc-event', { hasText: 'Team review' }).first().waitFor(WAIT);
  await shot('plan');
  for (const view of ['Week', 'Day', 'List', 'Month']) {
    await button(view).click();
    await page.locator(`.plan-page__view-btn--active:text-is("${view}")`).waitFor(WAIT);
  }
});

test('the plan names the period on show after every move, and keeps the theme in all views', async () => {
  const period = () => page.locator('.plan-page__period').innerText();
  const monthTitle = (offset) => {
    const [y, m] = zoneDay(0).iso.split('-').map(Number);
    return new Intl.DateTimeFormat('en-US', { month: 'long', year: 'numeric', timeZone: 'UTC' }).format(new Date(Date.UTC(y, m - 1 + offset, 1)));
  };
  const expectPeriod = (text) => page.waitForFunction((t) => document.querySelector('.plan-page__period')?.innerText === t, text, WAIT);
  await expectPeriod(monthTitle(0));
  await button('Next').click();
  await expectPeriod(monthTitle(1));
  await button('Prev').click();
  await button('Prev').click();
  await expectPeriod(monthTitle(-1));
  await button('Today').click();
  await expectPeriod(monthTitle(0));
  // Today's cell wears the theme's tint, not the widget's yellow.
  assert.equal(await page.locator('.fc-daygrid-day.fc-day-today').evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(244, 240, 255)');

  for (const view of ['Week', 'Day']) {
    await button(view).click();
    const before = await period();
    assert.notEqual(before, '', `${view}: no period shown`);
    await button('Next').click();
    await page.waitForFunction((t) => document.querySelector('.plan-page__period')?.innerText !== t, before, WAIT);
    await button('Prev').click();
    await expectPeriod(before);
  }

  await button('List').click();
  const entry = page.locator('.fc-list-event', { hasText: 'Team review' });
  await entry.waitFor(WAIT);
  const look = await entry.evaluate((row) => ({
    cells: [...row.querySelectorAll('td')].map((td) => getComputedStyle(td).backgroundColor),
    row: getComputedStyle(row).backgroundColor,
    dot: getComputedStyle(row.querySelector('.fc-list-event-dot')).borderTopColor,
  }));
  const accent = 'rgb(124, 58, 237)';
  assert.ok(![look.row, ...look.cells].includes(accent), `the list row is painted: ${JSON.stringify(look)}`);
  assert.equal(look.dot, accent, 'the entry\'s dot carries its kind\'s colour');
  await button('Month').click();
});

test('the actions screen lists the action and leads back to its debtor', async () => {
  await page.locator('.sidebar__item', { hasText: 'Actions' }).click();
  const row = page.locator('.actions-page__table tbody tr', { hasText: 'Visit the branch office' });
  await row.waitFor(WAIT);
  assert.ok((await row.innerText()).includes(zoneDay(3).shown));
  await shot('actions');
  await page.locator('.actions-page__chip', { hasText: 'Completed' }).click();
  await page.locator('text=No completed actions.').waitFor(WAIT);
  assert.equal(await page.locator('text=No actions recorded yet.').count(), 0, 'actions exist, only none completed');
  await page.locator('.actions-page__chip', { hasText: 'All' }).click();
  await row.locator('.actions-page__debtor-link').click();
  await page.locator('.debtor-profile__back', { hasText: 'Back to Actions' }).waitFor(WAIT);
});

test('deletions ask first and then remove the records', async () => {
  await page.locator('.debtor-profile__row', { hasText: 'Visit the branch office' }).waitFor(WAIT);
  page.once('dialog', (dialog) => dialog.dismiss());
  await page.locator('button[aria-label="Delete action"]').click();
  assert.equal(await page.locator('.debtor-profile__row', { hasText: 'Visit the branch office' }).count(), 1);
  confirmNext();
  await page.locator('button[aria-label="Delete action"]').click();
  await page.locator('text=No actions recorded yet.').waitFor(WAIT);

  confirmNext();
  await page.locator('.debtor-profile__actions-right button', { hasText: 'Delete' }).click();
  await page.locator('.debtors-page').waitFor(WAIT);
  await page.locator('.debtors-page__name-link', { hasText: 'Silva, Bruno' }).waitFor(WAIT);
  assert.equal(await page.locator('.debtors-page__name-link', { hasText: 'Lopez, Ana' }).count(), 0);
});

test('an unknown path shows no frame, and after a logout the shell reopens where it was', async () => {
  await page.evaluate(() => {
    location.hash = '#/no-such-screen';
  });
  await page.waitForFunction(() => !document.querySelector('.sidebar'), null, WAIT);
  assert.equal((await page.locator('#root').innerText()).trim(), '');
  await page.evaluate(() => {
    location.hash = '#/settings';
  });
  await page.locator('.top-header__title', { hasText: 'Settings' }).waitFor(WAIT);
  await page.locator('.sidebar__logout').click();
  await page.locator('#login-email').waitFor(WAIT);
  await page.fill('#login-email', EMAIL);
  await page.fill('#login-password', ACCOUNT_PASSWORD);
  await button('Sign In').click();
  await page.locator('#unlock-password').waitFor(WAIT);
  await page.fill('#unlock-password', LOCAL_PASSWORD);
  await button('Unlock').click();
  await page.locator('.top-header__title', { hasText: 'Settings' }).waitFor(WAIT);
  assert.equal(await page.locator('.sidebar__item--active').innerText(), 'Settings');
});

test('the page logs no secret and breaks no content rule', async () => {
  const token = new URL(await host.url).searchParams.get('token');
  const secrets = [token, LOCAL_PASSWORD, PASSPHRASE];
  for (const line of consoleLines) {
    for (const secret of secrets) assert.ok(!line.includes(secret), `console line holds a secret: ${line}`);
    assert.ok(!/Content Security Policy|pageerror/.test(line), line);
  }
  for (const secret of [LOCAL_PASSWORD, PASSPHRASE]) {
    assert.ok(!host.stderr().includes(secret), 'the host wrote a secret to its error stream');
  }
});

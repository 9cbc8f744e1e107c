// The screens as an agent meets them, in headless Chromium against the real command layer: the
// window's own sizes with long real-world values, what the agent typed against replies that come
// late, and the document size limit on both sides of it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { callHost, distinctColours, launchBrowser, passFirstRunGates, startWithUrl, tempDir, writeEnrollmentPackage } from './support.mjs';

const LOCAL_PASSWORD = 'correct horse battery';
const PASSPHRASE = 'package passphrase 42';
const WAIT = { timeout: 30000 };
// The window's default size and its smallest.
const SIZES = [
  [1280, 800, 200, 2],
  [1024, 768, 120, 3],
];   // with the narrowest the Email column may be, and the most lines a name may take
const MAX_REQUEST_BYTES = 64 * 1024 * 1024;

const work = tempDir('tarnu-screens-');
const shotsDir = process.env.TARNU_BROWSER_SHOTS ?? path.join(work.dir, 'shots');
const packagePath = path.join(work.dir, 'device.tarnu');
const env = {
  XDG_DATA_HOME: path.join(work.dir, 'data'),
  XDG_CONFIG_HOME: path.join(work.dir, 'config'),
  XDG_RUNTIME_DIR: path.join(work.dir, 'runtime'),
};

let server;
let host;
let browser;
let page;
let pageUrl;
let debtorId;
const pageErrors = [];

const ipc = (cmd, args) => callHost(pageUrl, cmd, args);

const go = (hash) => page.evaluate((h) => (window.location.hash = h), hash);
const button = (text, scope = page) => scope.locator(`button:text-is("${text}")`);

async function shot(name) {
  const png = await page.screenshot();
  writeFileSync(path.join(shotsDir, `${name}.png`), png);
  assert.ok(distinctColours(png) > 30, `${name}: the screenshot looks blank`);
}

// Holds back the replies to one command until `release` is called.
async function holdReplies(cmd) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const held = [];
  const handler = async (route) => {
    const body = route.request().postData() ?? '';
    if (body.startsWith(`{"cmd":"${cmd}"`)) {
      held.push(route);
      await released;
    }
    await route.continue().catch(() => {});
  };
  await page.route('**/ipc*', handler);
  return {
    held: () => held.length,
    release: async () => {
      release();
      await page.unroute('**/ipc*', handler);
    },
  };
}

before(async () => {
  for (const dir of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_RUNTIME_DIR]) mkdirSync(dir, { recursive: true, mode: 0o700 });
  mkdirSync(shotsDir, { recursive: true });
  server = startWithUrl('tarnu-fake-server', ['--port', '0'], {});
  writeEnrollmentPackage(packagePath, PASSPHRASE, 'org-demo');
  host = startWithUrl('tarnu-headless', ['--http', '0'], { ...env, TARNU_SERVER_URL: await server.url, TARNU_TEST_DIALOG_PATH: packagePath });
  pageUrl = await host.url;
  browser = await launchBrowser();
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1280, height: 800 } });
  page = await context.newPage();
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(pageUrl);
  await passFirstRunGates(page, { localPassword: LOCAL_PASSWORD, packagePath, passphrase: PASSPHRASE, wait: WAIT });

  // Values of the length real organizations have: long names and addresses, two currencies,
  // a debtor with a guarantor and a pledger.
  const people = [
    ['Maria Fernanda', 'Dela Cruz-Santos', 'maria.fernanda.delacruz-santos@collections-example.com.ph', '+63 917 555 0101'],
    ['Jonathan', 'Abernathy-Whitfield', 'jonathan.abernathy-whitfield@longcompanyname-holdings.example', '+1 (555) 010-2222'],
    ['Ana', 'Lopez', 'ana@example.com', '+15550100'],
  ];
  const ids = [];
  for (const [name, surname, email, phone] of people) {
    ids.push((await ipc('insert_debtor', { input: { name, surname, email, phone, data: {} } })).id);
  }
  debtorId = ids[0];
  for (const [amount, currency] of [
    [1234567.891, 'USD'],
    [98765.4, 'EUR'],
  ]) {
    await ipc('insert_debt', { input: { debtor_id: debtorId, amount, currency, status: null, due_date: null, description: null, data: null } });
  }
  for (const role of ['GUARANTOR', 'PLEDGER']) {
    const related = await ipc('insert_related_debtor', {
      input: { name: 'Related', surname: role, email: null, phone: null, data: {} },
      role,
    });
    await ipc('insert_debtor_relation', { input: { debtor_id: debtorId, related_debtor_id: related.id, relation_type: role } });
  }
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.stop();
  work.remove();
});

// The table's fit in its container and the window, in numbers a failure message can show.
async function debtorsFit() {
  return page.evaluate(() => {
    const container = document.querySelector('.debtors-page__container');
    const box = container.getBoundingClientRect();
    const lines = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      return new Set(rects.map((r) => Math.round(r.top))).size;
    };
    const rows = [...document.querySelectorAll('.debtors-page__table tbody tr')];
    const emails = rows.map((tr) => {
      const cell = tr.querySelector('.debtors-page__email');
      const shown = cell.querySelector('.debtors-page__cut') ?? cell;
      return {
        text: cell.textContent,
        lines: lines(cell),
        width: Math.round(cell.getBoundingClientRect().width),
        cut: shown.scrollWidth > shown.clientWidth,
        title: shown.getAttribute('title') ?? cell.getAttribute('title'),
      };
    });
    const outside = rows.flatMap((tr) =>
      [...tr.querySelectorAll('td:nth-child(6) .debtors-page__role-badge, td:nth-child(7) button')].flatMap((el) => {
        const r = el.getBoundingClientRect();
        return r.right <= box.right && r.right <= window.innerWidth ? [] : [`${el.textContent || el.getAttribute('aria-label')} ends at ${Math.round(r.right)}`];
      }),
    );
    const names = rows.map((tr) => lines(tr.querySelector('td:first-child')));
    // Content wider than its cell, other than a shortened value that has its title.
    const spilling = [...document.querySelectorAll('.debtors-page__table th, .debtors-page__table td')].flatMap((cell) => {
      const cut = cell.scrollWidth > cell.clientWidth;
      const titled = getComputedStyle(cell).textOverflow === 'ellipsis' && cell.getAttribute('title') === cell.textContent;
      return cut && !titled ? [`${cell.textContent} (${cell.scrollWidth} > ${cell.clientWidth})`] : [];
    });
    return { spilling, overflow: container.scrollWidth - container.clientWidth, emails, outside, nameLines: Math.max(...names) };
  });
}

test('at the window\'s sizes the debtors table fits: addresses whole or shortened with a title, roles and buttons in view', async () => {
  for (const [width, height, emailWidth, nameLines] of SIZES) {
    const size = `${width}x${height}`;
    await page.setViewportSize({ width, height });
    await go('#/debtors');
    await page.locator('.debtors-page__role-badge').first().waitFor(WAIT);
    await shot(`debtors-${size}`);
    const fit = await debtorsFit();
    assert.ok(fit.overflow <= 0, `${size}: the table runs ${fit.overflow}px past its container`);
    assert.deepEqual(fit.outside, [], `${size}: role chips and row buttons off screen`);
    assert.ok(fit.nameLines <= nameLines, `${size}: a name takes ${fit.nameLines} lines`);
    for (const email of fit.emails) {
      assert.equal(email.lines, 1, `${size}: ${email.text} takes ${email.lines} lines in ${email.width}px`);
      if (email.cut) assert.equal(email.title, email.text, `${size}: a shortened ${email.text} has its whole text as its title`);
    }
    assert.ok(fit.emails.find((e) => e.text === 'ana@example.com' && !e.cut), `${size}: a short address is shown whole: ${JSON.stringify(fit.emails)}`);
    assert.deepEqual(fit.spilling, [], `${size}: cells whose content runs past them`);
    assert.ok(Math.min(...fit.emails.map((e) => e.width)) >= emailWidth, `${size}: the Email column is ${Math.min(...fit.emails.map((e) => e.width))}px wide`);
  }
});

test('at the window\'s sizes the Plan screen and its event dialog do not overflow', async () => {
  for (const [width, height] of SIZES) {
    const size = `${width}x${height}`;
    await page.setViewportSize({ width, height });
    await go('#/plan');
    await page.locator('.plan-page .fc').waitFor(WAIT);
    await page.locator('.plan-page__cards').waitFor(WAIT);
    await shot(`plan-${size}`);
    const screen = await page.evaluate(() => {
      const content = document.querySelector('.app-shell__content');
      return { sideways: content.scrollWidth - content.clientWidth, window: document.scrollingElement.scrollWidth - window.innerWidth };
    });
    assert.deepEqual(screen, { sideways: 0, window: 0 }, `${size}: the Plan screen overflows`);

    await button('New Event').click();
    const dialog = page.locator('.modal__box');
    await dialog.waitFor(WAIT);
    await shot(`plan-event-${size}`);
    const box = await dialog.evaluate((el) => {
      const inside = [...el.querySelectorAll('input, textarea, button')].flatMap((field) => {
        const r = field.getBoundingClientRect();
        const b = el.getBoundingClientRect();
        return r.right <= b.right + 0.5 && r.left >= b.left - 0.5 ? [] : [`${field.outerHTML.slice(0, 60)} at ${Math.round(r.left)}..${Math.round(r.right)}`];
      });
      const scrollers = [el, ...el.querySelectorAll('*')].filter((n) => n.scrollWidth > n.clientWidth + 0.5 && getComputedStyle(n).overflowX !== 'visible');
      return { inside, scrollers: scrollers.map((n) => n.className) };
    });
    assert.deepEqual(box, { inside: [], scrollers: [] }, `${size}: the event dialog overflows sideways`);
    await button('Cancel').click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('what the agent typed stays when the stored disclosure text answers after it', async () => {
  await ipc('set_disclosure_text', { text: 'Stored disclosure.' });
  await go('#/debtors');
  await page.locator('.debtors-page').waitFor(WAIT);
  const hold = await holdReplies('get_disclosure_text');
  await go('#/settings');
  const area = page.locator('.settings-page__textarea');
  await area.waitFor(WAIT);
  await page.waitForFunction(() => document.querySelector('.settings-page__path')?.textContent !== '', null, WAIT);
  assert.equal(hold.held(), 1, 'the read is held back');
  await area.fill('Typed before the reply.');
  const replied = page.waitForResponse((response) => response.request().postData()?.startsWith('{"cmd":"get_disclosure_text"') ?? false, WAIT);
  await hold.release();
  // Once the reply is in and a frame has passed, the page has had every chance to apply it.
  await replied;
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
  assert.equal(await area.inputValue(), 'Typed before the reply.');

  // Without typing, the stored text is shown as before.
  await go('#/debtors');
  await go('#/settings');
  await page.waitForFunction(() => document.querySelector('.settings-page__textarea')?.value === 'Stored disclosure.', null, WAIT);
});

test('a document too large to send is refused when picked, naming the largest that can be sent; that one is stored', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  await go(`#/debtors/${debtorId}`);
  await page.locator('text=No documents yet.').waitFor(WAIT);
  // The request's form: the command, then the input with the bytes first and its other keys in
  // the page's order; every byte of 0xff takes its four characters "255,".
  const fields = (name) => ({ entity_id: debtorId, entity_type: 'debtor', file_name: name, file_type: 'application/pdf', category: 'other', is_primary: false });
  const emptyRequest = (name) => JSON.stringify({ cmd: 'upload_document', args: { input: { file_content: [], ...fields(name) } } }).length;
  const largest = (name) => Math.floor((MAX_REQUEST_BYTES - emptyRequest(name) + 1) / 4);
  // On disk: the browser reads it from there, as from the agent's picker.
  const file = (name, size) => {
    const where = path.join(work.dir, name);
    writeFileSync(where, Buffer.alloc(size, 0xff));
    return where;
  };
  const input = page.locator('.debtor-profile__upload-row input[type="file"]');

  const big = 'scan-over.pdf';
  const uploads = [];
  page.on('request', (request) => request.url().includes('/ipc') && request.method() === 'POST' && (request.postDataBuffer()?.subarray(0, 40).toString() ?? '').includes('upload_document') && uploads.push(request));
  await input.setInputFiles(file(big, largest(big) + 1));
  const banner = page.locator('.error-banner', { hasText: 'too large to upload' });
  await banner.waitFor(WAIT);
  const max = largest(big).toLocaleString('en-US');
  assert.equal(
    await banner.innerText(),
    `"${big}" is too large to upload (${(largest(big) + 1).toLocaleString('en-US')} bytes). The largest file that can be uploaded is ${max} bytes (16.0 MB).`,
  );
  assert.equal(uploads.length, 0, 'nothing was sent');

  const fits = 'scan-max.pdf';
  await input.setInputFiles(file(fits, largest(fits)));
  const row = page.locator('.debtor-profile__row', { hasText: fits });
  // 16 MB sent as a 64 MB request, which a loaded machine takes minutes over.
  await row.waitFor({ timeout: 300_000 });
  assert.equal(await banner.count(), 0);
  assert.equal((await ipc('get_documents', { entityId: debtorId, entityType: 'debtor' }))[0].file_size, largest(fits));
  assert.deepEqual(pageErrors, []);
});

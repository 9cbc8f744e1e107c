// A free message while its provider call is still running, in headless Chromium against the
// real command layer: the headless host's e-mail provider is a loopback fake that takes the
// message and holds its answer, then drops the connection unanswered. Every composer for the
// debtor shows the send in flight and cannot start another, and afterwards says that the message
// may have been delivered before it offers to send again.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { callHost, launchBrowser, passFirstRunGates, startWithUrl, tempDir, writeEnrollmentPackage } from './support.mjs';

const LOCAL_PASSWORD = 'correct horse battery';
const PASSPHRASE = 'package passphrase 42';
const WAIT = { timeout: 30000 };

const work = tempDir('tarnu-free-message-');
const packagePath = path.join(work.dir, 'device.tarnu');
const env = {
  XDG_DATA_HOME: path.join(work.dir, 'data'),
  XDG_CONFIG_HOME: path.join(work.dir, 'config'),
  XDG_RUNTIME_DIR: path.join(work.dir, 'runtime'),
  TARNU_TEST_HOOKS: '1',
};

// The e-mail provider: every send is kept; while `hold` is set the answer never comes, and
// dropHeld() closes those connections without one.
const mail = { sent: [], hold: false, held: [] };
const mailServer = createServer((request, response) => {
  let body = '';
  request.on('data', (chunk) => (body += chunk));
  request.on('end', () => {
    if (request.method !== 'POST' || request.url !== '/emails') {
      response.writeHead(404).end();
      return;
    }
    mail.sent.push(JSON.parse(body));
    if (mail.hold) {
      mail.held.push(request.socket);
      return;
    }
    response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ id: `email-${mail.sent.length}` }));
  });
});
const dropHeld = () => {
  mail.hold = false;
  for (const socket of mail.held.splice(0)) socket.destroy();
};

let server;
let host;
let browser;
let page;
let pageUrl;
let debtorId;
const pageErrors = [];

const ipc = (cmd, args) => callHost(pageUrl, cmd, args);

const composer = () => page.locator('.send-message-modal');
const footerButton = () => composer().locator('.send-message-modal__footer button').last();
const openComposer = async () => {
  await page.locator('.communication-card__button', { hasText: 'Resend Email' }).click();
  await composer().waitFor(WAIT);
};

before(async () => {
  for (const dir of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_RUNTIME_DIR]) mkdirSync(dir, { recursive: true, mode: 0o700 });
  const mailPort = await new Promise((resolve) => mailServer.listen(0, '127.0.0.1', () => resolve(mailServer.address().port)));
  server = startWithUrl('tarnu-fake-server', ['--port', '0'], {});
  writeEnrollmentPackage(packagePath, PASSPHRASE, 'org-demo');
  host = startWithUrl('tarnu-headless', ['--http', '0', '--provider-url', `resend=http://127.0.0.1:${mailPort}`],
    { ...env, TARNU_SERVER_URL: await server.url, TARNU_TEST_DIALOG_PATH: packagePath });
  pageUrl = await host.url;

  browser = await launchBrowser();
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(pageUrl);
  await passFirstRunGates(page, { localPassword: LOCAL_PASSWORD, packagePath, passphrase: PASSPHRASE, wait: WAIT });

  await ipc('__test_seed_connector',
    { connectorCode: 'resend-email', enabled: true, credential: '{"apiKey":"re_test_key"}', configuration: '{"from":"desk@tarnu.example"}' });
  const debtor = await ipc('insert_debtor', { input: { name: 'Ana', surname: 'Lopez', email: 'ana@example.com', phone: null, data: {} } });
  debtorId = debtor.id;
});

after(async () => {
  dropHeld();
  await browser?.close();
  await host?.stop();
  await server?.stop();
  mailServer.close();
  work.remove();
});

test('a free message in flight blocks every composer of the debtor, and an unanswered one is offered again only with a warning', async () => {
  await page.evaluate((id) => (window.location.hash = `#/debtors/${id}`), debtorId);
  await openComposer();
  await composer().locator('input[placeholder="Subject"]').fill('Hello');
  await composer().locator('textarea').fill('Hello Ana');
  mail.hold = true;
  await footerButton().click();
  await page.waitForFunction(() => document.querySelector('.send-message-modal__footer button:last-child')?.textContent === 'Sending...', null, WAIT);
  for (let i = 0; mail.sent.length === 0 && i < 300; i += 1) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(mail.sent.length, 1, 'the provider has the message');

  // The close cross still works while the send runs; a new composer shows the send in flight.
  await composer().locator('button[aria-label="Close"]').click();
  await composer().waitFor({ state: 'detached', ...WAIT });
  await openComposer();
  assert.equal(await footerButton().innerText(), 'Sending...');
  assert.equal(await footerButton().isDisabled(), true);
  assert.equal(await composer().locator('button:text-is("Cancel")').isDisabled(), true);

  // The provider never answers: the message may have been delivered, and the composer says so.
  dropHeld();
  const notice = composer().locator('.send-message-modal__notice');
  await notice.waitFor(WAIT);
  assert.match(await notice.innerText(), /may have been delivered/);
  await page.waitForFunction(() => document.querySelector('.send-message-modal__footer button:last-child')?.textContent === 'Send again', null, WAIT);
  assert.equal(await footerButton().isDisabled(), false);
  assert.equal(mail.sent.length, 1);

  // The agent checked and sends again: one more message, and the warning is gone.
  await composer().locator('input[placeholder="Subject"]').fill('Hello');
  await composer().locator('textarea').fill('Hello Ana');
  await footerButton().click();
  await composer().waitFor({ state: 'detached', ...WAIT });
  assert.equal(mail.sent.length, 2);
  await openComposer();
  assert.equal(await composer().locator('.send-message-modal__notice').count(), 0);
  assert.equal(await footerButton().innerText(), 'Send');
  assert.deepEqual(pageErrors, []);
});

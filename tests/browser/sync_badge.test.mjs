// The synchronization badge in headless Chromium while the real engine of the page's headless host
// goes through its states: no engine, no peer announced, a peer that does not answer, a second
// real device of the same organization, and the engine stopped again. The other device is a
// second headless host that listens for peers; the page's host is pointed at it directly.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { callHost, launchBrowser, passFirstRunGates, startWithUrl, tempDir, writeEnrollmentPackage } from './support.mjs';

const LOCAL_PASSWORD = 'correct horse battery';
const PASSPHRASE = 'package passphrase 42';
const WAIT = { timeout: 20000 };

// The badge's look per state: label, dot colour, label colour.
const LOOK = {
  off: ['Sync off', 'rgb(156, 163, 175)', 'rgb(107, 114, 128)'],
  connecting: ['Connecting', 'rgb(156, 163, 175)', 'rgb(107, 114, 128)'],
  offline: ['Offline', 'rgb(156, 163, 175)', 'rgb(107, 114, 128)'],
  synced: ['Synced', 'rgb(22, 163, 74)', 'rgb(55, 65, 81)'],
  pending: ['Syncing', 'rgb(234, 88, 12)', 'rgb(234, 88, 12)'],
  error: ['Sync problem', 'rgb(220, 38, 38)', 'rgb(220, 38, 38)'],
};

const work = tempDir('tarnu-badge-');
const packagePath = path.join(work.dir, 'org.tarnu');
const pagePackagePath = path.join(work.dir, 'page.tarnu');

function homes(name) {
  const env = {
    XDG_DATA_HOME: path.join(work.dir, name, 'data'),
    XDG_CONFIG_HOME: path.join(work.dir, name, 'config'),
    XDG_RUNTIME_DIR: path.join(work.dir, name, 'runtime'),
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  return env;
}

let server;
let host;
let peer;
let peerAddress;
let browser;
let page;
const pageErrors = [];

// A device's own IPC, called as its page calls it.
const ipc = (baseUrl, cmd, args) => callHost(baseUrl, cmd, args);
const onPage = async (cmd, args) => ipc(await host.url, cmd, args);
const onPeer = async (cmd, args) => ipc(await peer.url, cmd, args);

const button = (text) => page.locator(`button:text-is("${text}")`);

// Waits until the badge shows the state, then checks its colours and tooltip.
async function expectBadge(state) {
  const [label, dot, text] = LOOK[state];
  await page.locator('.sync__label', { hasText: new RegExp(`^${label}$`) }).waitFor(WAIT);
  const look = await page.locator('.sync').evaluate((badge) => ({
    title: badge.title,
    dot: getComputedStyle(badge.querySelector('.sync__dot')).backgroundColor,
    text: getComputedStyle(badge.querySelector('.sync__label')).color,
  }));
  assert.deepEqual(look, { title: label, dot, text }, state);
}

async function waitFor(condition, what) {
  const deadline = Date.now() + WAIT.timeout;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A loopback port that nothing listens on.
async function closedPort() {
  const probe = createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

async function unlock() {
  await page.fill('#login-email', 'demo@tarnu.example');
  await page.fill('#login-password', 'demo');
  await button('Sign In').click();
  await page.fill('#unlock-password', LOCAL_PASSWORD);
  await button('Unlock').click();
  await page.locator('.sidebar').waitFor(WAIT);
}

before(async () => {
  server = startWithUrl('tarnu-fake-server', ['--port', '0'], {});
  const serverUrl = await server.url;
  writeEnrollmentPackage(packagePath, PASSPHRASE, 'org-demo');
  const peerPackage = path.join(work.dir, 'peer.tarnu');
  copyFileSync(packagePath, pagePackagePath);
  copyFileSync(packagePath, peerPackage);

  host = startWithUrl('tarnu-headless', ['--http', '0'], {
    ...homes('page'),
    TARNU_SERVER_URL: serverUrl,
    TARNU_TEST_DIALOG_PATH: pagePackagePath,
  });
  peer = startWithUrl('tarnu-headless', ['--http', '0', '--sync-listen', '127.0.0.1:0'], {
    ...homes('peer'),
    TARNU_SERVER_URL: serverUrl,
  });
  await Promise.all([host.url, peer.url]);
  await waitFor(() => /^listening on \S+$/m.test(peer.stderr()), 'the peer to listen');
  peerAddress = peer.stderr().match(/^listening on (\S+)$/m)[1];

  // The other device: a colleague's, enrolled in the same organization, engine not yet running.
  await onPeer('login', { email: 'colleague@tarnu.example', password: 'colleague' });
  await onPeer('unlock_database', { password: 'peer password' });
  await onPeer('import_enrollment_package', { passphrase: PASSPHRASE, filePath: peerPackage });

  browser = await launchBrowser();
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(await host.url);
});

after(async () => {
  await browser?.close();
  await Promise.all([host?.stop(), peer?.stop(), server?.stop()]);
  work.remove();
});

test('before the engine runs the badge shows sync as off', async () => {
  await passFirstRunGates(page, { localPassword: LOCAL_PASSWORD, packagePath: pagePackagePath, passphrase: PASSPHRASE, wait: WAIT });
  // The database was unlocked before the device was enrolled, so no engine was started.
  assert.equal(await onPage('sync_engine_status'), 'disabled');
  await expectBadge('off');
});

test('after an unlock with no peer announced the badge shows the engine connecting', async () => {
  await page.locator('.sidebar__logout').click();
  await page.locator('#login-email').waitFor(WAIT);
  await unlock();
  // Discovery finds nobody: the engine keeps asking and stays connecting.
  await expectBadge('connecting');
  assert.equal(await onPage('sync_engine_status'), 'connecting');
});

test('a peer address where nobody answers turns the badge offline', async () => {
  await onPage('stop_sync_engine');
  await onPage('start_sync_engine', { manualOverride: `127.0.0.1:${await closedPort()}` });
  await expectBadge('offline');
});

test('once a second device has exchanged events with this one the badge shows synced', async () => {
  await onPage('insert_debtor', { input: { name: 'Ana', surname: 'Lopez', data: null } });
  await onPeer('insert_debtor', { input: { name: 'Ben', surname: 'Ruiz', data: null } });
  await onPeer('start_sync_engine');
  await onPage('stop_sync_engine');
  await expectBadge('off');
  await onPage('start_sync_engine', { manualOverride: peerAddress });
  await waitFor(async () => (await onPeer('get_debtor_count')) === 2, 'the peer to take the debtor in');
  await waitFor(async () => (await onPage('get_debtor_count')) === 2, 'this device to take the peer debtor in');
  await expectBadge('synced');
});

// A backlog in flight and a session that just broke last less than a poll, so the page is handed
// those status replies here; the host stays untouched.
test('the status replies of a busy and of a broken session show their look, and a failed poll recovers', async () => {
  let answer = null;
  await page.route('**/ipc', async (route) => {
    if (answer === null || route.request().postDataJSON()?.cmd !== 'sync_engine_status') return route.continue();
    if (answer === 'abort') return route.abort('connectionrefused');
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: answer }) });
  });
  answer = 'pending';
  await expectBadge('pending');
  answer = 'error: read timed out';
  await expectBadge('error');
  assert.equal(await page.locator('.sync').innerText(), 'Sync problem', 'the error text stays hidden');
  // The host does not answer: the badge turns off; its next poll is slower but still comes.
  answer = 'abort';
  await expectBadge('off');
  answer = null;
  await expectBadge('synced');
  await page.unroute('**/ipc');
});

test('stopping the engine turns the badge back to sync off, and a logout leaves no engine', async () => {
  await onPage('stop_sync_engine');
  await expectBadge('off');
  await onPage('start_sync_engine', { manualOverride: peerAddress });
  await expectBadge('synced');
  await page.locator('.sidebar__logout').click();
  await page.locator('#login-email').waitFor(WAIT);
  assert.equal(await onPage('sync_engine_status'), 'disabled');
  assert.deepEqual(pageErrors, []);
});

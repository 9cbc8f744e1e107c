// A logout whose save fails, in headless Chromium against the real headless host: the host
// preloads the I/O fault shim, which then refuses the writes of the settings file. The agent stays
// on the screen they were on, signed in, and sees why; once the disk writes again logout works.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { BIN_DIR, callHost, launchBrowser, passFirstRunGates, startWithUrl, tempDir, writeEnrollmentPackage } from './support.mjs';

const LOCAL_PASSWORD = 'correct horse battery';
const PASSPHRASE = 'package passphrase 42';
const WAIT = { timeout: 20000 };
const SHIM = process.env.TARNU_IO_FAULT_SHIM ?? path.join(BIN_DIR, '..', 'libtarnu_io_fault_shim.so');

const work = tempDir('tarnu-logout-');
const rules = path.join(work.dir, 'rules');
let generation = 0;
// Replaced whole, so the host reads either the old rules or the new ones.
function setRules(lines) {
  const next = `${rules}.${++generation}`;
  writeFileSync(next, lines.map((line) => `${line}\n`).join(''));
  renameSync(next, rules);
}

let server;
let host;
let browser;
let page;

before(async () => {
  setRules([]);
  server = startWithUrl('tarnu-fake-server', ['--port', '0'], {});
  const packagePath = path.join(work.dir, 'org.tarnu');
  writeEnrollmentPackage(packagePath, PASSPHRASE, 'org-demo');
  const env = {
    XDG_DATA_HOME: path.join(work.dir, 'data'),
    XDG_CONFIG_HOME: path.join(work.dir, 'config'),
    XDG_RUNTIME_DIR: path.join(work.dir, 'runtime'),
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  const dialogPath = path.join(work.dir, 'page.tarnu');
  copyFileSync(packagePath, dialogPath);
  host = startWithUrl('tarnu-headless', ['--http', '0'], {
    ...env,
    TARNU_SERVER_URL: await server.url,
    TARNU_TEST_DIALOG_PATH: dialogPath,
    LD_PRELOAD: SHIM,
    TARNU_IO_FAULTS: rules,
  });
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(await host.url);
  await passFirstRunGates(page, { localPassword: LOCAL_PASSWORD, packagePath: dialogPath, passphrase: PASSPHRASE, wait: WAIT });
});

after(async () => {
  await browser?.close();
  await Promise.all([host?.stop(), server?.stop()]);
  work.remove();
});

test('a logout whose save fails stays on the screen, signed in, and shows why', async () => {
  await page.evaluate(() => {
    location.hash = '#/settings';
  });
  await page.locator('.top-header__title', { hasText: 'Settings' }).waitFor(WAIT);
  setRules(['write ENOSPC settings.dat.tmp-']);
  await page.locator('.sidebar__logout').click();
  const shown = page.locator('.app-logout-error [role="alert"]');
  await shown.waitFor(WAIT);
  assert.match(await shown.innerText(), /No space left on device/);
  assert.equal(await page.locator('#login-email').count(), 0);
  assert.equal(await page.locator('.top-header__title').innerText(), 'Settings');
  assert.equal(await callHost(await host.url, 'is_database_unlocked'), true);

  setRules([]);
  await page.locator('.sidebar__logout').click();
  await page.locator('#login-email').waitFor(WAIT);
  assert.equal(await page.locator('.app-logout-error').count(), 0);
});

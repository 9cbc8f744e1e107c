// Helpers of the browser tests: the real headless host and fake organization server as child
// processes, headless Chromium through playwright-core, and a check that a screenshot shows
// something (a decoded PNG with more than a handful of colours).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { crc32, deflateSync, inflateSync } from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.TARNU_SOURCE_DIR ?? path.resolve(here, '../..');
export const BIN_DIR = process.env.TARNU_BIN_DIR ?? path.join(SOURCE_DIR, 'build/bin');

export const requireFromFrontend = createRequire(path.join(SOURCE_DIR, 'frontend/package.json'));
const { chromium } = requireFromFrontend('playwright-core');

export function tempDir(prefix) {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// One command to a headless host at its page URL (the token travels in the URL); the host's {err}
// text is thrown. Each command has a connection of its own: a kept-alive one that the host closes
// for idleness just as the next command goes out would fail that command, and a POST is never
// sent again. A few are open at once: the host's listen backlog is small, and it runs commands
// one at a time anyway.
const MAX_OPEN_CALLS = 4;
let openCalls = 0;
const waitingCalls = [];

export async function callHost(pageUrl, cmd, args = {}) {
  if (openCalls >= MAX_OPEN_CALLS) await new Promise((resolve) => waitingCalls.push(resolve));
  else openCalls++;
  try {
    return await postCommand(pageUrl, cmd, args);
  } finally {
    // The place passes straight to the next waiting call, if any.
    const next = waitingCalls.shift();
    if (next) next();
    else openCalls--;
  }
}

function postCommand(pageUrl, cmd, args) {
  const url = new URL(pageUrl);
  const body = Buffer.from(JSON.stringify({ cmd, args }));
  return new Promise((resolve, reject) => {
    const request = http.request(
      new URL('/ipc', url),
      {
        method: 'POST',
        agent: false,
        headers: { 'Content-Type': 'application/json', 'Content-Length': body.length, 'X-Tarnu-Token': url.searchParams.get('token') },
      },
      (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('error', reject);
        response.on('end', () => {
          try {
            const reply = JSON.parse(Buffer.concat(chunks).toString('utf8'));
            if ('err' in reply) reject(new Error(`${cmd}: ${reply.err}`));
            else resolve(reply.ok);
          } catch (error) {
            reject(new Error(`${cmd}: ${error.message}`));
          }
        });
      },
    );
    request.on('error', reject);
    request.end(body);
  });
}

// Starts a program that prints its URL as the first line on standard output.
export function startWithUrl(program, args, env) {
  const child = spawn(path.join(BIN_DIR, program), args, {
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const url = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(line.trim()));
    child.once('exit', (code) => reject(new Error(`${program} exited (${code}) before printing its URL: ${stderr}`)));
    child.once('error', reject);
  });
  return {
    url,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

export function writeEnrollmentPackage(file, passphrase, org) {
  const run = spawnSync(
    path.join(BIN_DIR, 'tarnu-fake-server'),
    ['--write-package', file, '--passphrase', passphrase, '--org', org],
    { encoding: 'utf8' },
  );
  if (run.status !== 0) throw new Error(`writing the enrollment package failed: ${run.stderr}`);
}

// Signs in as the demo agent, sets the local password and imports the enrollment package that
// the test host's file dialog answers with, as a new agent does on first start. When given,
// `atGate(name, page)` runs as each gate ('sign-in', 'set-password', 'enrollment') first shows.
export async function passFirstRunGates(page, { localPassword, packagePath, passphrase, wait, atGate }) {
  const button = (text) => page.locator(`button:text-is("${text}")`);
  const reached = async (name, selector) => {
    if (!atGate) return;
    await page.locator(selector).waitFor(wait);
    await atGate(name, page);
  };
  await reached('sign-in', '#login-email');
  await page.fill('#login-email', 'demo@tarnu.example');
  await page.fill('#login-password', 'demo');
  await button('Sign In').click();
  await reached('set-password', '#unlock-confirm');
  await page.fill('#unlock-password', localPassword);
  await page.fill('#unlock-confirm', localPassword);
  await button('Set Password').click();
  await reached('enrollment', '#enroll-passphrase');
  await button('Select').click();
  await page.waitForFunction((p) => document.querySelector('#enroll-file')?.value === p, packagePath, wait);
  await page.fill('#enroll-passphrase', passphrase);
  await button('Import Package').click();
  await page.locator('.sidebar').waitFor(wait);
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.TARNU_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Decodes an 8-bit RGB or RGBA PNG (what Chromium writes) and counts its distinct colours.
export function distinctColours(png) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('ascii', offset + 4, offset + 8);
    const data = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error('unexpected PNG format');
      channels = { 2: 3, 6: 4 }[data[9]];
      if (!channels) throw new Error(`unexpected PNG colour type ${data[9]}`);
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const previous = Buffer.alloc(stride);
  const current = Buffer.alloc(stride);
  const colours = new Set();
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? current[x - channels] : 0;
      const up = previous[x];
      const upLeft = x >= channels ? previous[x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += left;
      else if (filter === 2) value += up;
      else if (filter === 3) value += (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const pa = Math.abs(p - left);
        const pb = Math.abs(p - up);
        const pc = Math.abs(p - upLeft);
        value += pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      current[x] = value & 0xff;
    }
    for (let x = 0; x < stride; x += channels) {
      colours.add((current[x] << 16) | (current[x + 1] << 8) | current[x + 2]);
    }
    current.copy(previous);
  }
  return colours.size;
}

// A plain RGB PNG of one colour, for the photo the file dialog hands over.
export function makePng(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set([r, g, b], y * (1 + width * 3) + 1 + x * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A fake organization server, a headless host with its own data directory and a Chromium page
// signed in, unlocked and enrolled, as the journeys start. `ipc` calls the host directly.
export async function openShell(prefix, { viewport = { width: 1280, height: 800 }, wait = { timeout: 30000 }, atGate } = {}) {
  const work = tempDir(prefix);
  const packagePath = path.join(work.dir, 'org.tarnu');
  const server = startWithUrl('tarnu-fake-server', ['--port', '0'], {});
  const serverUrl = await server.url;
  writeEnrollmentPackage(packagePath, 'package passphrase 42', 'org-demo');
  const host = startWithUrl('tarnu-headless', ['--http', '0'], {
    XDG_DATA_HOME: path.join(work.dir, 'data'),
    XDG_CONFIG_HOME: path.join(work.dir, 'config'),
    XDG_RUNTIME_DIR: work.dir,
    TARNU_SERVER_URL: serverUrl,
    TARNU_TEST_DIALOG_PATH: packagePath,
  });
  const url = await host.url;
  const browser = await launchBrowser();
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(url);
  await passFirstRunGates(page, { localPassword: 'correct horse battery', packagePath, passphrase: 'package passphrase 42', wait, atGate });
  return {
    page,
    url,
    dir: work.dir,
    pageErrors,
    ipc: (cmd, args) => callHost(url, cmd, args),
    goto: (hash) => page.goto(new URL(hash, url).href),
    async close() {
      await browser.close();
      await Promise.all([host.stop(), server.stop()]);
      work.remove();
    },
  };
}

// Runs make(0) to make(count - 1), `batch` at a time: the host is asked in bursts, not all at once.
export async function inBatches(count, make, batch = 200) {
  for (let start = 0; start < count; start += batch) {
    await Promise.all(Array.from({ length: Math.min(batch, count - start) }, (_, k) => make(start + k)));
  }
}

// shot(name): the shell's full page saved as <name>.png, in TARNU_BROWSER_SHOTS or else `shots`
// in the shell's folder, and checked for not being blank.
export function screenshots(shell) {
  const dir = process.env.TARNU_BROWSER_SHOTS ?? path.join(shell.dir, 'shots');
  mkdirSync(dir, { recursive: true });
  return async (name) => {
    const png = await shell.page.screenshot({ fullPage: true });
    writeFileSync(path.join(dir, `${name}.png`), png);
    assert.ok(png.length > 8000, `${name}: screenshot looks blank`);
  };
}

// A key held down: `times` presses sent to the browser at once, so the page handles them one
// after another without a frame drawn between (as auto-repeat does on a busy machine).
export async function holdKey(page, key, times, { shift = false } = {}) {
  const cdp = await page.context().newCDPSession(page);
  const codes = { Tab: 9, Enter: 13 };
  const event = (type) =>
    cdp.send('Input.dispatchKeyEvent', { type, key, code: key, windowsVirtualKeyCode: codes[key], modifiers: shift ? 8 : 0 });
  await Promise.all(Array.from({ length: times }, () => [event('rawKeyDown'), event('keyUp')]).flat());
  await cdp.detach();
}

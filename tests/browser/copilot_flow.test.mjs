// The copilot and delivery screens in headless Chromium against the real command layer: the
// headless host points its e-mail provider at a loopback HTTP fake and its AI provider at a
// loopback HTTPS fake (a test CA made here, the host name resolved to loopback by the host's own
// seam), and connectors are written as received connector changes write them.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import path from 'node:path';
import { callHost, launchBrowser, passFirstRunGates, startWithUrl, tempDir, writeEnrollmentPackage } from './support.mjs';

const LOCAL_PASSWORD = 'correct horse battery';
const PASSPHRASE = 'package passphrase 42';
const AI_HOST = 'gemini.provider.test';
const DISCLOSURE = 'Reply STOP to opt out.';
const WAIT = { timeout: 30000 };

const work = tempDir('tarnu-copilot-');
const packagePath = path.join(work.dir, 'device.tarnu');
const env = {
  XDG_DATA_HOME: path.join(work.dir, 'data'),
  XDG_CONFIG_HOME: path.join(work.dir, 'config'),
  XDG_RUNTIME_DIR: path.join(work.dir, 'runtime'),
  TARNU_TEST_HOOKS: '1',
};

let server;
let host;
let browser;
let page;
let pageUrl;
let debtorId;
const pageErrors = [];

// The e-mail provider: every request is kept; `failNext` answers the next send with HTTP 500.
const mail = { sent: [], failNext: false };
const mailServer = createHttpServer((request, response) => {
  let body = '';
  request.on('data', (chunk) => (body += chunk));
  request.on('end', () => {
    if (request.method === 'POST' && request.url === '/emails') {
      mail.sent.push(JSON.parse(body));
      if (mail.failNext) {
        mail.failNext = false;
        response.writeHead(500, { 'Content-Type': 'application/json' }).end('{"message":"internal"}');
        return;
      }
      response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ id: `email-${mail.sent.length}` }));
      return;
    }
    response.writeHead(404).end();
  });
});

// The AI provider's answer: a structured recommendation whose rationale carries markup, which
// the page must show as text.
const aiAnswer = {
  recommendation: { channel: 'EMAIL', priority: 'HIGH', tone: 'FIRM', timing: 'WITHIN_24_HOURS', rationale: 'Overdue <b>twice</b>.' },
  draft: { subject: 'Your account', body: 'Please contact us about your account.' },
  riskFlags: [],
};
let aiCalls = 0;
let aiServer;

function makeCertificates(dir) {
  const run = (args) => {
    const done = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
    if (done.status !== 0) throw new Error(`openssl ${args[0]} failed: ${done.stderr}`);
  };
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Tarnu Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...ec, '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', `/CN=${AI_HOST}`]);
  writeFileSync(path.join(dir, 'leaf.ext'), `subjectAltName=DNS:${AI_HOST}\nextendedKeyUsage=serverAuth\n`);
  run(['x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'leaf.pem', '-days', '2',
    '-extfile', 'leaf.ext']);
  return { ca: path.join(dir, 'ca.pem'), key: readFileSync(path.join(dir, 'leaf.key')), cert: readFileSync(path.join(dir, 'leaf.pem')) };
}

const listen = (srv) => new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv.address().port)));

// The page's own IPC, called from the test as the page calls it.
const ipc = (cmd, args) => callHost(pageUrl, cmd, args);

const seedConnector = (connectorCode, credential, configuration) =>
  ipc('__test_seed_connector', { connectorCode, enabled: true, credential, configuration });

const button = (text, scope = page) => scope.locator(`button:text-is("${text}")`);
const go = (hash) => page.evaluate((h) => (window.location.hash = h), hash);
const composer = () => page.locator('.send-message-modal');
const panel = () => page.locator('.copilot-panel');

before(async () => {
  for (const dir of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_RUNTIME_DIR]) mkdirSync(dir, { recursive: true, mode: 0o700 });
  const certs = makeCertificates(work.dir);
  aiServer = createHttpsServer({ key: certs.key, cert: certs.cert }, (request, response) => {
    request.resume();
    request.on('end', () => {
      aiCalls += 1;
      const text = JSON.stringify(aiAnswer);
      response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ candidates: [{ content: { parts: [{ text }] } }] }));
    });
  });
  const [mailPort, aiPort] = await Promise.all([listen(mailServer), listen(aiServer)]);

  server = startWithUrl('tarnu-fake-server', ['--port', '0'], {});
  writeEnrollmentPackage(packagePath, PASSPHRASE, 'org-demo');
  host = startWithUrl(
    'tarnu-headless',
    ['--http', '0', '--provider-url', `resend=http://127.0.0.1:${mailPort}`, '--provider-url', `gemini=https://${AI_HOST}:${aiPort}`,
      '--resolve', `${AI_HOST}=127.0.0.1`, '--ca-file', certs.ca],
    { ...env, TARNU_SERVER_URL: await server.url, TARNU_TEST_DIALOG_PATH: packagePath },
  );
  pageUrl = await host.url;

  browser = await launchBrowser();
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(pageUrl);

  // Through the gates as in the main journey, without its refusals.
  await passFirstRunGates(page, { localPassword: LOCAL_PASSWORD, packagePath, passphrase: PASSPHRASE, wait: WAIT });

  await seedConnector('resend-email', '{"apiKey":"re_test_key"}', '{"from":"desk@tarnu.example"}');
  await seedConnector('gemini-ai', '{"apiKey":"AIza_test_key"}', '{"model":"gemini-pro"}');
  const debtor = await ipc('insert_debtor', {
    input: { name: 'Ana', surname: 'Lopez', email: 'ana@example.com', phone: '+15550100', data: {} },
  });
  debtorId = debtor.id;
  await ipc('insert_debt', {
    input: { debtor_id: debtorId, amount: 500, currency: 'USD', status: null, due_date: null, description: 'Card balance', data: null },
  });
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.stop();
  mailServer.close();
  aiServer?.close();
  work.remove();
});

test('settings show the real data directory and keep the trimmed disclosure text', async () => {
  await go('#/settings');
  const dir = path.join(env.XDG_DATA_HOME, 'com.tarnu.agent');
  await page.locator('.settings-page__path', { hasText: dir }).waitFor(WAIT);
  assert.equal((await page.locator('.settings-page__path').innerText()).trim(), dir);
  await page.fill('.settings-page__textarea', `  ${DISCLOSURE}  `);
  await button('Save').click();
  await page.locator('text=Disclosure text saved.').waitFor(WAIT);
  assert.equal(await ipc('get_disclosure_text'), DISCLOSURE);
  assert.equal(await page.inputValue('.settings-page__textarea'), `  ${DISCLOSURE}  `, 'the typed text stays as typed');
});

test('the copilot and communication tools screens show what is enabled, and a sync brings new connectors', async () => {
  await go('#/copilot');
  const row = page.locator('.copilot-page__table tbody tr');
  await row.first().waitFor(WAIT);
  assert.deepEqual(await row.allInnerTexts(), ['gemini-ai\tTIER1\tgemini-pro']);
  assert.equal(await page.locator('.copilot-page__disclosure').innerText(), DISCLOSURE);

  await go('#/communication-tools');
  const codes = page.locator('.communication-tools-page__code');
  await codes.first().waitFor(WAIT);
  assert.deepEqual(await codes.allInnerTexts(), ['gemini-ai', 'resend-email']);
  await seedConnector('twilio-sms', '{"accountSid":"AC1","authToken":"tw_test"}', '{"from":"+15550001"}');
  await ipc('__test_emit', { event: 'connector-sync' });
  await page.locator('.communication-tools-page__code', { hasText: 'twilio-sms' }).waitFor(WAIT);
  assert.deepEqual(await codes.allInnerTexts(), ['gemini-ai', 'resend-email', 'twilio-sms']);
});

test('a free message from the composer goes out once, with the disclosure, and is logged', async () => {
  await go(`#/debtors/${debtorId}`);
  await page.locator('.communication-card__button', { hasText: 'Resend Email' }).click();
  await composer().waitFor(WAIT);
  assert.equal(await composer().locator('select').inputValue(), 'resend-email');
  assert.equal(await composer().locator('input').first().inputValue(), 'ana@example.com');
  await composer().locator('input[placeholder="Subject"]').fill('Hello');
  await composer().locator('textarea').fill('Hello Ana');
  assert.equal(await composer().locator('.send-message-modal__preview').innerText(), `Hello Ana\n${DISCLOSURE}`);
  assert.equal(await composer().locator('.send-message-modal__hint').innerText(), '9 / 1600');
  await button('Send', composer()).click();
  await composer().waitFor({ state: 'detached', ...WAIT });
  await page.locator('.debtor-profile__row', { hasText: 'Hello Ana' }).waitFor(WAIT);
  assert.equal(mail.sent.length, 1);
  assert.deepEqual(
    { to: mail.sent[0].to, subject: mail.sent[0].subject, text: mail.sent[0].text },
    { to: ['ana@example.com'], subject: 'Hello', text: `Hello Ana\n${DISCLOSURE}` },
  );
});

test('the copilot drafts, checks claims while the agent edits, and sends the accepted draft', async () => {
  await panel().locator('.copilot-panel__header').click();
  await button('Analyze debtor', panel()).click();
  await panel().locator('.copilot-panel__badge--ai').waitFor(WAIT);
  assert.equal(aiCalls, 1);
  const rationale = panel().locator('.copilot-panel__rationale');
  assert.match(await rationale.innerText(), /Overdue <b>twice<\/b>\./);
  assert.equal(await rationale.locator('b').count(), 0, 'provider text is shown as text');
  assert.equal(await panel().locator('.copilot-flag-list__empty').innerText(), 'No claims detected.');

  await button('Edit', panel()).click();
  const body = panel().locator('textarea');
  await body.fill('Your balance is $450.');
  const mismatch = panel().locator('.copilot-flag--mismatch');
  await mismatch.waitFor(WAIT);
  assert.match(await mismatch.innerText(), /AMOUNT[\s\S]*“\$450”[\s\S]*Does not match record: USD 500\.00/i);
  await body.fill('Your balance is $500.');
  const verified = panel().locator('.copilot-flag--verified');
  await verified.waitFor(WAIT);
  assert.match(await verified.innerText(), /Verified against record: USD 500\.00/);
  assert.equal(await mismatch.count(), 0);
  await button('Save edit', panel()).click();

  await button('Accept and Review', panel()).click();
  await composer().waitFor(WAIT);
  assert.equal(await composer().locator('textarea').inputValue(), 'Your balance is $500.');
  assert.equal(await composer().locator('input[placeholder="Subject"]').inputValue(), 'Your account');
  assert.equal(await composer().locator('select').count(), 0, 'only the e-mail connector is offered');
  await button('Send', composer()).click();
  await panel().locator('.copilot-panel__status-ok', { hasText: 'Sent via resend-email at' }).waitFor(WAIT);
  assert.equal(mail.sent.length, 2);
  assert.equal(mail.sent[1].text, `Your balance is $500.\n${DISCLOSURE}`);
  await page.locator('.debtor-profile__row', { hasText: 'Your balance is $500.' }).waitFor(WAIT);
});

test('a send the provider did not confirm stays uncertain until the agent settles it', async () => {
  await button('Analyze debtor', panel()).click();
  await panel().locator('.copilot-panel__badge--ai').waitFor(WAIT);
  await button('Accept and Review', panel()).click();
  await composer().waitFor(WAIT);
  mail.failNext = true;
  await button('Send', composer()).click();
  const uncertain = panel().locator('.copilot-panel__uncertain');
  await uncertain.waitFor(WAIT);
  assert.match(await uncertain.innerText(), /The provider did not confirm delivery\.\s*The message may or may not have been sent\./);
  assert.equal(mail.sent.length, 3);

  await button('Confirm not delivered', panel()).click();
  await panel().locator('text=Accepted. Edit and send from the composer, or let it expire.').waitFor(WAIT);
  await button('Open composer', panel()).click();
  await composer().waitFor(WAIT);
  await button('Send', composer()).click();
  await panel().locator('.copilot-panel__status-ok', { hasText: 'Sent via resend-email at' }).waitFor(WAIT);
  assert.equal(mail.sent.length, 4, 'sent anew once the agent said it was not delivered');
});

test('a fresh draft is checked before the panel says anything about its claims', async () => {
  aiAnswer.draft = { subject: 'Your account', body: 'You owe $2,000. We will take legal action.' };
  // Anything the list shows from the click on is recorded, so a passing all-clear is caught too.
  await page.evaluate(() => {
    window.__allClearSeen = false;
    new MutationObserver(() => {
      if (document.querySelector('.copilot-flag-list__empty')) window.__allClearSeen = true;
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await button('Analyze debtor', panel()).click();
  const mismatch = panel().locator('.copilot-flag--mismatch', { hasText: '$2,000' });
  await mismatch.waitFor({ timeout: 10000 });
  assert.match(await mismatch.innerText(), /Does not match record: USD 500\.00/);
  assert.equal(await panel().locator('.copilot-flag', { hasText: 'Legal / credit' }).count(), 1);
  assert.equal(await panel().locator('textarea').count(), 0, 'checked without opening the editor');
  assert.equal(await page.evaluate(() => window.__allClearSeen), false, 'never "No claims detected." for this draft');
});

test('the agent\'s edits outlive collapsing the panel and reach the composer; a confirmed delivery shows in Communications', async () => {
  const edited = 'Please settle your balance of $500.';
  await button('Edit', panel()).click();
  await panel().locator('textarea').fill(edited);
  await panel().locator('.copilot-flag--verified').waitFor(WAIT);
  await button('Save edit', panel()).click();
  const header = panel().locator('.copilot-panel__header');
  const reopen = async () => {
    await header.click();
    await panel().locator('.copilot-panel__body').waitFor({ state: 'detached', ...WAIT });
    await header.click();
    await panel().locator('.copilot-panel__spinner, .spinner').waitFor({ state: 'detached', ...WAIT });
  };
  await reopen();
  await panel().locator('.copilot-panel__draft-body').waitFor(WAIT);
  assert.equal(await panel().locator('.copilot-panel__draft-body').innerText(), edited);
  assert.match(await panel().locator('.copilot-flag--verified').innerText(), /Verified against record: USD 500\.00/);

  await button('Accept and Review', panel()).click();
  await composer().waitFor(WAIT);
  assert.equal(await composer().locator('textarea').inputValue(), edited);
  await button('Cancel', composer()).click();
  await reopen();
  await button('Open composer', panel()).click();
  await composer().waitFor(WAIT);
  assert.equal(await composer().locator('textarea').inputValue(), edited, 'the edited text, after collapsing and expanding');

  mail.failNext = true;
  await button('Send', composer()).click();
  await panel().locator('.copilot-panel__uncertain').waitFor(WAIT);
  const row = page.locator('.debtor-profile__row', { hasText: edited });
  assert.equal(await row.count(), 0, 'nothing logged while the delivery is unknown');
  await button('Confirm delivered', panel()).click();
  await panel().locator('.copilot-panel__status-ok', { hasText: 'Sent via' }).waitFor(WAIT);
  await row.waitFor({ timeout: 10000 });
});

test('an opted-out channel blocks the send with the guard text and nothing goes out', async () => {
  // The box follows the stored record, so it shows checked only once the profile has read it again.
  await page.locator('.debtor-profile__opt-out', { hasText: 'email' }).locator('input').click();
  await page.locator('.debtor-profile__opt-out', { hasText: 'email' }).locator('input:checked').waitFor(WAIT);
  await page.locator('.communication-card__button', { hasText: 'Resend Email' }).click();
  await composer().waitFor(WAIT);
  await composer().locator('input[placeholder="Subject"]').fill('Hello again');
  await composer().locator('textarea').fill('Are you there?');
  const sentBefore = mail.sent.length;
  await button('Send', composer()).click();
  await composer()
    .locator('.error-banner', { hasText: 'This debtor has opted out of Email. Contact them through another channel or update their record.' })
    .waitFor(WAIT);
  assert.equal(await composer().locator('textarea').inputValue(), 'Are you there?', 'typed text stays');
  assert.equal(mail.sent.length, sentBefore);
  await button('Cancel', composer()).click();
  assert.deepEqual(pageErrors, []);
});

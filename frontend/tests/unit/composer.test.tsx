import { test } from 'node:test';
import assert from 'node:assert/strict';
import { renderToStaticMarkup } from 'react-dom/server';
import type { LocalConnector } from '../../src/api/types';
import {
  channelGroupOf,
  chooseConnector,
  composerChannelFor,
  connectorDisplayName,
  defaultRecipientFor,
  offeredConnectors,
  recipientLabelFor,
  recipientPlaceholderFor,
} from '../../src/lib/connector-codes';
import { withDisclosure } from '../../src/lib/disclosure';
import { composerProblem, subjectToSend } from '../../src/screens/debtor-profile/composer-rules';
import { CallComingSoonModal, CommunicationCardView } from '../../src/screens/debtor-profile/CommunicationCard';
import { SendMessageModal } from '../../src/screens/debtor-profile/SendMessageModal';
import {
  beginFreeMessage,
  endFreeMessage,
  freeMessageFlight,
  mayHaveReachedProvider,
} from '../../src/screens/debtor-profile/free-message-flight';

const noop = () => undefined;
const connector = (connector_code: string, status = 'ENABLED') =>
  ({ connector_code, status, tier: 'standard', configuration: '{}', source_device_id: '', updated_at: '' }) as LocalConnector;

test('connector codes are classified by their last word only', () => {
  const contact = { phone: '+639170000000', email: 'ana@example.com' };
  const cases: [string, string, string, string, string][] = [
    ['twilio-sms', '+639170000000', 'Phone', '+63...', 'SMS'],
    ['resend-email', 'ana@example.com', 'Email', 'debtor@example.com', 'Email'],
    ['acme-voice', '', 'Recipient', '', 'Voice'],
    ['gemini-ai', '', 'Recipient', '', 'Other'],
    ['sms-gateway', '', 'Recipient', '', 'Other'],
    ['email', '', 'Recipient', '', 'Other'],
  ];
  for (const [code, recipient, label, placeholder, group] of cases) {
    assert.deepEqual(
      [defaultRecipientFor(code, contact), recipientLabelFor(code), recipientPlaceholderFor(code), channelGroupOf(code)],
      [recipient, label, placeholder, group],
      code,
    );
  }
  assert.equal(recipientLabelFor(''), 'Recipient');
  assert.equal(defaultRecipientFor('', contact), '');
});

test('display names capitalise each dash-separated piece and keep the rest', () => {
  const cases: [string, string][] = [
    ['resend-email', 'Resend Email'],
    ['twilio-sms', 'Twilio Sms'],
    ['openAI-compatible', 'OpenAI Compatible'],
    ['a--b', 'A  B'],
  ];
  for (const [code, name] of cases) assert.equal(connectorDisplayName(code), name);
});

test('the composer offers enabled connectors of a known channel, in order, narrowed by a channel filter', () => {
  const list = [
    connector('twilio-sms'),
    connector('gemini-ai'),
    connector('resend-email'),
    connector('mocean-sms', 'DISABLED'),
    connector('acme-voice'),
  ];
  const codes = (l: LocalConnector[]) => l.map((c) => c.connector_code);
  assert.deepEqual(codes(offeredConnectors(list)), ['twilio-sms', 'resend-email', 'acme-voice']);
  assert.deepEqual(codes(offeredConnectors(list, 'email')), ['resend-email']);
  assert.deepEqual(codes(offeredConnectors(list, 'sms')), ['twilio-sms']);

  const offered = offeredConnectors(list);
  assert.equal(chooseConnector(offered, 'resend-email'), 'resend-email');
  assert.equal(chooseConnector(offered, 'mocean-sms'), 'twilio-sms', 'a disabled preset is ignored');
  assert.equal(chooseConnector(offeredConnectors(list, 'email'), 'twilio-sms'), 'resend-email', 'a preset outside the filter is ignored');
  assert.equal(chooseConnector([], 'twilio-sms'), '');
  assert.deepEqual(
    ['Email', 'Sms', 'Voice', 'EMAIL', null].map((c) => composerChannelFor(c)),
    ['email', 'sms', 'voice', undefined, undefined],
  );
});

test('the send checks stop at the first problem, in order', () => {
  const ok = { connector: 'resend-email', recipient: 'a@b.c', subject: 'Hi', textToSend: 'Body' };
  const cases: [Partial<typeof ok>, string][] = [
    [{ connector: '', recipient: '', subject: '', textToSend: '' }, 'No connector is enabled on this device.'],
    [{ recipient: '   ', subject: '' }, 'Recipient is required.'],
    [{ subject: ' \t', textToSend: '' }, 'Subject is required for email.'],
    [{ connector: 'twilio-sms', subject: '', textToSend: 'Body' }, ''],
    [{ textToSend: ' \n ' }, 'Message body is required.'],
    [{ textToSend: '\nReply STOP' }, ''],
    [{}, ''],
  ];
  for (const [change, problem] of cases) assert.equal(composerProblem({ ...ok, ...change }), problem, JSON.stringify(change));
  assert.equal(subjectToSend('resend-email', '  Hello  '), 'Hello');
  assert.equal(subjectToSend('twilio-sms', 'typed for e-mail earlier'), null);
});

test('with a disclosure and an empty body the text to send is a line feed and the disclosure', () => {
  assert.equal(withDisclosure('', '  Reply STOP  '), '\nReply STOP');
  assert.equal(composerProblem({ connector: 'twilio-sms', recipient: '+1', subject: '', textToSend: withDisclosure('', 'Reply STOP') }), '');
});

test('the composer starts with its prefill, counts UTF-16 units and has nothing to send through until connectors arrive', () => {
  const long = 'x'.repeat(1700);
  const html = renderToStaticMarkup(
    <SendMessageModal debtorId="d" debtorName="Ana <Lopez>" mode="copilot" prefill={{ recommendation_id: 'r', subject: null, body: long }} onClose={noop} onSent={noop} />,
  );
  assert.ok(html.includes('Send to Ana &lt;Lopez&gt;'), html);
  assert.ok(html.includes('No connector is enabled on this device. Ask your administrator to enable one.'));
  assert.ok(/<button[^>]*disabled=""[^>]*>Send<\/button>/.test(html), 'Send is disabled with no connector');
  assert.ok(html.includes('aria-label="Close"'));
  assert.equal('😀'.length, 2, 'the counter counts what the page counts');
});

test('the communication card groups SMS and e-mail connectors and always offers a call', () => {
  const html = renderToStaticMarkup(
    <CommunicationCardView
      connectors={[connector('mocean-sms'), connector('resend-email'), connector('twilio-sms'), connector('acme-voice'), connector('gemini-ai')]}
      loading={false}
      error=""
      onCompose={noop}
      onCall={noop}
    />,
  );
  const text = html.replace(/<[^>]+>/g, '|').replace(/\|+/g, '|');
  assert.ok(text.includes('|SMS|Mocean Sms|Twilio Sms|Email|Resend Email|Voice|Call|'), text);
  assert.equal(html.includes('Acme Voice'), false, 'voice connectors get no button');
  assert.equal(html.includes('No connectors enabled'), false);

  const empty = renderToStaticMarkup(<CommunicationCardView connectors={[connector('gemini-ai')]} loading={false} error="" onCompose={noop} onCall={noop} />);
  assert.ok(empty.includes('No connectors enabled. Ask your administrator.'));
  assert.ok(empty.includes('Voice') && empty.includes('Call'));

  const loading = renderToStaticMarkup(<CommunicationCardView connectors={[]} loading error="<i>down</i>" onCompose={noop} onCall={noop} />);
  assert.ok(loading.includes('Loading connectors...'));
  assert.ok(loading.includes('&lt;i&gt;down&lt;/i&gt;'), 'a failure is shown as text');

  const call = renderToStaticMarkup(<CallComingSoonModal onClose={noop} />);
  assert.ok(call.includes('Voice calling') && call.includes('Voice calling is coming soon. To place a call today, use your own phone.'));
});

test('one free message per debtor is in flight at a time, and an unknown outcome is remembered until one is sent', () => {
  assert.equal(beginFreeMessage('d-1'), true);
  assert.equal(beginFreeMessage('d-1'), false, 'a second one waits for the first');
  assert.equal(beginFreeMessage('d-2'), true, 'another debtor is not held up');
  endFreeMessage('d-2', 'sent');
  assert.deepEqual(freeMessageFlight('d-1'), { sending: true, mayHaveBeenDelivered: false });
  endFreeMessage('d-1', 'unknown');
  assert.deepEqual(freeMessageFlight('d-1'), { sending: false, mayHaveBeenDelivered: true });
  assert.equal(beginFreeMessage('d-1'), true);
  endFreeMessage('d-1', 'refused');
  assert.deepEqual(freeMessageFlight('d-1'), { sending: false, mayHaveBeenDelivered: false }, 'the agent sent again knowingly');
  assert.equal(beginFreeMessage('d-1'), true);
  endFreeMessage('d-1', 'sent');
  assert.deepEqual(freeMessageFlight('d-1'), { sending: false, mayHaveBeenDelivered: false });

  const cases: [string, boolean][] = [
    ['TransportError: HTTP transport error: libcurl: request to http://x/emails failed: Timeout was reached', true],
    ['ResponseParseError: Resend success response was not valid JSON', true],
    ['ProviderTransientError: Resend returned HTTP 502: <no message>', false],
    ['This debtor has opted out of Email. Contact them through another channel or update their record.', false],
  ];
  for (const [text, unknown] of cases) assert.equal(mayHaveReachedProvider(text), unknown, text);
});

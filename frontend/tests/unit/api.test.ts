import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { api } from '../../src/api';
import { fixedText, joinedText, setTransportForTests, WRITE_SLACK } from '../../src/api/bridge';
import { errorText } from '../../src/api/error-text';
import { byteArrayJson, byteArrayJsonWriter } from '../../src/api/byte-json';
import { uploadProgressText } from '../../src/lib/format';

interface Sent {
  cmd: string;
  args: Record<string, unknown>;
}

function record(reply: unknown = null): Sent[] {
  const sent: Sent[] = [];
  setTransportForTests(async (cmd, args) => {
    sent.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    return reply;
  });
  return sent;
}

afterEach(() => setTransportForTests(null));

test('input records carry every field, with null only for missing values', async () => {
  const sent = record({});
  await api.insertDebtor({ name: 'Ana', surname: 'Lopez', email: '' });
  await api.insertDebt({ debtor_id: 'd', amount: 0 });
  await api.insertAction({ debtor_id: 'd', type: 'CALL', assigned_to: '' });
  await api.insertCommunication({ debtor_id: 'd', type: 'CALL', direction: 'INBOUND', duration: 0 });
  await api.insertCalendarEvent({ title: 'T', start_date: 's', end_date: 'e', all_day: false });
  await api.updateDebtor('x', { name: 'A', surname: 'B', data: { opt_out: { sms: true } } });
  assert.deepEqual(sent, [
    { cmd: 'insert_debtor', args: { input: { name: 'Ana', surname: 'Lopez', email: '', phone: null, data: {} } } },
    {
      cmd: 'insert_debt',
      args: { input: { debtor_id: 'd', amount: 0, currency: null, status: null, due_date: null, description: null, data: null } },
    },
    {
      cmd: 'insert_action',
      args: { input: { debtor_id: 'd', type: 'CALL', status: null, assigned_to: '', due_date: null, description: null, data: null } },
    },
    {
      cmd: 'insert_communication',
      args: { input: { debtor_id: 'd', type: 'CALL', direction: 'INBOUND', content: null, duration: 0, data: null } },
    },
    {
      cmd: 'insert_calendar_event',
      args: { input: { title: 'T', description: null, start_date: 's', end_date: 'e', all_day: false, debtor_id: null, data: null } },
    },
    {
      cmd: 'update_debtor',
      args: { id: 'x', input: { name: 'A', surname: 'B', email: null, phone: null, data: { opt_out: { sms: true } } } },
    },
  ]);
});

test('camelCase top-level keys and the one camelCase-to-snake_case send record', async () => {
  const sent = record(null);
  await api.getDocuments('e1');
  await api.sendConnectorMessage({ connectorCode: 'resend-email', debtorId: 'd', to: 'a@b.c', body: 'hi' });
  await api.sendRecommendation({ recommendationId: 'r', connectorCode: 'c', to: 't', subject: null, draftBody: 'b' });
  await api.getUpcomingPayments('2024-05-01', '2024-05-31');
  await api.confirmUncertainAttempt('att', false);
  assert.deepEqual(sent, [
    { cmd: 'get_documents', args: { entityId: 'e1', entityType: null } },
    { cmd: 'send_connector_message', args: { connectorCode: 'resend-email', debtorId: 'd', to: 'a@b.c', body: 'hi', subject: null } },
    {
      cmd: 'send_recommendation',
      args: { input: { recommendation_id: 'r', connector_code: 'c', to: 't', subject: null, draft_body: 'b' } },
    },
    { cmd: 'get_upcoming_payments', args: { startDate: '2024-05-01', endDate: '2024-05-31' } },
    { cmd: 'confirm_uncertain_attempt', args: { attemptId: 'att', delivered: false } },
  ]);
});

test('the no-value methods resolve with nothing whatever the command replies', async () => {
  record({ something: true });
  const results = await Promise.all([
    api.setDebtorOptOut('d', 'sms', true),
    api.setDisclosureText('text'),
    api.decideRecommendation('r', 'ACCEPTED'),
    api.setDebtorPhoto('d', '/tmp/p.png'),
    api.testConnectorConnection('resend-email'),
  ]);
  assert.deepEqual(results, [undefined, undefined, undefined, undefined, undefined]);
  assert.deepEqual(await api.getDebtor('d'), { something: true });
});

test('the api object has one method for each command the screens use', () => {
  assert.equal(Object.keys(api).length, 55);
});

test('failures become display texts by the gate rule and by the screen rule', () => {
  const gate: [unknown, string][] = [
    ['Wrong passphrase or corrupted package', 'Wrong passphrase or corrupted package'],
    ['', ''],
    [new Error('network down'), 'network down'],
    [{ code: 5 }, 'Login failed'],
    [undefined, 'Login failed'],
  ];
  for (const [value, text] of gate) assert.equal(errorText(value, 'Login failed', 'gate'), text);
  const screen: [unknown, string][] = [
    ['Debtor not found', 'Debtor not found'],
    ['', 'Failed to save debtor'],
    [new Error(''), 'Failed to save debtor'],
    [42, '42'],
  ];
  for (const [value, text] of screen) assert.equal(errorText(value, 'Failed to save debtor'), text);
});

test('a document goes out as the JSON array of its byte values, whatever its size', async () => {
  const sizes = [0, 1, 256, (1 << 20) + 3];
  for (const size of sizes) {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 151 + (i >> 8)) & 0xff;
    const content = new TextDecoder().decode(byteArrayJson(bytes));
    assert.equal(content, JSON.stringify(Array.from(bytes)), `size ${size}`);
  }

  const sent = record({ id: 'doc' });
  const steps: string[] = [];
  const file = Uint8Array.from([0, 9, 10, 99, 100, 255]);
  const reply = await api.uploadDocument(
    {
      entity_id: 'e',
      entity_type: 'debtor',
      file_name: 'a "quoted" name.pdf',
      file_content: file,
      file_type: 'application/pdf',
      category: 'contract',
      is_primary: false,
    },
    (p) => steps.push(p.phase),
  );
  assert.deepEqual(reply, { id: 'doc' });
  assert.deepEqual(sent, [
    {
      cmd: 'upload_document',
      args: {
        input: {
          file_content: [0, 9, 10, 99, 100, 255],
          entity_id: 'e',
          entity_type: 'debtor',
          file_name: 'a "quoted" name.pdf',
          file_type: 'application/pdf',
          category: 'contract',
          is_primary: false,
        },
      },
    },
  ]);
  assert.equal(steps[0], 'encoding');
  assert.equal(steps.at(-1), 'storing');
});

test('upload progress reads as a share of the page\'s part, then as saving', () => {
  const cases: [Parameters<typeof uploadProgressText>[0], string][] = [
    [null, 'Uploading... 0%'],
    [{ phase: 'encoding', done: 0.5 }, 'Uploading... 5%'],
    [{ phase: 'encoding', done: 1 }, 'Uploading... 10%'],
    [{ phase: 'sending', done: 0.5 }, 'Uploading... 55%'],
    [{ phase: 'sending', done: 0.99 }, 'Uploading... 99%'],
    [{ phase: 'storing' }, 'Saving...'],
  ];
  for (const [progress, text] of cases) assert.equal(uploadProgressText(progress), text, JSON.stringify(progress));
});

test('a request text written in stretches of any length is the whole text, whatever the stretch ends on', () => {
  const bytes = new Uint8Array(3000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 151 + (i >> 4)) & 0xff;
  const expected = `{"input":{"file_content":${JSON.stringify(Array.from(bytes))}}}`;
  const cases: [string, Uint8Array, number[]][] = [
    ['a file', bytes, [1, 2, 3, 4, 5, 7, 64, 1000, expected.length]],
    ['an empty file', new Uint8Array(0), [1, 2, 30]],
    ['one byte', Uint8Array.from([200]), [1, 3]],
  ];
  for (const [name, content, limits] of cases) {
    const want = `{"input":{"file_content":${JSON.stringify(Array.from(content))}}}`;
    for (const limit of limits) {
      const shares: number[] = [];
      const writer = joinedText([fixedText('{"input":'), fixedText(''), fixedText('{"file_content":'), byteArrayJsonWriter(content, (d) => shares.push(d)), fixedText('}}')]);
      assert.equal(writer.size, want.length, `${name}: size`);
      // As the window's parts are written: one buffer, what runs past a stretch starts the next.
      const out = new Uint8Array(limit + WRITE_SLACK);
      let text = '';
      let at = 0;
      while (text.length < writer.size) {
        const length = Math.min(limit, writer.size - text.length);
        while (at < length) at = writer.write(out, at, length);
        assert.ok(at < length + WRITE_SLACK, `${name}, stretches of ${limit}: ${at - length} past`);
        text += new TextDecoder().decode(out.subarray(0, length));
        out.copyWithin(0, length, at);
        at -= length;
      }
      assert.equal(at, 0, `${name}, stretches of ${limit}: written past the end`);
      assert.equal(text, want, `${name}, stretches of ${limit}`);
      assert.equal(shares.at(-1), 1, `${name}: progress ends at 1`);
      assert.ok(shares.every((share, i) => i === 0 || share >= shares[i - 1]), `${name}: progress only goes forward`);
    }
  }
  assert.equal(new TextDecoder().decode(byteArrayJson(bytes)), expected.slice('{"input":{"file_content":'.length, -2));
});

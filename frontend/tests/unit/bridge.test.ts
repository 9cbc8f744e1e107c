// The window transport: the web view's message handler replies {ok} or {err}; events arrive
// through window.__tarnuEvent. The handler here plays the native side's part of that contract.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const posted: unknown[] = [];
let nextEventId = 7;
(globalThis as unknown as { window: unknown }).window = {
  location: { search: '?token=never-used' },
  webkit: {
    messageHandlers: {
      tarnu: {
        postMessage(message: { cmd: string; args: Record<string, unknown> } | string) {
          // A request may come as its JSON text; the native side reads both forms alike.
          if (typeof message === 'string') message = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
          posted.push(message);
          if (message.cmd === 'plugin:event|listen') return Promise.resolve({ ok: nextEventId++ });
          if (message.cmd === 'get_debtor') return Promise.resolve({ err: 'Debtor not found' });
          if (message.cmd === 'get_debtor_count') return Promise.resolve(JSON.stringify({ ok: 3 }));
          return Promise.resolve({ ok: null });
        },
      },
    },
  },
};

const { invokeCommand, invokeCommandWithArgsText, listenEvent, openFileDialog } = await import('../../src/api/bridge');
const win = (globalThis as unknown as { window: { __tarnuEvent: (n: string, p: unknown) => void } }).window;

test('a command replies its value or rejects with its error text', async () => {
  assert.equal(await invokeCommand('get_debtor_count'), 3);
  await assert.rejects(invokeCommand('get_debtor', { id: 'x' }), (e) => e === 'Debtor not found');
  assert.deepEqual(posted.slice(-2), [
    { cmd: 'get_debtor_count', args: {} },
    { cmd: 'get_debtor', args: { id: 'x' } },
  ]);
});

test('events reach the listeners of their name until they unsubscribe', async () => {
  const seen: string[] = [];
  const stop = await listenEvent('connector-sync', () => seen.push('a'));
  const stopOther = await listenEvent('other', () => seen.push('b'));
  win.__tarnuEvent('connector-sync', null);
  await stop();
  win.__tarnuEvent('connector-sync', null);
  win.__tarnuEvent('other', null);
  await stopOther();
  assert.deepEqual(seen, ['a', 'b']);
  const facility = posted.filter((m) => (m as { cmd: string }).cmd.startsWith('plugin:event'));
  assert.deepEqual(
    facility.map((m) => {
      const { cmd, args } = m as { cmd: string; args: Record<string, unknown> };
      return [cmd, args.event, args.eventId ?? typeof args.handler];
    }),
    [
      ['plugin:event|listen', 'connector-sync', 'number'],
      ['plugin:event|listen', 'other', 'number'],
      ['plugin:event|unlisten', 'connector-sync', 7],
      ['plugin:event|unlisten', 'other', 8],
    ],
  );
});

test('the file dialog passes its options through', async () => {
  await openFileDialog({ multiple: false, filters: [{ name: 'Images', extensions: ['png'] }] });
  assert.deepEqual(posted.at(-1), {
    cmd: 'plugin:dialog|open',
    args: { multiple: false, filters: [{ name: 'Images', extensions: ['png'] }] },
  });
});

test('a request built as JSON text reaches the message handler whole, and reports it handed over', async () => {
  const shares: number[] = [];
  const encoder = new TextEncoder();
  await invokeCommandWithArgsText('upload_document', [encoder.encode('{"input":{"file_content":'), encoder.encode('[1,2,255]'), encoder.encode(',"file_name":"\u00e9.txt"}}')], (d) =>
    shares.push(d),
  );
  assert.deepEqual(posted.at(-1), { cmd: 'upload_document', args: { input: { file_content: [1, 2, 255], file_name: 'é.txt' } } });
  assert.deepEqual(shares, [1]);
});

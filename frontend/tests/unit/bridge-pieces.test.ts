// The window's long replies in pieces: a request asks for them ({cmd, args, pieces: true}); the
// first answer is the mark, an id, a line break and the text so far, and each request for more
// (the id, to the second handler) answers the mark and more text, or the rest once the reply is
// complete. The handlers here play the window's part, a reply's pieces given out as the test
// releases them.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const MARK = '\x1e';
const records = Array.from({ length: 300 }, (_, i) => ({ id: `d${i}`, name: i % 2 ? 'Brace } [' : 'Quote \\" \\\\' }));

// Each reply by command: its pieces, the first of which answers the request itself.
function piecesOf(text: string, size: number): string[] {
  const pieces: string[] = [];
  for (let at = 0; at < text.length; at += size) pieces.push(text.slice(at, at + size));
  return pieces;
}
// A list's reply in shares as the window gives them: each ends between two elements, the list's
// close goes with the reply's end.
function sharesOf(rows: unknown[], perShare: number): string[] {
  const shares: string[] = [];
  for (let at = 0; at < rows.length; at += perShare) {
    const text = rows.slice(at, at + perShare).map((row) => JSON.stringify(row)).join(',');
    shares.push(at === 0 ? `{"ok":[${text}` : `,${text}`);
  }
  shares.push(']}');
  return shares;
}
// Rows whose texts hold what a share's edge could be mistaken at: brackets, braces, commas,
// escapes, characters of two to four bytes, nested lists.
const tricky = Array.from({ length: 40 }, (_, i) => ({
  id: `t${i}`,
  name: ['Zoë Ñúñez', 'Ōkafor 😀', '],[{"x":1}', 'a\\",', '李小龍'][i % 5],
  data: i % 3 ? { list: [[i], { deep: '}]' }] } : null,
}));
const replies = new Map<string, string[]>([
  ['get_all_actions', sharesOf(tricky, 7)],
  // Shares that do not end between elements (inside a text, inside a record) still make the
  // reply's value.
  ['get_upcoming_payments', piecesOf(JSON.stringify({ ok: tricky }), 97)],
  // A list in shares that fails after its rows.
  ['get_upcoming_followups', [...sharesOf(tricky, 13).slice(0, -1), '],"err":"Database is locked"}']],
  ['get_primary_debtors', piecesOf(JSON.stringify({ ok: records }), 1000)],
  // A list that failed after its first rows: the rows before the failure, then the error.
  ['search_primary_debtors', [`{"ok":[${JSON.stringify(records[0])}`, ']', ',"err":"Database is locked"}']],
  ['get_debtor_count', ['{"ok":3}']],
]);
const asked: unknown[] = [];
const asking = new Set<number>();
let overlapping = 0;
const open = new Map<number, string[]>();
let nextId = 1;
// Requests for more wait here until the test lets them go.
let release: () => void = () => undefined;
let released = Promise.resolve();
const hold = () => {
  released = new Promise<void>((resolve) => (release = resolve));
};

(globalThis as unknown as { window: unknown }).window = {
  location: { search: '' },
  webkit: {
    messageHandlers: {
      tarnu: {
        postMessage(message: { cmd: string; pieces?: boolean }) {
          asked.push(message);
          const pieces = [...(replies.get(message.cmd) ?? ['{"ok":null}'])];
          if (pieces.length === 1 || !message.pieces) return Promise.resolve(pieces.join(''));
          const id = nextId++;
          open.set(id, pieces.slice(1));
          return Promise.resolve(`${MARK}${id}\n${pieces[0]}`);
        },
      },
      tarnuMore: {
        // As the window: the page asks for more of a reply one request at a time, and a request
        // still waiting when the next comes is answered as for a reply no longer held.
        async postMessage(id: number) {
          if (asking.has(id)) overlapping++;
          asking.add(id);
          await released;
          asking.delete(id);
          const rest = open.get(id);
          if (!rest) return '';
          const piece = rest.shift()!;
          if (rest.length > 0) return MARK + piece;
          open.delete(id);
          return piece;
        },
      },
    },
  },
};

const { call, callList } = await import('../../src/api/bridge');

test('a reply in pieces resolves with the value of its whole text, and a short one as it comes', async () => {
  assert.deepEqual(await call('get_primary_debtors'), records);
  assert.equal(await call('get_debtor_count'), 3);
  assert.deepEqual(asked.slice(-2), [
    { cmd: 'get_primary_debtors', args: {}, pieces: true },
    { cmd: 'get_debtor_count', args: {}, pieces: true },
  ]);
});

// Had the list waited for its whole text, its pieces would never have come.
test('a long list gives its first rows from its first piece, before the rest has come', { timeout: 20_000 }, async () => {
  hold();
  const seen: string[] = [];
  const list = callList<{ id: string }>('get_primary_debtors', {}, 5, (first) => {
    seen.push(`first ${first.map((row) => row.id).join(' ')}`);
    release();
  });
  assert.deepEqual(await list, records);
  assert.deepEqual(seen, ['first d0 d1 d2 d3 d4']);
});

test('a list that fails after pieces rejects with its error, and a reply the window no longer holds as malformed', async () => {
  await assert.rejects(call('search_primary_debtors', { query: 'a' }), (error) => error === 'Database is locked');
  hold();
  const lost = call('get_primary_debtors');
  await new Promise((resolve) => setTimeout(resolve, 0));
  open.clear();
  release();
  await assert.rejects(lost, (error) => error === 'Malformed reply from the native side');
});

test('a list in shares resolves with its whole value, however its shares end, and its error after them', async () => {
  hold();
  release();
  assert.deepEqual(await call('get_all_actions'), tricky);
  assert.deepEqual(await call('get_upcoming_payments'), tricky);
  await assert.rejects(call('get_upcoming_followups'), (error) => error === 'Database is locked');
  const rows: string[] = [];
  const list = await callList<{ id: string }>('get_all_actions', {}, 10, (first) => rows.push(...first.map((row) => row.id)));
  assert.deepEqual(list, tricky);
  assert.deepEqual(rows, tricky.slice(0, 10).map((row) => row.id));
  assert.equal(overlapping, 0, 'the page asked for more of a reply while a request for it was still waiting');
});

test('replies in shares taken side by side each get their own value', async () => {
  hold();
  const both = Promise.all([call('get_all_actions'), call('get_primary_debtors'), call('get_upcoming_payments')]);
  await new Promise((resolve) => setTimeout(resolve, 0));
  release();
  assert.deepEqual(await both, [tricky, records, tricky]);
  assert.equal(overlapping, 0);
});

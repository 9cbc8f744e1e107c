// The window transport: the web view's message handler replies {ok} or {err}; events arrive
// through window.__tarnuEvent. The handler here plays the native side's part of that contract.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import type { TextWriter } from '../../src/api/bridge';

const posted: unknown[] = [];
// A list reply of more than a megabyte, its records holding what a scanner could take for their end.
const longRecords = Array.from({ length: 4000 }, (_, i) => ({
  id: `d${i}`,
  name: i % 2 ? 'Brace } and [bracket' : 'Quote \\" and \\\\',
  data: { notes: 'x'.repeat(250), nested: [{ a: '}]' }, [1, [2]]] },
}));
const longList = JSON.stringify({ ok: longRecords });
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
          if (message.cmd === 'get_primary_debtors') return Promise.resolve(longList);
          return Promise.resolve({ ok: null });
        },
      },
    },
  },
};

const { call, callList, leadingRecords, invokeCommandWithArgsText, invokeCommandWithArgsWriter, listenEvent, openFileDialog } = await import('../../src/api/bridge');
const win = (globalThis as unknown as { window: { __tarnuEvent: (n: string, p: unknown) => void } }).window;

test('a command replies its value or rejects with its error text', async () => {
  assert.equal(await call('get_debtor_count'), 3);
  await assert.rejects(call('get_debtor', { id: 'x' }), (e) => e === 'Debtor not found');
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

test('without the window\'s handler a command is posted with the page\'s token and a refusal rejects with its {err} text', async () => {
  // The headless host's transport: fetch played by the host, which answers /ipc like the window.
  const page = win as unknown as { webkit?: unknown };
  const handler = page.webkit;
  const fetched: { url: string; init: RequestInit }[] = [];
  let answer = new Response('{"ok":null}');
  const realFetch = globalThis.fetch;
  globalThis.fetch = (async (url: string, init: RequestInit) => {
    fetched.push({ url, init });
    return answer;
  }) as typeof fetch;
  delete page.webkit;
  try {
    const cases: [Response, unknown, string | null][] = [
      [new Response('{"ok":5}'), 5, null],
      [new Response('{"err":"Debtor not found"}'), null, 'Debtor not found'],
      [new Response('{"err":"application is shutting down"}', { status: 503 }), null, 'application is shutting down'],
      [new Response('{"err":"unauthorized"}', { status: 401 }), null, 'unauthorized'],
      [new Response('<html>oops</html>', { status: 500 }), null, 'Request failed with HTTP status 500'],
    ];
    for (const [response, value, refusal] of cases) {
      answer = response;
      if (refusal === null) assert.equal(await call('get_debtor_count'), value);
      else await assert.rejects(call('get_debtor_count'), (e) => e === refusal, refusal);
    }
    assert.deepEqual(fetched.at(-1), {
      url: '/ipc',
      init: {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tarnu-Token': 'never-used' },
        body: '{"cmd":"get_debtor_count","args":{}}',
      },
    });
  } finally {
    page.webkit = handler;
    globalThis.fetch = realFetch;
  }
});

// The window's posted requests: XMLHttpRequest played by the native side, which answers /ipc
// with the reply text, or refuses with a status and an {err} body.
type Posted = { method: string; url: string; headers: Record<string, string>; body: string };
const xhrPosts: Posted[] = [];
let xhrAnswer: { status: number; text: string } = { status: 200, text: '{"ok":null}' };
class FakeXhr {
  status = 0;
  responseText = '';
  upload: { onprogress?: (e: { lengthComputable: boolean; loaded: number; total: number }) => void; onload?: () => void } = {};
  onload?: () => void;
  onerror?: () => void;
  private posted: Posted = { method: '', url: '', headers: {}, body: '' };
  open(method: string, url: string) {
    this.posted.method = method;
    this.posted.url = url;
  }
  setRequestHeader(name: string, value: string) {
    this.posted.headers[name] = value;
  }
  send(body: Uint8Array) {
    // The window's scheme handler gets no body of a Blob: the request must be bytes.
    assert.ok(body instanceof Uint8Array);
    // Sending takes a copy of the body: the page may write the next part into the same buffer.
    const text = new TextDecoder().decode(body);
    onXhrSend?.();
    void Promise.resolve().then(() => {
      xhrPosts.push({ ...this.posted, body: text });
      this.upload.onprogress?.({ lengthComputable: true, loaded: body.length / 2, total: body.length });
      this.upload.onload?.();
      // A part is accepted with 202 until the last of its upload is in, which gets the reply.
      const part = /[?&]upload=([^&]+)&part=\d+&parts=(\d+)/.exec(this.posted.url);
      const arrived = part ? (partsArrived.get(part[1]) ?? 0) + 1 : 0;
      if (part) partsArrived.set(part[1], arrived);
      const accepted = part !== null && arrived < Number(part[2]);
      this.status = accepted ? 202 : xhrAnswer.status;
      this.responseText = accepted ? '{"ok":null}' : xhrAnswer.text;
      this.onload?.();
    });
  }
}
const partsArrived = new Map<string, number>();
let onXhrSend: (() => void) | undefined;
(globalThis as unknown as { XMLHttpRequest: unknown }).XMLHttpRequest = FakeXhr;

test('a request built as JSON text is posted whole to the page\'s own /ipc, with its progress', async () => {
  const shares: number[] = [];
  const encoder = new TextEncoder();
  const before = posted.length;
  xhrAnswer = { status: 200, text: '{"ok":{"id":"doc-1"}}' };
  const reply = await invokeCommandWithArgsText(
    'upload_document',
    [encoder.encode('{"input":{"file_content":'), encoder.encode('[1,2,255]'), encoder.encode(',"file_name":"\u00e9.txt"}}')],
    (d) => shares.push(d),
  );
  assert.deepEqual(reply, { id: 'doc-1' });
  const request = xhrPosts.at(-1)!;
  assert.equal(request.method, 'POST');
  assert.equal(request.url, '/ipc');
  // The window's channel needs no token: only its own page reaches it.
  assert.deepEqual(request.headers, { 'Content-Type': 'application/json' });
  assert.equal(request.body, '{"cmd":"upload_document","args":{"input":{"file_content":[1,2,255],"file_name":"é.txt"}}}');
  assert.deepEqual(shares, [0.5, 1]);
  assert.equal(posted.length, before, 'nothing went through the message channel');
});

test('a request of many megabytes goes in parts side by side, which join to its text, and the completing one replies', async () => {
  const content = new Uint8Array(9 * 1024 * 1024 + 17).fill(0x31);
  // Digits that show a slice lost, doubled or out of place.
  for (let at = 0; at < content.length; at += 65_521) content[at] = 0x32 + ((at / 65_521) % 8);
  const encoder = new TextEncoder();
  const shares: number[] = [];
  const before = xhrPosts.length;
  xhrAnswer = { status: 200, text: '{"ok":{"id":"doc-2"}}' };
  const reply = await invokeCommandWithArgsText('upload_document', [encoder.encode('{"input":{"file_content":['), content, encoder.encode(']}}')], (d) =>
    shares.push(d),
  );
  assert.deepEqual(reply, { id: 'doc-2' });
  const requests = xhrPosts.slice(before);
  assert.ok(requests.length >= 3, `${requests.length} parts`);
  const id = /upload=([^&]+)/.exec(requests[0].url)![1];
  const size = requests.reduce((sum, request) => sum + request.body.length, 0);
  let at = 0;
  requests.forEach((request, index) => {
    assert.equal(request.url, `/ipc?upload=${id}&part=${index}&parts=${requests.length}&at=${at}&size=${size}`);
    at += request.body.length;
    assert.deepEqual(request.headers, { 'Content-Type': 'application/json' });
    assert.ok(request.body.length <= 4 * 1024 * 1024);
  });
  const whole = requests.map((request) => request.body).join('');
  assert.equal(whole, `{"cmd":"upload_document","args":{"input":{"file_content":[${new TextDecoder().decode(content)}]}}}`);
  assert.ok(shares.every((share, i) => i === 0 || share >= shares[i - 1]), 'progress only goes forward');
  assert.equal(shares.at(-1), 1);
  // A second upload has its own id.
  await invokeCommandWithArgsText('upload_document', [content]);
  assert.notEqual(/upload=([^&]+)/.exec(xhrPosts.at(-1)!.url)![1], id);
});

test('the parts of a large request go out while the rest is still being written, each holding its own text', async () => {
  // Digits by position, so a stretch lost, doubled, out of place or overwritten shows.
  const size = 5 * 1024 * 1024 + 3;
  const digit = (position: number) => 0x30 + (Math.floor(position / 1000) % 10);
  let written = 0;
  const args: TextWriter = {
    size,
    write(out, at, limit) {
      const count = Math.min(limit - at, size - written);
      for (let i = 0; i < count; i++) out[at + i] = digit(written + i);
      written += count;
      return at + count;
    },
  };
  const writtenAtSend: number[] = [];
  onXhrSend = () => writtenAtSend.push(written);
  const before = xhrPosts.length;
  xhrAnswer = { status: 200, text: '{"ok":"stored"}' };
  try {
    assert.equal(await invokeCommandWithArgsWriter('upload_document', args), 'stored');
  } finally {
    onXhrSend = undefined;
  }
  const requests = xhrPosts.slice(before);
  assert.ok(requests.length >= 5, `${requests.length} parts`);
  assert.ok(writtenAtSend[0] < size / 2, `the first part went out after ${writtenAtSend[0]} of ${size}`);
  const head = '{"cmd":"upload_document","args":';
  let expected = head;
  for (let position = 0; position < size; position++) expected += String.fromCharCode(digit(position));
  assert.equal(requests.map((request) => request.body).join(''), `${expected}}`);
});

test('a posted request rejects with the native side\'s error text, or the status where there is none', async () => {
  const args = [new TextEncoder().encode('{}')];
  const cases: [{ status: number; text: string }, string][] = [
    [{ status: 200, text: '{"err":"Debtor not found"}' }, 'Debtor not found'],
    [{ status: 413, text: '{"err":"Request too large: the limit is 64 MiB"}' }, 'Request too large: the limit is 64 MiB'],
    [{ status: 500, text: '<html>oops</html>' }, 'Request failed with HTTP status 500'],
    [{ status: 200, text: 'not json' }, 'Malformed reply from the native side'],
  ];
  for (const [answer, expected] of cases) {
    xhrAnswer = answer;
    await assert.rejects(invokeCommandWithArgsText('upload_document', args), (e) => e === expected, expected);
  }
});

test('with the window\'s upload channel the parts go through it and one commit gets the reply; without, they are posted', async () => {
  const content = new Uint8Array(3 * 1024 * 1024 + 5).fill(0x31);
  for (let at = 0; at < content.length; at += 65_521) content[at] = 0x32 + ((at / 65_521) % 8);
  const encoder = new TextEncoder();
  const expected = `{"cmd":"upload_document","args":{"input":{"file_content":[${new TextDecoder().decode(content)}]}}}`;
  const args = () => [encoder.encode('{"input":{"file_content":['), content, encoder.encode(']}}')];
  const sent: { query: string; text: string }[] = [];
  let answers: boolean[] = [];
  const channel = globalThis as { __tarnuSendPart?: (query: string, bytes: Uint8Array) => boolean };
  channel.__tarnuSendPart = (query, bytes) => {
    // The page's process takes the bytes before it returns: the page reuses the buffer.
    const answer = answers.length > 0 ? answers.shift()! : true;
    if (answer) sent.push({ query, text: new TextDecoder().decode(bytes) });
    return answer;
  };
  try {
    const shares: number[] = [];
    const before = xhrPosts.length;
    xhrAnswer = { status: 200, text: '{"ok":{"id":"doc-3"}}' };
    assert.deepEqual(await invokeCommandWithArgsText('upload_document', args(), (d) => shares.push(d)), { id: 'doc-3' });
    assert.ok(sent.length >= 3, `${sent.length} parts`);
    const id = /upload=([^&]+)/.exec(sent[0].query)![1];
    let at = 0;
    sent.forEach((part, index) => {
      assert.equal(part.query, `upload=${id}&part=${index}&parts=${sent.length}&at=${at}&size=${expected.length}`);
      at += part.text.length;
    });
    assert.equal(sent.map((part) => part.text).join(''), expected);
    const requests = xhrPosts.slice(before);
    assert.deepEqual(requests.map((request) => [request.url, request.body]), [[`/ipc?upload=${id}&commit`, '']]);
    assert.ok(shares.every((share, i) => i === 0 || share >= shares[i - 1]), 'progress only goes forward');
    assert.equal(shares.at(-1), 1);

    // A channel that takes no first part: the upload is posted in parts instead.
    sent.length = 0;
    answers = [false];
    const posting = xhrPosts.length;
    xhrAnswer = { status: 200, text: '{"ok":{"id":"doc-4"}}' };
    assert.deepEqual(await invokeCommandWithArgsText('upload_document', args()), { id: 'doc-4' });
    assert.equal(sent.length, 0);
    const posted = xhrPosts.slice(posting);
    assert.ok(posted.length >= 3 && posted.every((request) => /[?&]part=\d+/.test(request.url)));
    assert.equal(posted.map((request) => request.body).join(''), expected);

    // One that breaks after taking parts: the upload fails, with nothing committed.
    answers = [true, false];
    const breaking = xhrPosts.length;
    await assert.rejects(invokeCommandWithArgsText('upload_document', args()), (e) => e === 'Upload interrupted: send it again');
    assert.equal(xhrPosts.length, breaking);
  } finally {
    delete channel.__tarnuSendPart;
  }
});

test('a list reply\'s leading records are read from its text alone, and only from a list long enough', () => {
  const records = [{ a: '}{"]' }, { b: [1, { c: 'x\\\\' }] }, { d: 'q\\"}' }];
  const text = JSON.stringify({ ok: records });
  const cases: [string, number, unknown[] | null][] = [
    [text, 1, records.slice(0, 1)],
    [text, 2, records.slice(0, 2)],
    [text, 3, records],
    [text, 4, null], // a shorter list
    [text, 0, null],
    [JSON.stringify({ ok: [] }), 1, null],
    [JSON.stringify({ err: 'Database not unlocked' }), 1, null],
    [JSON.stringify({ ok: 3 }), 1, null],
  ];
  for (const [reply, count, expected] of cases) assert.deepEqual(leadingRecords(reply, count), expected, `${reply.slice(0, 40)} / ${count}`);
});

test('a long list gives its first rows before it resolves with the whole list', async () => {
  const seen: string[] = [];
  const list = await callList<{ id: string }>('get_primary_debtors', {}, 50, (first) => {
    seen.push(`first ${first.length} ${first[0].id} ${first[49].id}`);
  });
  seen.push(`whole ${list.length}`);
  assert.deepEqual(seen, ['first 50 d0 d49', 'whole 4000']);
  assert.deepEqual(list, longRecords);
});

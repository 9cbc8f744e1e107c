// The page's only way to the native side. In the application window the web view's script
// message handler "tarnu" answers each call with {ok} or {err}, and large requests are posted to
// the page's own address /ipc, which answers the same; in the headless test host the same calls
// go over loopback HTTP behind the per-run token from the page's address. Nothing here logs
// arguments or replies: they carry passwords, passphrases and tokens.
import type { OpenFileDialogOptions } from './types';

type Reply = { ok?: unknown; err?: unknown };
type Send = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
type EventHandler = (payload: unknown) => void;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tarnu?: MessageHandler; tarnuMore?: MessageHandler } };
    __tarnuEvent?: (name: string, payload: unknown) => void;
  }
}

let sendOverride: Send | null = null;

// Tests of the API layer swap the transport; the page never calls this.
export function setTransportForTests(send: Send | null): void {
  sendOverride = send;
}

function unwrap(raw: unknown): unknown {
  const reply = (typeof raw === 'string' ? JSON.parse(raw) : raw) as Reply | null;
  if (reply === null || typeof reply !== 'object') throw 'Malformed reply from the native side';
  if ('err' in reply) throw typeof reply.err === 'string' ? reply.err : String(reply.err);
  return reply.ok ?? null;
}

// A refusal before the command ran (too large, not allowed, shutting down) comes with its {err}
// text, over either transport.
function refusalText(status: number, text: string): string {
  try {
    const reply = JSON.parse(text) as Reply | null;
    if (reply !== null && typeof reply === 'object' && typeof reply.err === 'string') return reply.err;
  } catch {
    // Not a reply of ours: the status says what there is to say.
  }
  return `Request failed with HTTP status ${status}`;
}

function pageToken(): string {
  return new URLSearchParams(window.location.search).get('token') ?? '';
}

async function sendOverHttp(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const response = await fetch('/ipc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarnu-Token': pageToken() },
    body: JSON.stringify({ cmd, args }),
  });
  if (!response.ok) throw refusalText(response.status, await response.text());
  return response.text();
}

function nativeHandler(): MessageHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.tarnu;
}

// A long reply of the window comes in pieces, as the command writes it: the first answer is
// PIECES_MARK, the reply's id, a line break and the first share of its text; each request for
// more (the id) answers PIECES_MARK and the next share, or the last share once the reply is
// complete. No whole reply begins with the mark. A share ends where a piece of the command's
// text ends: for a list, between two of its elements.
const PIECES_MARK = '\x1e';
const LIST_START = '{"ok":[';

// How much of a long reply has come: the list's elements parsed so far (share by share, so the
// latest share may not be among them yet), or null for a reply whose shares do not parse apart;
// its text so far is there either way.
interface RepliedSoFar {
  rows: unknown[] | null;
  text(): string;
}

// The text of a reply in pieces, parsed as its shares come: a list's elements share by share (a
// share that does not parse alone waits to be parsed with the next), anything else whole at the
// end. Shares may wait unparsed (while the caller's first rows are painted).
class ReplyShares implements RepliedSoFar {
  rows: unknown[] | null = [];
  private readonly texts: string[] = [];
  private parsed = 0; // of texts
  private unparsed = '';

  text(): string {
    return this.texts.join('');
  }

  add(share: string): void {
    this.texts.push(share);
  }

  parse(): void {
    for (; this.parsed < this.texts.length && this.rows !== null; this.parsed++) {
      let body = this.unparsed + this.texts[this.parsed];
      if (this.parsed === 0) {
        if (!body.startsWith(LIST_START)) {
          this.rows = null;
          return;
        }
        body = body.slice(LIST_START.length);
      }
      const elements = parseElements(body);
      if (elements !== null) {
        for (const element of elements) this.rows.push(element);
        this.unparsed = '';
      } else if (this.unparsed === '') {
        this.unparsed = body;
      } else {
        this.rows = null; // twice in a row: not a list in whole elements
      }
    }
  }

  // The reply, once its last share has come: {ok} or {ok, err}, or its whole text.
  finish(last: string): unknown {
    this.parse();
    const rows = this.rows;
    if (rows !== null) {
      const body = this.unparsed + last;
      try {
        const reply = JSON.parse(LIST_START + (body.startsWith(',') ? body.slice(1) : body)) as Reply;
        if (Array.isArray(reply.ok)) {
          for (const element of reply.ok) rows.push(element);
          return { ...reply, ok: rows };
        }
      } catch {
        // Parsed whole below, where a malformed text says so.
      }
    }
    this.texts.push(last);
    return this.text();
  }
}

// The elements of a stretch of a list's text (",a,b" or "a,b"), or null when it is not made of
// whole elements.
function parseElements(body: string): unknown[] | null {
  const stretch = body.startsWith(',') ? body.slice(1) : body;
  if (stretch === '') return [];
  try {
    const elements: unknown = JSON.parse(`[${stretch}]`);
    return Array.isArray(elements) ? elements : null;
  } catch {
    return null;
  }
}

// `taken` sees the reply so far each time more of it has come, until it gives a promise: shares
// that come before that settles wait unparsed, and the window goes on readying them.
type Taken = (soFar: RepliedSoFar) => Promise<void> | null;

async function collectPieces(head: string, handler: MessageHandler, taken?: Taken): Promise<unknown> {
  const lineEnd = head.indexOf('\n');
  const id = Number(head.slice(PIECES_MARK.length, lineEnd));
  const shares = new ReplyShares();
  let share = head.slice(lineEnd + 1);
  let looking = taken !== undefined;
  let waiting: Promise<void> | null = null;
  for (;;) {
    // Asked before this share is parsed: the window readies the next one meanwhile.
    const asked = handler.postMessage(id);
    try {
      shares.add(share);
      // The caller looks first: its first rows are read from the text, before the share is parsed.
      if (looking) {
        const found = taken!(shares);
        if (found !== null) {
          looking = false;
          waiting = found.finally(() => {
            waiting = null;
          });
        }
      }
      if (waiting === null) shares.parse();
    } catch (error) {
      asked.catch(() => undefined);
      throw error;
    }
    const more = await asked;
    // An empty text: the window no longer holds the reply.
    if (typeof more !== 'string' || more === '') throw 'Malformed reply from the native side';
    if (!more.startsWith(PIECES_MARK)) {
      if (waiting !== null) await waiting;
      return shares.finish(more);
    }
    share = more.slice(PIECES_MARK.length);
  }
}

// The reply as it comes: a whole reply's text unparsed, a long one's value as its shares were
// parsed (or its text).
async function sendRaw(cmd: string, args: Record<string, unknown>, taken?: Taken): Promise<unknown> {
  const handler = nativeHandler();
  if (!handler) return sendOverHttp(cmd, args);
  const more = window.webkit?.messageHandlers?.tarnuMore;
  if (!more) return handler.postMessage({ cmd, args });
  const raw = await handler.postMessage({ cmd, args, pieces: true });
  if (typeof raw !== 'string' || !raw.startsWith(PIECES_MARK)) return raw;
  return collectPieces(raw, more, taken);
}

function send(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  if (sendOverride) return sendOverride(cmd, args);
  return sendRaw(cmd, args).then(unwrap);
}

// One command of the native side: resolves with its value, rejects with its error text.
export function call<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return send(cmd, args) as Promise<T>;
}

// The first `count` records of the text of a list reply ({"ok":[...]} as the native side writes
// it, without blanks), or null when it is none: an error, a shorter list, another value.
export function leadingRecords(text: string, count: number): unknown[] | null {
  const start = '{"ok":[';
  if (count < 1 || !text.startsWith(start)) return null;
  let depth = 0;
  let inText = false;
  let records = 0;
  for (let i = start.length; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inText) {
      if (c === 0x5c) i++; // the escaped character is no quote
      else if (c === 0x22) inText = false;
    } else if (c === 0x22) {
      inText = true;
    } else if (c === 0x7b || c === 0x5b) {
      depth++;
    } else if (c === 0x7d || c === 0x5d) {
      if (depth === 0) return null; // the list ended first
      depth--;
      if (depth === 0 && ++records === count) {
        try {
          return JSON.parse(`[${text.slice(start.length, i + 1)}]`) as unknown[];
        } catch {
          return null;
        }
      }
    }
  }
  return null;
}

// Once the frame after the next has begun, so what the caller just drew is on screen; a page that
// draws no frames (hidden, or no display) goes on after a moment.
const afterPaint = () =>
  new Promise<void>((resolve) => {
    setTimeout(resolve, 100);
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
  });

// A list command whose caller draws its first rows early: a list of 100,000 records takes the
// page half a second to parse, its first records a fraction of a millisecond, and in the window
// its text comes in pieces. `first` gets the first `count` records of a longer reply as soon as
// they are in (and the frame after it is painted before the whole is parsed); the promise
// resolves with the whole list as `call` does.
export async function callList<T>(
  cmd: string,
  args: Record<string, unknown>,
  count: number,
  first: (rows: T[]) => void,
): Promise<T[]> {
  if (sendOverride) return (await sendOverride(cmd, args)) as T[];
  let painted: Promise<void> | null = null;
  const draw = (soFar: RepliedSoFar): Promise<void> | null => {
    // A share that does not parse alone still gives the rows in its text.
    const rows =
      soFar.rows !== null && soFar.rows.length >= count ? soFar.rows.slice(0, count) : leadingRecords(soFar.text(), count);
    if (!rows) return null;
    first(rows as T[]);
    painted = afterPaint();
    return painted;
  };
  const raw = await sendRaw(cmd, args, draw);
  if (painted === null && typeof raw === 'string' && raw.length > 1 << 20) draw({ rows: null, text: () => raw });
  if (painted !== null) await painted;
  return unwrap(raw) as T[];
}

// Text of a known size written in order, a stretch at a time: each call writes on from where the
// last one stopped, into `out` from `at`, until `at` reaches `limit` or the text ends, and returns
// where it stopped. It may go past `limit`, by fewer than WRITE_SLACK characters (these come
// first in the next stretch), and may scribble as far again past where it stopped.
export interface TextWriter {
  readonly size: number;
  write(out: Uint8Array, at: number, limit: number): number;
}
export const WRITE_SLACK = 8;

// Text that is written already.
export function fixedText(text: Uint8Array | string): TextWriter {
  const bytes = typeof text === 'string' ? new TextEncoder().encode(text) : text;
  let done = 0;
  return {
    size: bytes.length,
    write(out, at, limit) {
      const count = Math.max(0, Math.min(bytes.length - done, limit - at));
      out.set(bytes.subarray(done, done + count), at);
      done += count;
      return at + count;
    },
  };
}

// Texts one after the other.
export function joinedText(pieces: TextWriter[]): TextWriter {
  let current = 0;
  let written = 0; // of the current piece
  return {
    size: pieces.reduce((sum, piece) => sum + piece.size, 0),
    write(out, at, limit) {
      while (current < pieces.length && at < limit) {
        const after = pieces[current].write(out, at, limit);
        written += after - at;
        at = after;
        if (written >= pieces[current].size) {
          current++;
          written = 0;
        }
      }
      // A piece that ends exactly at the limit leaves empty ones behind it.
      while (current < pieces.length && pieces[current].size === 0) current++;
      return at;
    },
  };
}

// The most the native side takes in one request, in the window and in the headless host alike.
export const MAX_REQUEST_BYTES = 64 * 1024 * 1024;

// The whole request of a command whose argument object is JSON text.
export const requestText = (cmd: string, args: TextWriter): TextWriter =>
  joinedText([fixedText(`{"cmd":${JSON.stringify(cmd)},"args":`), args, fixedText('}')]);

// A command whose argument object is JSON text (a document's content runs to tens of megabytes),
// written by `args` as it goes out: the request goes out as text, so neither the page nor the
// native side builds a value per byte on the way, and in the window the first parts are handed
// over while the rest is still being written. `sent` gets the share of the request handed over
// where the transport can tell, and 1 once all of it is.
export async function invokeCommandWithArgsWriter<T = unknown>(cmd: string, args: TextWriter, sent?: (done: number) => void): Promise<T> {
  const request = requestText(cmd, args);
  const whole = () => {
    const out = new Uint8Array(request.size + WRITE_SLACK);
    request.write(out, 0, request.size);
    return out.subarray(0, request.size);
  };
  if (sendOverride) {
    const text = new TextDecoder().decode(whole());
    const parsed = JSON.parse(text) as { args: Record<string, unknown> };
    const reply = sendOverride(cmd, parsed.args);
    sent?.(1);
    return reply as Promise<T>;
  }
  // The headless host checks its token and takes the request whole.
  if (!nativeHandler()) return postRequest('/ipc', whole(), { 'X-Tarnu-Token': pageToken() }, sent) as Promise<T>;
  if (request.size <= PART_BYTES) return postRequest('/ipc', whole(), {}, sent) as Promise<T>;
  return postInParts(request, sent) as Promise<T>;
}

// The same for argument text that is written already, in pieces of ASCII bytes.
export function invokeCommandWithArgsText<T = unknown>(cmd: string, argsText: Uint8Array[], sent?: (done: number) => void): Promise<T> {
  return invokeCommandWithArgsWriter<T>(cmd, joinedText(argsText.map((piece) => fixedText(piece))), sent);
}

// The window takes a posted body as bytes (of a Blob it gets none), and hands one over in time
// that grows faster than its size: a large request goes in parts of a megabyte, each posted as
// soon as it is written, a few side by side. Posting copies the body, so one buffer serves every
// part, and the few parts in flight let the engine reuse the memory of those before them (fresh
// memory is what costs). The part that completes the request answers with the command's reply,
// the others with 202. Each names its place in the whole, so the native side reads it straight
// there and refuses an oversized whole before reading any.
const PART_BYTES = 1 << 20;
const PARTS_IN_FLIGHT = 3;
let nextUploadId = 1;

// A turn of the page's event loop (to repaint, to take replies) without a timer's delay.
function nextTurn(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// The window's page may have its process's end of the upload channel: the process writes a part
// to the native side itself, without the engine's copies into fresh shared memory that make
// posting slow. It takes the part's address query and bytes and says whether the part went; the
// parts sent, the page posts a commit and gets the command's reply.
type SendPart = (query: string, bytes: Uint8Array) => boolean;

function uploadChannel(): SendPart | null {
  const send = (globalThis as { __tarnuSendPart?: unknown }).__tarnuSendPart;
  return typeof send === 'function' ? (send as SendPart) : null;
}

async function postInParts(request: TextWriter, sent?: (done: number) => void): Promise<unknown> {
  const count = Math.ceil(request.size / PART_BYTES);
  const id = `${Date.now().toString(36)}-${nextUploadId++}`;
  const loaded = new Array<number>(count).fill(0);
  const report = sent && (() => sent(Math.min(loaded.reduce((sum, n) => sum + n, 0) / request.size, 0.99)));
  const out = new Uint8Array(PART_BYTES + WRITE_SLACK);
  const replies: Promise<unknown>[] = [];
  let channel = uploadChannel();
  let at = 0; // how much of `out` holds the next part's text
  for (let index = 0; index < count; index++) {
    const start = index * PART_BYTES;
    const length = Math.min(PART_BYTES, request.size - start);
    while (at < length) {
      const after = request.write(out, at, length);
      if (after === at) throw 'The request text ended early';
      at = after;
    }
    const query = `upload=${id}&part=${index}&parts=${count}&at=${start}&size=${request.size}`;
    const progress = report && ((done: number) => {
      loaded[index] = done * length;
      report();
    });
    if (channel !== null && !channel(query, out.subarray(0, length))) {
      // The parts before went over the channel; the rest cannot be posted to join them.
      if (index > 0) throw 'Upload interrupted: send it again';
      channel = null;
    }
    if (channel === null) {
      const reply = postRequest(`/ipc?${query}`, out.subarray(0, length), {}, progress, true);
      // Awaited all together at the end; a refusal before then is not unhandled.
      reply.catch(() => undefined);
      replies.push(reply);
    } else {
      progress?.(1);
    }
    // What was written past this part starts the next one.
    out.copyWithin(0, length, at);
    at -= length;
    await (channel === null && index >= PARTS_IN_FLIGHT - 1 ? replies[index - PARTS_IN_FLIGHT + 1] : nextTurn());
  }
  if (channel !== null) {
    const reply = await postRequest(`/ipc?upload=${id}&commit`, new Uint8Array(0), {});
    sent?.(1);
    return reply;
  }
  const answers = await Promise.all(replies);
  sent?.(1);
  return answers.find((answer) => answer !== PART_ACCEPTED) ?? null;
}

const PART_ACCEPTED = Symbol('part accepted');

function postRequest(
  url: string,
  body: Blob | Uint8Array<ArrayBuffer>,
  headers: Record<string, string>,
  sent?: (done: number) => void,
  part = false,
): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', url);
    request.setRequestHeader('Content-Type', 'application/json');
    for (const [name, value] of Object.entries(headers)) request.setRequestHeader(name, value);
    if (sent) {
      request.upload.onprogress = (event) => event.lengthComputable && sent(Math.min(event.loaded / event.total, 0.99));
      request.upload.onload = () => sent(1);
    }
    request.onload = () => {
      if (part && request.status === 202) {
        resolve(PART_ACCEPTED);
        return;
      }
      if (request.status < 200 || request.status >= 300) {
        reject(refusalText(request.status, request.responseText));
        return;
      }
      try {
        resolve(unwrap(request.responseText));
      } catch (error) {
        reject(error instanceof SyntaxError ? 'Malformed reply from the native side' : error);
      }
    };
    request.onerror = () => reject('Request failed: the application did not answer');
    request.send(body);
  });
}

// Event handlers by id; the native side calls window.__tarnuEvent(name, payload) and every
// handler registered for that name runs.
const handlers = new Map<number, { event: string; handler: EventHandler }>();
let nextHandlerId = 1;
let eventSource: EventSource | null = null;

export function dispatchEvent(name: string, payload: unknown): void {
  for (const entry of [...handlers.values()]) {
    if (entry.event !== name) continue;
    try {
      entry.handler(payload);
    } catch (error) {
      console.error(`event handler for ${name} failed:`, error);
    }
  }
}

if (typeof window !== 'undefined') window.__tarnuEvent = dispatchEvent;

function ensureEventStream(): void {
  if (sendOverride || nativeHandler() || eventSource || typeof EventSource === 'undefined') return;
  eventSource = new EventSource(`/events?token=${encodeURIComponent(pageToken())}`);
  eventSource.onmessage = (message) => {
    try {
      const parsed = JSON.parse(message.data) as { event?: unknown; payload?: unknown };
      if (typeof parsed.event === 'string') dispatchEvent(parsed.event, parsed.payload ?? null);
    } catch {
      // A line that is not an event record is not ours to act on.
    }
  };
}

export function registerCallback(event: string, handler: EventHandler): number {
  const id = nextHandlerId++;
  handlers.set(id, { event, handler });
  return id;
}

export async function unlistenEvent(event: string, eventId: number, handlerId?: number): Promise<void> {
  if (handlerId !== undefined) handlers.delete(handlerId);
  await call('plugin:event|unlisten', { event, eventId });
}

export async function listenEvent(event: string, handler: EventHandler): Promise<() => Promise<void>> {
  const handlerId = registerCallback(event, handler);
  ensureEventStream();
  let eventId: number;
  try {
    eventId = await call<number>('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: handlerId,
    });
  } catch (error) {
    handlers.delete(handlerId);
    throw error;
  }
  return () => unlistenEvent(event, eventId, handlerId);
}

export function openFileDialog(options: OpenFileDialogOptions): Promise<string | string[] | null> {
  return call<string | string[] | null>('plugin:dialog|open', { ...options });
}

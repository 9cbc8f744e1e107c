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
    webkit?: { messageHandlers?: { tarnu?: MessageHandler } };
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

function pageToken(): string {
  return new URLSearchParams(window.location.search).get('token') ?? '';
}

async function sendOverHttp(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const response = await fetch('/ipc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarnu-Token': pageToken() },
    body: JSON.stringify({ cmd, args }),
  });
  if (!response.ok) throw `Request failed with HTTP status ${response.status}`;
  return unwrap(await response.json());
}

function nativeHandler(): MessageHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.tarnu;
}

function send(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  if (sendOverride) return sendOverride(cmd, args);
  const handler = nativeHandler();
  if (handler) return handler.postMessage({ cmd, args }).then(unwrap);
  return sendOverHttp(cmd, args);
}

export function invokeCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return send(cmd, args) as Promise<T>;
}

// A command whose argument object is already JSON text, in pieces of ASCII bytes (a document's
// content runs to tens of megabytes): the request goes out as text, so neither the page nor the
// native side builds a value per byte on the way. `sent` gets the share of the request handed
// over where the transport can tell, and 1 once all of it is.
export function invokeCommandWithArgsText<T = unknown>(cmd: string, argsText: Uint8Array<ArrayBuffer>[], sent?: (done: number) => void): Promise<T> {
  const parts = [`{"cmd":${JSON.stringify(cmd)},"args":`, ...argsText, '}'];
  if (sendOverride) {
    const decoder = new TextDecoder();
    const args = JSON.parse(argsText.map((part) => decoder.decode(part)).join('')) as Record<string, unknown>;
    const reply = sendOverride(cmd, args);
    sent?.(1);
    return reply as Promise<T>;
  }
  // The headless host checks its token and takes the request whole.
  if (!nativeHandler()) return postRequest('/ipc', new Blob(parts, { type: 'application/json' }), { 'X-Tarnu-Token': pageToken() }, sent) as Promise<T>;
  return postInParts(parts, sent) as Promise<T>;
}

// The window takes a posted body as bytes (of a Blob it gets none), and hands one over in time
// that grows faster than its size: a large request goes in parts of a few megabytes, posted side
// by side, each a view of the pieces (no copy). The part that completes the request answers with
// the command's reply, the others with 202. Each names its place in the whole, so the native
// side reads it straight there and refuses an oversized whole before reading any.
const PART_BYTES = 4 << 20;
let nextUploadId = 1;

function requestParts(parts: (string | Uint8Array<ArrayBuffer>)[]): Uint8Array<ArrayBuffer>[] {
  const encoder = new TextEncoder();
  const out: Uint8Array<ArrayBuffer>[] = [];
  let group: Uint8Array<ArrayBuffer>[] = [];
  let size = 0;
  // Small neighbours share a part (copied together); a large piece's slices go as they are.
  const flush = () => {
    if (group.length === 1) out.push(group[0]);
    else if (group.length > 1) {
      const joined = new Uint8Array(size);
      let at = 0;
      for (const slice of group) {
        joined.set(slice, at);
        at += slice.length;
      }
      out.push(joined);
    }
    group = [];
    size = 0;
  };
  for (const part of parts) {
    const bytes = typeof part === 'string' ? encoder.encode(part) : part;
    for (let at = 0; at < bytes.length; at += PART_BYTES) {
      const slice = bytes.subarray(at, at + PART_BYTES);
      if (size + slice.length > PART_BYTES) flush();
      group.push(slice);
      size += slice.length;
    }
  }
  flush();
  return out.length > 0 ? out : [new Uint8Array(0)];
}

async function postInParts(parts: (string | Uint8Array<ArrayBuffer>)[], sent?: (done: number) => void): Promise<unknown> {
  const pieces = requestParts(parts);
  if (pieces.length === 1) return postRequest('/ipc', pieces[0], {}, sent);
  const id = `${Date.now().toString(36)}-${nextUploadId++}`;
  const total = pieces.reduce((sum, piece) => sum + piece.length, 0);
  const loaded = new Array<number>(pieces.length).fill(0);
  const report = sent && (() => sent(Math.min(loaded.reduce((sum, n) => sum + n, 0) / total, 0.99)));
  const offsets: number[] = [];
  pieces.reduce((at, piece) => (offsets.push(at), at + piece.length), 0);
  const replies = await Promise.all(
    pieces.map((piece, index) => {
      const url = `/ipc?upload=${id}&part=${index}&parts=${pieces.length}&at=${offsets[index]}&size=${total}`;
      const progress = report && ((done: number) => {
        loaded[index] = done * piece.length;
        report();
      });
      return postRequest(url, piece, {}, progress, true);
    }),
  );
  sent?.(1);
  return replies.find((reply) => reply !== PART_ACCEPTED) ?? null;
}

// A refusal before the command ran (too large, not allowed) comes with its {err} text.
function refusalText(request: XMLHttpRequest): string {
  try {
    const reply = JSON.parse(request.responseText) as Reply | null;
    if (reply !== null && typeof reply === 'object' && typeof reply.err === 'string') return reply.err;
  } catch {
    // Not a reply of ours: the status says what there is to say.
  }
  return `Request failed with HTTP status ${request.status}`;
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
        reject(refusalText(request));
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
  await invokeCommand('plugin:event|unlisten', { event, eventId });
}

export async function listenEvent(event: string, handler: EventHandler): Promise<() => Promise<void>> {
  const handlerId = registerCallback(event, handler);
  ensureEventStream();
  let eventId: number;
  try {
    eventId = await invokeCommand<number>('plugin:event|listen', {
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
  return invokeCommand<string | string[] | null>('plugin:dialog|open', { ...options });
}

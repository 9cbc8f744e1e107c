// The page's only way to the native side. In the application window the web view's script
// message handler "tarnu" answers each call with {ok} or {err}; in the headless test host the same
// calls go over loopback HTTP behind the per-run token from the page's address. Nothing here logs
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

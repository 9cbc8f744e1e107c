// A file's bytes as the JSON array of byte values that the native side reads ("[0,255,...]"),
// written straight into buffers of ASCII: building a JavaScript array of numbers first and
// stringifying it costs seconds for a few megabytes, this a few milliseconds per megabyte.
import type { TextWriter } from './bridge';

// Each byte value's digits and the comma after them, packed into one number (first character in
// the lowest byte), and how many characters that is.
const PACKED = new Uint32Array(256);
const LENGTH = new Uint8Array(256);
for (let value = 0; value < 256; value++) {
  const text = `${value},`;
  let packed = 0;
  for (let i = text.length - 1; i >= 0; i--) packed = packed * 256 + text.charCodeAt(i);
  PACKED[value] = packed;
  LENGTH[value] = text.length;
}

// Where the last call of writeUntil stopped in the bytes.
let stoppedAt = 0;

// Writes bytes[from..) from out[at] on while `at` is short of `limit`; returns where the next
// character goes. A function of its own, so the engine optimises the loop whole.
function writeUntil(bytes: Uint8Array, from: number, out: Uint8Array, at: number, limit: number): number {
  let i = from;
  const end = bytes.length;
  while (i < end && at < limit) {
    const value = bytes[i++];
    const packed = PACKED[value];
    // All four characters are written; the next value's overwrite those past this one's length.
    out[at] = packed;
    out[at + 1] = packed >>> 8;
    out[at + 2] = packed >>> 16;
    out[at + 3] = packed >>> 24;
    at += LENGTH[value];
  }
  stoppedAt = i;
  return at;
}

// The length of the array's text, without writing it.
export function byteArrayJsonLength(bytes: Uint8Array): number {
  let length = 0;
  for (let i = 0; i < bytes.length; i++) length += LENGTH[bytes[i]];
  // The brackets in, the last comma out.
  return bytes.length === 0 ? 2 : length + 1;
}

// The array's text as a writer of it a stretch at a time (see TextWriter); `progress` gets the
// share of the bytes written, from 0 to 1.
export function byteArrayJsonWriter(bytes: Uint8Array, progress?: (done: number) => void): TextWriter {
  let next = -1; // the next byte; -1 before the opening bracket, past the end once closed
  return {
    size: byteArrayJsonLength(bytes),
    write(out, at, limit) {
      if (next > bytes.length) return at;
      if (next < 0) {
        out[at++] = 0x5b; // [
        next = 0;
      }
      at = writeUntil(bytes, next, out, at, limit);
      next = stoppedAt;
      if (next === bytes.length) {
        // Closed in the same call, so the last comma is still in `out` to be replaced.
        if (bytes.length > 0) at--;
        out[at++] = 0x5d; // ]
        next = bytes.length + 1;
      }
      progress?.(next > bytes.length ? 1 : next / bytes.length);
      return at;
    },
  };
}

// The array's text on its own.
export function byteArrayJson(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  const writer = byteArrayJsonWriter(bytes);
  const out = new Uint8Array(writer.size + 4);
  return out.subarray(0, writer.write(out, 0, writer.size));
}

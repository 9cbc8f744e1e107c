// A file's bytes as the JSON array of byte values that the native side reads ("[0,255,...]"),
// written straight into one buffer of ASCII: building a JavaScript array of numbers first and
// stringifying it costs seconds for a few megabytes, this a few milliseconds per megabyte.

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

const CHUNK = 1 << 20;

// Writes bytes[start..end) from out[at] on; returns where the next character goes. A function of
// its own, so the engine optimises the loop whole rather than inside the asynchronous caller.
function writeSlice(bytes: Uint8Array, out: Uint8Array, at: number, start: number, end: number): number {
  for (let i = start; i < end; i++) {
    const value = bytes[i];
    const packed = PACKED[value];
    // All four characters are written; the next value's overwrite those past this one's length.
    out[at] = packed;
    out[at + 1] = packed >>> 8;
    out[at + 2] = packed >>> 16;
    out[at + 3] = packed >>> 24;
    at += LENGTH[value];
  }
  return at;
}

// Encodes in slices of a megabyte, letting the page repaint between them; `progress` gets the
// share done, from 0 to 1.
export async function byteArrayJson(bytes: Uint8Array, progress?: (done: number) => void): Promise<Uint8Array<ArrayBuffer>> {
  // At most three digits and a comma per byte, the two brackets, and room for the last byte's
  // four characters written whole.
  const out = new Uint8Array(bytes.length * 4 + 4);
  let at = 0;
  out[at++] = 0x5b; // [
  for (let start = 0; start < bytes.length; start += CHUNK) {
    const end = Math.min(bytes.length, start + CHUNK);
    at = writeSlice(bytes, out, at, start, end);
    if (progress) {
      progress(end / bytes.length);
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  }
  if (bytes.length > 0) at--; // the last comma
  out[at++] = 0x5d; // ]
  return out.subarray(0, at);
}

// The disclosure append, by the same rule as the native send pipeline, so the composer's preview
// shows what will go out. White space is Unicode's White_Space property, as on the native side.
const EDGE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

export const trimSpace = (text: string): string => text.replace(EDGE_SPACE, '');

export function withDisclosure(body: string, disclosure: string | null | undefined): string {
  const trimmed = trimSpace(disclosure ?? '');
  if (trimmed === '') return body;
  const lines = body.split('\n').map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
  for (let i = lines.length - 1; i >= 0; i--) {
    const line = trimSpace(lines[i]);
    if (line === '') continue;
    if (line === trimmed) return body;
    break;
  }
  return `${body}\n${trimmed}`;
}

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { withDisclosure } from '../../src/lib/disclosure';

interface Case {
  name: string;
  body: string;
  disclosure: string | null;
  expected: string;
}

// The same cases the native send pipeline is tested with, so the preview shows what goes out.
const casesFile = path.resolve(process.cwd(), '../tests/fixtures/disclosure_append_cases.json');

test('the disclosure is appended as the send pipeline appends it', () => {
  const cases = JSON.parse(readFileSync(casesFile, 'utf8')) as Case[];
  assert.ok(cases.length > 0);
  for (const c of cases) assert.equal(withDisclosure(c.body, c.disclosure), c.expected, c.name);
});

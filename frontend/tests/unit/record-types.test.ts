// The record types generator (tools/record_types): what the host's tables say a field is becomes
// the page's declaration of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import type * as TS from 'typescript';

import { writeRecordTypes } from '../../../tools/record_types/record_types.mjs';

const root = process.cwd();
const ts = createRequire(path.join(root, 'package.json'))('typescript') as typeof TS;

function tablesFile(tables: unknown, dir: string): string {
  const json = path.join(dir, 'tables.json');
  writeFileSync(json, JSON.stringify(tables));
  return json;
}

// Each interface's members as written, in order.
function members(file: string): Record<string, string[]> {
  const source = ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.ES2022, true, ts.ScriptKind.TS);
  const out: Record<string, string[]> = {};
  source.forEachChild((node) => {
    if (ts.isInterfaceDeclaration(node)) out[node.name.text] = node.members.map((member) => member.getText(source));
  });
  return out;
}

function scratch(run: (dir: string) => void): void {
  const dir = mkdtempSync(path.join(tmpdir(), 'tarnu-record-types-'));
  try {
    run(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('a record the host writes and one it reads get each field as its kind, optional and place say', () => {
  const fields: [string, string, boolean, string, string][] = [
    // key, kind, optional, as the host writes it, as the page gives it
    ['id', 'string', false, 'id: string;', 'id: string;'],
    ['nickname', 'string', true, 'nickname: string | null;', 'nickname?: string | null;'],
    ['amount', 'number', false, 'amount: number;', 'amount: number;'],
    ['duration', 'number', true, 'duration: number | null;', 'duration?: number | null;'],
    ['all_day', 'boolean', true, 'all_day: boolean | null;', 'all_day?: boolean | null;'],
    ['content', 'bytes', false, 'content: number[];', 'content: Uint8Array | number[];'],
    ['data', 'json', false, 'data: Json;', 'data: Json;'],
    ['extra', 'json', true, 'extra: Json;', 'extra?: Json;'],
    ['two words', 'string', false, '"two words": string;', '"two words": string;'],
  ];
  const table = fields.map(([key, kind, optional]) => ({ key, kind, optional }));
  scratch((dir) => {
    const out = path.join(dir, 'host-records.ts');
    const tables = {
      commands: { put_thing: [{ key: 'input', optional: false, record: 'ThingInput' }], get_thing: null },
      records: { Thing: table, ThingInput: table },
    };
    assert.equal(writeRecordTypes(tablesFile(tables, dir), out), true);
    assert.deepEqual(members(out), {
      Thing: fields.map((field) => field[3]),
      ThingInput: fields.map((field) => field[4]),
    });
    // Only the record the host reads gets the rules the page writes it by.
    const text = readFileSync(out, 'utf8');
    assert.equal(text.includes('ThingRules'), false);
    const rules = text.slice(text.indexOf('export const ThingInputRules = {')).split('\n').slice(1, fields.length + 1);
    assert.deepEqual(
      rules,
      fields.map(([key, , optional]) => `  ${/ /.test(key) ? JSON.stringify(key) : key}: '${optional ? 'or-null' : 'given'}',`),
    );
  });
});

// Run as the type check runs it.
test('a field added to the host\'s own tables reaches the page\'s record and input', () => {
  const host = JSON.parse(readFileSync(path.join(root, 'tests/host-tables.json'), 'utf8'));
  for (const name of ['Debtor', 'DebtorInput']) host.records[name].push({ key: 'nickname', kind: 'string', optional: true });
  scratch((dir) => {
    const out = path.join(dir, 'host-records.ts');
    const generator = path.join(root, '../tools/record_types/main.mjs');
    const run = spawnSync(process.execPath, [generator, tablesFile(host, dir), out], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const declared = members(out);
    assert.equal(declared.Debtor.at(-1), 'nickname: string | null;');
    assert.equal(declared.DebtorInput.at(-1), 'nickname?: string | null;');
    assert.deepEqual(Object.keys(declared).sort(), Object.keys(host.records).sort());
  });
});

test('tables the generator cannot read fail with the place named and leave the types as they were', () => {
  const cases: [unknown, RegExp][] = [
    [{ commands: {}, records: { Thing: [{ key: 'size', kind: 'integer', optional: false }] } }, /Thing\.size: .*unknown kind "integer"/],
    [{ commands: {}, records: { Thing: [{ key: 'size', kind: 'number' }] } }, /Thing\.size: "optional" is not true or false/],
    [{ commands: {}, records: { 'Bad name': [] } }, /"Bad name" is not a record name/],
    [{ commands: {} }, /no "records" object/],
  ];
  scratch((dir) => {
    const out = path.join(dir, 'host-records.ts');
    for (const [tables, message] of cases) {
      writeFileSync(out, 'kept\n');
      assert.throws(() => writeRecordTypes(tablesFile(tables, dir), out), message);
      assert.equal(readFileSync(out, 'utf8'), 'kept\n');
    }
  });
});

test('types already up to date are not written again, so the build does not run twice', () => {
  scratch((dir) => {
    const out = path.join(dir, 'host-records.ts');
    const tables = { commands: {}, records: { Thing: [{ key: 'id', kind: 'string', optional: false }] } };
    const json = tablesFile(tables, dir);
    assert.equal(writeRecordTypes(json, out), true);
    const past = new Date('2020-01-01T00:00:00Z');
    utimesSync(out, past, past);
    assert.equal(writeRecordTypes(json, out), false);
    assert.equal(statSync(out).mtimeMs, past.getTime());
  });
});

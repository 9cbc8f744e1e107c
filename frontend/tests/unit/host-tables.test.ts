// The page's records and calls held against the host's command and record tables
// (host-tables.json, which the host's own test keeps current): a command the page calls that the
// host does not register, an argument key it does not read, a record field the page declares
// that the host does not write, or one it writes that the page does not declare, fails here.
// The records are generated from that file (host-records.ts), so for them this checks the
// generator; the records the page writes by hand are checked the same way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import type * as TS from 'typescript';
import { ACTION_STATUSES, DEBT_STATUSES } from '../../src/api/statuses';

interface HostField {
  key: string;
  kind: 'string' | 'number' | 'boolean' | 'bytes' | 'json';
  optional: boolean;
}
interface HostKey {
  key: string;
  optional: boolean;
  record?: string; // the key holds this record
}
interface HostTables {
  commands: Record<string, HostKey[] | null>;
  records: Record<string, HostField[]>;
  statuses: { action: string[]; debt: string[] };
}

const root = process.cwd();
// Loaded from the page's packages when the test runs: bundled, the compiler cannot find itself.
const ts = createRequire(path.join(root, 'package.json'))('typescript') as typeof TS;
const apiDir = path.join(root, 'src/api');
const host = JSON.parse(readFileSync(path.join(root, 'tests/host-tables.json'), 'utf8')) as HostTables;

function parse(file: string): TS.SourceFile {
  return ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.ES2022, true, ts.ScriptKind.TS);
}

// The page's name of a host record: the same, or `...Fields` for the host's `...Input` where the
// page builds the input from its fields.
function pageName(hostName: string, declared: Map<string, unknown>): string {
  if (declared.has(hostName)) return hostName;
  const fields = hostName.replace(/Input$/, 'Fields');
  return declared.has(fields) ? fields : hostName;
}

interface PageField {
  optional: boolean; // `?`
  nullable: boolean; // `| null`
  type: string; // without `| null`
}

interface PageRecord {
  fields: Map<string, PageField>;
  open: boolean; // an index signature: fields the page does not use are welcome
}

// The records generated from the host's tables and those the page writes by hand.
function declaredInterfaces(): Map<string, PageRecord> {
  const out = new Map<string, PageRecord>();
  for (const file of ['host-records.ts', 'types.ts']) declareInterfaces(parse(path.join(apiDir, file)), out);
  return out;
}

function declareInterfaces(source: TS.SourceFile, out: Map<string, PageRecord>): void {
  const fieldsOf = (node: TS.InterfaceDeclaration): PageRecord => {
    const fields = new Map<string, PageField>();
    let open = false;
    for (const clause of node.heritageClauses ?? []) {
      for (const base of clause.types) {
        const inherited = out.get(base.expression.getText(source));
        for (const [key, field] of inherited?.fields ?? []) fields.set(key, field);
        open ||= inherited?.open ?? false;
      }
    }
    for (const member of node.members) {
      if (ts.isIndexSignatureDeclaration(member)) open = true;
      if (!ts.isPropertySignature(member) || !member.type) continue;
      const parts = ts.isUnionTypeNode(member.type) ? member.type.types : [member.type];
      const kept = parts.filter((part) => part.getText(source) !== 'null');
      fields.set(member.name.getText(source), {
        optional: member.questionToken !== undefined,
        nullable: kept.length !== parts.length,
        type: kept.map((part) => part.getText(source)).join(' | '),
      });
    }
    return { fields, open };
  };
  source.forEachChild((node) => {
    if (ts.isInterfaceDeclaration(node)) out.set(node.name.text, fieldsOf(node));
  });
}

// `Json` takes any value the host writes, null among them.
function kindMatches(kind: HostField['kind'], type: string): boolean {
  if (type === 'Json') return true;
  switch (kind) {
    case 'string':
      return type === 'string' || /^'[^']*'( \| '[^']*')*$/.test(type);
    case 'number':
      return type === 'number';
    case 'boolean':
      return type === 'boolean';
    case 'bytes':
      return type.split(' | ').includes('number[]');
    case 'json':
      return true;
  }
}

test('every record of the host is declared by the page with the same fields, kinds and optional values', () => {
  const declared = declaredInterfaces();
  // An input the page writes out in the call itself is checked with the call.
  const literal = new Set(pageCalls().flatMap((call) => call.literalRecords));
  const problems: string[] = [];
  for (const [hostName, hostFields] of Object.entries(host.records)) {
    const name = pageName(hostName, declared);
    const record = declared.get(name);
    if (!record) {
      if (!literal.has(hostName)) problems.push(`${hostName}: no interface in host-records.ts or types.ts`);
      continue;
    }
    const page = record.fields;
    const input = name !== hostName || hostName.endsWith('Input');
    for (const field of hostFields) {
      const mine = page.get(field.key);
      if (!mine) {
        if (!record.open) problems.push(`${name}.${field.key}: written by the host, not declared by the page`);
        continue;
      }
      if (!kindMatches(field.kind, mine.type)) problems.push(`${name}.${field.key}: the host's ${field.kind}, the page's ${mine.type}`);
      // A reply's optional value arrives as null, which the page must take; an input's optional
      // value may be left out or null. The page may be readier for null than it needs to be.
      const nullable = mine.nullable || mine.type === 'Json';
      if (field.optional && !nullable && !(input && mine.optional)) problems.push(`${name}.${field.key}: optional on the host only`);
    }
    for (const key of page.keys()) {
      if (!hostFields.some((field) => field.key === key)) problems.push(`${name}.${key}: declared by the page, unknown to the host`);
    }
  }
  assert.deepEqual(problems, []);
});

interface PageCall {
  where: string;
  command: string;
  keys: string[] | null; // null: not an object literal
  literals: Map<string, string[] | null>; // a key's value written as an object literal: its keys
  literalRecords: string[]; // the host records among those
}

const CALLERS = new Set(['call', 'callNoValue', 'invokeCommandWithArgsText']);

// The keys of an object literal, or null when one is not written out (a spread, a method); the
// keys of values that are object literals themselves go into `nested`.
function keysOf(literal: TS.ObjectLiteralExpression, source: TS.SourceFile, nested?: Map<string, string[] | null>): string[] | null {
  const keys: string[] = [];
  for (const property of literal.properties) {
    if (!(ts.isPropertyAssignment(property) || ts.isShorthandPropertyAssignment(property))) return null;
    const key = property.name.getText(source);
    keys.push(key);
    if (nested && ts.isPropertyAssignment(property) && ts.isObjectLiteralExpression(property.initializer))
      nested.set(key, keysOf(property.initializer, source));
  }
  return keys;
}

function pageCalls(): PageCall[] {
  const calls: PageCall[] = [];
  for (const name of readdirSync(apiDir).filter((n) => n.endsWith('.ts'))) {
    const source = parse(path.join(apiDir, name));
    const visit = (node: TS.Node): void => {
      if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && CALLERS.has(node.expression.text)) {
        const [command, args] = node.arguments;
        if (command && ts.isStringLiteral(command)) {
          const where = `${name}:${source.getLineAndCharacterOfPosition(node.getStart()).line + 1}`;
          const literals = new Map<string, string[] | null>();
          const keys = args === undefined ? [] : args && ts.isObjectLiteralExpression(args) ? keysOf(args, source, literals) : null;
          const records = (host.commands[command.text] ?? []).filter((one) => one.record && literals.has(one.key));
          calls.push({ where, command: command.text, keys, literals, literalRecords: records.map((one) => one.record!) });
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return calls;
}

test('every command the page calls is registered by the host, with the argument keys the host reads', () => {
  const calls = pageCalls();
  assert.ok(calls.length > 50, `only ${calls.length} calls found: has the way the page calls the host changed?`);
  const problems: string[] = [];
  for (const { where, command, keys, literals } of calls) {
    if (command.startsWith('plugin:')) continue; // the window's and the headless host's own event commands
    if (!(command in host.commands)) {
      problems.push(`${where}: ${command} is not a command of the host`);
      continue;
    }
    const hostKeys = host.commands[command];
    if (hostKeys === null || keys === null) continue;
    for (const key of keys) if (!hostKeys.some((one) => one.key === key)) problems.push(`${where}: ${command} reads no \`${key}\``);
    for (const { key, optional } of hostKeys) if (!optional && !keys.includes(key)) problems.push(`${where}: ${command} needs \`${key}\``);
    // A record written out in the call: every field of it, and nothing else.
    for (const { key, record } of hostKeys) {
      const written = literals.get(key);
      if (!record || written === undefined) continue;
      const fields = host.records[record].map((field) => field.key);
      if (written === null) problems.push(`${where}: ${command}'s \`${key}\` is not written out`);
      else if ([...written].sort().join() !== [...fields].sort().join()) problems.push(`${where}: ${command}'s \`${key}\` has ${written.join(', ')}, the host's ${record} ${fields.join(', ')}`);
    }
  }
  assert.deepEqual(problems, []);
});

test('the status codes the forms and filters offer are the host\'s, in its order', () => {
  assert.deepEqual({ action: ACTION_STATUSES, debt: DEBT_STATUSES }, host.statuses);
});

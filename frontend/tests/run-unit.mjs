// Compiles the unit tests with esbuild and runs them with node's test runner once per time zone,
// so date handling is checked east and west of UTC as well as at UTC.
//
// Arguments pick what runs: a word keeps the files whose name contains it (`bridge`,
// `api.test.ts`), `--name <pattern>` keeps the tests whose name matches the regular expression.
//   npm test -- bridge
//   npm test -- --name 'file dialog'
import { build } from 'esbuild';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { writeRecordTypesOrExit } from '../../tools/record_types/record_types.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const unitDir = path.join(here, 'unit');
const ZONES = ['UTC', 'America/Los_Angeles', 'Pacific/Pago_Pago', 'Asia/Tokyo', 'Pacific/Kiritimati'];

const fileWords = [];
const namePatterns = [];
for (let i = 2; i < process.argv.length; i++) {
  const arg = process.argv[i];
  if (arg === '--name' || arg === '-n') {
    if (i + 1 >= process.argv.length) {
      console.error(`${arg} needs a pattern`);
      process.exit(2);
    }
    namePatterns.push(process.argv[++i]);
  } else if (arg.startsWith('--name=')) {
    namePatterns.push(arg.slice('--name='.length));
  } else {
    fileWords.push(arg);
  }
}
const files = readdirSync(unitDir).filter((n) => /\.test\.tsx?$/.test(n));
for (const word of fileWords) {
  if (!files.some((n) => n.includes(word))) {
    console.error(`no unit test file matches ${word}: ${files.join(', ')}`);
    process.exit(2);
  }
}
const entries = files.filter((n) => fileWords.length === 0 || fileWords.some((word) => n.includes(word))).map((n) => path.join(unitDir, n));
const outDir = mkdtempSync(path.join(tmpdir(), 'tarnu-unit-'));

let failed = false;
writeRecordTypesOrExit();
// The type check runs first: a typing fault is a test failure, not only a build warning.
const tsc = spawnSync(process.execPath, [path.join(here, '../node_modules/typescript/bin/tsc'), '--noEmit', '-p', path.join(here, '..')], {
  stdio: 'inherit',
});
if (tsc.status !== 0) {
  console.error('type check failed');
  failed = true;
}
try {
  await build({
    entryPoints: entries,
    outdir: outDir,
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node20',
    outExtension: { '.js': '.mjs' },
    jsx: 'automatic',
    // Bundled CommonJS code (react-dom/server) requires node's built-in modules at run time.
    banner: { js: "import { createRequire as __tarnuRequire } from 'node:module'; const require = __tarnuRequire(import.meta.url);" },
    define: { 'process.env.NODE_ENV': '"production"' },
    logLevel: 'warning',
  });
  const compiled = readdirSync(outDir).filter((n) => n.endsWith('.mjs')).map((n) => path.join(outDir, n));
  // The zones run side by side; each run's report is printed whole, in zone order.
  const runs = ZONES.map(
    (zone) =>
      new Promise((resolve) => {
        const names = namePatterns.map((pattern) => `--test-name-pattern=${pattern}`);
        const child = spawn(process.execPath, ['--test', '--test-reporter=spec', ...names, ...compiled], {
          env: { ...process.env, TZ: zone },
        });
        let output = '';
        child.stdout.on('data', (chunk) => (output += chunk));
        child.stderr.on('data', (chunk) => (output += chunk));
        child.on('close', (code) => resolve({ zone, code, output }));
      }),
  );
  for (const { zone, code, output } of await Promise.all(runs)) {
    console.log(`# time zone ${zone}`);
    process.stdout.write(output);
    if (code !== 0) failed = true;
  }
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

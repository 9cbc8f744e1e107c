// Bundles the page into exactly three files: dist/index.html, dist/assets/index.js and
// dist/assets/index.css. The page runs under a policy that allows scripts from its own origin
// only, so the bundle must not evaluate strings; the check below fails the build if it could.
import { build } from 'esbuild';
import { mkdir, readFile, rm, copyFile, readdir } from 'node:fs/promises';
import { gzipSync, brotliCompressSync, constants as zlib } from 'node:zlib';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { writeRecordTypesOrExit } from '../tools/record_types/record_types.mjs';

const root = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(root, 'dist');
const assets = path.join(dist, 'assets');

// The record types are generated from the host's tables before anything reads them.
writeRecordTypesOrExit();
await rm(dist, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

// The calendar widget injects its own style sheet, which carries an icon font as a data: URL for
// toolbar arrows this page never shows; the page's policy refuses data: fonts, so drop that rule.
const dropCalendarIconFont = {
  name: 'drop-calendar-icon-font',
  setup(pluginBuild) {
    pluginBuild.onLoad({ filter: /@fullcalendar[\\/]core[\\/]internal-common\.js$/ }, async (args) => {
      const source = await readFile(args.path, 'utf8');
      const stripped = source.replace(/@font-face\{font-family:fcicons;[^}]*\}/, '');
      if (stripped === source) throw new Error('calendar icon font rule not found; check the widget version');
      return { contents: stripped, loader: 'js' };
    });
  },
};

await build({
  plugins: [dropCalendarIconFont],
  entryPoints: [path.join(root, 'src/main.tsx')],
  outfile: path.join(assets, 'index.js'),
  bundle: true,
  format: 'esm',
  platform: 'browser',
  target: ['es2020', 'safari16', 'chrome110'],
  minify: true,
  legalComments: 'none',
  sourcemap: false,
  jsx: 'automatic',
  define: { 'process.env.NODE_ENV': '"production"' },
  logLevel: 'warning',
});
await copyFile(path.join(root, 'index.html'), path.join(dist, 'index.html'));

const expected = ['assets/index.css', 'assets/index.js', 'index.html'];
const produced = [
  ...(await readdir(dist)).filter((n) => n !== 'assets'),
  ...(await readdir(assets)).map((n) => `assets/${n}`),
].sort();
if (JSON.stringify(produced) !== JSON.stringify(expected)) {
  console.error(`build: expected exactly ${expected.join(', ')}, got ${produced.join(', ')}`);
  process.exit(1);
}

const script = await readFile(path.join(assets, 'index.js'), 'utf8');
const forbidden = [/\beval\s*\(/, /\bnew\s+Function\s*\(/, /\bFunction\s*\(\s*["'`]/];
for (const pattern of forbidden) {
  const hit = script.match(pattern);
  if (hit) {
    const at = hit.index ?? 0;
    console.error(`build: the script evaluates strings (${pattern}): ...${script.slice(Math.max(0, at - 60), at + 60)}...`);
    process.exit(1);
  }
}
if (/https?:\/\/[^"'`\s]*\.(js|css|woff2?)\b/.test(script.replace(/https?:\/\/(www\.)?w3\.org\/[^"'`\s]*/g, ''))) {
  console.error('build: the script names a remote script, style or font');
  process.exit(1);
}

for (const name of expected) {
  const bytes = await readFile(path.join(dist, name));
  const gz = gzipSync(bytes, { level: 9 }).length;
  const br = brotliCompressSync(bytes, {
    params: { [zlib.BROTLI_PARAM_QUALITY]: 11, [zlib.BROTLI_PARAM_LGWIN]: 22 },
  }).length;
  console.log(`${name.padEnd(18)} ${String(bytes.length).padStart(9)} B   gzip ${String(gz).padStart(8)} B   brotli ${String(br).padStart(8)} B`);
}

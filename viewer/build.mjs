// Builds the page template: the bundled script and the style inlined into one
// HTML file, which the tool fills with a run's data at the marker.
//   node build.mjs [OUTPUT]   (default dist/page.html)
import { build } from 'esbuild';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const output = process.argv[2] ?? join(here, 'dist', 'page.html');
const MARKER = '@@TESSEL_PAGE_DATA@@';

const bundle = await build({
  entryPoints: [join(here, 'src', 'main.js')],
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['chrome110', 'firefox115'],
  write: false,
  legalComments: 'eof',
  logLevel: 'warning',
});
// Inside an inline script "</script" would end it early.
const script = bundle.outputFiles[0].text.replace(/<\/(script)/gi, '<\\/$1');
const style = await readFile(join(here, 'src', 'page.css'), 'utf8');
const template = await readFile(join(here, 'src', 'page.html'), 'utf8');
const page = template.replace('/*@@STYLE@@*/', () => style).replace('/*@@SCRIPT@@*/', () => script);

const markers = page.split(MARKER).length - 1;
if (markers !== 1) throw new Error(`the page holds the data marker ${markers} times, not once`);
if (/\b(src|href)\s*=\s*["']?(https?:)?\/\//i.test(page)) throw new Error('the page refers to a network address');
await mkdir(dirname(output), { recursive: true });
await writeFile(output, page);
console.log(`page template ${output}: ${page.length} bytes`);

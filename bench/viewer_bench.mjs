// The map page at scale, in headless Chromium (not a test; prints figures):
// the page's size per event, the time from opening it to its first frame, and
// the time to switch the colouring to another channel. Three page loads, each
// with three colour switches.
//   TESSEL_TOOL=build/bin/Tessel_Script node bench/viewer_bench.mjs [EVENTS]
// The events are make_bench_inputs' cytometry table (30 channels, cached in
// bench/data/); the tool embeds them and writes the page.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, renameSync, rmSync, statSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { findChromium, launch, openPage } from '../viewer/test/browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const events = Number(process.argv[2] ?? 1000000);
const tool = process.env.TESSEL_TOOL;
if (!tool) throw new Error('set TESSEL_TOOL to the built Tessel_Script');
const chromiumPath = findChromium();
if (!chromiumPath) throw new Error('no chromium on PATH (scripts/setup.sh viewer installs it)');

const data = join(here, 'data');
mkdirSync(data, { recursive: true });
const input = join(data, `cytometry_${events}x30.csv`);
if (!existsSync(input)) {
  execFileSync(join(dirname(tool), 'make_bench_inputs'), ['cytometry', String(events), '30', `${input}.tmp`]);
  renameSync(`${input}.tmp`, input);
}
const dir = mkdtempSync(join(tmpdir(), 'tessel-page-bench-'));
const page = join(dir, 'page.html');
let started = performance.now();
execFileSync(tool, ['-i', input, '-o', join(dir, 'layout.csv'), '-r', 'bench', '--seed', '1', '--html', page],
  { stdio: 'ignore' });
console.log(`tool run with --html: ${((performance.now() - started) / 1000).toFixed(1)} s`);
const bytes = statSync(page).size;
console.log(`page: ${events} events x 30 channels, ${(bytes / 1e6).toFixed(1)} MB, ${(bytes / events).toFixed(1)} bytes per event`);

const browser = await launch(chromiumPath);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const first = [];
const switches = [];
try {
  for (let load = 0; load < 3; ++load) {
    started = performance.now();
    const view = await openPage(browser, page);
    const inPage = await view.page.evaluate(() => window.tesselViewer.firstFrameMs);
    const outside = performance.now() - started;
    first.push(inPage);
    console.log(`load ${load + 1}: first frame ${inPage.toFixed(0)} ms after navigation (${outside.toFixed(0)} ms as the driver saw it)`);
    for (const channel of ['2', '11', '23']) {
      started = performance.now();
      await view.page.selectOption('#colour', channel);
      await view.page.waitForFunction((c) => document.body.dataset.colouring === c, channel);
      const ms = await view.page.evaluate(() => window.tesselViewer.lastColourSwitchMs);
      switches.push(ms);
      console.log(`  colour switch to channel ${Number(channel) + 1}: ${ms.toFixed(0)} ms (${(performance.now() - started).toFixed(0)} ms as the driver saw it)`);
    }
    await view.context.close();
  }
} finally {
  await browser.close();
  rmSync(dir, { recursive: true, force: true });
}
console.log(`median first frame ${median(first).toFixed(0)} ms (goal 2000), median colour switch ${median(switches).toFixed(0)} ms (goal 400)`);

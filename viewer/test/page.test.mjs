// The page the tool writes, opened from disk in headless Chromium: it draws
// the populations where the layout puts them, recolours, gates exactly the
// events inside what was drawn, saves its gates and events, and never asks
// for the network. Needs the built tool (TESSEL_TOOL) and Chromium on PATH.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { findChromium, launch, openPage } from './browser.mjs';
import { readPng } from './png.mjs';

const tool = process.env.TESSEL_TOOL;
const chromiumPath = findChromium();
const skip = !tool ? 'TESSEL_TOOL (the built Tessel_Script) is not set'
  : !chromiumPath ? 'no chromium on PATH (Debian package chromium; scripts/setup.sh viewer)' : false;

const BACKGROUND = [17, 17, 17];
const EVENTS = 3000;
const CLUSTERS = 3;

let dir, browser, view, layout, labels;

// Three well-separated populations in four embedded channels; "Marker" (not
// embedded) is 0, 100 or 200 by population, so colouring by it tells them apart.
function writeEvents(path) {
  let s = 20260101;
  const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) + 0.5) / 2147483648;
  const gauss = () => Math.sqrt(-2 * Math.log(rnd())) * Math.cos(2 * Math.PI * rnd());
  const centres = [[0, 0, 0, 0], [9, 9, 0, 0], [0, 9, 9, 9]];
  const lines = ['CD3,CD4,CD8,CD19,Marker,Event'];
  labels = [];
  for (let i = 0; i < EVENTS; ++i) {
    const k = i % CLUSTERS;
    labels.push(k);
    const values = centres[k].map((c) => (c + gauss()).toFixed(4));
    lines.push([...values, (100 * k + gauss()).toFixed(4), `e${i + 1}`].join(','));
  }
  writeFileSync(path, lines.join('\n') + '\n');
}

// The embedding table's layout, as the single-precision values the tool holds.
function readLayout(path) {
  const rows = readFileSync(path, 'utf8').trim().split(/\r?\n/).slice(1);
  return rows.map((line) => line.split(',').slice(0, 2).map((v) => Math.fround(Number(v))));
}

// The crossing rule, written out independently of the page's code: a point is
// inside when a ray to +x crosses the polygon's edges an odd number of times,
// an edge counting when it spans the point's y half-open.
function crossingInside([px, py], polygon) {
  let crossings = 0;
  for (let k = 0; k < polygon.length; ++k) {
    const [ax, ay] = polygon[k];
    const [bx, by] = polygon[(k + 1) % polygon.length];
    const spans = (ay <= py && py < by) || (by <= py && py < ay);
    if (spans && px < ax + ((py - ay) / (by - ay)) * (bx - ax)) ++crossings;
  }
  return crossings % 2 === 1;
}

const centreOf = (k) => {
  const mine = layout.filter((_, i) => labels[i] === k);
  return [0, 1].map((d) => mine.reduce((a, p) => a + p[d], 0) / mine.length);
};
const distance = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1]);

async function screenshot() {
  return readPng(await view.page.locator('#map').screenshot());
}

// Pixel of a layout point in a screenshot of #map.
async function pixelOf(png, point) {
  const [sx, sy] = await view.page.evaluate(([u, v]) => window.tesselViewer.toScreen(u, v), point);
  const box = await view.page.locator('#map').boundingBox();
  return png.at(sx - box.x, sy - box.y);
}

// The brightest pixel in a small square around a layout point (points may
// leave a pixel of background between them).
async function brightestNear(png, point) {
  const [sx, sy] = await view.page.evaluate(([u, v]) => window.tesselViewer.toScreen(u, v), point);
  const box = await view.page.locator('#map').boundingBox();
  let best = [0, 0, 0];
  for (let dx = -3; dx <= 3; ++dx) {
    for (let dy = -3; dy <= 3; ++dy) {
      const p = png.at(sx - box.x + dx, sy - box.y + dy);
      if (p[0] + p[1] + p[2] > best[0] + best[1] + best[2]) best = p;
    }
  }
  return best;
}

const colourDistance = (a, b) => Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]);

async function download(selector) {
  const [file] = await Promise.all([view.page.waitForEvent('download'), view.page.click(selector)]);
  const path = join(dir, file.suggestedFilename());
  await file.saveAs(path);
  return { name: file.suggestedFilename(), path, text: readFileSync(path, 'utf8') };
}

// The tool's own reading of a saved gate file: the events (1-based) its
// membership column puts inside gate `id`, and the count its gate table gives,
// on the FCS file that carries the layout as channels.
function toolMembers(gatesPath, id) {
  const out = join(dir, 'again.csv');
  execFileSync(tool, ['-i', join(dir, 'map.fcs'), '-o', out, '-r', 'again', '--seed', '1',
    '--gates', gatesPath, '--gate-table', join(dir, 'counts.csv')], { stdio: 'pipe' });
  const lines = readFileSync(out, 'utf8').trim().split(/\r?\n/);
  const column = lines[0].split(',').indexOf(`gate:${id}`);
  assert.ok(column >= 0, `no membership column for ${id} in ${lines[0]}`);
  const members = lines.slice(1).flatMap((line, i) => (Number(line.split(',')[column]) === 1 ? [i + 1] : []));
  const row = readFileSync(join(dir, 'counts.csv'), 'utf8').split(/\r?\n/).find((l) => l.startsWith(`${id},`));
  return { members, count: Number(row.split(',')[2]) };
}

function polygonsOf(xml) {
  const gates = [];
  for (const m of xml.matchAll(/<gating:PolygonGate gating:id="([^"]+)">([\s\S]*?)<\/gating:PolygonGate>/g)) {
    const values = [...m[2].matchAll(/data-type:value="([^"]+)"/g)].map((v) => Number(v[1]));
    const vertices = [];
    for (let k = 0; k < values.length; k += 2) vertices.push([values[k], values[k + 1]]);
    gates.push({ id: m[1], vertices, body: m[2] });
  }
  return gates;
}

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'tessel-page-'));
  writeEvents(join(dir, 'events.csv'));
  // The FCS output carries the layout as channels, for gating it again.
  execFileSync(tool, ['-i', join(dir, 'events.csv'), '-o', join(dir, 'map.fcs'), '--table', join(dir, 'layout.csv'),
    '-r', 'map', '--seed', '7', '--channels', 'CD3,CD4,CD8,CD19', '--html', join(dir, 'page.html')], { stdio: 'pipe' });
  layout = readLayout(join(dir, 'layout.csv'));
  browser = await launch(chromiumPath);
  view = await openPage(browser, join(dir, 'page.html'));
});

after(async () => {
  if (browser) await browser.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the page draws each population where the layout puts it, and nothing in the empty space', { skip }, async () => {
  assert.deepEqual(view.errors, []);
  const png = await screenshot();
  const centres = [0, 1, 2].map(centreOf);
  for (const c of centres) {
    assert.ok(colourDistance(await brightestNear(png, c), BACKGROUND) > 60, `points drawn at ${c}`);
  }
  // The spot between two populations farthest from every event stays background.
  let empty = null;
  let room = 0;
  for (let a = 0; a < CLUSTERS; ++a) {
    for (let b = a + 1; b < CLUSTERS; ++b) {
      const mid = [(centres[a][0] + centres[b][0]) / 2, (centres[a][1] + centres[b][1]) / 2];
      const nearest = Math.min(...layout.map((p) => distance(p, mid)));
      if (nearest > room) [empty, room] = [mid, nearest];
    }
  }
  const span = Math.max(...centres.flatMap((a) => centres.map((b) => distance(a, b))));
  assert.ok(room > 0.1 * span, 'the generated populations leave empty space between them');
  assert.deepEqual(await pixelOf(png, empty), BACKGROUND);
  const text = await view.page.textContent('#counts');
  assert.match(text, /3,000 events shown of 3,000/);
});

test('colouring by a channel changes the pixels and tells the populations apart', { skip }, async () => {
  const centres = [0, 1, 2].map(centreOf);
  const before = await screenshot();
  const byDensity = await Promise.all(centres.map((c) => pixelOf(before, c)));
  await view.page.selectOption('#colour', { label: 'Marker' });
  await view.page.waitForFunction(() => document.body.dataset.colouring !== undefined);
  const after = await screenshot();
  const byMarker = await Promise.all(centres.map((c) => pixelOf(after, c)));
  assert.ok(byDensity.some((p, k) => colourDistance(p, byMarker[k]) > 60), 'pixels changed');
  // Marker is lowest in the first population and highest in the third.
  assert.ok(colourDistance(byMarker[0], byMarker[2]) > 200, `${byMarker[0]} vs ${byMarker[2]}`);
  assert.equal(await view.page.textContent('#colour-label'), 'Marker');
  const lo = Number(await view.page.textContent('#colour-lo'));
  const hi = Number(await view.page.textContent('#colour-hi'));
  assert.ok(lo < 0 && lo > -5 && hi > 195 && hi < 205, `colour bar ${lo} to ${hi}`);
  // Switches made while one is drawn are taken in turn, the last one winning.
  await view.page.selectOption('#colour', { label: 'CD3 (embedded)' });
  await view.page.selectOption('#colour', 'density');
  await view.page.waitForFunction(() => document.body.dataset.colouring === 'density');
  assert.equal(await view.page.textContent('#colour-label'), 'events per area (log)');
  assert.deepEqual(view.errors, []);
});

test('a lasso drawn around a population gates exactly the events inside its exported polygon, as the tool applies it', { skip }, async () => {
  const centres = [0, 1, 2].map(centreOf);
  const target = centres[1];
  const radius = 0.45 * Math.min(distance(target, centres[0]), distance(target, centres[2]));
  await view.page.click('[data-tool="lasso"]');
  const corners = Array.from({ length: 24 }, (_, k) => {
    const a = (2 * Math.PI * k) / 24;
    return [target[0] + radius * Math.cos(a), target[1] + radius * Math.sin(a)];
  });
  const screen = await view.page.evaluate((pts) => pts.map(([u, v]) => window.tesselViewer.toScreen(u, v)), corners);
  await view.page.mouse.move(...screen[0]);
  await view.page.mouse.down();
  for (const p of [...screen.slice(1), screen[0]]) await view.page.mouse.move(p[0], p[1], { steps: 4 });
  await view.page.mouse.up();
  await view.page.waitForFunction(() => window.tesselViewer.gates().length === 1);
  // The picture in the user's guide: a lasso gate, selected, on the map.
  if (process.env.TESSEL_VIEWER_SCREENSHOT) await view.page.screenshot({ path: process.env.TESSEL_VIEWER_SCREENSHOT });

  const saved = await download('#export-gates');
  const xml = saved.text;
  assert.match(xml, /xmlns:gating="http:\/\/www\.isac-net\.org\/std\/Gating-ML\/v2\.0\/gating"/);
  assert.match(xml, /xmlns:data-type="http:\/\/www\.isac-net\.org\/std\/Gating-ML\/v2\.0\/datatypes"/);
  const [polygon] = polygonsOf(xml);
  assert.ok(polygon.vertices.length >= 3);
  assert.match(polygon.body, /data-type:name="Tessel_1_map"[\s\S]*data-type:name="Tessel_2_map"/);

  const inside = layout.flatMap((p, i) => (crossingInside(p, polygon.vertices) ? [i + 1] : []));
  const events = (await download('#export-events')).text.trim().split('\n');
  assert.equal(events[0], 'event');
  assert.deepEqual(events.slice(1).map(Number), inside);
  // The saved file, applied by the tool, keeps the same events.
  const byTool = toolMembers(saved.path, polygon.id);
  assert.deepEqual(byTool.members, inside);
  assert.equal(byTool.count, inside.length);
  // --gate keeps them, in order: a sample of everything kept holds their layout values.
  const kept = join(dir, 'kept.csv');
  execFileSync(tool, ['-i', join(dir, 'map.fcs'), '-o', kept, '--gate', `${saved.path}:${polygon.id}`,
    // Layout channels are not measurements, so a sample names them to keep them.
    '--sample', '1000000', '--channels', 'Tessel_1_map,Tessel_2_map'], { stdio: 'pipe' });
  const keptLines = readFileSync(kept, 'utf8').trim().split(/\r?\n/);
  const head = keptLines[0].split(',');
  const [cx, cy] = ['Tessel_1_map', 'Tessel_2_map'].map((name) => head.indexOf(name));
  const keptLayout = keptLines.slice(1).map((l) => l.split(',')).map((f) => [Math.fround(Number(f[cx])), Math.fround(Number(f[cy]))]);
  assert.deepEqual(keptLayout, inside.map((e) => layout[e - 1]));
  // The known population, and only it.
  const population = labels.flatMap((k, i) => (k === 1 ? [i + 1] : []));
  assert.ok(inside.every((e) => labels[e - 1] === 1), 'no event of another population');
  assert.ok(inside.length >= 0.9 * population.length, `${inside.length} of ${population.length}`);
  const row = await view.page.textContent('#gate-list .gate-count');
  assert.match(row, new RegExp(`^${inside.length.toLocaleString('en')}, ${(100 * inside.length / EVENTS).toFixed(2)} % of the file`));
});

test('a rectangle gate counts min <= x < max; gates are renamed, hidden and deleted', { skip }, async () => {
  // A square over the middle of a population, well inside the map.
  const target = centreOf(0);
  const spread = layout.filter((_, i) => labels[i] === 0).map((p) => distance(p, target)).sort((u, v) => u - v);
  const half = spread[Math.floor(spread.length / 2)];
  await view.page.click('[data-tool="rectangle"]');
  const [a, b] = await view.page.evaluate(([t, h]) => [
    window.tesselViewer.toScreen(t[0] - h, t[1] + h), window.tesselViewer.toScreen(t[0] + h, t[1] - h)], [target, half]);
  await view.page.mouse.move(a[0], a[1]);
  await view.page.mouse.down();
  await view.page.mouse.move(b[0], b[1], { steps: 5 });
  await view.page.mouse.up();
  await view.page.waitForFunction(() => window.tesselViewer.gates().length === 2);

  const names = view.page.locator('#gate-list .gate-name');
  await names.nth(1).fill('CD4+ T cells');
  await names.nth(1).press('Enter');
  await view.page.waitForFunction(() => window.tesselViewer.gates()[1].id === 'CD4__T_cells');
  const saved = await download('#export-gates');
  const xml = saved.text;
  const rect = xml.match(/<gating:RectangleGate gating:id="CD4__T_cells">([\s\S]*?)<\/gating:RectangleGate>/);
  assert.ok(rect, xml);
  const [xr, yr] = [...rect[1].matchAll(/gating:min="([^"]+)" gating:max="([^"]+)"/g)].map((m) => [Number(m[1]), Number(m[2])]);
  const inside = layout.filter(([x, y]) => x >= xr[0] && x < xr[1] && y >= yr[0] && y < yr[1]).length;
  assert.ok(inside > 0.2 * (EVENTS / CLUSTERS), `${inside} events in the rectangle`);
  assert.equal((await view.page.evaluate(() => window.tesselViewer.gates()))[1].count, inside);
  assert.equal(toolMembers(saved.path, 'CD4__T_cells').count, inside);

  // Selecting the first gate again, then exporting its events, gives that gate's events.
  await view.page.locator('#gate-list .gate-select').nth(0).click();
  const events = (await download('#export-events')).text.trim().split('\n').slice(1);
  assert.equal(events.length, (await view.page.evaluate(() => window.tesselViewer.gates()))[0].count);

  await view.page.locator('#gate-list .gate-visible').nth(1).uncheck();
  assert.equal((await view.page.evaluate(() => window.tesselViewer.gates()))[1].visible, false);
  await view.page.locator('#gate-list .gate-delete').nth(0).click();
  const left = await view.page.evaluate(() => window.tesselViewer.gates());
  assert.deepEqual(left.map((g) => g.id), ['CD4__T_cells']);
});

// A page of a subsample, made from the tool's page with its data replaced:
// six events shown of 1,000, in two groups, with their numbers in the file.
function subsamplePage() {
  const numbers = [5, 17, 230, 231, 600, 999];
  const xs = [1, 5, 1.2, 5.2, 1.1, 5.1];
  const ys = [1, 5, 1.1, 5.1, 1.2, 5.2];
  const header = { format: 1, title: 'big.fcs', events: 1000, shown: 6, subsampled: true, seed: 9,
    event_numbers: true, layout: { names: ['Tessel_1_s', 'Tessel_2_s'] },
    channels: [{ label: 'CD3', embedded: true, lo: 0, hi: 10 }] };
  const bytes = Buffer.alloc(6 * (8 + 4 + 2));
  xs.forEach((v, i) => bytes.writeFloatLE(v, 4 * i));
  ys.forEach((v, i) => bytes.writeFloatLE(v, 24 + 4 * i));
  numbers.forEach((v, i) => bytes.writeUInt32LE(v, 48 + 4 * i));
  numbers.forEach((_, i) => bytes.writeUInt16LE(i * 10000, 72 + 2 * i));
  const data = `<script id="tessel-header" type="application/json">${JSON.stringify(header)}</script>\n` +
    `<script id="tessel-points" type="text/plain">${bytes.toString('base64')}</script>`;
  const page = readFileSync(join(dir, 'page.html'), 'utf8')
    .replace(/<script id="tessel-header"[\s\S]*?<\/script>\n<script id="tessel-points"[\s\S]*?<\/script>/, () => data);
  writeFileSync(join(dir, 'subsample.html'), page);
  return join(dir, 'subsample.html');
}

test('a subsample says so, and its gates save the events\' numbers in the file', { skip }, async () => {
  const sub = await openPage(browser, subsamplePage());
  try {
    assert.deepEqual(sub.errors, []);
    assert.match(await sub.page.textContent('#subsample'), /seeded subsample of 6 \(seed 9\)/);
    assert.equal(await sub.page.isVisible('#subsample'), true);
    await sub.page.click('[data-tool="rectangle"]');
    const [a, b] = await sub.page.evaluate(() => [window.tesselViewer.toScreen(4.8, 5.28), window.tesselViewer.toScreen(5.3, 4.8)]);
    await sub.page.mouse.move(a[0], a[1]);
    await sub.page.mouse.down();
    await sub.page.mouse.move(b[0], b[1], { steps: 4 });
    await sub.page.mouse.up();
    await sub.page.waitForFunction(() => window.tesselViewer.gates().length === 1);
    assert.match(await sub.page.textContent('#gate-list .gate-count'), /^3 shown, 50\.00 % \(~500 in the file\)/);
    const [file] = await Promise.all([sub.page.waitForEvent('download'), sub.page.click('#export-events')]);
    const saved = join(dir, 'sub_events.csv');
    await file.saveAs(saved);
    assert.equal(readFileSync(saved, 'utf8'), 'event\n17\n231\n999\n');
  } finally {
    await sub.context.close();
  }
});

test('nothing on the page asks for the network', { skip }, async () => {
  const outside = view.requests.filter((url) => !/^(file|blob|data):/.test(url));
  assert.deepEqual(outside, []);
  assert.ok(view.requests.some((url) => url.startsWith('file://')));
});


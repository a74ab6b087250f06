// The page: the layout drawn with WebGL, coloured by density or by a channel,
// with axes in layout units, and gates drawn on it, counted, and saved.
import createScatterplot from 'regl-scatterplot';

import { readPageData, decode, MISSING } from './data.js';
import { membersOf, gatingMl, eventCsv, uniqueId, gateId } from './gates.js';

const BACKGROUND = [17, 17, 17];
const GATE_COLOURS = ['#ff7f0e', '#2ca02c', '#d62728', '#e377c2', '#17becf', '#bcbd22', '#ffffff'];

// Viridis, sampled at nine points and interpolated to 256 steps.
const ANCHORS = [
  [68, 1, 84], [71, 44, 122], [59, 81, 139], [44, 113, 142], [33, 144, 141],
  [39, 173, 129], [92, 200, 99], [170, 220, 50], [253, 231, 37],
];
const COLOUR_MAP = Array.from({ length: 256 }, (_, i) => {
  const t = (i / 255) * (ANCHORS.length - 1);
  const k = Math.min(ANCHORS.length - 2, Math.floor(t));
  const f = t - k;
  const c = ANCHORS[k].map((a, j) => Math.round(a + f * (ANCHORS[k + 1][j] - a)));
  return `#${c.map((v) => v.toString(16).padStart(2, '0')).join('')}`;
});

// The least a D3 linear scale does, which the scatter plot keeps in step with
// the view: domain in layout units, range in CSS pixels.
function linearScale(domain) {
  let d = [...domain];
  let r = [0, 1];
  const s = (v) => r[0] + ((v - d[0]) / (d[1] - d[0])) * (r[1] - r[0]);
  s.domain = (next) => (next === undefined ? [...d] : ((d = [...next]), s));
  s.range = (next) => (next === undefined ? [...r] : ((r = [...next]), s));
  s.invert = (p) => d[0] + ((p - r[0]) / (r[1] - r[0])) * (d[1] - d[0]);
  s.copy = () => linearScale(d).range(r);
  return s;
}

// About `count` round steps covering [lo, hi].
function ticks(lo, hi, count) {
  const span = hi - lo;
  if (!(span > 0) || !Number.isFinite(span)) return [];
  const raw = span / count;
  const power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw);
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(Number(v.toPrecision(12)));
  return out;
}

function formatValue(v) {
  if (!Number.isFinite(v)) return String(v);
  const a = Math.abs(v);
  if (a !== 0 && (a >= 1e5 || a < 1e-3)) return v.toExponential(2);
  return Number(v.toPrecision(4)).toString();
}

function download(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

const $ = (id) => document.getElementById(id);

function start() {
  const t0 = performance.now();
  const timings = {};
  const data = readPageData(document);
  timings.read = performance.now() - t0;
  const { header, n, x, y } = data;
  const layoutNames = header.layout.names;

  // One scale for both axes, so the map keeps its shape.
  let xmin = Infinity, xmax = -Infinity, ymin = Infinity, ymax = -Infinity;
  for (let i = 0; i < n; ++i) {
    if (x[i] < xmin) xmin = x[i];
    if (x[i] > xmax) xmax = x[i];
    if (y[i] < ymin) ymin = y[i];
    if (y[i] > ymax) ymax = y[i];
  }
  if (n === 0) xmin = xmax = ymin = ymax = 0;
  const cx = (xmin + xmax) / 2;
  const cy = (ymin + ymax) / 2;
  const half = (Math.max(xmax - xmin, ymax - ymin) / 2) * 1.05 || 1;
  const toLayout = ([u, v]) => [cx + u * half, cy + v * half];

  // One row per point, [x, y, colour value], reused when the colouring changes.
  const rows = new Array(n);
  for (let i = 0; i < n; ++i) rows[i] = [(x[i] - cx) / half, (y[i] - cy) / half, 0];

  // Cells fine enough to show structure, coarse enough to hold several events.
  const grid = Math.max(32, Math.min(512, Math.round(Math.sqrt(n) / 4)));
  const cellOf = new Int32Array(n);
  const densityValues = new Float32Array(n);
  {
    const counts = new Uint32Array(grid * grid);
    for (let i = 0; i < n; ++i) {
      const gx = Math.min(grid - 1, Math.max(0, Math.floor(((rows[i][0] + 1) / 2) * grid)));
      const gy = Math.min(grid - 1, Math.max(0, Math.floor(((rows[i][1] + 1) / 2) * grid)));
      cellOf[i] = gy * grid + gx;
      ++counts[cellOf[i]];
    }
    let most = 1;
    for (const c of counts) most = Math.max(most, c);
    const scale = Math.log1p(most);
    for (let i = 0; i < n; ++i) densityValues[i] = Math.log1p(counts[cellOf[i]]) / scale;
  }

  timings.prepare = performance.now() - t0 - timings.read;

  // Header facts.
  $('title').textContent = header.title || 'Tessel map';
  document.title = `${header.title || 'Tessel'} - map`;
  const fileEvents = header.events;
  $('counts').textContent = `${n.toLocaleString('en')} events shown of ${fileEvents.toLocaleString('en')} in the file`;
  if (header.subsampled) {
    $('subsample').textContent =
      `More events than the page holds: a seeded subsample of ${n.toLocaleString('en')} ` +
      `(seed ${header.seed}) is shown; counts are of shown events and shares estimate the file's.`;
    $('subsample').hidden = false;
  }

  const mapBox = $('map');
  const canvas = $('points');
  const overlay = $('overlay');
  const axes = $('axes');
  const xScale = linearScale([cx - half, cx + half]);
  const yScale = linearScale([cy - half, cy + half]);

  const scatterplot = createScatterplot({
    canvas,
    xScale,
    yScale,
    pointSize: Number($('point-size').value),
    opacity: Number($('opacity').value),
    pointColor: COLOUR_MAP,
    pointColorActive: '#ff4040',
    colorBy: 'valueA',
    backgroundColor: BACKGROUND.map((c) => c / 255).concat(1),
    lassoColor: '#ffffff',
    lassoMinDelay: 0,
    lassoMinDist: 2,
    deselectOnDblClick: false,
    deselectOnEscape: false,
    pointSizeSelected: 1,
    opacityInactiveScale: 0.35,
    performanceMode: n > 1000000,
    // Handing a million points to a worker costs more than indexing them here.
    spatialIndexUseWorker: false,
  });

  const state = {
    colouring: 'density',
    gates: [],
    selected: null,
    spatialIndex: undefined,
    drawing: null,
    nextGate: 1,
  };

  // ---- colouring ----
  const colourSelect = $('colour');
  for (const [k, c] of data.channels.entries()) {
    const option = document.createElement('option');
    option.value = String(k);
    option.textContent = c.label + (c.embedded ? ' (embedded)' : '');
    colourSelect.appendChild(option);
  }

  function channelRange(channel) {
    // 1st to 99th percentile of the finite codes, so a few extreme events do
    // not wash out the rest.
    const hist = new Uint32Array(65536);
    let finite = 0;
    for (const code of channel.codes) if (code !== MISSING) { ++hist[code]; ++finite; }
    if (finite === 0) return [0, 0];
    const lowRank = Math.floor(0.01 * (finite - 1));
    const highRank = Math.ceil(0.99 * (finite - 1));
    let seen = 0, low = -1, high = -1;
    for (let c = 0; c < 65535; ++c) {
      seen += hist[c];
      if (low < 0 && seen > lowRank) low = c;
      if (seen > highRank) { high = c; break; }
    }
    return [low, high];
  }

  function colourValues() {
    if (state.colouring === 'density') {
      for (let i = 0; i < n; ++i) rows[i][2] = densityValues[i];
      return { lo: 'sparse', hi: 'dense', label: 'events per area (log)' };
    }
    const channel = data.channels[Number(state.colouring)];
    const [low, high] = channelRange(channel);
    const span = high - low || 1;
    const codes = channel.codes;
    for (let i = 0; i < n; ++i) {
      const code = codes[i];
      const v = code === MISSING ? 0 : (code - low) / span;
      rows[i][2] = v < 0 ? 0 : v > 1 ? 1 : v;
    }
    return { lo: formatValue(decode(channel, low)), hi: formatValue(decode(channel, high)),
      mid: formatValue(decode(channel, (low + high) / 2)), label: channel.label };
  }

  function drawColourBar(scale) {
    const bar = $('colour-bar');
    const ctx = bar.getContext('2d');
    for (let i = 0; i < bar.width; ++i) {
      ctx.fillStyle = COLOUR_MAP[Math.round((i / (bar.width - 1)) * 255)];
      ctx.fillRect(i, 0, 1, bar.height);
    }
    $('colour-lo').textContent = scale.lo;
    $('colour-mid').textContent = scale.mid ?? '';
    $('colour-hi').textContent = scale.hi;
    $('colour-label').textContent = scale.label;
  }

  async function recolour() {
    const started = performance.now();
    const scale = colourValues();
    drawColourBar(scale);
    timings.values = performance.now() - started;
    const selection = state.selected ? state.selected.members : undefined;
    await scatterplot.draw(rows, {
      zDataType: 'continuous',
      spatialIndex: state.spatialIndex,
      select: selection,
    });
    if (state.spatialIndex === undefined) state.spatialIndex = scatterplot.get('spatialIndex');
    timings.draw = performance.now() - started - timings.values;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    return performance.now() - started;
  }

  // One drawing at a time (the scatter plot refuses a second): a change made
  // while one is drawn waits for it.
  let drawing = Promise.resolve();
  colourSelect.addEventListener('change', () => {
    drawing = drawing.then(async () => {
      if (state.colouring === colourSelect.value && document.body.dataset.colouring === colourSelect.value) return;
      state.colouring = colourSelect.value;
      const ms = await recolour();
      window.tesselViewer.lastColourSwitchMs = ms;
      document.body.dataset.colouring = state.colouring;
    });
  });

  // ---- point size, opacity ----
  $('point-size').addEventListener('input', (e) => scatterplot.set({ pointSize: Number(e.target.value) }));
  $('opacity').addEventListener('input', (e) => scatterplot.set({ opacity: Number(e.target.value) }));

  // ---- axes and gate outlines ----
  function sizeOverlays() {
    const dpr = window.devicePixelRatio || 1;
    for (const c of [overlay, axes]) {
      const box = c.getBoundingClientRect();
      c.width = Math.round(box.width * dpr);
      c.height = Math.round(box.height * dpr);
      c.getContext('2d').setTransform(dpr, 0, 0, dpr, 0, 0);
    }
  }

  function drawAxes() {
    const ctx = axes.getContext('2d');
    const box = axes.getBoundingClientRect();
    const inner = canvas.getBoundingClientRect();
    const left = inner.left - box.left;
    const top = inner.top - box.top;
    ctx.clearRect(0, 0, box.width, box.height);
    ctx.strokeStyle = '#888';
    ctx.fillStyle = '#ccc';
    ctx.font = '11px sans-serif';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(left, top);
    ctx.lineTo(left, top + inner.height);
    ctx.lineTo(left + inner.width, top + inner.height);
    ctx.stroke();
    const [x0, x1] = xScale.domain();
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    for (const t of ticks(x0, x1, Math.max(2, Math.floor(inner.width / 90)))) {
      const px = left + xScale(t);
      ctx.beginPath();
      ctx.moveTo(px, top + inner.height);
      ctx.lineTo(px, top + inner.height + 5);
      ctx.stroke();
      ctx.fillText(formatValue(t), px, top + inner.height + 7);
    }
    const [y0, y1] = yScale.domain();
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    for (const t of ticks(y0, y1, Math.max(2, Math.floor(inner.height / 70)))) {
      const py = top + yScale(t);
      ctx.beginPath();
      ctx.moveTo(left - 5, py);
      ctx.lineTo(left, py);
      ctx.stroke();
      ctx.fillText(formatValue(t), left - 7, py);
    }
    ctx.textAlign = 'center';
    ctx.textBaseline = 'bottom';
    ctx.fillText(layoutNames[0], left + inner.width / 2, box.height - 2);
    ctx.save();
    ctx.translate(12, top + inner.height / 2);
    ctx.rotate(-Math.PI / 2);
    ctx.textBaseline = 'middle';
    ctx.fillText(layoutNames[1], 0, 0);
    ctx.restore();
  }

  function drawOverlay() {
    const ctx = overlay.getContext('2d');
    const box = overlay.getBoundingClientRect();
    ctx.clearRect(0, 0, box.width, box.height);
    ctx.lineWidth = 1.5;
    ctx.font = '12px sans-serif';
    const outline = (g, colour) => {
      ctx.strokeStyle = colour;
      ctx.fillStyle = colour;
      ctx.beginPath();
      if (g.kind === 'rectangle') {
        const r = g.rect;
        const px = xScale(r.xmin), py = yScale(r.ymax);
        ctx.rect(px, py, xScale(r.xmax) - px, yScale(r.ymin) - py);
        ctx.stroke();
        if (g.id) ctx.fillText(g.id, px + 3, py - 4);
      } else {
        g.vertices.forEach(([u, v], k) => (k === 0 ? ctx.moveTo(xScale(u), yScale(v)) : ctx.lineTo(xScale(u), yScale(v))));
        ctx.closePath();
        ctx.stroke();
        if (g.id) ctx.fillText(g.id, xScale(g.vertices[0][0]) + 3, yScale(g.vertices[0][1]) - 4);
      }
    };
    for (const g of state.gates) if (g.visible) outline(g, g.colour);
    if (state.drawing) outline(state.drawing, '#ffffff');
  }

  scatterplot.subscribe('view', () => {
    drawAxes();
    drawOverlay();
  });
  window.addEventListener('resize', () => {
    sizeOverlays();
    drawAxes();
    drawOverlay();
  });

  // ---- gates ----
  const share = (count, total) => (total > 0 ? `${((100 * count) / total).toFixed(2)} %` : '-');

  function renderGateList() {
    const list = $('gate-list');
    list.replaceChildren();
    for (const g of state.gates) {
      const row = document.createElement('li');
      row.className = 'gate' + (state.selected === g ? ' selected' : '');
      row.dataset.gate = g.id;
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.background = g.colour;
      const shown = document.createElement('input');
      shown.type = 'checkbox';
      shown.checked = g.visible;
      shown.title = 'show the outline';
      shown.className = 'gate-visible';
      shown.addEventListener('change', () => {
        g.visible = shown.checked;
        drawOverlay();
      });
      const name = document.createElement('input');
      name.type = 'text';
      name.value = g.id;
      name.className = 'gate-name';
      name.title = 'rename';
      name.addEventListener('change', () => {
        const taken = new Set(state.gates.filter((o) => o !== g).map((o) => o.id));
        g.id = uniqueId(name.value, taken);
        renderGateList();
        drawOverlay();
      });
      const count = document.createElement('span');
      count.className = 'gate-count';
      const fileShare = g.members.length / Math.max(1, n);
      count.textContent = header.subsampled
        ? `${g.members.length.toLocaleString('en')} shown, ${share(g.members.length, n)} (~${Math.round(fileShare * fileEvents).toLocaleString('en')} in the file)`
        : `${g.members.length.toLocaleString('en')}, ${share(g.members.length, fileEvents)} of the file`;
      const pick = document.createElement('button');
      pick.textContent = state.selected === g ? 'unselect' : 'select';
      pick.className = 'gate-select';
      pick.addEventListener('click', () => selectGate(state.selected === g ? null : g));
      const remove = document.createElement('button');
      remove.textContent = 'delete';
      remove.className = 'gate-delete';
      remove.addEventListener('click', () => {
        state.gates = state.gates.filter((o) => o !== g);
        if (state.selected === g) selectGate(null);
        renderGateList();
        drawOverlay();
      });
      row.append(swatch, shown, name, count, pick, remove);
      list.appendChild(row);
    }
    $('export-gates').disabled = state.gates.length === 0;
    $('export-events').disabled = state.selected === null;
  }

  function selectGate(g) {
    state.selected = g;
    if (g && g.members.length > 0) scatterplot.select(g.members, { preventEvent: true });
    else scatterplot.deselect({ preventEvent: true });
    renderGateList();
  }

  function addGate(shape) {
    const taken = new Set(state.gates.map((o) => o.id));
    const gate = {
      ...shape,
      id: uniqueId(`Gate_${state.nextGate++}`, taken),
      visible: true,
      colour: GATE_COLOURS[state.gates.length % GATE_COLOURS.length],
    };
    gate.members = membersOf(gate, x, y);
    state.gates.push(gate);
    selectGate(gate);
    drawOverlay();
    return gate;
  }

  // The scatter plot's own lasso picks points by its own rule; the gate takes
  // its outline in layout units and counts by the exchange format's rule.
  scatterplot.subscribe('lassoEnd', ({ coordinates }) => {
    if (!coordinates || coordinates.length < 3) return;
    addGate({ kind: 'polygon', vertices: coordinates.map(toLayout) });
  });

  // The scatter plot also selects a point on a click and clears on a click
  // into empty space; what is highlighted stays the selected gate's events.
  scatterplot.subscribe('select', () => {
    if (state.selected && state.selected.members.length > 0) {
      scatterplot.select(state.selected.members, { preventEvent: true });
    } else {
      scatterplot.deselect({ preventEvent: true });
    }
  });
  scatterplot.subscribe('deselect', () => {
    if (state.selected) selectGate(null);
  });

  // Rectangles are drawn on the overlay, which takes the pointer in that mode.
  const pointer = (e) => {
    const box = overlay.getBoundingClientRect();
    return [xScale.invert(e.clientX - box.left), yScale.invert(e.clientY - box.top)];
  };
  let rectStart = null;
  overlay.addEventListener('pointerdown', (e) => {
    rectStart = pointer(e);
    overlay.setPointerCapture(e.pointerId);
  });
  overlay.addEventListener('pointermove', (e) => {
    if (!rectStart) return;
    const [u, v] = pointer(e);
    state.drawing = {
      kind: 'rectangle',
      rect: {
        xmin: Math.min(rectStart[0], u), xmax: Math.max(rectStart[0], u),
        ymin: Math.min(rectStart[1], v), ymax: Math.max(rectStart[1], v),
      },
    };
    drawOverlay();
  });
  overlay.addEventListener('pointerup', () => {
    const shape = state.drawing;
    rectStart = null;
    state.drawing = null;
    if (shape && shape.rect.xmax > shape.rect.xmin && shape.rect.ymax > shape.rect.ymin) addGate(shape);
    else drawOverlay();
  });

  function setTool(tool) {
    for (const b of document.querySelectorAll('[data-tool]')) b.classList.toggle('active', b.dataset.tool === tool);
    overlay.classList.toggle('capturing', tool === 'rectangle');
    scatterplot.set({ mouseMode: tool === 'lasso' ? 'lasso' : 'panZoom' });
    document.body.dataset.tool = tool;
  }
  for (const b of document.querySelectorAll('[data-tool]')) b.addEventListener('click', () => setTool(b.dataset.tool));
  $('reset-view').addEventListener('click', () => scatterplot.reset());

  // ---- export ----
  const baseName = (header.title || 'tessel').replace(/\.[^.]*$/, '').replace(/[^A-Za-z0-9_.-]+/g, '_');
  $('export-gates').addEventListener('click', () => {
    download(`${baseName}_gates.xml`, gatingMl(state.gates, layoutNames), 'application/xml');
  });
  $('export-events').addEventListener('click', () => {
    const g = state.selected;
    if (!g) return;
    const numbers = g.members.map((i) => (data.eventNumbers ? data.eventNumbers[i] : i + 1));
    download(`${baseName}_${gateId(g.id)}_events.csv`, eventCsv(numbers), 'text/csv');
  });

  // What a test or benchmark reads back; nothing on the page depends on it.
  window.tesselViewer = {
    header,
    timings,
    ready: false,
    firstFrameMs: null,
    lastColourSwitchMs: null,
    gates: () => state.gates.map((g) => ({ id: g.id, kind: g.kind, count: g.members.length,
      vertices: g.vertices, rect: g.rect, visible: g.visible })),
    toScreen: (u, v) => {
      const box = canvas.getBoundingClientRect();
      return [box.left + xScale(u), box.top + yScale(v)];
    },
    domain: () => ({ x: xScale.domain(), y: yScale.domain() }),
  };

  sizeOverlays();
  setTool('pan');
  renderGateList();
  drawing = recolour().then(() => {
    // Since the page began to load: reading, decoding and the first draw.
    window.tesselViewer.firstFrameMs = performance.now();
    window.tesselViewer.startMs = t0;
    window.tesselViewer.ready = true;
    document.body.dataset.ready = 'true';
    drawAxes();
    drawOverlay();
  });
}

try {
  start();
} catch (error) {
  const box = document.getElementById('error');
  box.textContent = `This page cannot show its map: ${error.message}`;
  box.hidden = false;
  throw error;
}

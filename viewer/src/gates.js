// Gates in layout units: who is inside, and how they are written out. The
// rules are the exchange format's own, so that a gate drawn here selects the
// same events wherever the exported file is applied: a point is inside a
// rectangle when min <= x < max, and inside a polygon by the crossing rule
// (a ray to the right crosses its edges an odd number of times).

export const GATING_NS = 'http://www.isac-net.org/std/Gating-ML/v2.0/gating';
export const DATATYPES_NS = 'http://www.isac-net.org/std/Gating-ML/v2.0/datatypes';

export function insideRectangle(x, y, r) {
  return x >= r.xmin && x < r.xmax && y >= r.ymin && y < r.ymax;
}

// vertices: [[x, y], ...], closed implicitly.
export function insidePolygon(x, y, vertices) {
  let inside = false;
  const n = vertices.length;
  for (let i = 0, j = n - 1; i < n; j = i++) {
    const [xi, yi] = vertices[i];
    const [xj, yj] = vertices[j];
    if (yi > y !== yj > y) {
      const xCross = xi + ((y - yi) * (xj - xi)) / (yj - yi);
      if (x < xCross) inside = !inside;
    }
  }
  return inside;
}

// Indices (into xs/ys) of the points inside the gate, in order.
export function membersOf(gate, xs, ys) {
  const found = [];
  const n = xs.length;
  if (gate.kind === 'rectangle') {
    for (let i = 0; i < n; ++i) if (insideRectangle(xs[i], ys[i], gate.rect)) found.push(i);
    return found;
  }
  const v = gate.vertices;
  let xmin = Infinity, xmax = -Infinity, ymin = Infinity, ymax = -Infinity;
  for (const [x, y] of v) {
    xmin = Math.min(xmin, x); xmax = Math.max(xmax, x);
    ymin = Math.min(ymin, y); ymax = Math.max(ymax, y);
  }
  for (let i = 0; i < n; ++i) {
    const x = xs[i], y = ys[i];
    if (x < xmin || x > xmax || y < ymin || y > ymax) continue;
    if (insidePolygon(x, y, v)) found.push(i);
  }
  return found;
}

// A gate id must be an XML name (the format's gate ids are xs:ID values), so
// what the user types becomes one: other characters turn into '_', and a
// name that cannot start an id gets a 'G_' in front.
export function gateId(text) {
  let id = String(text).trim().replace(/[^A-Za-z0-9_.-]/g, '_');
  if (id === '' || !/^[A-Za-z_]/.test(id)) id = 'G_' + id;
  return id;
}

// `taken` holds the ids in use; the result is `wanted` made unique.
export function uniqueId(wanted, taken) {
  const base = gateId(wanted);
  if (!taken.has(base)) return base;
  for (let k = 2; ; ++k) if (!taken.has(`${base}_${k}`)) return `${base}_${k}`;
}

function xmlAttr(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// Shortest text that reads back as the same double.
function number(v) {
  return String(v);
}

// The gates as a Gating-ML 2.0 document on the two layout columns
// (`dimensions`, the column names of the written layout). Coordinates are
// layout values, uncompensated and untransformed.
export function gatingMl(gates, dimensions) {
  const dim = (name, extra = '') =>
    `    <gating:dimension gating:compensation-ref="uncompensated"${extra}>\n` +
    `      <data-type:fcs-dimension data-type:name="${xmlAttr(name)}"/>\n` +
    `    </gating:dimension>\n`;
  let out =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<gating:Gating-ML xmlns:gating="${GATING_NS}" xmlns:data-type="${DATATYPES_NS}">\n`;
  for (const g of gates) {
    const id = xmlAttr(g.id);
    if (g.kind === 'rectangle') {
      const r = g.rect;
      out += `  <gating:RectangleGate gating:id="${id}">\n`;
      out += dim(dimensions[0], ` gating:min="${number(r.xmin)}" gating:max="${number(r.xmax)}"`);
      out += dim(dimensions[1], ` gating:min="${number(r.ymin)}" gating:max="${number(r.ymax)}"`);
      out += '  </gating:RectangleGate>\n';
    } else {
      out += `  <gating:PolygonGate gating:id="${id}">\n`;
      out += dim(dimensions[0]) + dim(dimensions[1]);
      for (const [x, y] of g.vertices) {
        out +=
          '    <gating:vertex>' +
          `<gating:coordinate data-type:value="${number(x)}"/>` +
          `<gating:coordinate data-type:value="${number(y)}"/>` +
          '</gating:vertex>\n';
      }
      out += '  </gating:PolygonGate>\n';
    }
  }
  return out + '</gating:Gating-ML>\n';
}

// The selected events' numbers (1-based, as in the input file), one a line.
export function eventCsv(eventNumbers) {
  const lines = ['event'];
  for (const e of eventNumbers) lines.push(String(e));
  return lines.join('\n') + '\n';
}

// Gate rules and the saved file, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { gateId, uniqueId, gatingMl, insideRectangle, insidePolygon, membersOf } from '../src/gates.js';

test('what the user types becomes a unique gate id', () => {
  const cases = [
    ['CD4+ T cells', 'CD4__T_cells'],
    ['  live.cells-2 ', 'live.cells-2'],
    ['1st gate', 'G_1st_gate'],
    ['', 'G_'],
    ['Zellen ä', 'Zellen__'],
  ];
  for (const [typed, id] of cases) assert.equal(gateId(typed), id, typed);
  assert.equal(uniqueId('A', new Set(['A', 'A_2'])), 'A_3');
  assert.equal(uniqueId('B', new Set(['A'])), 'B');
});

test('rectangles are half-open and polygons follow the crossing rule', () => {
  const r = { xmin: 0, xmax: 1, ymin: 0, ymax: 1 };
  assert.equal(insideRectangle(0, 0, r), true);
  assert.equal(insideRectangle(1, 0.5, r), false);
  assert.equal(insideRectangle(0.5, 1, r), false);
  // A five-pointed star drawn in one stroke: its centre is crossed twice, so
  // the crossing rule leaves it out (a winding rule would take it in).
  const star = [0, 1, 2, 3, 4].map((k) => {
    const a = Math.PI / 2 + (k * 4 * Math.PI) / 5;
    return [Math.cos(a), Math.sin(a)];
  });
  assert.equal(insidePolygon(0, 0, star), false);
  assert.equal(insidePolygon(0, 0.8, star), true);
  const xs = Float32Array.from([0, 0, 0, 2]);
  const ys = Float32Array.from([0, 0.8, -0.9, 0]);
  assert.deepEqual(membersOf({ kind: 'polygon', vertices: star }, xs, ys), [1]);
});

test('the saved file escapes names and keeps every bound exactly', () => {
  const bound = 0.1 + 0.2;
  const xml = gatingMl(
    [{ id: 'R', kind: 'rectangle', rect: { xmin: bound, xmax: 2, ymin: -1e-7, ymax: 3 } },
      { id: 'P', kind: 'polygon', vertices: [[0, 0], [1, 0], [0, 1]] }],
    ['Tessel_1_a&"b"', 'Tessel_2_<b>'],
  );
  assert.match(xml, /data-type:name="Tessel_1_a&amp;&quot;b&quot;"/);
  assert.match(xml, /data-type:name="Tessel_2_&lt;b&gt;"/);
  const min = Number(xml.match(/gating:min="([^"]+)"/)[1]);
  assert.equal(min, bound);
  assert.equal((xml.match(/<gating:vertex>/g) ?? []).length, 3);
  assert.match(xml, /^<\?xml version="1.0" encoding="UTF-8"\?>\n<gating:Gating-ML xmlns:gating="http:\/\/www.isac-net.org\/std\/Gating-ML\/v2.0\/gating" xmlns:data-type="http:\/\/www.isac-net.org\/std\/Gating-ML\/v2.0\/datatypes">/);
});

// The run's data as the tool writes it into the page: a JSON header and one
// base64 block of little-endian arrays, in this order: the two layout
// columns (float32, exact, so that gates count what the tool counts), the
// events' numbers in the file (uint32, 1-based; only for a subsample), then
// every channel as uint16 codes (65535: no finite value), value =
// lo + code * (hi - lo) / 65534.

export const MISSING = 65535;
export const STEPS = 65534;

function bytesOf(base64) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(base64);
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
  return bytes;
}

export function readPageData(doc) {
  const header = JSON.parse(doc.getElementById('tessel-header').textContent);
  const bytes = bytesOf(doc.getElementById('tessel-points').textContent.trim());
  const n = header.shown;
  const want = 8 * n + (header.event_numbers ? 4 * n : 0) + 2 * n * header.channels.length;
  if (bytes.byteLength !== want) {
    throw new Error(`the page's data holds ${bytes.byteLength} bytes where ${want} were expected`);
  }
  const buffer = bytes.buffer;
  let at = bytes.byteOffset;
  const x = new Float32Array(buffer, at, n);
  at += 4 * n;
  const y = new Float32Array(buffer, at, n);
  at += 4 * n;
  let eventNumbers = null;
  if (header.event_numbers) {
    eventNumbers = new Uint32Array(buffer, at, n);
    at += 4 * n;
  }
  const channels = header.channels.map((c) => {
    const codes = new Uint16Array(buffer, at, n);
    at += 2 * n;
    return { ...c, codes };
  });
  return { header, n, x, y, eventNumbers, channels };
}

export function decode(channel, code) {
  return code === MISSING ? NaN : channel.lo + (code * (channel.hi - channel.lo)) / STEPS;
}

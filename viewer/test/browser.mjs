// Headless Chromium for the page's tests and benchmark: the one on PATH (or
// TESSEL_CHROMIUM), driven by playwright-core; no browser is downloaded.
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';

export function findChromium() {
  if (process.env.TESSEL_CHROMIUM) return process.env.TESSEL_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {
        // not here
      }
    }
  }
  return null;
}

export async function launch(executablePath) {
  return chromium.launch({
    executablePath,
    // Chromium's own background connections (updates, sync, safe browsing)
    // would otherwise try the network at start; none of them is the page's.
    // Without a GPU, WebGL runs on SwiftShader through ANGLE: several times
    // quicker per frame here than Chromium's --disable-gpu fallback.
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
  });
}

// A page opened from disk, every request it makes recorded.
export async function openPage(browser, path, viewport = { width: 1200, height: 800 }) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1, acceptDownloads: true });
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`file://${path}`);
  await page.waitForFunction(() => window.tesselViewer?.ready === true, null, { timeout: 60000 });
  return { context, page, requests, errors };
}

// Debian's headless Chromium, driven through playwright-core. One browser per
// test file; its pages share one fresh profile directory that is removed at close.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.BRINDLE_CHROMIUM || '/usr/bin/chromium';

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
  // Host candidates carry plain addresses: no multicast name resolution needed
  // between two pages of the same browser.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brindle-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    timeout: 60_000,
  });
  context.setDefaultTimeout(15_000);
  return {
    context,
    // A page whose console errors and uncaught exceptions are echoed to the test log.
    async newPage(name) {
      const page = await context.newPage();
      page.on('pageerror', (e) => console.log(`[${name}] page error: ${e.message}`));
      page.on('console', (m) => {
        if (m.type() === 'error' || process.env.BRINDLE_BROWSER_VERBOSE) console.log(`[${name}] ${m.text()}`);
      });
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

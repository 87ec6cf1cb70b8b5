'use strict';
// Starts Debian's Chromium through playwright-core. Playwright never downloads a
// browser here: the executable is the system one, and each launch gets a fresh,
// throw-away profile folder of its own.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const VIEWPORT = { width: 420, height: 650 };
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

// A browser context in a fresh user-data folder, removed again by close().
async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orlo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: VIEWPORT,
  });
  return {
    context,
    async newPage() {
      return context.newPage();
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Where screenshots go: build/artifacts/screenshots under the repository root.
const SCREENSHOT_DIR = path.resolve(__dirname, '..', '..', '..', 'build', 'artifacts', 'screenshots');

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

module.exports = { launchBrowser, screenshot, VIEWPORT, SCREENSHOT_DIR };

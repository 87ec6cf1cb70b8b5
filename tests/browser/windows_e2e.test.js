'use strict';
// The Windows program as a user gets it, walked end to end: installed by the
// installer into a fresh Wine prefix, started from its installed path with the
// Windows stand-in core beside it, and driven through the page it serves, in headless
// Chromium. Each step is what a user does; the outcome is checked where it lands: on
// the page, in the registry (the system proxy), in the stand-in core's request log
// (what the program asked of the core) and in the process list.
//
// Run by tests/browser/run_windows.sh, which makes the prefix; skipped elsewhere.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');

const { launchBrowser, screenshot } = require('./support/browser');
const { waitFor } = require('./support/wait');
const { VERSION } = require('./support/project_version');

const env = process.env;
const skip = env.ORLO_WIN_SETUP && env.ORLO_WIN_BIN && env.WINEPREFIX
  ? false
  : 'Windows walk skipped: run it with tests/browser/run_windows.sh (it makes the Wine prefix)';

const INTERNET_SETTINGS = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings';
const BYPASS = 'localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;192.168.*;<local>';
const LIVE_HOST = 'video.example.org';
const RULE = 'win-e2e.example.com';

// What the stand-in core reports while connected (its knobs file in its home folder,
// the program's data folder): speeds, and two live connections.
const CORE_KNOBS = {
  defaultDelay: 64,
  traffic: { up: 2048, down: 3 * 1048576, intervalMs: 200 },
  connections: [
    { id: '1', metadata: { host: LIVE_HOST, destinationIP: '' }, chains: ['PROXY'], rule: 'Match' },
    { id: '2', metadata: { host: 'cdn.example.net', destinationIP: '' }, chains: ['DIRECT'], rule: 'Match' },
  ],
};
// The user's configuration: every service address on loopback, so nothing leaves the
// machine (the quota poll is refused at once).
const APP_CONFIG = {
  apiBaseURL: 'http://127.0.0.1:9',
  serverIP: '127.0.0.1',
  serverPort: 8443,
  uuid: '1b671a64-40d5-491e-99b0-da01ff1f3341',
  mode: 'rule',
};

// --- The Wine side ---------------------------------------------------------------

function wine(args, timeout = 60000) {
  return execFileSync('wine', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout })
    .replace(/\r/g, '');
}
const winVar = (name) => wine(['cmd', '/c', 'echo', `%${name}%`]).trim();
const unixPath = (win) => execFileSync('winepath', ['-u', win], { encoding: 'utf8' }).trim();
const probePath = () => path.join(env.ORLO_WIN_BIN, 'installer_probe.exe');
const probe = (...args) => wine([probePath(), ...args]).trim();

// A registry value's data as `reg query` prints it, or null when it is missing.
function regGet(key, name) {
  let out;
  try {
    out = wine(['reg', 'query', key, '/v', name]);
  } catch (e) {
    return null;
  }
  const line = out.split('\n').find((l) => l.trim().startsWith(name + ' '));
  const m = line && /^\s*\S+\s+REG_\w+\s+(.*)$/.exec(line);
  return m ? m[1].trim() : null;
}
const proxy = () => ({
  enable: regGet(INTERNET_SETTINGS, 'ProxyEnable'),
  server: regGet(INTERNET_SETTINGS, 'ProxyServer'),
  override: regGet(INTERNET_SETTINGS, 'ProxyOverride'),
});
// Off is ProxyEnable 0 or no ProxyEnable at all: WinINet reads a missing value as 0,
// and switching off puts back what was there before (in a fresh prefix, nothing).
const proxyOff = () => [null, '0x0'].includes(proxy().enable);

// --- The walk --------------------------------------------------------------------

if (skip) it('the installed Windows program, walked end to end', { skip }, () => {});
else describe('the installed Windows program, walked end to end', () => {
  let exeWin;
  let coreWin;
  let dataDir;
  let program; // { exited: Promise<code> }: the probe that started it ends with its status
  let browser;
  let page;
  let step = 0;
  let userProxy; // the proxy values before the first connect

  const shot = (name) => screenshot(page, `windows-e2e-${++step}-${name}`);
  const readData = (name) => fs.readFileSync(path.join(dataDir, name), 'utf8');
  // What the program asked of the core so far: requests.log in the core's home.
  function coreRequests() {
    let text = '';
    try {
      text = readData('requests.log');
    } catch (e) {
      return [];
    }
    return text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }
  const reloads = () => coreRequests().filter((r) => r.method === 'PUT' && r.target.startsWith('/configs')).length;
  const coresRunning = () => Number(probe('count-path', coreWin));

  async function waitText(id, want, timeout = 30000) {
    try {
      await page.waitForFunction(([i, w]) => document.getElementById(i).textContent === w, [id, want], { timeout });
    } catch (e) {
      const got = await page.evaluate((i) => document.getElementById(i).textContent, id);
      const err = await page.evaluate(() => document.getElementById('mainErr').textContent);
      throw new Error(`#${id} reads "${got}", not "${want}" (error line: "${err}")`);
    }
  }

  before(async () => {
    execFileSync('wine', [env.ORLO_WIN_SETUP, '/S'], { stdio: 'ignore', timeout: 120000 });
    const installDir = `${winVar('LOCALAPPDATA')}\\Programs\\OrloVPN`;
    exeWin = `${installDir}\\OrloVPN.exe`;
    coreWin = `${installDir}\\brevane-core.exe`;
    assert.ok(fs.existsSync(unixPath(exeWin)), 'the installer put OrloVPN.exe in place');
    // The stand-in core where the user puts the real one: beside the installed program.
    fs.copyFileSync(path.join(env.ORLO_WIN_BIN, 'testcore.exe'), unixPath(coreWin));
    dataDir = unixPath(`${winVar('APPDATA')}\\OrloVPN`);
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, 'app_config.json'), JSON.stringify(APP_CONFIG, null, 2));
    fs.writeFileSync(path.join(dataDir, 'testcore.json'), JSON.stringify(CORE_KNOBS));
    // The browser profiles an earlier version kept in the roaming data folder.
    for (const old of [['webview2', 'EBWebView', 'Local State'], ['browser', 'Default', 'History']]) {
      fs.mkdirSync(path.join(dataDir, ...old.slice(0, -1)), { recursive: true });
      fs.writeFileSync(path.join(dataDir, ...old), 'cache');
    }
    browser = await launchBrowser();
    page = await browser.newPage();
  });

  after(async () => {
    if (browser) await browser.close();
    // A walk that failed half-way leaves the program running: end it (with-wine.sh
    // then ends the prefix's Wine processes).
    if (program && program.code === undefined) {
      try {
        probe('terminate', exeWin);
      } catch (e) { /* the prefix goes anyway */ }
    }
  });

  it('opens: the installed program starts and its page shows it idle', async () => {
    const child = spawn('wine', [probePath(), 'run', exeWin], { stdio: 'ignore' });
    program = { exited: new Promise((resolve) => child.on('exit', (code) => resolve(code))) };
    program.exited.then((code) => { program.code = code; });
    const log = env.ORLO_WINE_BROWSER_LOG;
    let url;
    await waitFor(() => {
      const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
      url = (text.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}/g) || []).pop();
      return Boolean(url);
    }, 'the page URL in the stand-in browser', 60000);
    assert.equal(Number(probe('count-copies', exeWin)), 1, 'it runs from its installed path');
    // Browser profiles belong in local application data: the roaming ones are gone.
    for (const old of ['webview2', 'browser']) {
      assert.equal(fs.existsSync(path.join(dataDir, old)), false, `${old} is still in the roaming data folder`);
    }
    await page.goto(url);
    await page.waitForFunction(() => lastState !== null, null, { timeout: 15000 });
    await waitText('tvStatus', '未连接');
    assert.equal(await page.textContent('#btnPower'), '开启');
    assert.equal(await page.textContent('#appVersion'), `版本 ${VERSION}`, "the settings dialog's version line");
    await shot('open');
  });

  it('connects: the page shows "已连接" and the system proxy is the program\'s', async () => {
    userProxy = proxy();
    assert.ok(proxyOff(), 'the proxy is off before connecting');
    await page.click('#btnPower');
    await waitText('tvStatus', '已连接');
    assert.deepEqual(proxy(), { enable: '0x1', server: '127.0.0.1:17890', override: BYPASS });
    assert.equal(coresRunning(), 1, 'one core runs beside the program');
    await waitText('spDown', '↓ 3.0 MB/s', 15000);
    assert.equal(await page.textContent('#mainErr'), '');
    await shot('connected');
  });

  it('adds a rule while connected: the core reloads its configuration', async () => {
    const before = reloads();
    await page.click('#btnRules');
    await page.fill('#rulePat', RULE);
    await page.selectOption('#ruleAct', 'PROXY');
    await page.click('#btnAddRule');
    await page.waitForFunction((r) => document.getElementById('rulesList').textContent.includes(r), RULE);
    await waitFor(() => reloads() > before, 'a PUT /configs to the core', 15000);
    assert.match(readData('config.yaml'), new RegExp(RULE.replace(/\./g, '\\.')));
    await shot('rule-added');
    await page.click('#modalRules .js-close');
    assert.equal(await page.textContent('#tvStatus'), '已连接');
  });

  it('switches to global: the core is told the new mode', async () => {
    const patchedToGlobal = () => coreRequests().some((r) => r.method === 'PATCH' && r.target === '/configs' &&
      String(JSON.parse(r.body || '{}').mode).toLowerCase() === 'global');
    assert.equal(patchedToGlobal(), false);
    await page.click('#mGlobal');
    await page.waitForFunction(() => document.getElementById('mGlobal').classList.contains('active'));
    await waitFor(patchedToGlobal, 'PATCH /configs {"mode":"global"} to the core', 15000);
    assert.equal(JSON.parse(readData('app_config.json')).mode, 'global');
    await shot('global');
  });

  it('makes a live connection direct from the list', async () => {
    await page.click('#btnRules');
    await page.waitForFunction(() => document.querySelectorAll('#connsList .item').length === 2, null,
      { timeout: 15000 });
    assert.equal(await page.textContent('#connsList .item:first-child .host'), LIVE_HOST);
    const before = reloads();
    await page.click('#connsList .item:first-child button');
    await page.waitForFunction((h) => [...document.querySelectorAll('#rulesList .text')]
      .some((e) => e.textContent === `[直连] ${h}`), LIVE_HOST);
    await waitFor(() => reloads() > before, 'a PUT /configs to the core', 15000);
    const rules = JSON.parse(readData('app_config.json')).customRules;
    assert.deepEqual(rules.find((r) => r.pattern === LIVE_HOST), { pattern: LIVE_HOST, action: 'DIRECT' });
    await shot('connection-direct');
    await page.click('#modalRules .js-close');
  });

  it('disconnects: the system proxy is off and the speeds are zero', async () => {
    await page.click('#btnPower');
    await waitText('tvStatus', '未连接');
    assert.deepEqual(proxy(), userProxy, 'the proxy values are back to what they were');
    await waitText('spUp', '↑ 0 B/s');
    await waitText('spDown', '↓ 0 B/s');
    assert.equal(coresRunning(), 0, 'the core is ended');
    await shot('disconnected');
  });

  it('quits from the tray menu: status 0, no core left, proxy off', async () => {
    assert.equal(probe('tray-exit', exeWin), '', 'the tray icon is there');
    let timer;
    const code = await Promise.race([
      program.exited,
      new Promise((resolve) => { timer = setTimeout(() => resolve('still running after 30 s'), 30000); }),
    ]);
    clearTimeout(timer);
    assert.equal(code, 0);
    // Its watcher (started at the first connect) ends with it.
    await waitFor(() => Number(probe('count-path', exeWin)) === 0, 'no copy of the program left', 10000);
    assert.equal(coresRunning(), 0);
    assert.ok(proxyOff(), `the proxy is off (ProxyEnable ${proxy().enable})`);
  });
});

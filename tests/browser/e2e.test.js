'use strict';
// The control page served by the native program, which drives the stand-in core:
// every step is a click on the real page, and the outcome is what the page shows
// (and what the program saved). Needs ORLO_VPN_BIN (the program or its bin folder):
// without it, or without the program there, the suite fails with the reason.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const { launchBrowser, screenshot } = require('./support/browser');
const { locateProgram, Program } = require('./support/program');
const { waitFor } = require('./support/wait');
const { VERSION } = require('./support/project_version');

const found = locateProgram();

// What the stand-in core reports (its knobs file in the data folder, read when it
// starts): rates, a latency, and recent connections, one host full of markup characters.
const TRICKY_HOST = `cdn"<x>&'.example.net`;
const CORE_KNOBS = {
  defaultDelay: 87,
  traffic: { up: 2048, down: 3 * 1048576, intervalMs: 200 },
  connections: [
    { id: '1', metadata: { host: TRICKY_HOST, destinationIP: '' }, chains: ['PROXY'], rule: 'Match' },
    { id: '2', metadata: { host: 'video.example.org', destinationIP: '' }, chains: ['DIRECT'], rule: 'Match' },
  ],
};

// Waits until the element's text is `want`; on time-out the message shows what it was.
async function waitText(page, id, want, timeout = 30000) {
  try {
    await page.waitForFunction(([i, w]) => document.getElementById(i).textContent === w, [id, want], { timeout });
  } catch (e) {
    const got = await page.evaluate((i) => document.getElementById(i).textContent, id);
    const err = await page.evaluate(() => document.getElementById('mainErr').textContent);
    throw new Error(`#${id} reads "${got}", not "${want}" (error line: "${err}")`);
  }
}

// Whether the core's document holds `line` as one of its rule lines ("  - " + line).
function documentHasRule(program, line) {
  return program.readFile('config.yaml').split('\n').includes(`  - ${line}`);
}

// A missing program is a failure with the reason, never a skip that reads as a pass.
if (found.missing) {
  it('control page on the native program', () => {
    assert.fail(`the program to test is missing: ${found.missing}`);
  });
} else describe('control page on the native program', () => {
  let browser;
  let program;
  let page;
  let url;

  before(async () => {
    program = new Program(found);
    url = await program.start();
    fs.mkdirSync(program.dataDir, { recursive: true });
    fs.writeFileSync(path.join(program.dataDir, 'testcore.json'), JSON.stringify(CORE_KNOBS));
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => lastState !== null, null, { timeout: 10000 });
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) {
      const how = await program.stop();
      program.cleanup();
      assert.equal(how.code, 0, `the program ends with status 0 on SIGTERM\n${program.output()}`);
    }
  });

  it('starts idle', async () => {
    await waitText(page, 'tvStatus', '未连接');
    assert.equal(await page.textContent('#btnPower'), '开启');
    assert.equal(await page.textContent('#latTxt'), '离线');
    assert.equal(await page.textContent('#mainErr'), '');
  });

  it("shows in the settings dialog the version it was built with", async () => {
    await page.click('#btnSettings');
    assert.equal(await page.textContent('#modalSettings #appVersion'), `版本 ${VERSION}`);
    await page.click('#modalSettings .js-close');
  });

  it('connects through the power button and shows the connected state', async () => {
    await page.click('#btnPower');
    await waitText(page, 'tvStatus', '已连接');
    assert.equal(await page.textContent('#btnPower'), '断开');
    assert.equal(await page.isDisabled('#btnPower'), false);
    await waitText(page, 'latTxt', '87 ms', 10000);
    await waitText(page, 'spUp', '↑ 2 KB/s', 10000);
    await waitText(page, 'spDown', '↓ 3.0 MB/s', 10000);
    assert.equal(await page.textContent('#mainErr'), '');
    assert.equal(documentHasRule(program, 'DOMAIN-SUFFIX,e2e.example.com,PROXY'), false, 'no rule of the test yet');
    await screenshot(page, 'e2e-connected');
  });

  it('switches the mode and saves it', async () => {
    await page.click('#mGlobal');
    await page.waitForFunction(() => document.getElementById('mGlobal').classList.contains('active'));
    assert.equal(JSON.parse(program.readFile('app_config.json')).mode, 'global');
    await page.click('#mRule');
    await page.waitForFunction(() => document.getElementById('mRule').classList.contains('active'));
    assert.equal(JSON.parse(program.readFile('app_config.json')).mode, 'rule');
  });

  // After the mode switch, so the configuration file exists.
  it('exports the diagnostics into the download folder: a zip unzip accepts, holding no secret', async () => {
    await page.click('#btnSettings');
    await page.click('#btnLogs');
    await page.waitForFunction(() => document.getElementById('diagResult').textContent.startsWith('日志文件夹：'));
    assert.equal(await page.textContent('#diagResult'), '日志文件夹：' + path.join(program.dataDir, 'logs'));
    await page.click('#btnDiag');
    await page.waitForFunction(() => document.getElementById('diagResult').textContent.startsWith('诊断信息已保存到：'),
      null, { timeout: 30000 });
    const zip = (await page.textContent('#diagResult')).slice('诊断信息已保存到：'.length);
    await page.click('#modalSettings .js-close');
    assert.equal(path.dirname(zip), program.downloads);
    assert.match(path.basename(zip), /^OrloVPN-diagnostics-\d{8}-\d{6}\.zip$/);

    execFileSync('unzip', ['-tq', zip]); // throws unless every entry tests good
    const names = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).trim().split('\n');
    assert.deepEqual(names, ['OrloVPN.log', 'core.log', 'app_config.json', 'config.yaml', 'system.txt']);
    const token = new URL(url).searchParams.get('token');
    const secret = /^secret: (\S+)$/m.exec(program.readFile('config.yaml'))[1];
    for (const name of names) {
      const bytes = execFileSync('unzip', ['-p', zip, name], { encoding: 'latin1', maxBuffer: 8 << 20 });
      assert.ok(bytes.length > 0, `${name} is empty`);
      for (const s of [token, secret]) assert.equal(bytes.includes(s), false, `${name} holds a secret`);
    }
    const log = execFileSync('unzip', ['-p', zip, 'OrloVPN.log'], { encoding: 'utf8' });
    assert.match(log, /INFO  \d+ connect #1: connected in \d+ ms/);
  });

  it('adds and removes a rule from the rules dialog while connected', async () => {
    await page.click('#btnRules');
    await page.fill('#rulePat', '  e2e.example.com ');
    await page.selectOption('#ruleAct', 'PROXY');
    await page.click('#btnAddRule');
    await page.waitForFunction(() => document.getElementById('rulesList').textContent.includes('e2e.example.com'));
    assert.equal(await page.$eval('#rulesList .text', (e) => e.textContent), '[代理] e2e.example.com');
    assert.equal(await page.inputValue('#rulePat'), '');
    const saved = JSON.parse(program.readFile('app_config.json'));
    assert.deepEqual(saved.customRules, [{ pattern: 'e2e.example.com', action: 'PROXY' }], 'the rule is saved');
    // Connected: the core's document was written again with the rule in it.
    const line = 'DOMAIN-SUFFIX,e2e.example.com,PROXY';
    await waitFor(() => documentHasRule(program, line), `"${line}" in config.yaml`, 10000);

    await page.click('#rulesList .item button');
    await page.waitForFunction(() => document.getElementById('rulesList').textContent === '暂无自定义规则');
    await waitFor(() => !documentHasRule(program, line), `"${line}" gone from config.yaml`, 10000);
    await page.click('#modalRules .js-close');
    assert.equal(await page.textContent('#btnRules'), '附属规则 (0)');
  });

  it("makes one of the core's connections direct from the rules dialog", async () => {
    await page.click('#btnRules');
    await page.waitForFunction(() => document.querySelectorAll('#connsList .item').length === 2);
    const hosts = await page.$$eval('#connsList .host', (els) => els.map((e) => e.textContent));
    assert.deepEqual(hosts, [TRICKY_HOST, 'video.example.org']);

    await page.click('#connsList .item:first-child button');
    await page.waitForFunction(() => document.querySelectorAll('#rulesList .item').length === 1);
    assert.equal(await page.$eval('#rulesList .text', (e) => e.textContent), `[直连] ${TRICKY_HOST}`);
    const rules = JSON.parse(program.readFile('app_config.json')).customRules;
    assert.deepEqual(rules, [{ pattern: TRICKY_HOST, action: 'DIRECT' }]);
    const line = `DOMAIN-SUFFIX,${TRICKY_HOST},DIRECT`;
    await waitFor(() => documentHasRule(program, line), `"${line}" in config.yaml`, 10000);
    // The rule edit reloads the core while connected; the connection stays up.
    await page.evaluate(() => poll());
    assert.equal(await page.textContent('#tvStatus'), '已连接');
    await screenshot(page, 'e2e-rules-dialog');

    await page.click('#rulesList .item button');
    await page.waitForFunction(() => document.getElementById('rulesList').textContent === '暂无自定义规则');
    await page.click('#modalRules .js-close');
  });

  it('disconnects through the power button', async () => {
    await page.click('#btnPower');
    await waitText(page, 'tvStatus', '未连接');
    assert.equal(await page.textContent('#btnPower'), '开启');
    assert.equal(await page.textContent('#latTxt'), '离线');
    assert.equal(await page.textContent('#spUp'), '↑ 0 B/s');
  });
});

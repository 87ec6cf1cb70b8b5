'use strict';
// The control page on its own: the real assets/ui.html served by a stand-in API whose
// state the tests set, in headless Chromium at the program's window size. The page's
// timers run on a paused clock, so a poll happens only where a test asks for one and
// "the page polls after this action" can be checked by counting state requests.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { launchBrowser, screenshot, VIEWPORT } = require('./support/browser');
const { axeViolations } = require('./support/axe');
const { FakeApi, TOKEN } = require('./support/fake_api');
const { VERSION } = require('./support/project_version');
const { waitFor, pause } = require('./support/wait');

const STATE = '/local/api/state';
const RULES = '/local/api/rules';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// A fresh stand-in API and page; resolves after the first poll has rendered (unless
// the state is held back by the caller through options.hold). options.rates: the
// up and down rates of the first state replies, one reply each.
async function openPage(t, state = {}, options = {}) {
  const api = await new FakeApi().start();
  api.setState(state);
  if (options.rates) api.rates = options.rates.slice();
  if (options.hold) api.holdState();
  const page = await browser.newPage();
  t.after(async () => { await page.close(); await api.stop(); });
  if (options.colorScheme) await page.emulateMedia({ colorScheme: options.colorScheme });
  await page.clock.install({ time: new Date('2025-01-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2025-01-01T00:00:01Z'));
  await page.goto(api.url);
  if (!options.hold) {
    await page.waitForFunction(() => lastState !== null);
    await settle(page);
  }
  return { api, page };
}

// Replaces the served state and lets the page render it, transitions finished.
async function show(api, page, state) {
  api.setState(state);
  await page.evaluate(() => poll());
  await settle(page);
}

// Waits for the page's running transitions (switch knob, quota bar) to end.
function settle(page) {
  return page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
}

function text(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}

async function texts(page, ids) {
  const out = {};
  for (const id of ids) out[id] = await text(page, id);
  return out;
}

function css(page, selector, property) {
  return page.evaluate(([s, p]) => getComputedStyle(document.querySelector(s))[p], [selector, property]);
}

function isOpen(page, id) {
  return page.evaluate((i) => getComputedStyle(document.getElementById(i)).display !== 'none', id);
}

// Clicks and waits until the stand-in has seen `count` requests to `path`.
async function clickAndWait(api, page, selector, path, count = 1) {
  const before = api.calls(path).length;
  await page.click(selector);
  await waitFor(() => api.calls(path).length >= before + count, `${count} request(s) to ${path}`);
}

describe('control page', () => {
  it('shows the initial texts and keeps both dialogs shut until a state arrived', async (t) => {
    const { api, page } = await openPage(t, { launchAtLogin: true }, { hold: true });
    await waitFor(() => api.calls(STATE).length === 1, 'the first state request');

    assert.deepEqual(await texts(page, ['latTxt', 'btnPower', 'tvStatus', 'spUp', 'spDown', 'qReset',
      'qUsed', 'qRem', 'mRule', 'mGlobal', 'tunSub', 'btnRules', 'btnLan', 'mainErr']), {
      latTxt: '离线', btnPower: '开启', tvStatus: '未连接', spUp: '↑ 0 B/s', spDown: '↓ 0 B/s',
      qReset: '每月 4 日重置', qUsed: '已用 0 B', qRem: '剩余 6.00 TB', mRule: '智能分流',
      mGlobal: '全局模式', tunSub: '当前为系统代理模式（免管理员权限）', btnRules: '附属规则 (0)',
      btnLan: '局域网共享', mainErr: '',
    });
    assert.equal(await page.title(), 'Orlo VPN');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');

    await page.click('#btnSettings');
    await page.click('#btnRules');
    assert.equal(await isOpen(page, 'modalSettings'), false);
    assert.equal(await isOpen(page, 'modalRules'), false);
    assert.equal(api.calls('/local/api/connections').length, 0);

    api.releaseState();
    await page.waitForFunction(() => lastState !== null);
    await page.click('#btnSettings');
    assert.equal(await isOpen(page, 'modalSettings'), true);
    assert.equal(await page.isChecked('#chkAuto'), true);
  });

  it('renders every field of the first state', async (t) => {
    const { page } = await openPage(t, {
      isConnected: true, statusMessage: '已连接', errorMessage: '内核启动失败: x',
      latencyMs: 87, upSpeed: 1536, downSpeed: 3 * 1048576, mode: 'global',
      tunEnabled: true, isElevated: true, allowLan: true,
      customRules: [{ pattern: 'a.com', action: 'DIRECT' }, { pattern: 'b.com', action: 'PROXY' },
        { pattern: '1.2.3.4', action: 'DIRECT' }],
      quota: { used_bytes: 1500000000000, quota_bytes: 6000000000000, remaining_bytes: 4500000000000,
        reset_day: 4, days_remaining: 12 },
    });
    assert.deepEqual(await texts(page, ['btnPower', 'tvStatus', 'spUp', 'spDown', 'latTxt', 'qUsed', 'qRem',
      'qReset', 'tunSub', 'btnRules', 'btnLan', 'mainErr']), {
      btnPower: '断开', tvStatus: '已连接', spUp: '↑ 2 KB/s', spDown: '↓ 3.0 MB/s', latTxt: '87 ms',
      qUsed: '已用 1.50 TB', qRem: '剩余 4.50 TB', qReset: '每月 4 日重置 · 剩 12 天',
      tunSub: '虚拟网卡已获管理员权限', btnRules: '附属规则 (3)', btnLan: '局域网已开 (17890)',
      mainErr: '内核启动失败: x',
    });
    assert.equal(await page.evaluate(() => document.getElementById('qBar').style.width), '25%');
    assert.equal(await page.isChecked('#chkTun'), true);
    assert.equal(await page.evaluate(() => document.getElementById('mGlobal').classList.contains('active')), true);
  });

  it('polls once at load and then once a second, also while a dialog is open', async (t) => {
    const { api, page } = await openPage(t);
    assert.equal(api.calls(STATE).length, 1);
    await page.clock.runFor(1000);
    await waitFor(() => api.calls(STATE).length === 2, 'the second poll');
    await page.click('#btnSettings');
    await page.clock.runFor(3000);
    await waitFor(() => api.calls(STATE).length === 5, 'three more polls');
    await pause(100);
    assert.equal(api.calls(STATE).length, 5);
  });

  it('polls at once when it comes back into view, not while it is hidden', async (t) => {
    const { api, page } = await openPage(t);
    assert.equal(api.calls(STATE).length, 1);
    // What the window host's hiding and showing of the control does to the document.
    const setHidden = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    await pause(100);
    assert.equal(api.calls(STATE).length, 1, 'no poll on hiding');
    await setHidden(false);
    await waitFor(() => api.calls(STATE).length === 2, 'a poll on showing, with the clock standing still');
  });

  it('gives the power button its idle, busy and connected look', async (t) => {
    const { api, page } = await openPage(t);
    const cases = [
      { state: {}, text: '开启', disabled: false, ring: 'rgb(229, 231, 235)', opacity: '1' },
      { state: { isBusy: true, statusMessage: '正在启动…' }, text: '连接中', disabled: true,
        ring: 'rgb(229, 231, 235)', opacity: '0.5', cursor: 'wait' },
      { state: { isConnected: true, statusMessage: '已连接' }, text: '断开', disabled: false,
        ring: 'rgb(22, 163, 74)', opacity: '1', fill: 'rgba(34, 197, 94, 0.14)', color: 'rgb(17, 127, 58)' },
    ];
    for (const c of cases) {
      await show(api, page, c.state);
      const label = JSON.stringify(c.state);
      assert.equal(await text(page, 'btnPower'), c.text, label);
      assert.equal(await page.isDisabled('#btnPower'), c.disabled, label);
      assert.equal(await css(page, '#btnPower', 'borderTopColor'), c.ring, label);
      assert.equal(await css(page, '#btnPower', 'opacity'), c.opacity, label);
      assert.equal(await text(page, 'tvStatus'), c.state.statusMessage || '未连接', label);
      if (c.cursor) assert.equal(await css(page, '#btnPower', 'cursor'), c.cursor, label);
      if (c.fill) assert.equal(await css(page, '#btnPower', 'backgroundColor'), c.fill, label);
      if (c.color) assert.equal(await css(page, '#btnPower', 'color'), c.color, label);
    }
  });

  it('shows the latency pill by connection and measurement', async (t) => {
    const { api, page } = await openPage(t);
    const grey = 'rgb(156, 163, 175)';
    const green = 'rgb(22, 163, 74)';
    const cases = [
      [{ isConnected: false, latencyMs: 120 }, '离线', grey],
      [{ isConnected: true, latencyMs: null }, '测速', green],
      [{ isConnected: true, latencyMs: 0 }, '测速', green],
      [{ isConnected: true, latencyMs: 245 }, '245 ms', green],
    ];
    for (const [state, want, dot] of cases) {
      await show(api, page, state);
      assert.equal(await text(page, 'latTxt'), want, JSON.stringify(state));
      assert.equal(await css(page, '#latDot', 'backgroundColor'), dot, JSON.stringify(state));
    }
  });

  it('marks the segment of the mode, and none for an unknown mode', async (t) => {
    const { api, page } = await openPage(t);
    for (const [mode, active] of [['rule', ['mRule']], ['global', ['mGlobal']], ['direct', []], ['', []]]) {
      await show(api, page, { mode });
      const got = await page.evaluate(() => [...document.querySelectorAll('.seg .active')].map((e) => e.id));
      assert.deepEqual(got, active, `mode ${JSON.stringify(mode)}`);
    }
  });

  it('shows the TUN switch with its three sub-texts', async (t) => {
    const { api, page } = await openPage(t);
    const cases = [
      [{ tunEnabled: false, isElevated: true }, false, '当前为系统代理模式（免管理员权限）'],
      [{ tunEnabled: true, isElevated: false }, true, '开启后将请求一次管理员权限'],
      [{ tunEnabled: true, isElevated: true }, true, '虚拟网卡已获管理员权限'],
    ];
    for (const [state, checked, sub] of cases) {
      await show(api, page, state);
      assert.equal(await page.isChecked('#chkTun'), checked, JSON.stringify(state));
      assert.equal(await text(page, 'tunSub'), sub, JSON.stringify(state));
    }
    // The knob sits 18 px further right when on.
    const knob = () => page.evaluate(() => getComputedStyle(document.querySelector('#chkTun + .track'), '::after').transform);
    assert.equal(await knob(), 'matrix(1, 0, 0, 1, 18, 0)');
  });

  it('sends each main-view control as its request, polling afterwards only where it should', async (t) => {
    const { api, page } = await openPage(t);
    const cases = [
      ['#btnPower', '/local/api/toggle', {}, true],
      ['#mGlobal', '/local/api/mode', { mode: 'global' }, true],
      ['#mRule', '/local/api/mode', { mode: 'rule' }, true],
      ['#chkTun', '/local/api/tun', { enabled: true }, true],
      ['#btnLan', '/local/api/lan', {}, true],
      ['#btnLatency', '/local/api/latency', {}, false],
      ['#btnQuota', '/local/api/quota', {}, false],
    ];
    for (const [selector, path, body, polls] of cases) {
      api.clear();
      await clickAndWait(api, page, selector, path);
      assert.deepEqual(api.bodies(path), [body], selector);
      if (polls) {
        await waitFor(() => api.calls(STATE).length === 1, `a poll after ${selector}`);
      } else {
        await pause(150);
        assert.equal(api.calls(STATE).length, 0, `no poll after ${selector}`);
      }
    }
  });

  it('shows the proxy taken over under the status while connected, and its button takes it back', async (t) => {
    const { api, page } = await openPage(t, { isConnected: true, statusMessage: '已连接' });
    const line = () => page.evaluate(() => {
      const el = document.getElementById('proxyTaken');
      return el.hidden || getComputedStyle(el).display === 'none' ? null : el.textContent;
    });
    assert.equal(await line(), null, 'the proxy is the program\'s');

    await show(api, page, { isConnected: true, statusMessage: '已连接', proxyTakenOver: true });
    assert.equal(await line(), '系统代理已被其他程序更改重新接管');
    const below = await page.evaluate(() => document.getElementById('proxyTaken').getBoundingClientRect().top >=
      document.getElementById('tvStatus').getBoundingClientRect().bottom);
    assert.ok(below, 'the line sits under the status');
    assert.equal(await page.getByRole('button', { name: '重新接管', exact: true }).count(), 1);

    api.clear();
    await clickAndWait(api, page, '#btnReclaim', '/local/api/reclaim');
    assert.deepEqual(api.bodies('/local/api/reclaim'), [{}]);
    assert.equal(api.calls('/local/api/reclaim')[0].method, 'POST');
    await waitFor(() => api.calls(STATE).length === 1, 'a poll after the button');

    await show(api, page, { isConnected: true, statusMessage: '已连接', proxyTakenOver: false });
    assert.equal(await line(), null, 'taken back: the line goes');
    // Only while connected (a disconnect hands the proxy back anyway).
    await show(api, page, { isConnected: false, statusMessage: '未连接', proxyTakenOver: true });
    assert.equal(await line(), null, 'not connected');
  });

  it('renders the quota card from the document, the error alone, or leaves it', async (t) => {
    const { api, page } = await openPage(t);
    const doc = (used, quota) => ({ used_bytes: used, quota_bytes: quota, remaining_bytes: 0, reset_day: 1, days_remaining: 3 });
    const bars = [
      [doc(0, 0), '0%'],
      [doc(1, 0), '100%'],
      [doc(1234, 1000000), '0.12%'],
      [doc(7e12, 6e12), '100%'],
      [doc(-5, 100), '0%'],
    ];
    for (const [quota, width] of bars) {
      await show(api, page, { quota });
      assert.equal(await page.evaluate(() => document.getElementById('qBar').style.width), width, JSON.stringify(quota));
    }

    await show(api, page, { quota: { used_bytes: 999999, quota_bytes: 6e12, remaining_bytes: 5999999000001,
      reset_day: 15, days_remaining: 0 } });
    const good = await texts(page, ['qUsed', 'qRem', 'qReset']);
    assert.deepEqual(good, { qUsed: '已用 1000.00 KB', qRem: '剩余 6.00 TB', qReset: '每月 15 日重置 · 剩 0 天' });
    const heading = await page.evaluate(() => document.querySelector('.card .label').textContent);
    assert.equal(heading, '月度流量 (6 TB)');

    await show(api, page, { quota: null, quotaError: '刷新失败' });
    assert.deepEqual(await texts(page, ['qUsed', 'qRem', 'qReset']), { ...good, qRem: '刷新失败' });

    await show(api, page, { quota: null, quotaError: '' });
    assert.deepEqual(await texts(page, ['qUsed', 'qRem', 'qReset']), { ...good, qRem: '刷新失败' });
    assert.equal(await page.evaluate(() => document.getElementById('qBar').style.width), '0%');

    // A document and an error together: the document wins.
    await show(api, page, { quota: doc(5, 10), quotaError: '流量接口异常' });
    assert.equal(await text(page, 'qRem'), '剩余 0 B');
  });

  it('formats bytes and speeds', async (t) => {
    const { page } = await openPage(t);
    const bytes = [
      [undefined, '0 B'], [null, '0 B'], ['', '0 B'], [0, '0 B'], [999, '999 B'], [1000, '1.00 KB'],
      [999999, '1000.00 KB'], [1500000, '1.50 MB'], [2.5e9, '2.50 GB'], [6e12, '6.00 TB'], [1e16, '10000.00 TB'],
    ];
    const speeds = [
      [undefined, '0 B/s'], [0, '0 B/s'], [1023, '1023 B/s'], [1024, '1 KB/s'], [1536, '2 KB/s'],
      [1048575, '1024 KB/s'], [1048576, '1.0 MB/s'], [5 * 1048576 + 104858, '5.1 MB/s'],
    ];
    const got = await page.evaluate(([b, s]) => [b.map(([v]) => fmtBytes(v)), s.map(([v]) => fmtSpeed(v))],
      [bytes, speeds]);
    assert.deepEqual(got[0], bytes.map(([, want]) => want));
    assert.deepEqual(got[1], speeds.map(([, want]) => want));
    assert.equal(await page.evaluate(() => esc(`a&b<c>"d'e`)), 'a&amp;b&lt;c&gt;&quot;d&#39;e');
    assert.equal(await page.evaluate(() => esc(undefined)), '');
  });

  it('opens the settings dialog with the state and closes it by backdrop or 完成 only', async (t) => {
    const { api, page } = await openPage(t, { launchAtLogin: false });
    await page.click('#btnSettings');
    assert.equal(await isOpen(page, 'modalSettings'), true);
    assert.equal(await page.isChecked('#chkAuto'), false);

    // A poll never touches the open dialog's switch.
    await show(api, page, { launchAtLogin: true });
    assert.equal(await page.isChecked('#chkAuto'), false);

    api.clear();
    await clickAndWait(api, page, '#modalSettings .switch', '/local/api/autostart');
    assert.deepEqual(api.bodies('/local/api/autostart'), [{ enabled: true }]);
    await pause(150);
    assert.equal(api.calls(STATE).length, 0, 'no poll after the launch-at-login switch');

    await page.click('#modalSettings h2');
    assert.equal(await isOpen(page, 'modalSettings'), true, 'a click inside the card keeps it open');
    await page.mouse.click(5, 5);
    assert.equal(await isOpen(page, 'modalSettings'), false, 'a click on the backdrop closes it');

    await page.click('#btnSettings');
    assert.equal(await page.isChecked('#chkAuto'), true, 'reopening reads the latest state');
    await page.click('#modalSettings .js-close');
    assert.equal(await isOpen(page, 'modalSettings'), false);
  });

  it('opens the log folder and exports the diagnostics from the settings dialog, showing the path or the error', async (t) => {
    const { api, page } = await openPage(t);
    await page.click('#btnSettings');
    const logs = 'C:\\Users\\小明\\AppData\\Local\\OrloVPN\\logs';
    api.answers['/local/api/logfolder'] = { ok: true, path: logs, opened: true };
    api.clear();
    await clickAndWait(api, page, '#btnLogs', '/local/api/logfolder');
    const call = api.calls('/local/api/logfolder')[0];
    assert.equal(call.method, 'POST');
    assert.equal(call.headers['x-local-token'], TOKEN);
    await page.waitForFunction(() => document.getElementById('diagResult').textContent !== '');
    assert.equal(await text(page, 'diagResult'), '已打开日志文件夹：' + logs);

    // Linux: nothing opens, the path is what the user gets.
    api.answers['/local/api/logfolder'] = { ok: true, path: '/home/u/.config/OrloVPN/logs', opened: false };
    await clickAndWait(api, page, '#btnLogs', '/local/api/logfolder');
    await page.waitForFunction(() => document.getElementById('diagResult').textContent.startsWith('日志文件夹：'));
    assert.equal(await text(page, 'diagResult'), '日志文件夹：/home/u/.config/OrloVPN/logs');

    // The export takes a moment: the line says so until the path comes.
    const zip = 'C:\\Users\\小明\\Downloads\\OrloVPN-diagnostics-20250101-000001.zip';
    api.answers['/local/api/diagnostics'] = { ok: true, path: zip };
    const release = api.hold('/local/api/diagnostics');
    await clickAndWait(api, page, '#btnDiag', '/local/api/diagnostics');
    assert.equal(await text(page, 'diagResult'), '正在导出诊断信息…');
    release();
    await page.waitForFunction(() => document.getElementById('diagResult').textContent.startsWith('诊断信息已保存到'));
    assert.equal(await text(page, 'diagResult'), '诊断信息已保存到：' + zip);
    assert.equal(await page.evaluate(() => document.getElementById('diagResult').classList.contains('error')), false);

    // A failure is said in the program's words, in the error colour; a broken reply too.
    api.answers['/local/api/diagnostics'] = { ok: false, error: '导出诊断信息失败：磁盘空间不足' };
    await clickAndWait(api, page, '#btnDiag', '/local/api/diagnostics');
    await page.waitForFunction(() => document.getElementById('diagResult').classList.contains('error'));
    assert.equal(await text(page, 'diagResult'), '导出诊断信息失败：磁盘空间不足');
    assert.equal(await css(page, '#diagResult', 'color'), await css(page, '#mainErr', 'color'));
    api.refuse.add('/local/api/diagnostics');
    await clickAndWait(api, page, '#btnDiag', '/local/api/diagnostics');
    await page.waitForFunction(() => document.getElementById('diagResult').textContent === '导出诊断信息失败');
    assert.equal(await isOpen(page, 'modalSettings'), true, 'the dialog stays open throughout');
  });

  it("shows the program's version on a quiet line at the foot of the settings dialog", async (t) => {
    const { page } = await openPage(t);
    await page.click('#btnSettings');
    const got = await page.evaluate(() => {
      const card = document.querySelector('#modalSettings .modal');
      const line = card.lastElementChild;
      const style = getComputedStyle(line);
      const row = document.getElementById('chkAuto').closest('.row').getBoundingClientRect();
      const box = line.getBoundingClientRect();
      return {
        id: line.id, text: line.textContent, fontSize: style.fontSize, textAlign: style.textAlign,
        muted: style.color === getComputedStyle(document.getElementById('qRem')).color,
        belowTheSwitch: box.top >= row.bottom && box.height > 0,
      };
    });
    assert.deepEqual(got, {
      id: 'appVersion', text: `版本 ${VERSION}`, fontSize: '11px', textAlign: 'center', muted: true, belowTheSwitch: true,
    });
  });

  it('adds rules trimmed, clears the input, re-renders, and sends nothing for blanks', async (t) => {
    const { api, page } = await openPage(t);
    await page.click('#btnRules');
    assert.equal(await isOpen(page, 'modalRules'), true);
    assert.equal(await text(page, 'rulesList'), '暂无自定义规则');
    assert.equal(await page.getAttribute('#rulePat', 'placeholder'), '域名或 IP/CIDR（如 example.com）');
    assert.equal(await page.inputValue('#ruleAct'), 'DIRECT');

    api.clear();
    await page.fill('#rulePat', '  foo.example.org \t');
    await page.selectOption('#ruleAct', 'PROXY');
    await clickAndWait(api, page, '#btnAddRule', RULES);
    await page.waitForFunction(() => document.getElementById('rulesList').textContent.includes('foo'));
    assert.deepEqual(api.bodies(RULES), [{ action: 'add', pattern: 'foo.example.org', ruleAction: 'PROXY' }]);
    assert.equal(await page.inputValue('#rulePat'), '');
    assert.equal(await text(page, 'rulesList'), '[代理] foo.example.org删除');
    assert.equal(await text(page, 'btnRules'), '附属规则 (1)');

    api.clear();
    await page.fill('#rulePat', '   ');
    await page.click('#btnAddRule');
    await page.press('#rulePat', 'Enter');
    await pause(150);
    assert.equal(api.calls(RULES).length, 0);

    // A refused add stops there: the text stays and no poll follows.
    api.refuse.add(RULES);
    api.clear();
    await page.fill('#rulePat', 'keep.me');
    await clickAndWait(api, page, '#btnAddRule', RULES);
    await pause(150);
    assert.equal(await page.inputValue('#rulePat'), 'keep.me');
    assert.equal(api.calls(STATE).length, 0);
  });

  it('sets the rule check boxes on opening and sends both with either change', async (t) => {
    const { api, page } = await openPage(t, { bypassAppleCN: true, blockQuic: false });
    await page.click('#btnRules');
    assert.equal(await page.isChecked('#chkApple'), true);
    assert.equal(await page.isChecked('#chkQuic'), false);

    api.clear();
    await clickAndWait(api, page, '#chkQuic', RULES);
    await waitFor(() => api.calls(STATE).length === 1, 'a poll after the flags');
    await clickAndWait(api, page, '#chkApple', RULES);
    assert.deepEqual(api.bodies(RULES), [
      { action: 'flags', bypassAppleCN: true, blockQuic: true },
      { action: 'flags', bypassAppleCN: false, blockQuic: true },
    ]);

    // A poll while the dialog is open leaves the boxes and the rule list as they are.
    await show(api, page, { bypassAppleCN: true, blockQuic: false, customRules: [{ pattern: 'elsewhere.com', action: 'DIRECT' }] });
    assert.equal(await page.isChecked('#chkApple'), false);
    assert.equal(await page.isChecked('#chkQuic'), true);
    assert.equal(await text(page, 'rulesList'), '暂无自定义规则');
    assert.equal(await text(page, 'btnRules'), '附属规则 (1)');
  });

  it('lists rules with markup characters literally and removes exactly the stored text', async (t) => {
    const tricky = `a<b>&"'.com`;
    const script = `<img src=x onerror="window.__pwned=1">`;
    const { api, page } = await openPage(t, { customRules: [
      { pattern: tricky, action: 'DIRECT' },
      { pattern: script, action: 'PROXY' },
      { pattern: `x'); delRule('y`, action: 'REJECT' },
    ] });
    await page.click('#btnRules');
    const rows = await page.$$eval('#rulesList .item .text', (els) => els.map((e) => e.textContent));
    assert.deepEqual(rows, [`[直连] ${tricky}`, `[代理] ${script}`, `[代理] x'); delRule('y`]);
    assert.equal(await page.$$eval('#rulesList img, #rulesList b', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    for (const [index, pattern] of [[2, `x'); delRule('y`], [1, script], [0, tricky]]) {
      api.clear();
      await clickAndWait(api, page, `#rulesList .item:nth-child(${index + 1}) button`, RULES);
      assert.deepEqual(api.bodies(RULES), [{ action: 'remove', pattern }]);
      await page.waitForFunction((n) => document.querySelectorAll('#rulesList .item').length === n, index);
    }
    assert.equal(await text(page, 'rulesList'), '暂无自定义规则');
  });

  it('lists recent connections and makes a host direct exactly as given', async (t) => {
    const { api, page } = await openPage(t);
    api.connections = [];
    await page.click('#btnRules');
    await page.waitForFunction(() => document.getElementById('connsList').textContent !== '');
    assert.equal(await text(page, 'connsList'), '连接后可查看实时域名');

    const tricky = `q"<u>&'.example.net`;
    const long = 'very-long-subdomain-'.repeat(12) + 'example.com';
    api.connections = [{ host: tricky, rule: 'Match', chain: 'PROXY' }, { host: long }];
    api.clear();
    await clickAndWait(api, page, '#btnConns', '/local/api/connections');
    await page.waitForFunction(() => document.querySelectorAll('#connsList .item').length === 2);
    const hosts = await page.$$eval('#connsList .host', (els) => els.map((e) => e.textContent));
    assert.deepEqual(hosts, [tricky, long]);
    assert.equal(await page.$$eval('#connsList u', (els) => els.length), 0);
    // The long host is cut with an ellipsis inside its row, its button still in view.
    const cut = await page.evaluate(() => {
      const row = document.querySelectorAll('#connsList .item')[1];
      const host = row.querySelector('.host');
      const list = document.getElementById('connsList').getBoundingClientRect();
      return { clipped: host.scrollWidth > host.clientWidth,
        ellipsis: getComputedStyle(host).textOverflow,
        buttonInside: row.querySelector('button').getBoundingClientRect().right <= list.right };
    });
    assert.deepEqual(cut, { clipped: true, ellipsis: 'ellipsis', buttonInside: true });

    api.clear();
    await clickAndWait(api, page, '#connsList .item:first-child button', RULES);
    assert.deepEqual(api.bodies(RULES), [{ action: 'add', pattern: tricky, ruleAction: 'DIRECT' }]);
    await page.waitForFunction(() => document.querySelectorAll('#rulesList .item').length === 1);
    assert.equal(await page.$eval('#rulesList .text', (e) => e.textContent), `[直连] ${tricky}`);

    // A reply without the list reads as no connections.
    api.connections = undefined;
    await clickAndWait(api, page, '#btnConns', '/local/api/connections');
    await page.waitForFunction(() => document.getElementById('connsList').textContent === '连接后可查看实时域名');
  });

  it('closes the rules dialog on the backdrop and on 完成', async (t) => {
    const { page } = await openPage(t);
    await page.click('#btnRules');
    await page.click('#rulesList');
    assert.equal(await isOpen(page, 'modalRules'), true);
    await page.mouse.click(VIEWPORT.width - 4, VIEWPORT.height - 4);
    assert.equal(await isOpen(page, 'modalRules'), false);
    await page.click('#btnRules');
    await page.click('#modalRules .js-close');
    assert.equal(await isOpen(page, 'modalRules'), false);
  });

  it('sends the token on every request, actions as JSON POSTs and reads as GETs', async (t) => {
    const { api, page } = await openPage(t, { customRules: [{ pattern: 'r.com', action: 'DIRECT' }] });
    api.connections = [{ host: 'h.com' }];
    for (const sel of ['#btnPower', '#mGlobal', '#chkTun', '#btnLan', '#btnLatency', '#btnQuota']) await page.click(sel);
    await page.click('#btnSettings');
    await page.click('#modalSettings .switch');
    await page.click('#modalSettings .js-close');
    await page.click('#btnRules');
    await page.fill('#rulePat', 'n.com');
    await page.click('#btnAddRule');
    await page.click('#chkQuic');
    await page.waitForSelector('#connsList .item button');
    await page.click('#connsList .item button');
    await page.click('#rulesList .item button');
    await waitFor(() => api.calls(RULES).length === 4, 'four rule edits');

    const reads = new Set([STATE, '/local/api/connections']);
    const seen = new Set(api.requests.map((r) => r.path));
    for (const p of ['toggle', 'mode', 'tun', 'lan', 'latency', 'quota', 'autostart', 'rules', 'state', 'connections']) {
      assert.ok(seen.has(`/local/api/${p}`), `a request to ${p}`);
    }
    for (const r of api.requests) {
      assert.equal(r.headers['x-local-token'], TOKEN, r.path);
      if (reads.has(r.path)) {
        assert.equal(r.method, 'GET', r.path);
        assert.equal(r.body, '', r.path);
        assert.equal(r.headers['content-type'], undefined, r.path);
      } else {
        assert.equal(r.method, 'POST', r.path);
        assert.equal(r.headers['content-type'], 'application/json', r.path);
        assert.equal(typeof JSON.parse(r.body), 'object', r.path);
      }
    }
  });

  it('keeps the last rendering when a poll fails, and an action that fails does nothing more', async (t) => {
    const { api, page } = await openPage(t, { isConnected: true, statusMessage: '已连接', latencyMs: 40 });
    api.refuse.add(STATE);
    await page.evaluate(() => poll());
    assert.equal(await text(page, 'tvStatus'), '已连接');
    assert.equal(await text(page, 'latTxt'), '40 ms');

    api.refuse.delete(STATE);
    api.refuse.add('/local/api/toggle');
    api.clear();
    await clickAndWait(api, page, '#btnPower', '/local/api/toggle');
    await pause(150);
    assert.equal(api.calls(STATE).length, 0);

    // The token comes from the page URL, decoded; a wrong one is refused and the page
    // keeps its initial look.
    api.pageForAnyToken = true;
    for (const [query, sent] of [['?token=wr%2Fong', 'wr/ong'], ['', '']]) {
      const other = await browser.newPage();
      t.after(() => other.close());
      api.clear();
      await other.goto(`${api.origin}/${query}`);
      await waitFor(() => api.calls(STATE).length > 0, 'a state request');
      await pause(100);
      assert.equal(api.calls(STATE)[0].headers['x-local-token'], sent);
      assert.equal(await other.evaluate(() => lastState), null);
      assert.equal(await text(other, 'btnPower'), '开启');
      assert.equal(await text(other, 'tvStatus'), '未连接');
    }
  });

  it('uses the light and dark colour sets', async (t) => {
    const schemes = {
      light: { bg: 'rgb(244, 246, 251)', card: 'rgb(255, 255, 255)', border: 'rgb(229, 231, 235)',
        text: 'rgb(17, 24, 39)', muted: 'rgb(106, 113, 127)', blue: 'rgb(37, 99, 235)',
        green: 'rgb(22, 163, 74)', red: 'rgb(218, 38, 38)' },
      dark: { bg: 'rgb(17, 24, 39)', card: 'rgb(31, 41, 55)', border: 'rgb(55, 65, 81)',
        text: 'rgb(249, 250, 251)', muted: 'rgb(156, 163, 175)', blue: 'rgb(75, 141, 247)',
        green: 'rgb(34, 197, 94)', red: 'rgb(248, 113, 113)' },
    };
    for (const [colorScheme, c] of Object.entries(schemes)) {
      const { page } = await openPage(t, { isConnected: true, allowLan: true, tunEnabled: true,
        errorMessage: 'x', quota: { used_bytes: 1, quota_bytes: 2 } }, { colorScheme });
      const got = await page.evaluate(() => {
        const cs = (s, p) => getComputedStyle(document.querySelector(s))[p];
        return {
          bg: cs('body', 'backgroundColor'), card: cs('.card', 'backgroundColor'),
          border: cs('.card', 'borderTopColor'), text: cs('body', 'color'), muted: cs('.subtitle', 'color'),
          blue: cs('#qBar', 'backgroundColor'), green: cs('#latDot', 'backgroundColor'),
          red: cs('#mainErr', 'color'), track: cs('#chkTun + .track', 'backgroundColor'),
          link: cs('#btnQuota', 'color'), power: cs('#btnPower', 'backgroundColor'),
        };
      });
      assert.deepEqual(got, { ...c, track: c.blue, link: c.blue, power: 'rgba(34, 197, 94, 0.14)' }, colorScheme);
    }
  });

  it('fits the 420 × 650 window without cut or overlapping text', async (t) => {
    const long = {
      isConnected: true, statusMessage: '虚拟网卡已连接', latencyMs: 1234, upSpeed: 999 * 1048576,
      downSpeed: 1023 * 1048576, mode: 'global', tunEnabled: true, isElevated: false, allowLan: true,
      errorMessage: '内核启动超时，请重试或关闭 TUN 使用系统代理',
      customRules: Array.from({ length: 12 }, (_, i) => ({ pattern: `rule-${i}.example.com`, action: i % 2 ? 'PROXY' : 'DIRECT' })),
      quota: { used_bytes: 5999999999999, quota_bytes: 6e12, remaining_bytes: 1, reset_day: 28, days_remaining: 30 },
    };
    const shots = [
      ['light', {}, 'light', null],
      ['dark', {}, 'dark', null],
      ['connected', long, 'light', null],
      ['connected-dark', long, 'dark', null],
      ['rules-dialog', long, 'light', '#btnRules'],
      ['rules-dialog-dark', long, 'dark', '#btnRules'],
      ['settings-dialog', long, 'light', '#btnSettings'],
      ['settings-dialog-export', long, 'dark', '#btnSettings', '#btnDiag'],
    ];
    for (const [name, state, colorScheme, open, action] of shots) {
      const { api, page } = await openPage(t, state, { colorScheme });
      api.connections = [{ host: 'www.example.com' }, { host: 'a-really-long-host-name.cdn.example.com.edgekey.net' }];
      api.answers['/local/api/diagnostics'] = {
        ok: true, path: 'C:\\Users\\a-rather-long-user-name\\Downloads\\OrloVPN-diagnostics-20250101-000001.zip',
      };
      if (open) {
        await page.click(open);
        if (open === '#btnRules') await page.waitForSelector('#connsList .item');
      }
      if (action) {
        await page.click(action);
        await page.waitForFunction(() => document.getElementById('diagResult').textContent.startsWith('诊断信息已保存到'));
      }
      await page.evaluate(() => document.fonts.ready);
      const file = await screenshot(page, name);
      const problems = await page.evaluate(layoutProblems);
      assert.deepEqual(problems, [], `${name} (${file})`);
    }
  });
});

// ---- Traffic chart ------------------------------------------------------------

// The chart's two lines as [x, y] pairs (x: seconds on the 60-second axis, now at 60;
// y: 0 at the labelled peak, 100 at zero), the area under the down line, and the label.
// Checks on the way that each line's "now" dot sits on its newest point, or is hidden
// when there is none.
async function chart(page) {
  const got = await page.evaluate(() => {
    const pts = (id) => {
      const a = document.getElementById(id).getAttribute('points').trim();
      return a ? a.split(/\s+/).map((p) => p.split(',').map(Number)) : [];
    };
    const dot = (id) => {
      const d = document.getElementById(id);
      if (d.getAttribute('visibility') === 'hidden') return null;
      const [x1, y1, x2, y2] = ['x1', 'y1', 'x2', 'y2'].map((a) => Number(d.getAttribute(a)));
      return x1 === x2 && y1 === y2 ? [x1, y1] : 'not a dot';
    };
    return { down: pts('chartDown'), up: pts('chartUp'), area: pts('chartArea'),
      peak: document.getElementById('chartPeak').textContent,
      dots: [dot('chartDownNow'), dot('chartUpNow')] };
  });
  const newest = (line) => (line.length ? line.at(-1) : null);
  assert.deepEqual(got.dots, [newest(got.down), newest(got.up)], 'the dots mark the newest points');
  delete got.dots;
  return got;
}

// One poll a second later on the page's clock; resolves once its state has been
// rendered (the page stores each new state just before rendering it, in one go) and
// checks that the chart then holds `points` points.
async function tick(page, points) {
  await page.evaluate(() => { window.__before = lastState; });
  await page.clock.runFor(1000);
  await page.waitForFunction(() => lastState !== window.__before);
  const got = await page.evaluate(() => document.getElementById('chartDown').getAttribute('points')
    .trim().split(/\s+/).filter(Boolean).length);
  assert.equal(got, points, 'points on the chart');
}

// Where the rates of one sample a second, oldest first, belong on the chart.
function expectedLine(rates, key) {
  const peak = Math.max(...rates.flatMap((r) => [r.up, r.down]));
  return rates.map((r, i) => [60 - (rates.length - 1 - i), peak > 0 ? 100 - r[key] / peak * 100 : 100]);
}

function assertPoints(got, want, label) {
  assert.equal(got.length, want.length, `${label}: ${JSON.stringify(got)}`);
  got.forEach(([x, y], i) => {
    assert.ok(Math.abs(x - want[i][0]) < 0.011 && Math.abs(y - want[i][1]) < 0.011,
      `${label}, point ${i}: ${x},${y} is not ${want[i].join(',')}`);
  });
}

// Every box of the page outside the chart and the dialogs, as rounded rectangles (not
// the boxes that hold the chart, whose height includes it).
function layoutOutsideChart() {
  const out = [];
  const chartBox = document.getElementById('trafficChart');
  for (const el of document.querySelectorAll('body *')) {
    if (el.closest('#trafficChart, .overlay, .sr-only, script') || el.id === 'viewMain' || (chartBox && el.contains(chartBox))) continue;
    const r = el.getBoundingClientRect();
    const name = el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${el.className}`;
    out.push(`${name} ${r.x.toFixed(1)},${r.y.toFixed(1)} ${r.width.toFixed(1)}x${r.height.toFixed(1)}`);
  }
  return out;
}

describe('traffic chart', () => {
  it('starts empty, follows the polled rates over the last 60 seconds scaled to the labelled peak, and clears on disconnect', async (t) => {
    const rates = [
      { up: 0, down: 0 }, { up: 1024, down: 2048 }, { up: 512, down: 1048576 },
      { up: 65536, down: 524288 }, { up: 2048, down: 3 * 1048576 }, { up: 0, down: 1000 },
    ];
    const peaks = ['峰值 0 B/s', '峰值 2 KB/s', '峰值 1.0 MB/s', '峰值 1.0 MB/s', '峰值 3.0 MB/s', '峰值 3.0 MB/s'];
    const { api, page } = await openPage(t, { isConnected: true, statusMessage: '已连接', upSpeed: 100, downSpeed: 200 },
      { rates, hold: true });
    assert.deepEqual(await chart(page), { down: [], up: [], area: [], peak: '峰值 0 B/s' }, 'before the first state');

    api.releaseState();
    await page.waitForFunction(() => lastState !== null);
    for (let i = 0; i < rates.length; i++) {
      if (i > 0) await tick(page, i + 1);
      const seen = rates.slice(0, i + 1);
      const got = await chart(page);
      assertPoints(got.down, expectedLine(seen, 'down'), `down after ${i + 1} polls`);
      assertPoints(got.up, expectedLine(seen, 'up'), `up after ${i + 1} polls`);
      assert.equal(got.peak, peaks[i]);
    }
    // The 3 MB/s sample is the top of the chart, the newest one is at the right edge.
    const five = await chart(page);
    assert.deepEqual(five.down.slice(-2), [[59, 0], [60, 100 - 1000 / (3 * 1048576) * 100].map((v) => Math.round(v * 100) / 100)]);
    assert.deepEqual(five.area[0], [55, 100], 'the area starts on the base line');
    assert.deepEqual(five.area.at(-1), [60, 100], 'the area ends on the base line');

    // Sixty seconds later the 3 MB/s sample sits at the left edge; a second more and
    // it has left, and the peak falls to what remains.
    const rest = Array.from({ length: 61 }, () => ({ up: 100, down: 200 }));
    api.rates = rest.slice();
    for (let i = 1; i <= 59; i++) await tick(page, Math.min(6 + i, 61));
    let got = await chart(page);
    assert.equal(got.peak, '峰值 3.0 MB/s');
    assert.deepEqual(got.down[0], [0, 0], 'the peak sample 60 seconds back');
    await tick(page, 61);
    got = await chart(page);
    assert.equal(got.peak, '峰值 1000 B/s');
    assertPoints(got.down, expectedLine([{ up: 0, down: 1000 }, ...rest.slice(0, 60)], 'down'), 'down, a minute on');
    await tick(page, 61);
    assert.equal((await chart(page)).peak, '峰值 200 B/s');

    // Disconnecting (and connecting again) clears it; a new connection starts afresh.
    api.setState({ isConnected: false, statusMessage: '未连接' });
    await tick(page, 0);
    assert.deepEqual(await chart(page), { down: [], up: [], area: [], peak: '峰值 0 B/s' }, 'after the disconnect');
    api.setState({ isBusy: true, statusMessage: '正在启动…', upSpeed: 5000 });
    await page.clock.runFor(1000);
    await page.waitForFunction(() => lastState.isBusy);
    assert.deepEqual((await chart(page)).down, [], 'nothing is drawn while connecting');
    api.setState({ isConnected: true, statusMessage: '已连接', upSpeed: 10, downSpeed: 20 });
    await tick(page, 1);
    got = await chart(page);
    assert.deepEqual([got.down, got.up, got.area, got.peak], [[[60, 0]], [[60, 50]], [], '峰值 20 B/s']);
  });

  it('starts afresh after a gap: no line across it, and not the first rate after it', async (t) => {
    const steady = { up: 1000, down: 2000 };
    const { api, page } = await openPage(t, { isConnected: true, statusMessage: '已连接', upSpeed: 1000, downSpeed: 2000 });
    await tick(page, 2);
    await tick(page, 3);

    // The PC sleeps an hour: both clocks jump, the interval fires once on waking. That
    // first state after the gap carries a rate from before the sleep (or the core's
    // catch-up): the chart is cleared and the rate is not drawn.
    api.rates = [{ up: 900 * 1048576, down: 900 * 1048576 }];
    await page.evaluate(() => { window.__before = lastState; });
    await page.clock.fastForward(3600 * 1000);
    await page.waitForFunction(() => lastState !== window.__before);
    assert.deepEqual(await chart(page), { down: [], up: [], area: [], peak: '峰值 0 B/s' }, 'right after the gap');
    await tick(page, 1);
    let got = await chart(page);
    assertPoints(got.down, expectedLine([steady], 'down'), 'the first second after the gap');
    assert.equal(got.peak, '峰值 2 KB/s');

    // Where only the wall clock moved on (a monotonic clock that stood still in the
    // sleep), it is a gap too.
    await tick(page, 2);
    api.rates = [{ up: 800 * 1048576, down: 800 * 1048576 }];
    await page.clock.setSystemTime(Date.parse('2025-01-01T12:00:00Z'));
    await tick(page, 0);
    await tick(page, 1);

    // A negative rate is drawn as nothing moved.
    api.rates = [{ up: -5, down: -1048576 }];
    await tick(page, 2);
    got = await chart(page);
    assert.deepEqual(got.down.at(-1), [60, 100]);
    assert.deepEqual(got.up.at(-1), [60, 100]);
    assert.equal(got.peak, '峰值 2 KB/s');
  });

  it('fills below the buttons without moving anything else, in both schemes', async (t) => {
    for (const colorScheme of ['light', 'dark']) {
      const state = { isConnected: true, statusMessage: '已连接', latencyMs: 87, upSpeed: 2048, downSpeed: 3 * 1048576,
        errorMessage: '节点延迟较高', customRules: [{ pattern: 'a.com', action: 'DIRECT' }] };
      const { api, page } = await openPage(t, state, { colorScheme });
      await page.evaluate(() => document.fonts.ready);
      const first = await page.evaluate(layoutOutsideChart);

      // A minute of varied rates up to about 1 GB/s (the widest peak label), then the
      // first state's own rates again, so every text outside the chart reads as it did.
      api.rates = Array.from({ length: 60 }, (_, i) => ({
        up: Math.round(1048576 * (150 + 120 * Math.cos(i / 3))),
        down: i === 40 ? 1023 * 1048576 : Math.round(1048576 * (600 + 400 * Math.sin(i / 5))),
      }));
      for (let i = 2; i <= 61; i++) await tick(page, i);
      await tick(page, 61);
      assert.equal(await text(page, 'spDown'), '↓ 3.0 MB/s');
      assert.equal(await text(page, 'chartPeak'), '峰值 1023.0 MB/s');
      await screenshot(page, `chart-${colorScheme}`);
      const full = await page.evaluate(layoutOutsideChart);
      assert.deepEqual(full, first, `${colorScheme}: a full chart moves nothing`);

      const fits = await page.evaluate(() => {
        const chartBox = document.getElementById('trafficChart').getBoundingClientRect();
        const err = document.getElementById('mainErr').getBoundingClientRect();
        const pair = document.querySelector('.pair').getBoundingClientRect();
        return { belowButtons: chartBox.top >= pair.bottom && chartBox.top >= err.bottom,
          inWindow: chartBox.bottom <= innerHeight - 16, noScroll: document.documentElement.scrollHeight <= innerHeight };
      });
      assert.deepEqual(fits, { belowButtons: true, inWindow: true, noScroll: true }, colorScheme);
      assert.deepEqual(await page.evaluate(layoutProblems), [], colorScheme);

      // The page as it would be without a chart at all: the same boxes in the same places.
      await page.evaluate(() => document.getElementById('trafficChart').remove());
      assert.deepEqual(await page.evaluate(layoutOutsideChart), first, `${colorScheme}: the chart takes no one's place`);
    }
  });
});

// ---- Accessibility ------------------------------------------------------------

// Tells the focused element by its id, else by its accessible label or text.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return el.id || el.getAttribute('aria-label') || el.textContent;
  });
}

describe('accessibility', () => {
  const busy = { isBusy: true, statusMessage: '正在启动…' };
  const full = {
    isConnected: true, statusMessage: '已连接', errorMessage: '内核已意外退出，请重新连接', latencyMs: 87,
    upSpeed: 2048, downSpeed: 3 * 1048576, mode: 'global', tunEnabled: true, allowLan: true,
    customRules: [{ pattern: 'a.example.com', action: 'DIRECT' }, { pattern: '10.0.0.0/8', action: 'PROXY' }],
    quota: { used_bytes: 1.5e12, quota_bytes: 6e12, remaining_bytes: 4.5e12, reset_day: 4, days_remaining: 12 },
  };

  it('passes axe (WCAG 2.1 A and AA, best practice) in both schemes, the main view and each dialog', async (t) => {
    const views = [
      ['idle', {}, null],
      ['connecting', busy, null],
      ['connected', full, null],
      ['connected, proxy taken over', { ...full, proxyTakenOver: true }, null],
      ['settings dialog', full, '#btnSettings'],
      ['settings dialog, an export that failed', full, '#btnSettings', '#btnDiag'],
      ['rules dialog', full, '#btnRules'],
    ];
    for (const colorScheme of ['light', 'dark']) {
      for (const [name, state, open, action] of views) {
        const rates = [{ up: 0, down: 0 }, { up: 4096, down: 2 * 1048576 }, { up: 1024, down: 512 * 1024 }];
        const { api, page } = await openPage(t, state, { colorScheme, rates });
        api.connections = [{ host: 'www.example.com' }, { host: 'cdn.example.net' }];
        api.answers['/local/api/diagnostics'] = { ok: false, error: '导出诊断信息失败：无法写入 C:\\Users\\u\\Downloads' };
        await page.clock.runFor(1000);
        await page.waitForFunction((down) => lastState.downSpeed === down, rates[1].down);
        if (open) {
          await page.click(open);
          if (open === '#btnRules') await page.waitForSelector('#connsList .item');
        }
        if (action) {
          await page.click(action);
          await page.waitForFunction(() => /：/.test(document.getElementById('diagResult').textContent));
        }
        await settle(page);
        // axe schedules its own work on timers, which a paused clock would hold forever.
        await page.clock.resume();
        assert.deepEqual(await axeViolations(page), [], `${colorScheme}, ${name}`);
      }
    }
  });

  it('names the controls, marks the active mode, and says what the power button will do', async (t) => {
    const { api, page } = await openPage(t, { mode: 'global' });
    const idOf = (locator) => locator.evaluate((e) => e.id);
    assert.equal(await idOf(page.getByRole('checkbox', { name: '虚拟网卡 (TUN 模式)', exact: true })), 'chkTun');
    assert.equal(await idOf(page.getByRole('button', { name: '全局模式', pressed: true })), 'mGlobal');
    assert.equal(await idOf(page.getByRole('button', { name: '智能分流', pressed: false })), 'mRule');
    assert.equal(await idOf(page.getByRole('main')), 'viewMain');
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Orlo VPN');
    assert.equal(await idOf(page.getByRole('img', { name: '最近 60 秒的上传与下载速率' })), 'chartSvg');

    const cases = [
      [{}, '开启', '开启 VPN 连接'],
      [busy, '连接中', '连接中，请稍候'],
      [{ isConnected: true, statusMessage: '已连接' }, '断开', '断开 VPN 连接'],
    ];
    for (const [state, label, name] of cases) {
      await show(api, page, state);
      const power = page.getByRole('button', { name, exact: true });
      assert.equal(await idOf(power), 'btnPower', name);
      assert.equal(await power.textContent(), label, 'the visible label stays the one word');
    }

    await page.click('#btnSettings');
    assert.equal(await idOf(page.getByRole('checkbox', { name: '开机自动启动', exact: true })), 'chkAuto');
    await page.keyboard.press('Escape');
    await page.click('#btnRules');
    assert.equal(await idOf(page.getByRole('combobox', { name: '规则动作' })), 'ruleAct');
    assert.equal(await idOf(page.getByRole('textbox', { name: '规则：域名或 IP/CIDR' })), 'rulePat');
  });

  it('announces a change of the connection state once, in a polite live region', async (t) => {
    const { api, page } = await openPage(t, { statusMessage: '未连接' });
    const status = page.getByRole('status');
    assert.equal(await status.getAttribute('aria-live'), 'polite');
    assert.equal(await page.getAttribute('#mainErr', 'aria-live'), 'polite');
    // Counts the changes a screen reader would hear: every rewrite of a live region.
    await page.evaluate(() => {
      window.__heard = { srStatus: 0, mainErr: 0 };
      for (const id of Object.keys(window.__heard)) {
        new MutationObserver((records) => { window.__heard[id] += records.length; })
          .observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
      }
    });
    const steps = [
      ['the same idle state again', { statusMessage: '未连接' }, '', 0, 0],
      ['connecting', busy, '正在启动…', 1, 0],
      ['still connecting', busy, '正在启动…', 1, 0],
      ['connected', { isConnected: true, statusMessage: '已连接', upSpeed: 10 }, '已连接', 2, 0],
      ['connected, other rates', { isConnected: true, statusMessage: '已连接', upSpeed: 99999 }, '已连接', 2, 0],
      ['the core ended', { statusMessage: '未连接', errorMessage: '内核已意外退出，请重新连接' }, '未连接', 3, 1],
      ['the same again', { statusMessage: '未连接', errorMessage: '内核已意外退出，请重新连接' }, '未连接', 3, 1],
      ['connecting without a status text', { isBusy: true, statusMessage: '' }, '连接中', 4, 2],
    ];
    for (const [what, state, said, statusChanges, errorChanges] of steps) {
      await show(api, page, state);
      assert.equal(await status.textContent(), said, what);
      assert.deepEqual(await page.evaluate(() => ({ ...window.__heard })), { srStatus: statusChanges, mainErr: errorChanges }, what);
    }
  });

  it('opens each dialog as a modal dialog named by its title, keeps the focus in it, and hands it back on Esc, 完成 or the backdrop', async (t) => {
    const { api, page } = await openPage(t, { customRules: [{ pattern: 'r.com', action: 'DIRECT' }] });
    api.connections = [{ host: 'h.com' }];
    const dialogs = [
      ['btnSettings', 'modalSettings', '账号与常规设置', ['完成', 'chkAuto', 'btnLogs', 'btnDiag']],
      ['btnRules', 'modalRules', '附属规则与分流兼容',
        ['完成', 'rulePat', 'ruleAct', 'btnAddRule', 'chkApple', 'chkQuic', '删除 r.com', 'btnConns', '设为直连 h.com']],
    ];
    for (const [opener, id, title, order] of dialogs) {
      const closes = [
        ['Esc', () => page.keyboard.press('Escape')],
        ['完成', () => page.keyboard.press('Enter')], // the focus starts on 完成
        ['the backdrop', () => page.mouse.click(3, 3)],
      ];
      for (const [how, close] of closes) {
        await page.focus(`#${opener}`);
        await page.keyboard.press('Enter');
        const dialog = page.getByRole('dialog', { name: title, exact: true });
        assert.equal(await dialog.evaluate((e) => e.parentElement.id), id, title);
        assert.equal(await dialog.getAttribute('aria-modal'), 'true');
        assert.equal(await focused(page), '完成', `${title}: the focus moves into the dialog`);
        if (id === 'modalRules') await page.waitForSelector('#connsList .item button');

        if (how === 'Esc') {
          // Tab runs through the dialog's controls and round again; Shift+Tab goes back.
          const seen = [];
          for (let i = 0; i < order.length; i++) {
            await page.keyboard.press('Tab');
            seen.push(await focused(page));
          }
          assert.deepEqual(seen, [...order.slice(1), order[0]], `${title}: Tab order`);
          await page.keyboard.press('Shift+Tab');
          assert.equal(await focused(page), order.at(-1), `${title}: Shift+Tab from the first control`);
          await page.focus(`#${id} .js-close`);
        }
        await close();
        assert.equal(await isOpen(page, id), false, `${title} closes on ${how}`);
        assert.equal(await focused(page), opener, `${title}: the focus goes back to its button after ${how}`);
      }
    }
  });

  it('reaches every main-view control with Tab, shows a focus ring on each, and works them with the keyboard', async (t) => {
    for (const colorScheme of ['light', 'dark']) {
      const { api, page } = await openPage(t, { customRules: [{ pattern: 'r.com', action: 'DIRECT' }] }, { colorScheme });
      api.connections = [{ host: 'h.com' }];
      const order = ['btnLatency', 'btnSettings', 'btnPower', 'btnQuota', 'mRule', 'mGlobal', 'chkTun', 'btnRules', 'btnLan'];
      // The area around a control, wide enough for its ring.
      const around = (id) => page.evaluate((i) => {
        const el = document.getElementById(i);
        const r = (el.closest('.switch') || el).getBoundingClientRect();
        return { x: r.x - 6, y: r.y - 6, width: r.width + 12, height: r.height + 12 };
      }, id);
      const ringed = {};
      for (const id of order) {
        await page.keyboard.press('Tab');
        assert.equal(await focused(page), id, `${colorScheme}: Tab order`);
        ringed[id] = await page.screenshot({ clip: await around(id) });
      }
      await page.evaluate(() => document.activeElement.blur());
      for (const id of order) {
        const plain = await page.screenshot({ clip: await around(id) });
        assert.ok(!plain.equals(ringed[id]), `${colorScheme}: ${id} shows a focus ring`);
      }
    }

    const { api, page } = await openPage(t, { customRules: [{ pattern: 'r.com', action: 'DIRECT' }] });
    api.connections = [{ host: 'h.com' }];
    const uses = [
      ['#btnPower', 'Enter', '/local/api/toggle', {}],
      ['#mGlobal', 'Space', '/local/api/mode', { mode: 'global' }],
      ['#mRule', 'Enter', '/local/api/mode', { mode: 'rule' }],
      ['#chkTun', 'Space', '/local/api/tun', { enabled: true }],
      ['#btnLan', 'Enter', '/local/api/lan', {}],
      ['#btnLatency', 'Space', '/local/api/latency', {}],
      ['#btnQuota', 'Enter', '/local/api/quota', {}],
    ];
    for (const [selector, key, path, body] of uses) {
      api.clear();
      await page.focus(selector);
      await page.keyboard.press(key);
      await waitFor(() => api.calls(path).length === 1, `${key} on ${selector}`);
      assert.deepEqual(api.bodies(path), [body], `${key} on ${selector}`);
    }

    // The dialogs' controls, from the keyboard alone.
    await page.focus('#btnSettings');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    api.clear();
    await page.keyboard.press('Space');
    await waitFor(() => api.calls('/local/api/autostart').length === 1, 'Space on the launch-at-login switch');
    assert.deepEqual(api.bodies('/local/api/autostart'), [{ enabled: true }]);
    await page.keyboard.press('Escape');

    await page.focus('#btnRules');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#connsList .item button');
    api.clear();
    await page.keyboard.press('Tab');
    await page.keyboard.type('k.example.com');
    await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#rulesList .item').length === 2);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    await waitFor(() => api.calls(RULES).length === 2, 'Space on the QUIC check box');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#rulesList .item').length === 1);
    assert.deepEqual(api.bodies(RULES), [
      { action: 'add', pattern: 'k.example.com', ruleAction: 'PROXY' },
      { action: 'flags', bypassAppleCN: false, blockQuic: true },
      { action: 'remove', pattern: 'r.com' },
    ]);
  });
});

// Runs in the page: text that is cut, runs outside the window or overlaps other text.
// A connection's host is allowed to end in an ellipsis; that is its intended look.
function layoutProblems() {
  const problems = [];
  const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const describe = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${el.className}`;
  const boxes = [];
  // The part of a text box that its clipping boxes (a scrolling list, a host cut with
  // an ellipsis) let through; null when nothing of it shows.
  const visiblePart = (el, r) => {
    let { left, right, top, bottom } = r;
    for (let a = el; a && a !== document.body; a = a.parentElement) {
      if (getComputedStyle(a).overflow === 'visible') continue;
      const c = a.getBoundingClientRect();
      left = Math.max(left, c.left); right = Math.min(right, c.right);
      top = Math.max(top, c.top); bottom = Math.min(bottom, c.bottom);
    }
    if (right - left < 1 || bottom - top < 1) return null;
    return { left, right, top, bottom, width: right - left };
  };
  for (const el of document.querySelectorAll('body *')) {
    if (!visible(el) || el.closest('.overlay:not(.open)')) continue;
    if (el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0 && !el.matches('.host')) {
      problems.push(`${describe(el)} is cut (${el.scrollWidth} > ${el.clientWidth})`);
    }
    for (const node of el.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE || !node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) {
        if (rect.width === 0) continue;
        const r = visiblePart(el, rect);
        if (!r) continue;
        // Text inside a scrolling list is judged against the list, not the window.
        const list = el.closest('.list, .modal');
        const clip = list ? list.getBoundingClientRect() : { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
        const inScroller = !!el.closest('.list');
        if (r.left < clip.left - 0.5 || r.right > clip.right + 0.5 ||
            (!inScroller && (r.top < clip.top - 0.5 || r.bottom > clip.bottom + 0.5))) {
          problems.push(`${describe(el)} text "${node.textContent.trim()}" lies outside its box`);
        }
        boxes.push({ el, text: node.textContent.trim(), r, layer: el.closest('.overlay') ? 1 : 0 });
      }
    }
  }
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i];
      const b = boxes[j];
      if (a.el === b.el || a.layer !== b.layer) continue;
      const overlapX = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const overlapY = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      if (overlapX > 1 && overlapY > 1) problems.push(`"${a.text}" overlaps "${b.text}"`);
    }
  }
  if (document.documentElement.scrollWidth > innerWidth) problems.push('the page scrolls sideways');
  return problems;
}

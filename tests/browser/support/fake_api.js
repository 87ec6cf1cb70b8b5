'use strict';
// A stand-in for the program's local control API on 127.0.0.1: it serves the real
// control page, answers the API routes from a state document the test controls, and
// records every API request with its method, headers and body.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { VERSION } = require('./project_version');

const PAGE_FILE = path.resolve(__dirname, '..', '..', '..', 'assets', 'ui.html');
const TOKEN = '0123456789abcdef0123456789abcdef';

// A complete state document as the program writes it, with the given members replaced.
function makeState(overrides = {}) {
  return {
    isConnected: false,
    isBusy: false,
    isElevated: false,
    statusMessage: '未连接',
    errorMessage: '',
    latencyMs: null,
    upSpeed: 0,
    downSpeed: 0,
    launchAtLogin: false,
    mode: 'rule',
    tunEnabled: false,
    allowLan: false,
    bypassAppleCN: false,
    blockQuic: false,
    customRules: [],
    quota: null,
    quotaError: '',
    connections: null,
    proxyTakenOver: false,
    ...overrides,
  };
}

class FakeApi {
  constructor() {
    // The page as the build embeds it: the version in place of its token.
    this.page = fs.readFileSync(PAGE_FILE, 'utf8').replaceAll('@ORLO_VERSION@', VERSION);
    this.state = makeState();
    this.connections = [];
    this.requests = [];
    // Routes (by path) that answer with the plain-text refusal instead of JSON.
    this.refuse = new Set();
    this.stateGate = null;
    // Rates ({ up, down }) that the next state replies carry, one per reply, in order;
    // once they are used up the state's own upSpeed and downSpeed come back.
    this.rates = [];
    // Serve the page whatever its token, to see how the page behaves with a wrong one.
    this.pageForAnyToken = false;
    // Replies of routes that answer more than {ok:true} (the diagnostics actions), by
    // path, and routes whose reply waits (path -> promise) until the test releases it.
    this.answers = {};
    this.held = {};
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    const { port } = this.server.address();
    this.origin = `http://127.0.0.1:${port}`;
    this.url = `${this.origin}/?token=${TOKEN}`;
    return this;
  }

  async stop() {
    this.releaseState();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // State requests wait until releaseState(); lets a test act before the first poll.
  holdState() {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    this.stateGate = { gate, release };
  }

  releaseState() {
    if (this.stateGate) this.stateGate.release();
    this.stateGate = null;
  }

  // Requests to `pathname` wait for the returned function to be called.
  hold(pathname) {
    let release;
    this.held[pathname] = new Promise((resolve) => { release = resolve; });
    return () => { delete this.held[pathname]; release(); };
  }

  setState(overrides) {
    this.state = makeState(overrides);
  }

  // Recorded API requests, optionally only those to one path.
  calls(pathname) {
    return this.requests.filter((r) => !pathname || r.path === pathname);
  }

  // Recorded requests to a path, with their bodies parsed.
  bodies(pathname) {
    return this.calls(pathname).map((r) => JSON.parse(r.body));
  }

  clear() {
    this.requests = [];
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString('utf8');

    if (!url.pathname.startsWith('/local/api/')) {
      if (!this.pageForAnyToken && url.searchParams.get('token') !== TOKEN) return refuse(res);
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      return res.end(this.page);
    }

    this.requests.push({ method: req.method, path: url.pathname, headers: req.headers, body });
    if (req.headers['x-local-token'] !== TOKEN || this.refuse.has(url.pathname)) return refuse(res);

    switch (url.pathname) {
      case '/local/api/state':
        if (this.stateGate) await this.stateGate.gate;
        return json(res, this.nextState());
      case '/local/api/connections':
        return json(res, { connections: this.connections });
      case '/local/api/rules':
        this.applyRuleEdit(body);
        return json(res, { ok: true });
      default:
        if (this.held[url.pathname]) await this.held[url.pathname];
        return json(res, this.answers[url.pathname] || { ok: true });
    }
  }

  nextState() {
    const r = this.rates.shift();
    return r ? { ...this.state, upSpeed: r.up, downSpeed: r.down } : this.state;
  }

  // Enough of the program's rule edit for the page to see its own changes come back.
  applyRuleEdit(text) {
    let b;
    try { b = JSON.parse(text); } catch (e) { return; }
    const rules = this.state.customRules;
    if (b.action === 'add') {
      rules.push({ pattern: b.pattern, action: b.ruleAction === 'PROXY' ? 'PROXY' : 'DIRECT' });
    } else if (b.action === 'remove') {
      this.state.customRules = rules.filter((r) => r.pattern !== b.pattern);
    } else if (b.action === 'flags') {
      this.state.bypassAppleCN = !!b.bypassAppleCN;
      this.state.blockQuic = !!b.blockQuic;
    }
  }
}

function json(res, value) {
  res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(value) + '\n');
}

function refuse(res) {
  res.writeHead(403, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
  res.end('forbidden\n');
}

module.exports = { FakeApi, makeState, TOKEN };

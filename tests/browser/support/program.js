'use strict';
// Runs the native program (orlo-vpn) for end-to-end tests: a throw-away executable
// folder holding a copy of the program and the stand-in core under the real core's
// name, a throw-away data folder (through the AppData variable), no display (so no
// browser window of its own), and the page URL read from its standard output.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const URL_LINE = /^Orlo VPN: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})\s*$/m;

// The program and the stand-in core named by ORLO_VPN_BIN, which holds either the
// program's path or its build folder (bin/); the stand-in core "testcore" stands
// beside it. Returns { missing: reason } when they are not there.
function locateProgram(env = process.env) {
  const given = env.ORLO_VPN_BIN;
  if (!given) return { missing: 'ORLO_VPN_BIN is not set (the path of orlo-vpn or its bin folder)' };
  let program = given;
  if (fs.existsSync(given) && fs.statSync(given).isDirectory()) program = path.join(given, 'orlo-vpn');
  const core = env.ORLO_TESTCORE_BIN || path.join(path.dirname(program), 'testcore');
  if (!fs.existsSync(program)) return { missing: `no program at ${program}` };
  if (!fs.existsSync(core)) return { missing: `no stand-in core at ${core}` };
  return { program, core };
}

class Program {
  constructor({ program, core }) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'orlo-e2e-'));
    this.exeDir = path.join(this.root, 'exe');
    this.appData = path.join(this.root, 'appdata');
    this.dataDir = path.join(this.appData, 'OrloVPN');
    // Where a diagnostics export goes (the XDG download folder), never the user's own.
    this.downloads = path.join(this.root, 'downloads');
    fs.mkdirSync(this.exeDir);
    fs.mkdirSync(this.appData);
    fs.mkdirSync(this.downloads);
    this.exe = path.join(this.exeDir, 'orlo-vpn');
    fs.copyFileSync(program, this.exe);
    fs.copyFileSync(core, path.join(this.exeDir, 'brevane-core'));
    fs.chmodSync(this.exe, 0o755);
    fs.chmodSync(path.join(this.exeDir, 'brevane-core'), 0o755);
    this.stdout = '';
    this.stderr = '';
  }

  // Starts the program and resolves with its page URL.
  start(timeoutMs = 30000) {
    const env = {
      ...process.env, AppData: this.appData, XDG_DOWNLOAD_DIR: this.downloads, DISPLAY: '', WAYLAND_DISPLAY: '',
    };
    this.child = spawn(this.exe, [], { cwd: this.root, env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no page URL within ${timeoutMs} ms:\n${this.output()}`)), timeoutMs);
      this.child.stdout.on('data', (d) => {
        this.stdout += d;
        const m = URL_LINE.exec(this.stdout);
        if (m && !this.url) {
          this.url = m[1];
          clearTimeout(timer);
          resolve(this.url);
        }
      });
      this.exited.then(({ code, signal }) => {
        clearTimeout(timer);
        if (!this.url) reject(new Error(`program ended (${code ?? signal}) before printing its URL:\n${this.output()}`));
      });
    });
  }

  output() {
    return `--- stdout\n${this.stdout}--- stderr\n${this.stderr}`;
  }

  readFile(name) {
    return fs.readFileSync(path.join(this.dataDir, name), 'utf8');
  }

  // Asks the program to end (SIGTERM) and resolves with how it ended; kills it when it
  // does not end in time.
  async stop(timeoutMs = 15000) {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
    const how = await this.exited;
    clearTimeout(timer);
    return how;
  }

  cleanup() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

module.exports = { locateProgram, Program };

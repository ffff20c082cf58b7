// The browser tests' harness: the stand-in cloud (ambertide-devcloud), an enrolled agent in a machine root
// of its own, and real tray window processes whose Chromium the tests drive with playwright-core over a
// DevTools port: ambertide-tray-window (the tray's window process with its test knobs) or ambertide-tray
// itself, whose engine takes the port from WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS as WebView2 does.
// Everything lives in one temporary folder and binds port 0.
'use strict';

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.AMBERTIDE_BUILD || path.join(ROOT, 'build', 'dev');
const BIN = {
  agent: path.join(BUILD, 'src', 'agent', 'ambertide-agent'),
  devcloud: path.join(BUILD, 'devcloud', 'ambertide-devcloud'),
  window: path.join(BUILD, 'src', 'tray', 'entry', 'ambertide-tray-window'),
  tray: path.join(BUILD, 'src', 'tray', 'entry', 'ambertide-tray'),
};
const TOKEN = 'et_tray_page_token';
// How a window's page is loaded: from a data URL of the assembled document.
const DOCUMENT = 'data:text/html;charset=utf-8;base64,';

function missingBinaries() {
  return Object.values(BIN).filter((p) => !fs.existsSync(p));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, timeoutMs = 20000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}` + (last ? `: ${last.message}` : ''));
    await sleep(everyMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function request(method, url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: { 'Content-Type': 'application/json' } }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (data += c));
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(typeof body === 'string' ? body : JSON.stringify(body));
    req.end();
  });
}

function run(file, args, env) {
  return new Promise((resolve) => {
    execFile(file, args, { env }, (err, stdout, stderr) => resolve({ code: err ? err.code || 1 : 0, stdout, stderr }));
  });
}

// One test world: a temporary folder with the cloud, the machine root and the agent directory.
class World {
  constructor() {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ambertide-tray-page-'));
    this.machine = path.join(this.tmp, 'machine');
    this.agentDir = path.join(this.tmp, 'agent');
    this.procs = [];
    this.run = path.join(this.tmp, 'run');  // the session's runtime folder: the windows' locks
    this.home = path.join(this.tmp, 'home');  // exported diagnostics land in its Downloads
    fs.mkdirSync(this.run, { mode: 0o700 });
    fs.mkdirSync(this.home);
    this.published = 0;  // activity events published so far: the agent numbers them from 1 in this order
  }

  env(extra = {}) {
    const env = { ...process.env };
    for (const k of ['AMBERTIDE_AGENT_PIPE', 'AMBERTIDE_AGENT_KEY', 'AMBERTIDE_ENROLLMENT_TOKEN', 'AMBERTIDE_TRAY_DEBUG',
      'DISPLAY', 'WAYLAND_DISPLAY']) delete env[k];
    return { ...env, AMBERTIDE_MACHINE_ROOT: this.machine, AMBERTIDE_NO_SUPERVISOR: '1',
             LOCALAPPDATA: path.join(this.tmp, 'local'), XDG_RUNTIME_DIR: this.run, HOME: this.home, ...extra };
  }

  spawn(name, file, args, env) {
    const log = fs.openSync(path.join(this.tmp, `${name}.log`), 'a');
    const p = spawn(file, args, { env, stdio: ['pipe', log, log] });
    fs.closeSync(log);
    this.procs.push(p);
    return p;
  }

  log(name) {
    try {
      return fs.readFileSync(path.join(this.tmp, `${name}.log`), 'utf8');
    } catch (e) {
      return '';
    }
  }

  async startCloud() {
    const state = path.join(this.tmp, 'cloud');
    this.cloud = this.spawn('cloud', BIN.devcloud, ['-listen-api', '127.0.0.1:0', '-listen-proxy', '127.0.0.1:0',
      '-listen-control', '127.0.0.1:0', '-listen-origin', '127.0.0.1:0', '-state-dir', state,
      '-enroll-token', TOKEN], this.env());
    await waitFor('devcloud ready', () => this.log('cloud').includes('devcloud ready'));
    this.ports = JSON.parse(fs.readFileSync(path.join(state, 'ports.json'), 'utf8'));
  }

  async control(method, p, body) {
    const r = await request(method, `http://127.0.0.1:${this.ports.control}${p}`, body);
    if (r.status !== 200) throw new Error(`${method} ${p}: ${r.status} ${r.body}`);
    return JSON.parse(r.body);
  }

  // Enrolls the device; with trust the organization CA is trusted first (otherwise the agent starts
  // with that check failing, which the tray offers to fix).
  async enroll({ trust = true } = {}) {
    await this.control('POST', '/control/pause-code', { enroll_secrets: true });
    const env = this.env({ AMBERTIDE_ENROLLMENT_TOKEN: TOKEN });
    let r = await run(BIN.agent, ['enroll', '-server', `http://127.0.0.1:${this.ports.api}`, '-dir', this.agentDir], env);
    if (r.code !== 0) throw new Error(`enroll: ${r.stderr}`);
    if (trust) {
      r = await run(BIN.agent, ['trust-ca', '-dir', this.agentDir], this.env());
      if (r.code !== 0) throw new Error(`trust-ca: ${r.stderr}`);
    }
    const cfgPath = path.join(this.agentDir, 'agent.json');
    const cfg = JSON.parse(fs.readFileSync(cfgPath, 'utf8'));
    cfg.listen = `127.0.0.1:${await freePort()}`;
    fs.writeFileSync(cfgPath, JSON.stringify(cfg, null, 2));
    this.deviceKey = fs.readFileSync(path.join(this.agentDir, 'device.key'), 'utf8').trim();
  }

  async startAgent() {
    this.agent = this.spawn('agent', BIN.agent, ['-config', path.join(this.agentDir, 'agent.json'), '-system-proxy'],
      this.env());
    await waitFor('agent started', () => /"msg":"started"/.test(this.log('agent')), 30000);
    await waitFor('policy applied', () => /"msg":"policy_applied"/.test(this.log('agent')), 30000);
  }

  async stopAgent() {
    if (!this.agent) return;
    const p = this.agent;
    this.agent = null;
    p.kill('SIGTERM');
    await new Promise((r) => (p.exitCode !== null ? r() : p.on('exit', r)));
  }

  // Publishes activity events for this device; the agent's poller brings them into its buffer.
  async publish(events) {
    const r = await this.control('POST', '/control/events', { publish: events });
    this.published += events.length;
    return r.published;
  }

  // Opens a window process and attaches to its page. program 'window' is ambertide-tray-window (its first
  // language set with -lang), 'tray' the tray program itself. A window that does not come up is ended, with
  // its log in the error.
  async open(view, { lang = 'en', event, hidden = false, env = {}, program = 'window' } = {}) {
    const port = await freePort();
    const args = ['-window', view];
    let extra = { ...env };
    if (program === 'tray') {
      extra.WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS = `--remote-debugging-port=${port}`;
    } else {
      args.push('-lang', lang, '-devtools-port', String(port));
    }
    if (event !== undefined) args.push('-event', String(event));
    if (hidden) args.push('-hidden');
    const name = `window-${view}-${Date.now()}`;
    const proc = this.spawn(name, BIN[program], args, this.env(extra));
    const exited = new Promise((r) => (proc.exitCode !== null ? r(proc.exitCode) : proc.on('exit', (c) => r(c))));
    let browser;
    try {
      const ended = () => {
        if (proc.exitCode !== null || proc.signalCode !== null) throw new Error(`window process ended (${proc.exitCode ?? proc.signalCode})`);
      };
      // The driver attaches once the window's own document is in place: a second DevTools client that starts
      // on a page while it navigates can miss the new document's worlds, and then waits on it forever.
      await waitFor(`window ${view} document`, async () => {
        ended();
        const r = await request('GET', `http://127.0.0.1:${port}/json/list`);
        return r.status === 200 && JSON.parse(r.body).some((t) => t.type === 'page' && t.url.startsWith(DOCUMENT));
      }, 60000, 100);
      browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
      const page = await waitFor(`window ${view} page`, async () => {
        ended();
        for (const ctx of browser.contexts()) {
          for (const p of ctx.pages()) {
            const ok = await p.evaluate(() => !!document.body && /\bview-/.test(document.body.className)).catch(() => false);
            if (ok) return p;
          }
        }
        return null;
      }, 60000, 100);
      const win = { proc, browser, page, name, exited, log: () => this.log(name) };
      win.close = async () => {
        await browser.close().catch(() => {});
        if (proc.exitCode === null) proc.kill('SIGTERM');
        await win.exited;
        // In the sanitizer build a window process's report fails the test that ran it.
        const report = /ERROR: \w+Sanitizer|runtime error:/.exec(this.log(name));
        if (report) throw new Error(`${name}: sanitizer report:\n${this.log(name).slice(report.index, report.index + 4000)}`);
      };
      return win;
    } catch (e) {
      if (browser) await browser.close().catch(() => {});
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
      e.message += `\n--- ${name}.log ---\n${this.log(name).split('\n').filter((l) => !l.startsWith('[')).join('\n')}`;
      throw e;
    }
  }

  async close() {
    for (const p of this.procs) if (p.exitCode === null && p.signalCode === null) p.kill('SIGTERM');
    await Promise.all(this.procs.map((p) => new Promise((r) => (p.exitCode !== null || p.signalCode !== null ? r() : p.on('exit', r)))));
    if (process.env.KEEP !== '1') fs.rmSync(this.tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

module.exports = { World, BIN, missingBinaries, waitFor, sleep, freePort, request, run };

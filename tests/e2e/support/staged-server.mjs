// Runs the staged application bundle as a user would: its launcher
// "tessel-desk --foreground" in a private copy of the bundle with its own
// configuration, certificate, log folder and Xvfb display, and Debian's
// Chromium driven by playwright-core against it. Everything started here is
// stopped by stopAll(), also when the test fails or the process exits early.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2eFolder = path.dirname(here);

export const chromiumPath = '/usr/bin/chromium';
export const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--ignore-certificate-errors',
  '--disable-gpu',
  '--disable-background-networking',
  '--no-first-run',
];

const portTakenExitCode = 77;
const serverStartAttempts = 5;
// Generous: the CI build runs the server under ASan and UBSan.
const serverReadyMs = 90_000;
const serverStopMs = 30_000;

/** True when CI asks that nothing be skipped. */
export function requireAll() {
  const value = process.env.TESSEL_REQUIRE_ALL ?? '';
  return value !== '' && value !== '0';
}

/** The staged bundle: TESSEL_E2E_BUNDLE (set by CTest) or the default build's. */
export function stagedBundle() {
  return path.resolve(process.env.TESSEL_E2E_BUNDLE || path.join(e2eFolder, '../../build/stage/tessel-desk.app'));
}

function onPath(program) {
  return spawnSync('sh', ['-c', 'command -v "$1"', 'sh', program]).status === 0;
}

/**
 * What keeps the test from running here, or null. Loads playwright-core from
 * tests/e2e/node_modules (scripts/setup installs it with npm ci). A test
 * that needs further programs names them.
 */
export async function missingPrerequisites(morePrograms = []) {
  const missing = [];
  let playwright = null;
  try {
    playwright = await import('playwright-core');
  } catch (e) {
    missing.push(`playwright-core is not installed in ${e2eFolder}/node_modules (run scripts/setup): ${e.message}`);
  }
  if (!fs.existsSync(chromiumPath)) missing.push(`${chromiumPath} is missing (Debian package chromium)`);
  for (const program of ['Xvfb', 'openssl', 'mkpasswd', ...morePrograms]) {
    if (!onPath(program)) missing.push(`${program} is not on PATH`);
  }
  const launcher = path.join(stagedBundle(), 'Contents/MacOS/tessel-desk');
  if (!fs.existsSync(launcher)) missing.push(`no staged launcher at ${launcher} (build the "stage" target)`);
  return { reason: missing.length ? missing.join('; ') : null, playwright };
}

/** Resolves when cond() is truthy (returning its value); throws after ms. */
export async function waitFor(what, cond, ms, stepMs = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await cond();
    if (value) return value;
    if (Date.now() >= end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, stepMs));
  }
}

function run(program, args, input) {
  const result = spawnSync(program, args, { input, encoding: 'utf8' });
  if (result.status !== 0) {
    throw new Error(`${program} ${args.join(' ')} failed (${result.status}): ${result.stderr}`);
  }
  return result.stdout;
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/** Whether a TLS handshake with 127.0.0.1:port succeeds. */
export function tlsAnswers(port) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false, timeout: 2000 });
    const done = (ok) => { socket.destroy(); resolve(ok); };
    socket.once('secureConnect', () => done(true));
    socket.once('error', () => done(false));
    socket.once('timeout', () => done(false));
  });
}

/** The promise's value, or null when it has not settled within ms. */
async function within(promise, ms) {
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(resolve, ms, null); });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

function tail(file, lines = 200) {
  try {
    const text = fs.readFileSync(file, 'utf8');
    const all = text.split('\n');
    return (all.length > lines ? `[... ${all.length - lines} lines before]\n` : '') + all.slice(-lines).join('\n');
  } catch (e) {
    return `(cannot read: ${e.message})`;
  }
}

function listFiles(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(folder, entry.name);
    return entry.isDirectory() ? listFiles(full) : [full];
  });
}

/**
 * An X authority file (mode 0600) with one MIT-MAGIC-COOKIE-1 entry of a
 * fresh random cookie for every address and display number (family
 * FamilyWild, no number): the display's number is known only once Xvfb runs.
 * Returns the file's bytes.
 */
function writeCookieFile(file) {
  const counted = (bytes) => {
    const length = Buffer.alloc(2);
    length.writeUInt16BE(bytes.length);
    return Buffer.concat([length, bytes]);
  };
  const entry = Buffer.concat([Buffer.from([0xff, 0xff]), counted(Buffer.alloc(0)), counted(Buffer.alloc(0)),
    counted(Buffer.from('MIT-MAGIC-COOKIE-1')), counted(crypto.randomBytes(16))]);
  fs.writeFileSync(file, entry, { mode: 0o600, flag: 'wx' });
  return entry;
}

// The account the server runs its screen encoder as on a display of root's.
const desktopAccount = 65534;

/**
 * The lines of a sanitizer report in a program's output: AddressSanitizer,
 * LeakSanitizer and MemorySanitizer head theirs "ERROR:", ThreadSanitizer
 * its races and lock inversions "WARNING: ThreadSanitizer:" (AddressSanitizer's
 * own warnings, e.g. a refused allocation, are no report), UndefinedBehaviorSanitizer
 * "runtime error:".
 */
export function sanitizerReportLines(text) {
  return text.split('\n').filter((line) =>
    /ERROR: (Address|Leak|Thread|Memory)Sanitizer|WARNING: ThreadSanitizer:|runtime error:/.test(line));
}

/** A process started here: its group is signalled, its end awaited. */
class Child {
  constructor(name, child) {
    this.name = name;
    this.child = child;
    this.exit = null;
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
  }

  get running() { return this.exit === null; }

  signal(sig) {
    if (!this.running) return;
    try {
      process.kill(-this.child.pid, sig);
    } catch {
      try { this.child.kill(sig); } catch { /* already gone */ }
    }
  }

  /** SIGTERM, then SIGKILL after ms; resolves with how it ended and whether it needed the kill. */
  async stop(ms) {
    if (!this.running) return { ...this.exit, killed: false };
    this.signal('SIGTERM');
    const ended = await within(this.exited, ms);
    if (ended) return { ...ended, killed: false };
    this.signal('SIGKILL');
    return { ...(await this.exited), killed: true };
  }
}

/** One test's private world: temp folder, display, server, browser. */
export class StagedWorld {
  constructor() {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-e2e-'));
    this.children = [];
    this.context = null;
    this.consoleLines = [];
    this.serverStop = null;
    this.started = Date.now();
    this.steps = [];
    this._onExit = () => { for (const c of this.children) c.signal('SIGKILL'); };
    // Ended from outside (Ctrl-C, a runner's time-out): take the children along.
    this._onSignal = (sig) => { this._onExit(); process.exit(sig === 'SIGINT' ? 130 : 143); };
    process.once('exit', this._onExit);
    process.once('SIGINT', this._onSignal);
    process.once('SIGTERM', this._onSignal);
  }

  /** Notes a step with its time, for the failure report. */
  step(text) {
    this.steps.push(`+${Date.now() - this.started} ms ${text}`);
    if (process.env.TESSEL_E2E_TRACE === '1') console.error(this.steps.at(-1));
  }

  _spawn(name, program, args, options) {
    const child = new Child(name, spawn(program, args, { ...options, detached: true }));
    this.children.push(child);
    return child;
  }

  /** Any program of the test (spawn's options), ended with the world. */
  start(name, program, args, options = {}) {
    return this._spawn(name, program, args, options);
  }

  /**
   * A program of the test on the world's display, ended with the world; its
   * standard output collects in `output` of the result.
   */
  startOnDisplay(name, program, args) {
    const started = this._spawn(name, program, args,
      { env: { ...process.env, DISPLAY: this.display }, stdio: ['ignore', 'pipe', 'ignore'] });
    started.output = '';
    started.child.stdout.setEncoding('utf8');
    started.child.stdout.on('data', (chunk) => { started.output += chunk; });
    return started;
  }

  /**
   * Xvfb on a display number it picks itself (-displayfd), so no two runs
   * collide, admitting only holders of a cookie of its own (as scripts/run
   * sets the desktop up); XAUTHORITY names the cookie file for this process
   * and everything it starts until the world stops.
   */
  async startDisplay(size = '1280x800') {
    // A folder others may pass through (not list), so that the accounts
    // given a cookie reach it.
    this.xauthDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-xauth-'));
    fs.chmodSync(this.xauthDir, 0o711);
    this.xauthority = path.join(this.xauthDir, 'Xauthority');
    this.cookie = writeCookieFile(this.xauthority);
    // As on the server's desktop, the cookie belongs to the account that runs
    // the desktop's programs: for a display of root's that is the account the
    // server runs its screen encoder as.
    if (process.getuid() === 0) fs.chownSync(this.xauthority, desktopAccount, desktopAccount);
    this.savedXauthority = process.env.XAUTHORITY;
    process.env.XAUTHORITY = this.xauthority;
    const log = fs.openSync(path.join(this.tmp, 'xvfb.log'), 'w');
    const xvfb = this._spawn('Xvfb', 'Xvfb',
      ['-displayfd', '3', '-auth', this.xauthority, '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', log, log, 'pipe'] });
    fs.closeSync(log);
    let text = '';
    xvfb.child.stdio[3].on('data', (chunk) => { text += chunk; });
    await waitFor('Xvfb to report its display', () => text.includes('\n') || !xvfb.running, 30_000);
    if (!xvfb.running) throw new Error(`Xvfb ended: ${JSON.stringify(xvfb.exit)}\n${tail(path.join(this.tmp, 'xvfb.log'))}`);
    this.display = `:${text.trim()}`;
    return this.display;
  }

  /**
   * A copy of the display's cookie for another account that runs programs
   * on the display (a console user), readable by it and root only; returns
   * the environment entry that names it, for that account's programs.
   */
  grantDisplay(uid, gid) {
    const copy = path.join(this.xauthDir, `Xauthority-${uid}`);
    if (!fs.existsSync(copy)) {
      fs.writeFileSync(copy, this.cookie, { mode: 0o600, flag: 'wx' });
      fs.chownSync(copy, uid, gid);
    }
    return { XAUTHORITY: copy };
  }

  /**
   * Copies the staged bundle (without the configuration of whoever ran it
   * before) and writes a configuration of this test's own: HTTPS with a
   * fresh self-signed certificate whose subject is `commonName`, the user
   * `username` with the SHA-512-crypt hash of `password`, no port-80 redirect,
   * and `serverSettings`: XML put into the Server element as it is
   * (`authSettings` likewise into its Auth element).
   */
  prepareBundle({ username, password, commonName, serverSettings = '', authSettings = '' }) {
    this.serverSettings = serverSettings;
    this.authSettings = authSettings;
    const source = stagedBundle();
    const ownConfig = path.join(source, 'Contents/Resources/tessel-desk.xml');
    this.bundle = path.join(this.tmp, 'tessel-desk.app');
    fs.cpSync(source, this.bundle, { recursive: true, filter: (src) => src !== ownConfig });
    this.certFile = path.join(this.tmp, 'cert.pem');
    this.keyFile = path.join(this.tmp, 'key.pem');
    run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', `/CN=${commonName}`,
      '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', this.keyFile, '-out', this.certFile]);
    fs.chmodSync(this.keyFile, 0o600);
    this.shadow = run('mkpasswd', ['-m', 'sha-512', '--stdin'], password).trim();
    if (!this.shadow.startsWith('$6$')) throw new Error(`mkpasswd gave no SHA-512 hash: ${this.shadow}`);
    this.username = username;
    this.logDir = path.join(this.tmp, 'log');
    this.standinDir = path.join(this.tmp, 'standin');
    fs.mkdirSync(this.standinDir);
  }

  _writeConfig(port) {
    const xml = `<config>
  <Server>
    <Port>${port}</Port>
    <Secure>true</Secure>
    <RedirectHTTPPort>false</RedirectHTTPPort>${this.serverSettings}
    <Auth>
      <Username>${this.username}</Username>
      <ShadowPassword>${this.shadow}</ShadowPassword>${this.authSettings}
    </Auth>
  </Server>
  <openSSL>
    <server>
      <certificateFile>${this.certFile}</certificateFile>
      <privateKeyFile>${this.keyFile}</privateKeyFile>
    </server>
  </openSSL>
</config>
`;
    fs.writeFileSync(path.join(this.bundle, 'Contents/Resources/tessel-desk.xml'), xml, { mode: 0o600 });
  }

  /**
   * Starts the launcher (in the foreground unless other arguments are
   * given) on a free port and resolves with the port once the server
   * completes a TLS handshake; a server that ends with 77 (port taken) is
   * started again on another port. extraEnv adds to the server's environment;
   * openFileLimit, when given, is the server's open-file limit (soft and hard,
   * set by prlimit before the launcher runs).
   */
  async startServer(extraEnv = {}, args = ['--foreground'], { openFileLimit } = {}) {
    const launcher = path.join(this.bundle, 'Contents/MacOS/tessel-desk');
    const env = {
      ...process.env,
      DISPLAY: this.display,
      TESSEL_APP_ROOT: this.bundle,
      TESSEL_LOG_DIR: this.logDir,
      TESSEL_STANDIN_DIR: this.standinDir,
      ...extraEnv,
    };
    for (let attempt = 1; attempt <= serverStartAttempts; ++attempt) {
      const port = await freePort();
      this._writeConfig(port);
      this.serverOut = path.join(this.tmp, `server-${attempt}.stdout`);
      this.serverErr = path.join(this.tmp, `server-${attempt}.stderr`);
      const out = fs.openSync(this.serverOut, 'w');
      const err = fs.openSync(this.serverErr, 'w');
      const [program, programArgs] = openFileLimit
        ? ['prlimit', [`--nofile=${openFileLimit}:${openFileLimit}`, '--', launcher, ...args]]
        : [launcher, args];
      const server = this._spawn('server', program, programArgs,
        { cwd: this.tmp, env, stdio: ['ignore', out, err] });
      fs.closeSync(out);
      fs.closeSync(err);
      this.server = server;
      await waitFor(`the server to answer TLS on port ${port}`,
        async () => !server.running || (await tlsAnswers(port)), serverReadyMs, 100);
      if (server.running) {
        this.port = port;
        return port;
      }
      if (server.exit.code !== portTakenExitCode) {
        throw new Error(`the server ended before answering: ${JSON.stringify(server.exit)}`);
      }
    }
    throw new Error(`the server found its port taken ${serverStartAttempts} times`);
  }

  /** Debian's Chromium with a fresh profile folder (and extraArgs), driven by playwright-core. */
  async launchBrowser(playwright, extraArgs = []) {
    const profile = path.join(this.tmp, 'chromium-profile');
    this.context = await playwright.chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: [...chromiumFlags, ...extraArgs],
    });
    return this.context;
  }

  /** Stops the server (SIGTERM) and records how it ended. */
  async stopServer() {
    if (!this.server) return null;
    if (this.serverStop) return this.serverStop;
    this.serverStop = await this.server.stop(serverStopMs);
    return this.serverStop;
  }

  /** Sanitizer reports in the server's standard error, if any. */
  sanitizerReports() {
    if (!this.serverErr) return [];
    const text = fs.existsSync(this.serverErr) ? fs.readFileSync(this.serverErr, 'utf8') : '';
    return sanitizerReportLines(text);
  }

  /** Everything a failure needs to be understood. */
  diagnostics() {
    const parts = [`--- temp folder ${this.tmp}; display ${this.display}; port ${this.port}`];
    parts.push(`--- steps\n${this.steps.join('\n')}`);
    if (this.server) parts.push(`--- server: ${JSON.stringify(this.server.exit ?? 'running')}; stop: ${JSON.stringify(this.serverStop)}`);
    for (const file of [this.serverOut, this.serverErr]) {
      if (file) parts.push(`--- ${path.basename(file)}\n${tail(file)}`);
    }
    for (const file of listFiles(this.logDir)) parts.push(`--- ${file}\n${tail(file)}`);
    parts.push(`--- xvfb.log\n${tail(path.join(this.tmp, 'xvfb.log'), 40)}`);
    if (this.consoleLines.length) parts.push(`--- browser console\n${this.consoleLines.join('\n')}`);
    return parts.join('\n');
  }

  /** SIGKILLs every process whose program file lies under folder; returns their ids. */
  endProgramsUnder(folder) {
    const ended = [];
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
      let exe;
      try {
        exe = fs.readlinkSync(`/proc/${entry}/exe`);
      } catch {
        continue;
      }
      if (!exe.startsWith(`${folder}${path.sep}`)) continue;
      try {
        process.kill(Number(entry), 'SIGKILL');
        ended.push(Number(entry));
      } catch { /* gone meanwhile */ }
    }
    if (ended.length) this.step(`ended what the bundle left running: ${ended.join(', ')}`);
    return ended;
  }

  /** Closes the browser, stops the server and the display, ends what the bundle left running, removes the temp folder. */
  async stopAll({ keep = false } = {}) {
    if (this.context) {
      await within(this.context.close().catch(() => {}), 15_000);
      this.context = null;
    }
    await this.stopServer();
    for (const child of this.children) await child.stop(10_000);
    // What the server started from the bundle's private copy (under tmp) and left in a
    // group of its own (the USB stand-ins) outlives a server that died.
    this.endProgramsUnder(this.tmp);
    if (this.xauthority) {
      if (this.savedXauthority === undefined) delete process.env.XAUTHORITY;
      else process.env.XAUTHORITY = this.savedXauthority;
      fs.rmSync(this.xauthDir, { recursive: true, force: true });
    }
    process.removeListener('exit', this._onExit);
    process.removeListener('SIGINT', this._onSignal);
    process.removeListener('SIGTERM', this._onSignal);
    if (!keep) fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

/**
 * Runs body(world) in a fresh world, then stops the server and requires that
 * it ended on SIGTERM without sanitizer reports. A failure prints the
 * diagnostics; everything started is stopped in any case. Resolves with what
 * body resolves with.
 */
export async function inStagedWorld(body) {
  const world = new StagedWorld();
  let failed = false;
  try {
    const result = await body(world);
    if (world.server) {
      world.step('stopping the server');
      await world.stopServer();
      world.step(`server ended: ${JSON.stringify(world.serverStop)}`);
      assert.equal(world.serverStop.killed, false, 'the server did not end within 30 s of SIGTERM');
      assert.deepEqual(world.sanitizerReports(), [], 'the server reported sanitizer errors');
    }
    return result;
  } catch (e) {
    failed = true;
    await world.stopServer();
    console.error(world.diagnostics());
    throw e;
  } finally {
    await world.stopAll({ keep: failed && process.env.TESSEL_E2E_KEEP === '1' });
  }
}

/**
 * Registers one e2e test: where it cannot run here (missing names what is
 * missing) it is skipped with the reason, unless TESSEL_REQUIRE_ALL makes
 * that a failure; otherwise run(world) goes in a staged world of its own.
 */
export function stagedTest(name, missing, timeoutMs, run) {
  if (missing && !requireAll()) {
    console.log(`e2e skipped: ${missing}`);
    test(name, { skip: missing }, () => {});
    return;
  }
  test(name, { timeout: timeoutMs }, async () => {
    assert.equal(missing, null, `cannot run here (TESSEL_REQUIRE_ALL): ${missing}`);
    await inStagedWorld(run);
  });
}

/** The text of every log of the world's server and supervisor (the audio logs left out). */
export function serverLogText(world) {
  const logs = fs.existsSync(world.logDir) ? fs.readdirSync(world.logDir) : [];
  return logs.filter((f) => !f.includes('audio')).map((f) => fs.readFileSync(path.join(world.logDir, f), 'utf8')).join('\n');
}

/** A random text fit for a password or a name. */
export function randomText(bytes = 12) {
  return crypto.randomBytes(bytes).toString('base64url');
}

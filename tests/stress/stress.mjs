// The whole staged server under many clients doing everything at once.
// A private Xvfb with two RandR monitors, a private PulseAudio, the staged
// user-space server as a console user of the run's own, sign-in on, no client
// limit, USB forwarding with the test stand-ins, over TLS. N clients, each
// signed in through the web front, act at random intervals of a seeded
// generator. A few are the web client itself in headless Chromium pages: they
// hide and show the page, change the frame-rate choice, type, click, and
// leave abruptly (the page's context closed) to sign in again. The others
// are the native kind (the browser client's protocol over node's own
// WebSockets):
// displays set up, closed, stopped, played, paused and resumed; quality
// changes of odd, zero, negative, huge and non-numeric values; keyboard and
// mouse taken and released; keys and mouse events with extreme values;
// pastes and copies from empty to over the limit; uploads with hostile names
// and sizes over the limit; audio opened and closed; tunnels opened and
// closed; malformed messages; connections dropped with a TCP reset and come
// back with the reconnect cookie. The displays come from the stream source
// (ffmpeg capturing the X display, run as the console user). Meanwhile a
// monitor is added and removed, the keyboard layout changes, and the stream
// source's ffmpeg, the audio capture child and the user-space server are
// killed once each, and floods of connections sending their bodies slowly
// come in bursts (floods.mjs).
// A watchdog client checks throughout that GET / and its control socket's
// ping are answered and that its frames keep coming (its deadlines stretch
// on fewer than four cores: watchdog.mjs). Afterwards the server
// must still run, with its threads, open files and child processes back to
// their figures after a warm-up, and end on SIGTERM without sanitizer reports.
//
// TESSEL_STRESS_SECONDS (90), TESSEL_STRESS_CLIENTS (12, of which
// TESSEL_STRESS_BROWSERS (2) are Chromium pages) and
// TESSEL_STRESS_SEED (random, printed) set the run; the server's resident
// memory is printed at the start, at its peak and after a quiet minute; a seed replays the same
// script of every client. TESSEL_STRESS_VIDEO_SOURCE (stream) names the
// server's video source kind (quartz: the in-process one, without the ffmpeg
// kill). TESSEL_STRESS_LOGLEVEL (e.g. debug) sets the
// server's log level, for following a failure through the log.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { makeConsoleUser, makeUser, printUserSpaceLogs, startUserSpaceServer } from '../e2e/support/console-desktop.mjs';
import { httpsRequest, replyCookies, serverPid, sessionOf, signInOverHttps } from '../e2e/support/desk-http.mjs';
import { submitSignIn } from '../e2e/support/desk-page.mjs';
import { descendantsOf } from '../e2e/support/processes.mjs';
import { pulsePrograms, startPulseAudio } from '../e2e/support/pulse-audio.mjs';
import {
  chromiumFlags, chromiumPath, freePort, missingPrerequisites, randomText, serverLogText, stagedTest, waitFor,
} from '../e2e/support/staged-server.mjs';
import { installUsbStandins, missingUsbStandins } from '../e2e/support/usb-standins.mjs';
import { endsBy, openWebSocketWithin } from './ends.mjs';
import { flood } from './floods.mjs';
import { frameGapMs, restartGapMs, smallMachineScale, startWatchdog } from './watchdog.mjs';

const seconds = Number(process.env.TESSEL_STRESS_SECONDS || 90);
const clientCount = Number(process.env.TESSEL_STRESS_CLIENTS || 12);
// How many of the clients are headless Chromium pages of the web client.
const browserCount = Math.min(clientCount, Number(process.env.TESSEL_STRESS_BROWSERS ?? 2));
const seed = process.env.TESSEL_STRESS_SEED ? Number(process.env.TESSEL_STRESS_SEED) : crypto.randomInt(2 ** 31);
const scale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const trace = process.env.TESSEL_STRESS_TRACE === '1';
const logLevel = process.env.TESSEL_STRESS_LOGLEVEL || '';
const videoSource = process.env.TESSEL_STRESS_VIDEO_SOURCE || 'stream';

const username = 'admin';
const password = randomText();
const commonName = `tessel-stress-${randomText(6)}`;
const stepMs = 60_000 * scale;
const uploadLimit = 256 * 1024;
// The control socket's receive buffer: a paste past it is over the limit.
const messageLimit = 32 * 1024 * 1024;
const sink = 'BlackHole_2ch';
// How long the figures may take to come back after the clients are gone.
const settleMs = 90_000 * scale;
// How long past the run's end a client, the watchdog or the desktop's events may take to end.
const endMs = 2 * stepMs;

console.log(`stress: seed ${seed}, ${clientCount} clients, ${seconds} s (replay with TESSEL_STRESS_SEED=${seed})` +
  (smallMachineScale > 1 ? `; the watchdog's freeze checks stretched ${smallMachineScale} times on ${os.availableParallelism()} cores` : ''));

const { playwright, ...prerequisites } = await missingPrerequisites([...pulsePrograms, 'useradd', 'userdel', 'xrandr', 'setxkbmap']);
const missing = [prerequisites.reason, missingUsbStandins(),
  process.getuid() !== 0 ? 'needs root to run the user-space server as a console user of its own' : null]
  .filter(Boolean).join('; ') || null;

/** mulberry32: a small generator whose whole state is one 32-bit number. */
function generator(start) {
  let state = start >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    pick: (list) => list[Math.floor(next() * list.length)],
    chance: (p) => next() < p,
  };
}

// Values no sane client sends where numbers are expected.
const oddNumbers = [0, -1, 1, 3, 7, 33, 641, 1921, 65535, 65537, 2 ** 31 - 1, -(2 ** 31), 2 ** 53, 1e300, -1e300, 0.5, -0.0001,
  'abc', '', '12abc', '1e9', 'NaN', null, true, [], {}, [1, 2]];
const oddStrings = ['', 'a', '\u0000', '\uffff', '\ud800', 'é', '🙂', 'x'.repeat(5000), '"}{', '\\', 'Enter', 'F24', 'Unidentified'];
const hostileNames = ['../../etc/passwd', '..', '.', '', '/', 'a/b/c.txt', '..\\..\\x.txt', 'x\u0000y.txt', 'CON', ' ', '-rf',
  'ü'.repeat(300), 'n'.repeat(4096), '.hidden', '%2e%2e%2fx', 'a\nb.txt', '"q".txt'];
const malformed = ['{', '[]', 'null', '{"type":"x"}', '{"type":1e10}', '{"type":-1}', '{"type":12,"session":"a"}',
  '{"type":14,"session":1e9}', '{"type":88}', '{"type":2}', '{"type":1,"Evt":null}', '{"type":105}', '{"type":51,"MUCtlCID":{}}',
  '{"type":16,"session":0,"CSFno":"x"}', '{"type":22,"session":-5}', '{"type":300,"TunnelCmd":"x"}', 'x'.repeat(70000)];

/** The running figures of a process: threads, open files, descendants. */
function figures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const threads = Number(/^Threads:\s+(\d+)/m.exec(status)[1]);
  const files = fs.readdirSync(`/proc/${pid}/fd`).length;
  const descendants = descendantsOf(pid).map((p) => p.pid);
  const names = descendants.map((p) => {
    try {
      return path.basename(fs.readlinkSync(`/proc/${p}/exe`));
    } catch {
      return '?';
    }
  });
  // Resident memory is printed, never compared: allocators keep what they had.
  const rssKiB = Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0);
  return { threads, files, children: descendants.length, names: names.sort().join(','), rssKiB };
}

/** The resident memory of a process in MiB: now (VmRSS) and its peak so far (VmHWM). */
function residentMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? 0) / 1024;
  return { now: field('VmRSS'), peak: field('VmHWM') };
}

/**
 * Floods in bursts of floodMs until `until`: one burst in a short run, one
 * every five minutes in a longer one, each at a time of the generator's.
 */
async function floods(world, rng, until, session) {
  const floodMs = 30_000;
  const total = until - Date.now();
  const bursts = Math.max(1, Math.floor(total / 300_000));
  const slice = total / bursts;
  const figures = { bursts: 0, requests: 0, cutOff: 0, statuses: {} };
  for (let burst = 0; burst < bursts; ++burst) {
    const start = until - total + burst * slice + rng.int(0, Math.max(0, slice - floodMs) / 2);
    try {
      await sleep(Math.max(0, start - Date.now()), undefined, { signal: world.abandoned.signal });
    } catch {
      break;
    }
    const end = Math.min(until, Date.now() + floodMs);
    world.step(`floods: burst ${burst + 1} of ${bursts}`);
    count('flood the server');
    // A build that runs `scale` times slower gets a flood that many times smaller.
    const got = await flood(world.port, { until: end, gathered: Math.ceil(400 / scale), paced: Math.ceil(40 / scale),
      addresses: 40, block: 77, session, uploadBytes: uploadLimit - 1024 });
    figures.bursts += 1;
    figures.requests += got.requests;
    figures.cutOff += got.cutOff;
    for (const [status, n] of Object.entries(got.statuses)) figures.statuses[status] = (figures.statuses[status] ?? 0) + n;
  }
  return figures;
}

/** What the figures count, by name: thread names and open files' targets, for a failure report. */
function inventory(pid) {
  const read = (f) => {
    try {
      return f();
    } catch {
      return '?';
    }
  };
  const threads = fs.readdirSync(`/proc/${pid}/task`).map((t) => read(() => fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim()));
  // Sockets by what they reach: a Unix socket's path, a TCP socket's local and remote port.
  const ends = new Map();
  for (const line of read(() => fs.readFileSync('/proc/net/unix', 'utf8')).split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length >= 7) ends.set(f[6], `unix ${f[7] ?? '(unnamed)'}`);
  }
  for (const table of ['tcp', 'tcp6']) {
    for (const line of read(() => fs.readFileSync(`/proc/net/${table}`, 'utf8')).split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length >= 10) ends.set(f[9], `${table} ${parseInt(f[1].split(':')[1], 16)}->${parseInt(f[2].split(':')[1], 16)} state ${f[3]}`);
    }
  }
  const files = fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
    const target = read(() => fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
    const inode = /^socket:\[(\d+)\]$/.exec(target)?.[1];
    return inode ? `socket ${ends.get(inode) ?? '?'}` : target.replace(/\d+/g, 'N');
  });
  return [...threads.map((t) => `thread ${t}`), ...files.map((f) => `file ${f}`)];
}

/**
 * The server's threads by what they run (the outermost function of ours on
 * each stack, read with gdb when it is there; the threads carry no names),
 * so that a thread left over can be told from the warm-up's. Empty without gdb.
 */
function threadKinds(pid) {
  const gdb = spawnSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 40'],
    { encoding: 'utf8', timeout: 120_000, maxBuffer: 64 * 1024 * 1024 });
  if (gdb.status !== 0 || !gdb.stdout) return [];
  const kinds = [];
  let kind = null;
  for (const line of gdb.stdout.split('\n')) {
    if (/^Thread /.test(line)) {
      if (kind !== null) kinds.push(kind);
      kind = '(no function of ours)';
    } else if (kind !== null && /\bkiv::/.test(line) &&
      !/KivThread::run|runnableEntry|KivAsyncJob::work|KivEventThread::takeEvent|MessageQueue|sleepMS|waitForSave/.test(line)) {
      kind = line.replace(/^#\d+\s+(0x[0-9a-f]+ in )?/, '').replace(/ \(.*$/, '');
    }
  }
  if (kind !== null) kinds.push(kind);
  return kinds.map((k) => `thread running ${k}`);
}

/** The entries of `after` beyond those of `before` (a multiset difference). */
function beyond(before, after) {
  const left = [...before];
  return after.filter((entry) => {
    const at = left.indexOf(entry);
    if (at < 0) return true;
    left.splice(at, 1);
    return false;
  });
}

/** A multipart form with one file part (and the CSRF token); the body as a Buffer and its type. */
function uploadForm(csrf, fileName, bytes) {
  const boundary = `----stress${crypto.randomBytes(8).toString('hex')}`;
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="CSRFToken"\r\n\r\n${csrf}\r\n` +
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${fileName}"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n';
  return { body: Buffer.concat([Buffer.from(head), bytes, Buffer.from(`\r\n--${boundary}--\r\n`)]),
    type: `multipart/form-data; boundary=${boundary}` };
}

/** One HTTPS request with a Buffer body, for uploads. */
function postBuffer(port, pathName, headers, body, timeoutMs) {
  return httpsRequest(port, { method: 'POST', path: pathName, headers, body, timeoutMs });
}

/** What all clients tally, for the report and the checks. */
const tally = { actions: {}, tunnelsOpened: 0, reconnects: 0, signInsAgain: 0, drops: 0, uploadsSaved: 0, pageSignIns: 0, pageFrames: 0, errors: [] };
const count = (what) => { tally.actions[what] = (tally.actions[what] ?? 0) + 1; };

/**
 * One stress client: a signed-in web session, its control socket and the
 * displays, audio and tunnel sockets it has open, driven by its own generator.
 */
class StressClient {
  constructor(world, index, rng, usb) {
    this.world = world;
    this.index = index;
    this.rng = rng;
    this.usb = usb;
    this.name = `client ${index}`;
    this.video = new Map();
    this.audio = null;
    this.tunnel = null;
    this.control = null;
    this.clientId = null;
    this.screens = [0];
    this.configNo = 0;
    this.timers = new Set();
    this.doing = 'nothing yet';
  }

  headers() {
    return { Origin: `https://127.0.0.1:${this.world.port}`, Cookie: this.session.cookie };
  }

  async signIn() {
    const signIn = await signInOverHttps(this.world.port, username, password, { timeoutMs: stepMs });
    if (!signIn.ok) throw new Error(`${this.name}: sign-in refused: ${signIn.error}`);
    this.rid = signIn.cookies.find((c) => c.startsWith('RID='));
    this.session = await sessionOf(this.world.port, signIn.cookie, { timeoutMs: stepMs });
  }

  /**
   * Back with the reconnect cookie after a drop: the old session if it still holds, else a new one. A session
   * that expired meanwhile (its control sockets were too short-lived to keep it going) ended the sign-in and
   * its reconnect cookie with it: the client signs in again, as a page sent to the sign-in form does.
   */
  async comeBack() {
    const reply = await httpsRequest(this.world.port, { path: '/tessel-desk.html', timeoutMs: stepMs,
      headers: { Cookie: [this.session.cookie, this.rid].filter(Boolean).join('; ') } });
    const sid = replyCookies(reply).find((c) => c.startsWith('SID='));
    if (reply.status === 403) {
      tally.signInsAgain += 1;
      await this.signIn();
      return;
    }
    if (reply.status !== 200 && reply.status !== 307) {
      throw new Error(`${this.name}: the reconnect cookie was not taken: HTTP ${reply.status}`);
    }
    this.session = await sessionOf(this.world.port, sid ?? this.session.cookie, { timeoutMs: stepMs });
    tally.reconnects += 1;
  }

  async open(pathName) {
    const token = await this.session.ticket(pathName);
    this.doing = `the upgrade of ${pathName}`;
    const ws = await openWebSocketWithin(this.world.port, pathName, this.headers(), stepMs);
    ws.sendText(JSON.stringify({ token, uri: pathName }));
    return ws;
  }

  send(message) {
    this.control?.sendText(typeof message === 'string' ? message : JSON.stringify(message));
  }

  async connect() {
    this.clientId = null;
    const control = await this.open('/ws/desktop/ctrl');
    this.control = control;
    control.onClose(() => {
      if (this.control === control) this.control = null;
    });
    control.onText((text) => {
      let message;
      try {
        message = JSON.parse(text);
      } catch {
        return;
      }
      if (message.type === 70) control.sendText(text);
      if (message.type === 100) {
        this.clientId = message.ClntID;
        control.sendText(JSON.stringify({ type: 11, CIBrowser: 'unknown', CIBrowserStr: 'node stress', VConf: '3,0,8;2,0,8;0,0,8',
          NetProtVer: '4.3', ClntVer: '-2,-2', CIWdh: 1280, CIHgt: 800 }));
      }
      if ((message.type === 101 || message.type === 103) && Array.isArray(message.SvrScreens)) {
        this.screens = message.SvrScreens.map((s) => s.ScrId);
      }
      if (message.type === 102) {
        this.configNo = message.SrvVSCnfNo;
        control.sendText(JSON.stringify({ type: 14, session: message.session }));
      }
      if (message.type === 122) {
        control.sendText(JSON.stringify(message.StatOnlyAck === 1 ? { type: 22, session: message.session } : {
          type: 16, session: message.session, SrvVSCnfNo: this.configNo, CSDas: 1, CSDms: 2, CSDss: 0.5,
          CSFSa: 1000, CSFSm: 2000, CSFSs: 100, CSFno: 1, CSSvrFno: message.StatSvrFrNo, CSFpInt: 10,
        }));
      }
    });
    await waitFor(`${this.name}: its client id (100)`, () => this.clientId || this.control !== control, stepMs);
    if (!this.clientId) throw new Error(`${this.name}: the control socket closed before the client id`);
  }

  /** Ends what a client that did not end left open: its sockets. */
  abandon() {
    this.stopped = true;
    this.closeAll();
  }

  closeAll() {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    for (const ws of this.video.values()) ws.close();
    this.video.clear();
    this.audio?.close();
    this.audio = null;
    this.tunnel?.close();
    this.tunnel = null;
    this.control?.close();
    this.control = null;
  }

  later(ms, f) {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      f();
    }, ms);
    this.timers.add(timer);
  }

  display() {
    return this.rng.chance(0.9) ? this.rng.pick(this.screens) : this.rng.pick([-1, 2, 7, 1e9, 'a']);
  }

  /** The actions and their weights. */
  actions() {
    const r = this.rng;
    return [
      [8, 'set up a display', async () => {
        const id = this.display();
        this.send({ type: 12, session: id, VConf: r.pick(['3,0,8', '2,0,8', '0,0,8', '9,9,9', '', 'x']) });
        if (Number.isInteger(id) && id >= 0 && id < 16 && !this.video.has(id) && this.clientId) {
          const ws = await this.open(`/ws/desktop/screen/${this.clientId}/${id}`);
          this.video.set(id, ws);
          ws.onClose(() => { if (this.video.get(id) === ws) this.video.delete(id); });
        }
      }],
      [3, 'close a display', () => {
        const id = this.display();
        this.send({ type: 90, session: id });
        this.video.get(id)?.close();
        this.video.delete(id);
      }],
      [4, 'stop a display', () => this.send({ type: 15, session: this.display() })],
      [4, 'play a display', () => this.send({ type: 14, session: this.display() })],
      [3, 'pause and resume a display', () => {
        const ws = this.video.get(this.display());
        if (!ws) return;
        ws.pause();
        this.later(r.int(200, 5000), () => ws.resume());
      }],
      [8, 'change quality', () => {
        const message = { type: 88, session: this.display() };
        for (const key of ['ChFr', 'ChBr', 'ChQt', 'ChWdh', 'ChHgt']) if (r.chance(0.5)) message[key] = r.pick(oddNumbers);
        this.send(message);
      }],
      [2, 'send odd client information', () => this.send({ type: 11, CIBrowser: r.pick(oddStrings), VConf: r.pick(oddStrings),
        NetProtVer: r.pick(['4.3', '0.0', '99.99', 'x']), ClntVer: '-2,-2', CIWdh: r.pick(oddNumbers), CIHgt: r.pick(oddNumbers) })],
      [4, 'take or release keyboard and mouse', () => this.send({ type: 51,
        MUCtlCID: r.chance(0.8) ? this.clientId : r.pick(['Client_9999', '', 7]), MUCtlVal: r.pick([0, 1, 1, 2, -1, 'x']) })],
      [10, 'send keys', () => {
        for (let n = r.int(1, 20); n > 0; --n) {
          this.send({ type: 2, Evt: r.pick(['keydown', 'keyup', 'keypress', '']), C: r.pick([...oddStrings, 'KeyA', 'ShiftLeft']),
            K: r.pick([...oddStrings, 'a', 'Shift']), KU16: r.pick(oddNumbers), OS: r.pick(['MacOS', 'Windows', 'Linux', 'x']),
            Mods: r.pick(oddNumbers) });
        }
        if (r.chance(0.5)) this.send({ type: r.pick([3, 4]) });
      }],
      [10, 'send mouse events', () => {
        for (let n = r.int(1, 30); n > 0; --n) {
          this.send({ type: 1, session: this.display(), Evt: r.pick(['mousedown', 'mouseup', 'mousemove', 'wheel', 'click', 'dblclick', 'x']),
            Btn: r.pick([0, 1, 2, 3, 99, -1, 'x']), X: r.pick(oddNumbers), Y: r.pick(oddNumbers), DY: String(r.pick(oddNumbers)),
            Mods: r.pick(oddNumbers) });
        }
      }],
      [4, 'paste', () => {
        const size = r.chance(0.02) ? messageLimit + r.int(1, 1024) : r.pick([0, 1, 100, 4096, 65536, 1024 * 1024]);
        this.send({ type: 105, PasteVal: size > 0 ? 'p'.repeat(size) : r.pick(['', null, 5]) });
      }],
      [3, 'copy', () => this.send({ type: 106 })],
      [3, 'upload', async () => {
        const size = r.pick([0, 1, 1000, uploadLimit, uploadLimit + 1, uploadLimit * 4]);
        const form = uploadForm(this.session.csrf, r.pick(hostileNames), Buffer.alloc(size, 0x61));
        const reply = await postBuffer(this.world.port, '/api/filetransfer/upload',
          { Cookie: this.session.cookie, 'Content-Type': form.type }, form.body, stepMs);
        if (reply.body === '{"success":true}') tally.uploadsSaved += 1;
      }],
      [4, 'open or close audio', async () => {
        if (this.audio && r.chance(0.5)) {
          this.send({ type: 202 });
          this.audio.close();
          this.audio = null;
        } else if (!this.audio && this.clientId) {
          this.send({ type: 200 });
          this.audio = await this.open(`/ws/desktop/audio/${this.clientId}/0`);
          this.send({ type: 201 });
        } else {
          this.send({ type: r.pick([201, 202]) });
        }
      }],
      [this.usb ? 3 : 0, 'open or close a tunnel', async () => {
        if (this.tunnel) {
          this.tunnel.close();
          this.tunnel = null;
        } else if (this.clientId) {
          this.tunnel = await this.open(`/ws/tunnel/${this.clientId}/0/VHTun-1/${this.usb.serverPort}/${this.usb.clientPort}`);
          tally.tunnelsOpened += 1;
          // Echo every data frame back, as the client's end of the tunnel does.
          this.tunnel.onBinary((frame) => {
            if (frame.length >= 8 && frame.readUInt32LE(0) === 0) this.tunnel?.sendBinary(frame);
          });
        }
      }],
      [3, 'send a malformed message', () => this.send(r.pick(malformed))],
      [2, 'drop the connection', async () => {
        tally.drops += 1;
        // A reset while frames are in flight, on every socket at once.
        for (const ws of [this.control, ...this.video.values(), this.audio, this.tunnel]) {
          try {
            ws?.reset();
          } catch {
            ws?.close();
          }
        }
        this.control = null;
        this.video.clear();
        this.audio = null;
        this.tunnel = null;
        await new Promise((resolve) => setTimeout(resolve, r.int(0, 3000)));
        await this.comeBack();
        await this.connect();
      }],
    ];
  }

  /** One random action by weight; resolves when it is done. */
  async act() {
    const list = this.actions().filter(([weight]) => weight > 0);
    const total = list.reduce((sum, [weight]) => sum + weight, 0);
    let at = this.rng.next() * total;
    const [, what, action] = list.find(([weight]) => (at -= weight) < 0) ?? list.at(-1);
    count(what);
    this.doing = what;
    if (trace) console.error(`${this.name}: ${what}`);
    if (!this.control && what !== 'drop the connection') {
      await this.comeBack();
      await this.connect();
    }
    await action();
  }

  /** Acts until `until` (a time), one action at a time with random pauses between. */
  async run(until) {
    while (Date.now() < until && !this.stopped) {
      try {
        await this.act();
      } catch (e) {
        // A refused step (a socket the server closed, a ticket refused) is part of the storm; a sign-in that
        // no longer works is not, and shows in the checks afterwards.
        tally.errors.push(`${this.name}: ${e.message}`);
      }
      this.doing = 'its pause between actions';
      await new Promise((resolve) => setTimeout(resolve, this.rng.int(5, 400)));
    }
    this.closeAll();
  }

  /**
   * What a well-behaved client does, each once, so that everything the server
   * opens on first use and keeps (the input poster's and the clipboard's X
   * connections, the socket deadline watch, the audio source) exists before the
   * figures are taken: frames of display 0, keyboard and mouse taken, a key
   * and a mouse move, a paste and a copy, audio played, a tunnel and an upload.
   */
  async wellBehaved() {
    this.send({ type: 12, session: 0, VConf: '3,0,8' });
    const video = await this.open(`/ws/desktop/screen/${this.clientId}/0`);
    let frames = 0;
    video.onBinary(() => { frames += 1; });
    await waitFor(`${this.name}: frames of display 0`, () => frames > 0, stepMs);
    this.send({ type: 51, MUCtlCID: this.clientId, MUCtlVal: 1 });
    for (const Evt of ['keydown', 'keyup']) this.send({ type: 2, Evt, C: 'ShiftLeft', K: 'Shift', KU16: 0, OS: 'Linux', Mods: 0 });
    this.send({ type: 1, session: 0, Evt: 'mousemove', Btn: 0, X: 10, Y: 10, DY: '0', Mods: 0 });
    this.send({ type: 105, PasteVal: 'warm-up' });
    this.send({ type: 106 });
    this.send({ type: 200 });
    const audio = await this.open(`/ws/desktop/audio/${this.clientId}/0`);
    this.send({ type: 201 });
    if (this.usb) {
      const tunnel = await this.open(`/ws/tunnel/${this.clientId}/0/VHTun-1/${this.usb.serverPort}/${this.usb.clientPort}`);
      tunnel.close();
    }
    // Larger than one read: the body's paced reads start the socket deadline watch.
    const form = uploadForm(this.session.csrf, 'warm-up.txt', Buffer.alloc(uploadLimit, 0x61));
    await postBuffer(this.world.port, '/api/filetransfer/upload', { Cookie: this.session.cookie, 'Content-Type': form.type },
      form.body, stepMs);
    this.send({ type: 202 });
    audio.close();
    this.send({ type: 90, session: 0 });
    video.close();
  }

  /** Every action once (the warm-up). */
  async everything() {
    for (const [weight, what, action] of this.actions()) {
      if (weight === 0) continue;
      if (!this.control) {
        await this.comeBack();
        await this.connect();
      }
      if (trace) console.error(`${this.name} (warm-up): ${what}`);
      await action();
    }
  }
}

/**
 * One client of the browser kind: the server's own web client in a headless
 * Chromium page of a context of its own (its own cookies), signed in through
 * the sign-in page, driven by its own generator.
 */
class PageClient {
  constructor(world, index, rng, browser) {
    this.world = world;
    this.rng = rng;
    this.browser = browser;
    this.name = `page ${index}`;
    this.context = null;
    this.page = null;
    this.doing = 'nothing yet';
  }

  async enter() {
    this.doing = 'the sign-in page';
    this.context = await this.browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 960, height: 640 } });
    this.page = await this.context.newPage();
    this.page.on('pageerror', (e) => this.world.consoleLines.push(`${this.name}: pageerror: ${e.message}`));
    await this.page.goto(`https://127.0.0.1:${this.world.port}/`, { timeout: stepMs });
    await this.page.locator('#signin-form').waitFor({ timeout: stepMs });
    const reply = await submitSignIn(this.page, username, password, stepMs);
    if (reply.status() !== 200) throw new Error(`${this.name}: sign-in refused: HTTP ${reply.status()}`);
    await this.page.locator('body#desk-page').waitFor({ timeout: stepMs });
    tally.pageSignIns += 1;
  }

  /** Gone at once: the context closes with its page and every socket the page had. */
  async leave() {
    const { context, page } = this;
    this.context = null;
    this.page = null;
    this.doing = 'its frame count and the context\'s close';
    // The pictures the page painted, for the check that pages saw the desktop.
    const painted = await endsBy(page?.evaluate(() => [...document.querySelectorAll('canvas.display')]
      .reduce((sum, canvas) => sum + Number(canvas.dataset.frames || 0), 0)).catch(() => 0) ?? Promise.resolve(0),
    Date.now() + stepMs);
    tally.pageFrames += painted.value ?? 0;
    if (context && !(await endsBy(context.close().catch(() => {}), Date.now() + stepMs)).ended) {
      tally.errors.push(`${this.name}: its browser context did not close within ${stepMs} ms (given up on this side)`);
    }
  }

  /** Ends what a client that did not end left open: its page's context. */
  abandon() {
    this.stopped = true;
    this.context?.close().catch(() => {});
  }

  actions() {
    const r = this.rng;
    return [
      [3, 'page: hide or show', () => this.page.evaluate((state) => {
        // What the browser reports when the tab goes to the background and back.
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => state !== 'visible' });
        document.dispatchEvent(new Event('visibilitychange'));
      }, r.pick(['hidden', 'visible']))],
      [3, 'page: choose a frame rate', () => this.page.selectOption('#frame-rate', r.pick(['15', '30', '60']), { timeout: stepMs })],
      [4, 'page: type', async () => {
        await this.page.keyboard.type(randomText(r.int(1, 6)));
        await this.page.keyboard.press(r.pick(['Enter', 'Backspace', 'Shift+Tab', 'Control+a', 'F5', 'Escape']));
      }],
      [4, 'page: click', async () => {
        const box = await this.page.locator('canvas.display').first().boundingBox({ timeout: 2000 }).catch(() => null);
        if (!box) return;
        await this.page.mouse.click(box.x + r.next() * box.width, box.y + r.next() * box.height,
          { button: r.pick(['left', 'left', 'right', 'middle']), clickCount: r.int(1, 2) });
      }],
      [1, 'page: leave abruptly', async () => {
        await this.leave();
        await new Promise((resolve) => setTimeout(resolve, r.int(0, 3000)));
        await this.enter();
      }],
    ];
  }

  async run(until) {
    while (Date.now() < until && !this.stopped) {
      const list = this.actions();
      let at = this.rng.next() * list.reduce((sum, [weight]) => sum + weight, 0);
      const [, what, action] = list.find(([weight]) => (at -= weight) < 0) ?? list.at(-1);
      count(what);
      if (trace) console.error(`${this.name}: ${what}`);
      try {
        if (!this.page) await this.enter();
        this.doing = what;
        await action();
      } catch (e) {
        tally.errors.push(`${this.name}: ${e.message.split('\n')[0]}`);
        // A page in an unknown state starts again from the sign-in.
        await this.leave();
      }
      await new Promise((resolve) => setTimeout(resolve, this.rng.int(50, 1500)));
    }
    await this.leave();
  }
}

/** Display 0's capture: the server's ffmpeg whose x11grab input starts at the origin ("-i :N+0,0"). */
function displayZeroCapture(pid) {
  return descendantsOf(pid).map((p) => p.pid).find((child) => {
    try {
      const args = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').split('\0');
      const input = args[args.indexOf('-i') + 1] ?? '';
      return args.includes('x11grab') && /^:[\d.]+\+0,0$/.test(input);
    } catch {
      return false;
    }
  }) ?? null;
}

/** The events of the desktop around the clients: monitors, layouts and killed processes. */
async function desktopEvents(world, rng, until, userSpace) {
  const xrandr = (...args) => spawnSync('xrandr', ['--display', world.display, ...args], { encoding: 'utf8' });
  const events = [
    ['add a monitor', () => xrandr('--setmonitor', 'S2', '640/169x480/127+1920+320', 'none')],
    ['remove the added monitor', () => xrandr('--delmonitor', 'S2')],
    ['change the keyboard layout', () => spawnSync('setxkbmap', ['-display', world.display, rng.pick(['de', 'fr', 'us'])])],
    ...(videoSource === 'stream' ? [['kill display 0\'s ffmpeg', async () => {
      const capture = await waitFor('display 0\'s ffmpeg', () => displayZeroCapture(world.serverPid), stepMs, 200);
      world.captureKilledAt = Date.now();
      world.watchdog.post({ captureKilledAt: world.captureKilledAt });
      process.kill(capture, 'SIGKILL');
      const again = await waitFor('a new ffmpeg for display 0', () => {
        const found = displayZeroCapture(world.serverPid);
        return found !== null && found !== capture ? found : null;
      }, restartGapMs, 100).catch(() => null);
      world.captureRestartMs = again === null ? null : Date.now() - world.captureKilledAt;
    }]] : []),
    ['kill the audio capture child', () => {
      const text = fs.readdirSync(world.userLogDir).map((f) => fs.readFileSync(path.join(world.userLogDir, f), 'utf8')).join('\n');
      const pid = [...text.matchAll(/Started audio server with pid (\d+)/g)].map((m) => Number(m[1])).at(-1);
      if (pid) try { process.kill(pid, 'SIGKILL'); } catch { /* ended already */ }
    }],
    ['kill the user-space server', async () => {
      userSpace.current.signal('SIGKILL');
      await userSpace.current.exited;
      userSpace.current = userSpace.start('user-space server (again)');
    }],
    ['change the keyboard layout back', () => spawnSync('setxkbmap', ['-display', world.display, 'us'])],
  ];
  const gap = (until - Date.now()) / (events.length + 1);
  for (const [what, event] of events) {
    try {
      await sleep(rng.int(gap / 2, gap), undefined, { signal: world.abandoned.signal });
    } catch {
      return;
    }
    world.step(`desktop: ${what}`);
    count(what);
    await event();
  }
}

async function stress(world) {
  world.step('making the console user');
  const user = makeUser(world.tmp);
  const userSpace = { current: null };
  let browser = null;
  let sampling = null;
  try {
    // A copy goes on to its last fragment after its client left (the fragments
    // are dropped): at the default 8 KiB/s a pasted MiB comes back for three
    // minutes, longer than the figures may take. Larger fragments at 4 MiB/s
    // end the largest copy the server allows (Server.Copy.MaxSize) in seconds.
    const uploads = path.join(user.home, 'Uploads');
    fs.mkdirSync(uploads);
    fs.chownSync(uploads, user.uid, user.gid);
    const usb = { clientPort: await freePort(), serverPort: await freePort() };
    // A socket's ticket lives 8 s; a sanitizer's slowdown with every client
    // connecting at once can take longer than that from the ticket to the
    // socket's turn at the web front, which is the run's speed, not a fault.
    const ticketSeconds = Math.min(120, 8 * scale);
    world.prepareBundle({ username, password, commonName, serverSettings: `${logLevel ? `
    <LogLevel>${logLevel}</LogLevel>` : ''}
    <VideoSource>${videoSource}</VideoSource>
    <LocalHostAccessLimited>false</LocalHostAccessLimited>
    <Timeouts><WSConnectTimeout>${ticketSeconds}</WSConnectTimeout></Timeouts>
    <MultiUser><MaxClientCount>-1</MaxClientCount></MultiUser>
    <Copy><FragSize>65536</FragSize><Bandwidth>4194304</Bandwidth></Copy>
    <FileUpload><Directory>${uploads}</Directory><CreateDirectory>false</CreateDirectory><MaxFileSize>${uploadLimit}</MaxFileSize></FileUpload>
    <Keyboard><LocalhostAutoAssign>true</LocalhostAutoAssign></Keyboard>
    <VirtualHere><ClientPort>${usb.clientPort}</ClientPort><ServerPort>${usb.serverPort}</ServerPort></VirtualHere>` });
    makeConsoleUser(world, user);
    const { config } = installUsbStandins(world);
    fs.writeFileSync(`${config}.hubs`, `127.0.0.1:${usb.clientPort}\n`);

    world.step('starting PulseAudio');
    const pulse = await startPulseAudio(world, path.join(world.tmp, 'pulse'), [[sink, 44100]]);
    world.step('starting Xvfb with two monitors');
    await world.startDisplay('2560x800');
    // The first takes the screen's output, whose own monitor then goes: two monitors in all.
    for (const [name, geometry, output] of [['S0', '1280/338x800/211+0+0', 'screen'], ['S1', '1280/338x800/211+1280+0', 'none']]) {
      const made = spawnSync('xrandr', ['--display', world.display, '--setmonitor', name, geometry, output], { encoding: 'utf8' });
      assert.equal(made.status, 0, `xrandr --setmonitor ${name}: ${made.stderr}`);
    }
    world.step('starting the server');
    await world.startServer({ PULSE_SERVER: pulse.server });
    userSpace.start = (label) => startUserSpaceServer(world, user, pulse, label);
    userSpace.current = userSpace.start('user-space server');
    await waitFor('the user-space server online', () => /User-space server went online/.test(serverLogText(world)), stepMs, 200);
    // The server information gives it as text: as a number, so that its children are found by their parent's id.
    const pid = Number(await waitFor('the server\'s process id', () => serverPid(world.port), stepMs, 200));
    world.serverPid = pid;
    const memory = { start: residentMiB(pid).now, peak: 0 };

    world.step('warm-up: one client does everything once and leaves');
    const warm = new StressClient(world, 'warm-up', generator(seed ^ 0x5eed), usb);
    await warm.signIn();
    await warm.connect();
    await warm.wellBehaved();
    await warm.everything();
    warm.closeAll();
    // Everything the warm-up started settles before the figures are taken.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    const before = figures(pid);
    const beforeInventory = inventory(pid);
    const beforeThreads = threadKinds(pid);
    world.step(`figures after the warm-up: ${JSON.stringify(before)}`);
    console.log(world.steps.at(-1));
    tally.actions = {};
    tally.tunnelsOpened = 0;

    world.step(`${clientCount} clients (${browserCount} of them Chromium pages) for ${seconds} s`);
    browser = browserCount > 0
      ? await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags }) : null;
    const clients = Array.from({ length: clientCount }, (_, i) => (i >= clientCount - browserCount
      ? new PageClient(world, i, generator(seed + i * 7919), browser)
      : new StressClient(world, i, generator(seed + i * 7919), usb)));
    for (const client of clients) {
      if (client instanceof PageClient) {
        // A page that cannot sign in now is a refused step; it tries again in the run.
        await client.enter().catch(async (e) => {
          tally.errors.push(`${client.name}: ${e.message.split('\n')[0]}`);
          await client.leave();
        });
      } else {
        await client.signIn();
        await client.connect();
      }
    }
    const floodSignIn = await signInOverHttps(world.port, username, password, { timeoutMs: stepMs });
    assert.equal(floodSignIn.ok, true, `the floods' sign-in: ${floodSignIn.error}`);
    const floodSession = await sessionOf(world.port, floodSignIn.cookie, { timeoutMs: stepMs });
    const until = Date.now() + seconds * 1000;
    world.abandoned = new AbortController();
    world.watchdog = startWatchdog(world, { username, password, stopAt: until });
    // Resident memory, sampled until the quiet minute after the run has passed.
    memory.afterWarmUp = residentMiB(pid).now;
    sampling = setInterval(() => {
      try {
        memory.peak = Math.max(memory.peak, residentMiB(pid).now);
      } catch {
        // the server has ended: the run's checks say so
      }
    }, 500);
    const parts = [
      { name: 'the watchdog', doing: () => 'its last check', promise: world.watchdog.result, abandon: () => world.watchdog.stop() },
      { name: 'the desktop\'s events', doing: () => world.steps.at(-1), promise: desktopEvents(world, generator(seed ^ 0xde5c), until, userSpace),
        abandon: () => world.abandoned.abort() },
      { name: 'the floods', doing: () => 'the connections of a burst', promise: floods(world, generator(seed ^ 0xf100d), until, floodSession),
        abandon: () => world.abandoned.abort() },
      ...clients.map((client) => ({ name: client.name, doing: () => client.doing, promise: client.run(until),
        abandon: () => client.abandon() })),
    ];
    // Every part must end within endMs of the run's end; one that does not is
    // named with what it was waiting for, then ended from this side.
    const ends = await Promise.all(parts.map((part) => endsBy(part.promise, until + endMs))).catch((e) => {
      // Nothing goes on acting against a failed run: the process can end.
      clearInterval(sampling);
      for (const part of parts) part.abandon();
      if (world.server.running) throw e;
      throw new Error(`the server ended during the run (seed ${seed}): ${JSON.stringify(world.server.exit)}; then ${e.message}`);
    });
    const stuck = [];
    parts.forEach((part, i) => {
      if (ends[i].ended) return;
      stuck.push(`${part.name} (waiting for ${part.doing()})`);
      part.abandon();
    });
    world.step(`all parts ended by ${Date.now() - until} ms after the run's end${stuck.length ? `, except: ${stuck.join('; ')}` : ''}`);
    console.log(world.steps.at(-1));
    if (stuck.length) console.log(`server's established connections now: ${JSON.stringify(inventory(pid).filter((f) => /state 01/.test(f)))}`);
    assert.deepEqual(stuck, [], `everything ended within ${endMs} ms of the run's end (seed ${seed})`);
    const endedAt = Date.now();
    const watched = ends[0].value;
    const flooded = ends[2].value;
    world.step(`actions: ${JSON.stringify(tally.actions)}`);
    world.step(`tunnels opened ${tally.tunnelsOpened}, drops ${tally.drops}, reconnects ${tally.reconnects}, sign-ins after an ended one ` +
      `${tally.signInsAgain}, uploads saved ` +
      `${tally.uploadsSaved}, page sign-ins ${tally.pageSignIns}, frames painted by pages ${tally.pageFrames}, watchdog frames ${watched.frames} (came back ${watched.comebacks} times), refused steps ${tally.errors.length}` +
      (watched.refusals ? `; display 0 ended by the server ${watched.refusals} times (set up again)` : '') +
      (world.captureKilledAt === undefined ? '' : `; display 0's ffmpeg killed, a new one after ${world.captureRestartMs} ms`) +
      (watched.acrossKill === null ? '' : `, longest frame gap after the kill ${watched.acrossKill} ms (allowed up to ` +
        `${restartGapMs} ms${watched.restartGap === null ? '' : `, longer than ${frameGapMs} ms: ${watched.restartGap} ms seen`})`));
    world.step(`floods: ${flooded.bursts} bursts, ${flooded.requests} requests, answered ${JSON.stringify(flooded.statuses)}, ` +
      `cut off ${flooded.cutOff}`);
    console.log(world.steps.slice(-3).join('\n'));
    if (tally.errors.length) console.log(`refused steps (first 20):\n${tally.errors.slice(0, 20).join('\n')}`);
    // Waits this side ended itself (a connection closed before its upgrade, a context that would not close).
    const givenUp = tally.errors.filter((e) => e.includes('given up on this side'));
    if (givenUp.length) console.log(`waits ended on this side (${givenUp.length}):\n${givenUp.join('\n')}`);

    if (watched.faults.length) console.log(`the watchdog's faults:\n${watched.faults.join('\n')}`);
    assert.equal(watched.faults.length, 0, `the watchdog saw the server freeze (seed ${seed}): ${watched.faults.length} faults, ` +
      `first ${watched.faults.slice(0, 5).join('; ')}; last ${watched.faults.at(-1)}`);
    assert.equal(world.server.running, true, `the server still runs (seed ${seed})`);
    // A blocked hub thread leaves pages, pings and frames going; its own watch logs it.
    const blocked = serverLogText(world).split('\n').filter((line) => /Server not responding|ServerThread \(.*\) blocked/.test(line));
    assert.deepEqual(blocked, [], `no server thread was blocked (seed ${seed})`);
    assert.ok(tally.tunnelsOpened > 0, `tunnels opened (seed ${seed})`);
    if (world.captureKilledAt !== undefined) {
      assert.notEqual(world.captureRestartMs, null, `a new ffmpeg for display 0 after the kill (seed ${seed})`);
    }
    if (browserCount > 0) assert.ok(tally.pageFrames > 0, `the Chromium pages painted frames (seed ${seed})`);
    assert.ok(tally.reconnects > 0, `clients came back with their reconnect cookie (seed ${seed})`);

    world.step('waiting for the figures to come back');
    let after = null;
    try {
      await waitFor('threads, open files and child processes back to their figures after the warm-up', () => {
        after = figures(pid);
        return after.threads <= before.threads && after.files <= before.files && after.children <= before.children;
      }, settleMs, 1000);
    } catch (e) {
      throw new Error(`${e.message} (seed ${seed}): before ${JSON.stringify(before)}, after ${JSON.stringify(after)}; ` +
        `more than before: ${JSON.stringify(beyond(beforeInventory, inventory(pid)))}; threads by what they run, more ` +
        `than before: ${JSON.stringify(beyond(beforeThreads, threadKinds(pid)))}`);
    }
    world.step(`figures afterwards: ${JSON.stringify(after)}`);
    console.log(world.steps.slice(-1)[0]);
    // Printed, not asserted: what the allocator keeps depends on the machine.
    world.step('a quiet minute for the resident memory');
    await sleep(Math.max(0, endedAt + 60_000 - Date.now()));
    clearInterval(sampling);
    const quiet = residentMiB(pid);
    world.step(`resident memory of the server: at the start ${memory.start.toFixed(1)} MiB, after the warm-up ` +
      `${memory.afterWarmUp.toFixed(1)} MiB, peak ${Math.max(memory.peak, quiet.now).toFixed(1)} MiB (VmHWM ` +
      `${quiet.peak.toFixed(1)} MiB), after a quiet minute ${quiet.now.toFixed(1)} MiB (${(quiet.now - memory.start).toFixed(1)} ` +
      'MiB above the start)');
    console.log(world.steps.at(-1));
    const fresh = await signInOverHttps(world.port, username, password);
    assert.equal(fresh.ok, true, `a new sign-in after the run (seed ${seed}): ${fresh.error}`);
  } catch (e) {
    console.error(`stress: failed with seed ${seed} (replay with TESSEL_STRESS_SEED=${seed})`);
    printUserSpaceLogs(world);
    throw e;
  } finally {
    clearInterval(sampling);
    if (browser && !(await endsBy(browser.close().catch(() => {}), Date.now() + stepMs)).ended) {
      console.error(`stress: Chromium did not close within ${stepMs} ms; its process is ended with the test`);
    }
    if (userSpace.current) await userSpace.current.stop(10_000);
    user.remove();
  }
}

stagedTest(`${clientCount} clients do everything at once for ${seconds} s (seed ${seed})`, missing,
  (seconds + 600) * 1000 * scale, stress);

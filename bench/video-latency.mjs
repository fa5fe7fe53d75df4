// The video path as a user sees it, ours and the peer side by side in one
// run: our page with the in-process source ("quartz"), with the stream
// source (the outside ffmpeg encoder), optionally on the desktop scripts/run
// starts (what a user gets), and the remote desktop users already run,
// x11vnc + websockify + noVNC (Debian's packages; the peer), in the same
// headless Chromium, both pages in the same 1280x760 viewport.
//
// One probe for both pages: a script the browser runs before any page
// script, whose requestAnimationFrame loop reads the visible canvas
// (canvas.display on ours, noVNC's #screen canvas) on every animation
// frame, after every animation callback of that frame (the page's own
// included: what the frame shows), and notes, with the time of that frame
// (Date.now()): the pixel at a
// quarter of the canvas's width and height whenever it changes, whether a
// given rectangle (the terminal's or the moving picture's window) differs
// from the animation frame before (compared pixel by pixel over the whole
// rectangle), and the first frame showing anything but black (the first
// picture). The probe's own time per animation frame is printed.
//
// Cases, each with a fresh browser signing in (its first picture timed from
// the sign-in click; the peer's from opening vnc_lite.html), measured once
// the rate our server announces to the page (102, 122) has not changed for
// --settle-quiet seconds or --settle seconds have passed (the peer: 5 s):
//   change   xsetroot paints the root window in the next of eight colours,
//            --changes times 400 ms apart; the change is timed when xsetroot
//            returns, its arrival at the first animation frame whose probe
//            pixel is within 48 per channel of the new colour;
//   key      a window over the screen (bench/support/key-painter.c) fills
//            itself with the other colour on each key; the browser presses
//            a key in the page (noVNC: in its canvas), timed before the press
//            (two colours only: a repaint that arrives after the next press
//            would pass for that press's, so figures near 400 ms and over
//            are uncertain; the printed count of arrivals tells);
//   terminal xterm -geometry 80x24+0+0 printing `date +%T.%N` without pause,
//            --window seconds, its whole rectangle compared;
//   picture  ffplay showing lavfi's testsrc2 at 1280x720 and 60 frames/s at
//            the top left, --window seconds, compared in the middle 320x180
//            of its window (it moves all over; reading all of it on every
//            animation frame would hold the page's thread far longer).
// For each: canvas changes/s (of the probe pixel in the first two cases),
// the server's CPU (its process and all descendants, from /proc: our server
// with its encoder; x11vnc with websockify) per canvas change, the longest
// time between canvas changes, the page's animation frames/s; for ours also
// frames received on the video socket, painted (the canvas's data-frames)
// and dropped by the page (data-dropped), resyncs (30) and stop-starts
// (15, 14) the page sent, per minute, the announced rate's changes per
// minute, from the sign-in and within the measurement, and the time from
// each resync the page sent to the next key frame on the video socket.
// After the measurement the bench sends --resyncs resyncs of its own on the
// page's control socket, 1.5 s apart, and times each to its key frame.
// Loads (--loads): quiet, and burner (--burner busy processes per usable
// CPU, started after the server and before the first sign-in, stopped
// after the last case). The load average is printed at the start and the
// end of each case, and every figure is printed (nothing is asserted); a
// table of all cases closes the run.
//
// Our servers run on a private 1920x1080 Xvfb display with the H.264 frame
// rate ceiling raised to 60, and the page asks for --rate frames/s (60);
// with the stream source the display's account (nobody) is the console
// user, as it needs one. "run" starts scripts/run (TESSEL_RUN_NO_BUILD=1,
// its own private display and console user, the staged bundle, a
// configuration folder of the bench's own with scripts/run's settings, the
// port TESSEL_PORT or a free one; as root it copies the bundle to
// TESSEL_RUN_BUNDLE_DIR or /opt/tessel-desk) and leaves the rate to the
// server unless --rate is given. The peer runs on a private 1920x1080 Xvfb
// display of its own with the options printed at its start.
//
// Run: build the "stage" target of an optimised build, scripts/setup, then
// bench/setup (x11vnc, websockify, noVNC, xterm), then
//   node bench/video-latency.mjs [quartz] [stream] [peer] [run]
//        [change] [key] [terminal] [picture] [--loads=quiet,burner]
//        [--burner=1] [--settle=60] [--settle-quiet=10] [--window=20]
//        [--changes=20] [--resyncs=3] [--rate=60] [--trace=folder]
// (sources and cases named; quartz, stream and peer, and every case, when
// none is). With TESSEL_BENCH_LOG=<level> (e.g. debug) our server logs at
// that level and its folder, logs included, is kept; its path is printed.
// With --trace the terminal and picture windows run under Chromium's
// tracing (which costs the page time of its own): each trace is written to
// the folder, and the busiest threads with their heaviest events are printed.
// Targets (not asserted) are those of bench/README.md.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { submitSignIn } from '../tests/e2e/support/desk-page.mjs';
import { StagedWorld, chromiumFlags, chromiumPath, freePort, missingPrerequisites, randomText, waitFor }
  from '../tests/e2e/support/staged-server.mjs';
import { consoleUserOfTheDisplay } from '../tests/e2e/support/moving-desk.mjs';
import { startRunDesktop } from './support/run-desktop.mjs';
import { sleep, treeCpuSeconds } from './support/server-cpu.mjs';
import { summarizeTrace, summaryText } from './support/trace-summary.mjs';
import { buildKeyPainter, cpuBurner, keyPainter, movingPicture, pictureTitle, printingTerminal, terminalTitle,
  windowRectangle } from './support/desktop-load.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const username = 'admin';
const size = { width: 1920, height: 1080 };
const viewport = { width: 1280, height: 760 };
const gapMs = 400;
const arrivalMs = 5000;
const tolerance = 48;
const colours = [[230, 40, 40], [40, 40, 230]];
// The change case cycles through eight colours, each at least 190 away from
// every other in one channel: a change that arrives late cannot pass for
// one of the next seven.
const changeColours = [[230, 40, 40], [40, 40, 230], [40, 230, 40], [230, 230, 40], [40, 230, 230], [230, 40, 230],
  [230, 230, 230], [40, 40, 40]];
const stepMs = 60_000;
const peerWarmMs = 5000;
const keyWaitMs = 3000;
// What --trace records: the page's main thread, its compositor, the GPU and
// display compositor threads, and the media pipeline.
const traceCategories = ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute',
  'blink', 'cc', 'gpu', 'viz', 'media'];
const peerOptions = '-localhost -nopw -forever -shared -noxdamage -wait 5 -defer 5 -nonap';

const sourceNames = ['quartz', 'stream', 'peer', 'run'];
const caseNames = ['change', 'key', 'terminal', 'picture'];
const optionNames = ['loads', 'burner', 'settle', 'settle-quiet', 'window', 'changes', 'resyncs', 'rate', 'trace'];
const args = process.argv.slice(2);
const options = {};
for (const arg of args) {
  const option = /^--([a-z-]+)=(.*)$/.exec(arg);
  if (option && optionNames.includes(option[1])) options[option[1]] = option[2];
  else if (!sourceNames.includes(arg) && !caseNames.includes(arg)) {
    console.log(`unknown argument ${arg}; sources ${sourceNames.join(' ')}, cases ${caseNames.join(' ')}, ` +
      `options ${optionNames.map((o) => `--${o}=`).join(' ')}`);
    process.exit(2);
  }
}
const named = (list, fallback) => (args.some((a) => list.includes(a)) ? list.filter((n) => args.includes(n)) : fallback);
const sources = named(sourceNames, ['quartz', 'stream', 'peer']);
const cases = named(caseNames, caseNames);
const loads = (options.loads ?? 'quiet,burner').split(',').filter(Boolean);
const burnerPerCpu = Number(options.burner ?? 1);
const settleMs = Number(options.settle ?? 60) * 1000;
const settleQuietMs = Number(options['settle-quiet'] ?? 10) * 1000;
const windowMs = Number(options.window ?? 20) * 1000;
const changes = Number(options.changes ?? 20);
const benchResyncs = Number(options.resyncs ?? 3);
const askedRate = options.rate === undefined ? null : Number(options.rate);
const traceDir = options.trace ?? null;
if (loads.some((l) => l !== 'quiet' && l !== 'burner')) {
  console.log('--loads takes quiet and burner');
  process.exit(2);
}

// Every case's figures, for the table at the end.
const rows = [];

function hexColour(rgb) {
  return '#' + rgb.map((c) => c.toString(16).padStart(2, '0')).join('');
}

function near(rgb, want) {
  return want.every((c, k) => Math.abs(c - rgb[k]) <= tolerance);
}

function paint(display, rgb) {
  const result = spawnSync('xsetroot', ['-solid', hexColour(rgb)], { env: { ...process.env, DISPLAY: display } });
  if (result.status !== 0) throw new Error(`xsetroot failed: ${result.stderr}`);
  return Date.now();
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function load() {
  return os.loadavg().map((l) => l.toFixed(1)).join(' ');
}

const seconds = (ms) => (ms / 1000).toFixed(1);

/**
 * The probe, run by the browser in every page before the page's own
 * scripts (the same for ours and noVNC's). It also keeps the page's
 * WebSockets at hand, so that the bench
 * can send a resync on our control socket.
 */
function installProbe() {
  if (window !== window.top) return;
  const keep = 20000;
  const probe = { firstPictureAt: null, pixels: [], changes: [], frames: [], busyMs: 0, busyFrames: 0, region: null };
  window.benchProbe = probe;
  const sockets = [];
  window.benchSockets = sockets;
  // A proxy of the constructor: the sockets stay the browser's own (noVNC
  // refuses a subclass's).
  window.WebSocket = new Proxy(window.WebSocket, {
    construct(target, socketArgs) {
      const socket = Reflect.construct(target, socketArgs);
      sockets.push(socket);
      return socket;
    },
  });
  const trim = (list) => { if (list.length > keep) list.splice(0, keep / 2); };
  let lastPixel = '';
  let lastRegion = null;
  let regionKey = '';
  const visibleCanvas = () => {
    for (const selector of ['canvas.display', '#screen canvas']) {
      const canvas = document.querySelector(selector);
      if (canvas && canvas.width > 16 && canvas.height > 16) return canvas;
    }
    return null;
  };
  // The canvas is read once all of a frame's animation callbacks have run,
  // as that frame shows it, whichever page's callbacks come first: a resize
  // observer's callback comes after them in the same update, and a marker
  // whose width changes every frame makes it come every frame. The time is
  // the animation frame's.
  const marker = document.createElement('div');
  marker.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0;pointer-events:none;';
  let frameAt = null;
  new ResizeObserver(() => {
    if (frameAt === null) return;
    const at = frameAt;
    frameAt = null;
    read(at);
  }).observe(marker);
  const step = () => {
    if (!marker.isConnected && document.documentElement) document.documentElement.append(marker);
    frameAt = Date.now();
    marker.style.width = marker.style.width === '1px' ? '2px' : '1px';
    requestAnimationFrame(step);
  };
  const read = (at) => {
    const began = performance.now();
    probe.frames.push(at);
    trim(probe.frames);
    const canvas = visibleCanvas();
    if (canvas) {
      const context = canvas.getContext('2d');
      const { width, height } = canvas;
      if (probe.firstPictureAt === null) {
        for (const [fx, fy] of [[0.25, 0.25], [0.5, 0.5], [0.75, 0.75], [0.25, 0.75], [0.75, 0.25], [0.1, 0.9]]) {
          const p = context.getImageData(Math.floor(width * fx), Math.floor(height * fy), 1, 1).data;
          if (p[0] + p[1] + p[2] > 24) probe.firstPictureAt = at;
        }
      }
      const p = context.getImageData(Math.floor(width / 4), Math.floor(height / 4), 1, 1).data;
      const pixel = `${p[0]},${p[1]},${p[2]}`;
      if (pixel !== lastPixel) {
        probe.pixels.push({ at, rgb: [p[0], p[1], p[2]] });
        trim(probe.pixels);
        lastPixel = pixel;
      }
      const r = probe.region;
      if (r) {
        // The rectangle is in the screen's pixels; the canvas may be coded smaller.
        const sx = width / r.screenWidth;
        const sy = height / r.screenHeight;
        const x = Math.max(0, Math.min(width - 1, Math.floor(r.x * sx)));
        const y = Math.max(0, Math.min(height - 1, Math.floor(r.y * sy)));
        const w = Math.max(1, Math.min(width - x, Math.ceil(r.width * sx)));
        const h = Math.max(1, Math.min(height - y, Math.ceil(r.height * sy)));
        const key = `${x},${y},${w},${h}`;
        const data = new Uint32Array(context.getImageData(x, y, w, h).data.buffer);
        if (key !== regionKey || lastRegion === null) {
          regionKey = key;
        } else {
          let same = true;
          for (let i = 0; i < data.length; ++i) {
            if (data[i] !== lastRegion[i]) {
              same = false;
              break;
            }
          }
          if (!same) {
            probe.changes.push(at);
            trim(probe.changes);
          }
        }
        lastRegion = data;
      }
    }
    probe.busyMs += performance.now() - began;
    probe.busyFrames += 1;
  };
  requestAnimationFrame(step);
}

/** Whether an Annex B access unit holds an IDR slice or an SPS (what the page takes as a key frame). */
function isKeyUnit(bytes) {
  const end = Math.min(bytes.length - 4, 4096);
  for (let i = 0; i < end; ++i) {
    if (bytes[i] !== 0 || bytes[i + 1] !== 0) continue;
    let start = -1;
    if (bytes[i + 2] === 1) start = i + 3;
    else if (bytes[i + 2] === 0 && bytes[i + 3] === 1) start = i + 4;
    if (start < 0) continue;
    const type = bytes[start] & 0x1f;
    if (type === 5 || type === 7) return true;
    i = start;
  }
  return false;
}

/**
 * The page's WebSockets as the browser reports them: for each, its URL,
 * when it was made, its JSON messages both ways and, of a video socket,
 * every binary frame's time, size and whether it is a key frame.
 */
function recordTraffic(page) {
  const sockets = [];
  page.on('websocket', (ws) => {
    const record = { url: ws.url(), madeAt: Date.now(), sent: [], received: [], binary: [] };
    const video = record.url.includes('/ws/desktop/screen/');
    const json = (list, payload) => {
      if (typeof payload !== 'string') return false;
      try {
        list.push({ at: Date.now(), message: JSON.parse(payload) });
      } catch { /* not JSON */ }
      return true;
    };
    ws.on('framesent', (f) => json(record.sent, f.payload));
    ws.on('framereceived', (f) => {
      if (json(record.received, f.payload)) return;
      record.binary.push({ at: Date.now(), bytes: f.payload.length, key: video && isKeyUnit(f.payload) });
    });
    sockets.push(record);
  });
  const find = (part) => sockets.find((s) => s.url.includes(part)) ?? null;
  return {
    sockets,
    control: () => find('/ws/desktop/ctrl'),
    video: () => find('/ws/desktop/screen/'),
    first: () => sockets[0] ?? null,
  };
}

/** The JSON messages of display 0 (and the client-wide ones) of a list, of a type. */
function ofType(list, type) {
  return (list ?? []).filter((m) => m.message.type === type && (m.message.session === undefined || m.message.session === 0));
}

/** The rates announced to the page (102's SrvVSFr, 122's StatCFrmPI) as [{ at, rate }]. */
function announcedRates(traffic) {
  const received = traffic.control()?.received ?? [];
  return received.filter((m) => m.message.session === 0 && (m.message.type === 102 || m.message.type === 122))
    .map((m) => ({ at: m.at, rate: Number(m.message.type === 102 ? m.message.SrvVSFr : m.message.StatCFrmPI) || 0 }))
    .filter((r) => r.rate > 0);
}

/** The times at which the announced rate took another value, and the rates. */
function rateChanges(traffic) {
  const changed = [];
  let last = null;
  for (const r of announcedRates(traffic)) {
    if (last !== null && r.rate !== last) changed.push(r);
    last = r.rate;
  }
  return changed;
}

const within = (list, from, to, at = (x) => x) => list.filter((x) => at(x) >= from && at(x) < to);

/** Times from each request to the first key frame at or after it (null: none within keyWaitMs or before `until`). */
function keyDelays(traffic, times) {
  const binary = traffic.video()?.binary ?? [];
  return times.map((t) => {
    const key = binary.find((f) => f.key && f.at >= t);
    return key && key.at - t <= keyWaitMs ? key.at - t : null;
  });
}

function delayText(delays) {
  if (delays.length === 0) return 'none';
  const got = delays.filter((d) => d !== null);
  const missing = delays.length - got.length;
  const missingText = missing ? `, ${missing} without a key frame within ${keyWaitMs} ms` : '';
  return got.length ? `${got.length}: median ${percentile(got, 50)} ms, longest ${Math.max(...got)} ms${missingText}`
    : `none of ${delays.length} answered within ${keyWaitMs} ms`;
}

async function probeData(page) {
  return page.evaluate(() => {
    const p = window.benchProbe;
    return { firstPictureAt: p.firstPictureAt, pixels: p.pixels, changes: p.changes, frames: p.frames,
      busyMs: p.busyMs, busyFrames: p.busyFrames };
  });
}

async function pageCounters(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector('canvas.display');
    return canvas ? { painted: Number(canvas.dataset.frames || 0), dropped: Number(canvas.dataset.dropped || 0),
      paint: canvas.dataset.paint || 'draw', drawMs: canvas.dataset.drawMs || null,
      converter: canvas.dataset.converter || null, compiledProblem: canvas.dataset.compiledProblem || null, converterProblem: canvas.dataset.converterProblem || null } : null;
  });
}

/** Waits for the probe pixel to show colour after since; its animation frame's time or null. */
async function pixelArrival(page, colour, since) {
  return page.evaluate(async ({ colour, since, tolerance, arrivalMs }) => {
    const end = Date.now() + arrivalMs;
    while (Date.now() < end) {
      const found = window.benchProbe.pixels.find((p) => p.at >= since &&
        colour.every((c, k) => Math.abs(c - p.rgb[k]) <= tolerance));
      if (found) return found.at;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    return null;
  }, { colour, since, tolerance, arrivalMs });
}

/** The longest time between changes in [from, to) and when it began, in ms after from. */
function longestGap(times, from, to) {
  const inside = [from, ...times.filter((t) => t >= from && t < to), to];
  let longest = 0;
  let at = 0;
  for (let i = 1; i < inside.length; ++i) {
    if (inside[i] - inside[i - 1] > longest) {
      longest = inside[i] - inside[i - 1];
      at = inside[i - 1] - from;
    }
  }
  return { ms: longest, at };
}

/** A desktop under test: ours (private or scripts/run's) or the peer's. */
class Desk {
  constructor(label, kind) {
    this.label = label;
    this.kind = kind;
    this.ours = kind !== 'peer';
    this.display = null;
    this.cpuRoot = null;
  }
}

async function launchBrowser(playwright) {
  const browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
  const context = await browser.newContext({ viewport, ignoreHTTPSErrors: true });
  await context.addInitScript(installProbe);
  const page = await context.newPage();
  return { browser, page };
}

/** Signs in to our page; resolves with the marks of the way to the first picture (times). */
async function signInOurs(desk, page, traffic) {
  await page.goto(`https://127.0.0.1:${desk.port}/`);
  await page.locator('#signin-form').waitFor({ timeout: stepMs });
  const clickAt = Date.now();
  const reply = await submitSignIn(page, username, desk.password, stepMs);
  const replyAt = Date.now();
  if (reply.status() !== 200) throw new Error(`sign-in refused: HTTP ${reply.status()}`);
  await page.locator('body#desk-page').waitFor({ timeout: stepMs });
  const pageReadyAt = await page.evaluate(() => Math.round(performance.timeOrigin +
    performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd));
  const pictured = await page.waitForFunction(() => window.benchProbe.firstPictureAt !== null, null,
    { timeout: stepMs, polling: 50 }).then(() => true, () => false);
  const { firstPictureAt } = await probeData(page);
  const control = traffic.control();
  const video = traffic.video();
  const first = (list, type) => ofType(list, type)[0]?.at ?? null;
  const result = {
    clickAt,
    firstPictureAt,
    marks: [
      ['sign-in reply', replyAt],
      ['page loaded', pageReadyAt],
      ['control socket', control?.madeAt],
      ['client id (100)', first(control?.received, 100)],
      ['displays (101/103)', Math.min(first(control?.received, 101) ?? Infinity, first(control?.received, 103) ?? Infinity)],
      ['video set-up (12)', first(control?.sent, 12)],
      ['video socket', video?.madeAt],
      ['parameters (102)', first(control?.received, 102)],
      ['start (14)', first(control?.sent, 14)],
      ['first video frame', video?.binary[0]?.at],
      ['first key frame', video?.binary.find((f) => f.key)?.at],
    ],
  };
  if (!pictured) throw new Error(`no first picture within ${seconds(stepMs)} s of the sign-in click (${stepsText(result)})`);
  return result;
}

async function openPeer(desk, page, traffic) {
  const clickAt = Date.now();
  await page.goto(`http://127.0.0.1:${desk.webPort}/vnc_lite.html?host=127.0.0.1&port=${desk.webPort}&scale=false`);
  const pageReadyAt = await page.evaluate(() => Math.round(performance.timeOrigin +
    performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd));
  const pictured = await page.waitForFunction(() => window.benchProbe.firstPictureAt !== null, null,
    { timeout: stepMs, polling: 50 }).then(() => true, () => false);
  const { firstPictureAt } = await probeData(page);
  const socket = traffic.first();
  const result = {
    clickAt,
    firstPictureAt,
    marks: [['page loaded', pageReadyAt], ['WebSocket', socket?.madeAt], ['first frame', socket?.binary[0]?.at]],
  };
  if (!pictured) throw new Error(`no first picture within ${seconds(stepMs)} s of opening the page (${stepsText(result)})`);
  return result;
}

function stepsText({ clickAt, marks }) {
  const reached = marks.filter(([, at]) => Number.isFinite(at)).map(([name, at]) => `${name} +${seconds(at - clickAt)}`);
  return reached.length ? reached.join(', ') : 'no step reached';
}

function marksText({ clickAt, firstPictureAt, marks }) {
  const parts = marks.filter(([, at]) => Number.isFinite(at)).map(([name, at]) => `${name} +${seconds(at - clickAt)}`);
  return `${seconds(firstPictureAt - clickAt)} s (${[...parts, `first picture +${seconds(firstPictureAt - clickAt)}`].join(', ')})`;
}

/**
 * Waits until the rate announced to the page has kept its value for
 * settleQuietMs (or settleMs have passed); the peer announces none and
 * gets peerWarmMs. Returns a description.
 */
async function settle(desk, traffic, since) {
  if (!desk.ours) {
    await sleep(peerWarmMs);
    return `measured after ${seconds(peerWarmMs)} s (no rate to settle)`;
  }
  for (;;) {
    const now = Date.now();
    const lastChange = rateChanges(traffic).at(-1)?.at ?? since;
    const rate = announcedRates(traffic).at(-1)?.rate ?? 0;
    if (now - Math.max(lastChange, since) >= settleQuietMs) {
      return `rate settled at ${rate || 'no announced'} frames/s after ${seconds(now - since)} s`;
    }
    if (now - since >= settleMs) return `rate still changing after ${seconds(settleMs)} s (${rate} frames/s); measured then`;
    await sleep(500);
  }
}

/** Sends resyncs (30) of the bench's own on the page's control socket; the times they went. */
async function sendResyncs(page, count) {
  const times = [];
  for (let i = 0; i < count; ++i) {
    const at = await page.evaluate(() => {
      const socket = window.benchSockets.find((s) => s.url.endsWith('/ws/desktop/ctrl') && s.readyState === 1);
      if (!socket) return null;
      const sentAt = Date.now();
      socket.send(JSON.stringify({ type: 30, session: 0 }));
      return sentAt;
    });
    if (at === null) break;
    times.push(at);
    await sleep(1500);
  }
  return times;
}

/** What a case puts on the screen before the browser comes: { region (screen pixels) or null, stop() }. */
async function startContent(kind, desk, painterProgram) {
  const display = desk.display;
  if (kind === 'change') {
    paint(display, colours[0]);
    return { region: null, stop: () => {} };
  }
  if (kind === 'key') {
    const painter = await keyPainter(painterProgram, display, colours);
    return { region: null, painter, stop: () => painter.stop() };
  }
  const stop = kind === 'terminal' ? printingTerminal(display) : movingPicture(display);
  const title = kind === 'terminal' ? terminalTitle : pictureTitle;
  try {
    const placed = await waitFor(`the ${kind}'s window`, () => windowRectangle(display, title), stepMs, 200);
    // Reading 1280x720 pixels on every animation frame held the page's
    // thread for 80-130 ms on a loaded machine (484x316: 10-14 ms): the
    // picture, which moves all over in every frame, is compared in its
    // middle quarter only.
    const region = kind === 'terminal' ? placed : { x: placed.x + Math.floor((3 * placed.width) / 8),
      y: placed.y + Math.floor((3 * placed.height) / 8), width: Math.floor(placed.width / 4),
      height: Math.floor(placed.height / 4) };
    return { region: { ...region, screenWidth: size.width, screenHeight: size.height }, stop };
  } catch (e) {
    stop();
    throw e;
  }
}

/** Key press to canvas, `changes` times; the latencies. */
async function keyLatencies(desk, page, painter) {
  const latencies = [];
  await page.evaluate(() => document.activeElement?.blur());
  for (let i = 0; i < changes; ++i) {
    const since = Date.now();
    if (desk.ours) await page.keyboard.press('a');
    else await page.locator('#screen canvas').press('a');
    let repaint;
    try {
      repaint = await waitFor('the painter\'s repaint', () => painter.repaints.find((r) => r.at >= since), arrivalMs, 2);
    } catch {
      await sleep(gapMs);
      continue;
    }
    const arrived = await pixelArrival(page, colours[repaint.shown], since);
    if (arrived !== null) latencies.push(arrived - since);
    await sleep(gapMs);
  }
  return latencies;
}

async function changeLatencies(desk, page) {
  const latencies = [];
  for (let i = 0; i < changes; ++i) {
    const colour = changeColours[(i + 1) % changeColours.length];
    const changedAt = paint(desk.display, colour);
    const arrived = await pixelArrival(page, colour, changedAt);
    if (arrived !== null) latencies.push(arrived - changedAt);
    await sleep(gapMs);
  }
  return latencies;
}

/** One case on one desk: a fresh browser, the first picture, settling, the measurement; prints and records it. */
/** The window of a terminal or picture case under Chromium's tracing, written to traceDir and summed up. */
async function traceWindow(browser, page, title) {
  fs.mkdirSync(traceDir, { recursive: true });
  const file = path.join(traceDir, `${title.replace(/[^A-Za-z0-9]+/g, '-')}.json`);
  await browser.startTracing(page, { path: file, categories: traceCategories });
  await sleep(windowMs);
  await browser.stopTracing();
  console.log(`  traced (the figures include the tracing's own cost): ${file}`);
  console.log(summaryText(summarizeTrace(JSON.parse(fs.readFileSync(file, 'utf8')))).replace(/^/gm, '  '));
}

async function runCase(playwright, desk, kind, loadName, painterProgram) {
  const title = `${desk.label}, ${kind}, ${loadName}`;
  console.log(`\n${title}: load average ${load()} at the start`);
  const row = { desk: desk.label, kind, load: loadName };
  rows.push(row);
  let content = null;
  let browser = null;
  try {
    content = await startContent(kind, desk, painterProgram);
    const opened = await launchBrowser(playwright);
    browser = opened.browser;
    const page = opened.page;
    const traffic = recordTraffic(page);
    const signedIn = desk.ours ? await signInOurs(desk, page, traffic) : await openPeer(desk, page, traffic);
    row.firstPicture = (signedIn.firstPictureAt - signedIn.clickAt) / 1000;
    console.log(`  ${desk.ours ? 'sign-in click' : 'opening vnc_lite.html'} to the first picture: ${marksText(signedIn)}`);
    const rate = askedRate ?? (desk.kind === 'run' ? 0 : 60);
    if (desk.ours && rate > 0) await page.selectOption('#frame-rate', String(rate));
    if (content.region) await page.evaluate((r) => { window.benchProbe.region = r; }, content.region);
    const settledText = await settle(desk, traffic, signedIn.firstPictureAt);
    console.log(`  ${settledText}`);

    const from = Date.now();
    const cpuFrom = treeCpuSeconds(desk.cpuRoot);
    const countersFrom = desk.ours ? await pageCounters(page) : null;
    const probeFrom = await probeData(page);
    let latencies = null;
    if (kind === 'change') latencies = await changeLatencies(desk, page);
    else if (kind === 'key') latencies = await keyLatencies(desk, page, content.painter);
    else if (traceDir) await traceWindow(browser, page, title);
    else await sleep(windowMs);
    const to = Date.now();
    const cpu = treeCpuSeconds(desk.cpuRoot) - cpuFrom;
    const probe = await probeData(page);
    const countersTo = desk.ours ? await pageCounters(page) : null;
    const spanS = (to - from) / 1000;

    const changeTimes = content.region ? probe.changes : probe.pixels.map((p) => p.at);
    const canvasChanges = within(changeTimes, from, to).length;
    row.changesPerS = canvasChanges / spanS;
    row.cpuPercent = (100 * cpu) / spanS;
    row.cpuPerChangeMs = canvasChanges > 0 ? (1000 * cpu) / canvasChanges : null;
    const gap = longestGap(changeTimes, from, to);
    row.longestGapMs = gap.ms;
    const frames = within(probe.frames, from, to).length;
    const probeCost = (probe.busyMs - probeFrom.busyMs) / Math.max(1, probe.busyFrames - probeFrom.busyFrames);
    if (latencies) {
      row.median = latencies.length ? percentile(latencies, 50) : null;
      row.p90 = latencies.length ? percentile(latencies, 90) : null;
      row.arrived = `${latencies.length}/${changes}`;
      const what = kind === 'change' ? 'change to canvas' : 'key press to canvas';
      console.log(latencies.length ? `  ${what}: median ${row.median} ms, 90th percentile ${row.p90} ms, ` +
        `${latencies.length} of ${changes} arrived within ${arrivalMs} ms` : `  ${what}: none of ${changes} arrived`);
    }
    console.log(`  ${seconds(to - from)} s measured: ${row.changesPerS.toFixed(1)} canvas changes/s` +
      `${content.region ? ` (the ${kind}'s ${content.region.width}x${content.region.height} rectangle)` : ' (probe pixel)'}, ` +
      `server CPU ${row.cpuPercent.toFixed(0)} % of a core, ` +
      `${row.cpuPerChangeMs === null ? 'no change' : `${row.cpuPerChangeMs.toFixed(1)} ms`} per canvas change; ` +
      `longest time between canvas changes ${row.longestGapMs} ms (from ${seconds(gap.at)} s); ${(frames / spanS).toFixed(1)} animation frames/s, ` +
      `probe ${probeCost.toFixed(2)} ms per animation frame`);

    if (desk.ours) {
      const control = traffic.control();
      const binary = traffic.video()?.binary ?? [];
      const received = within(binary, from, to, (f) => f.at).length;
      const arrivalGap = longestGap(binary.map((f) => f.at), from, to);
      const painted = countersTo && countersFrom ? countersTo.painted - countersFrom.painted : null;
      const dropped = countersTo && countersFrom ? countersTo.dropped - countersFrom.dropped : null;
      row.received = received;
      row.painted = painted;
      row.dropped = dropped;
      const sinceSignIn = signedIn.clickAt;
      const resyncs = ofType(control.sent, 30).map((m) => m.at);
      const stops = ofType(control.sent, 15).map((m) => m.at);
      const starts = ofType(control.sent, 14).map((m) => m.at);
      const changed = rateChanges(traffic).map((r) => r.at);
      const perMinute = (n, ms) => ((n * 60_000) / ms).toFixed(1);
      const caseMs = to - sinceSignIn;
      row.resyncsPerMin = Number(perMinute(within(resyncs, from, to).length, to - from));
      row.rateChangesPerMin = Number(perMinute(within(changed, from, to).length, to - from));
      const rates = within(announcedRates(traffic), from, to, (r) => r.at).map((r) => r.rate);
      const lastRate = announcedRates(traffic).filter((r) => r.at < to).at(-1)?.rate ?? null;
      row.rate = rates.length ? `${Math.min(...rates)}-${Math.max(...rates)}`.replace(/^(\d+)-\1$/, '$1') : String(lastRate ?? '');
      console.log(`  frames received ${received} (${(received / spanS).toFixed(1)}/s; longest time between two ` +
        `${arrivalGap.ms} ms, from ${seconds(arrivalGap.at)} s), painted ${painted}, ` +
        `dropped by the page ${dropped} (pictures ${countersTo?.paint === 'convert' ? `converted in a worker (${countersTo.converter ?? 'none yet'}${countersTo.compiledProblem ? `: ${countersTo.compiledProblem}` : ''})` : 'drawn as decoded'}` +
        `${countersTo?.converterProblem ? `, the converter failed: ${countersTo.converterProblem}` : ''}` +
        `${countersTo?.drawMs ? `, a drawing took ${countersTo.drawMs} ms` : ''}); resyncs asked ${within(resyncs, from, to).length} (${row.resyncsPerMin}/min), ` +
        `stops ${within(stops, from, to).length}, starts ${within(starts, from, to).length}; ` +
        `announced rate ${row.rate || 'none'} frames/s, ${within(changed, from, to).length} changes ` +
        `(${row.rateChangesPerMin}/min)`);
      console.log(`  since the sign-in (${seconds(caseMs)} s): ${resyncs.filter((t) => t < to).length} resyncs ` +
        `(${perMinute(resyncs.filter((t) => t < to).length, caseMs)}/min), ${changed.filter((t) => t < to).length} rate changes ` +
        `(${perMinute(changed.filter((t) => t < to).length, caseMs)}/min; ` +
        `${changed.filter((t) => t >= sinceSignIn + 30_000 && t < to).length} after the first 30 s), ` +
        `rates announced ${announcedRates(traffic).filter((r) => r.at < to).map((r) => r.rate)
          .filter((r, i, all) => i === 0 || r !== all[i - 1]).join(' → ') || 'none'}`);
      const pageResyncDelays = keyDelays(traffic, resyncs.filter((t) => t < to));
      console.log(`  the page's resyncs to their key frames: ${delayText(pageResyncDelays)}`);
      const sent = await sendResyncs(page, benchResyncs);
      await sleep(keyWaitMs);
      const benchDelays = keyDelays(traffic, sent);
      const answered = benchDelays.filter((d) => d !== null);
      row.resyncToKey = answered.length ? `${percentile(answered, 50)}/${Math.max(...answered)}` : (sent.length ? 'none' : '');
      if (answered.length < benchDelays.length) row.resyncToKey += ` (${benchDelays.length - answered.length} unanswered)`;
      console.log(`  the bench's resyncs to their key frames: ${delayText(benchDelays)}`);
    }
  } catch (e) {
    row.error = e.message.split('\n')[0];
    console.log(`  not measured: ${row.error}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (content) content.stop();
    console.log(`  load average ${load()} at the end`);
  }
}

/** Our server on a private display, as the latency cases configure it. */
async function startPrivateServer(source) {
  const world = new StagedWorld();
  const desk = new Desk(`${source} source`, source);
  desk.password = randomText();
  const keptLevel = process.env.TESSEL_BENCH_LOG;
  const logLevel = keptLevel ? `
    <LogLevel>${keptLevel}</LogLevel>` : '';
  world.prepareBundle({ username, password: desk.password, commonName: 'tessel-bench', serverSettings: `
    <VideoSource>${source}</VideoSource>
    <Keyboard><LocalhostAutoAssign>true</LocalhostAutoAssign></Keyboard>
    <Video><Encoding><H264><MaxFrameRate>60</MaxFrameRate></H264></Encoding></Video>${logLevel}` });
  // The stream source needs a console user's session; without one the
  // server is at the login window and captures in process.
  if (source === 'stream') consoleUserOfTheDisplay(world);
  desk.display = await world.startDisplay(`${size.width}x${size.height}`);
  paint(desk.display, colours[0]);
  await world.startServer();
  desk.port = world.port;
  desk.cpuRoot = world.server.child.pid;
  desk.stop = async () => {
    await world.stopAll({ keep: Boolean(keptLevel) });
    if (keptLevel) console.log(`  ${desk.label}: server folder and logs kept in ${world.tmp}`);
  };
  return desk;
}

/** scripts/run's desktop (bench/support/run-desktop.mjs). */
async function startRunDesktopDesk() {
  return startRunDesktop(new Desk('run desktop', 'run'), { username, password: randomText(), stepMs });
}

/** x11vnc + websockify + noVNC on a private display of its own. */
async function startPeer() {
  const world = new StagedWorld();
  const desk = new Desk('x11vnc + noVNC', 'peer');
  desk.display = await world.startDisplay(`${size.width}x${size.height}`);
  paint(desk.display, colours[0]);
  const vncPort = await freePort();
  desk.webPort = await freePort();
  const version = (program, versionArgs) => {
    const result = spawnSync(program, versionArgs, { encoding: 'utf8' });
    return `${result.stdout}${result.stderr}`.split('\n').find((l) => /\d+\.\d+/.test(l))?.trim() ?? '?';
  };
  console.log(`  peer: x11vnc ${peerOptions} (${version('x11vnc', ['-version'])}); websockify --web /usr/share/novnc ` +
    `(${version('websockify', ['--help']).slice(0, 60)}); vnc_lite.html?scale=false`);
  // One parent for both, so that their CPU is read together.
  const group = world.start('x11vnc + websockify', 'sh', ['-c', `x11vnc -quiet -display "$DISPLAY" -rfbport ${vncPort} ` +
    `${peerOptions} & websockify --web /usr/share/novnc ${desk.webPort} 127.0.0.1:${vncPort} & wait`],
  { env: { ...process.env, DISPLAY: desk.display }, stdio: 'ignore' });
  desk.cpuRoot = group.child.pid;
  await waitFor('websockify to answer', async () => {
    try {
      return (await fetch(`http://127.0.0.1:${desk.webPort}/vnc_lite.html`)).ok;
    } catch {
      return false;
    }
  }, stepMs, 300);
  desk.stop = () => world.stopAll();
  return desk;
}

async function measureDesk(playwright, name, loadName, painterProgram) {
  let desk = null;
  let burner = null;
  const savedXauthority = process.env.XAUTHORITY;
  try {
    console.log(`\n=== ${name}, ${loadName}: load average ${load()}`);
    desk = name === 'peer' ? await startPeer() : name === 'run' ? await startRunDesktopDesk() : await startPrivateServer(name);
    if (loadName === 'burner') {
      burner = cpuBurner(burnerPerCpu);
      await sleep(3000);
      console.log(`  burner: ${burner.count} busy processes, load average ${load()}`);
    }
    for (const kind of cases) await runCase(playwright, desk, kind, loadName, painterProgram);
  } catch (e) {
    console.log(`${name}, ${loadName}: not measured: ${e.message.split('\n').slice(0, 3).join(' ')}`);
    rows.push({ desk: name, kind: '-', load: loadName, error: e.message.split('\n')[0] });
  } finally {
    if (burner) burner.stop();
    if (desk) await desk.stop();
    if (savedXauthority === undefined) delete process.env.XAUTHORITY;
    else process.env.XAUTHORITY = savedXauthority;
  }
}

function table() {
  const cell = (v, digits = 1) => (v === null || v === undefined ? '' : typeof v === 'number' ? v.toFixed(digits) : String(v));
  console.log('\n| desktop | case | load | latency median (p90) ms | canvas changes/s | server CPU % | CPU ms per change | ' +
    'longest gap ms | received / painted / dropped | resyncs/min | rate changes/min | rate | first picture s | ' +
    'resync to key frame median/longest ms |');
  console.log(`|${' --- |'.repeat(14)}`);
  for (const r of rows) {
    if (r.error) {
      console.log(`| ${r.desk} | ${r.kind} | ${r.load} | not measured: ${r.error} |${' |'.repeat(10)}`);
      continue;
    }
    const latency = r.median === undefined ? '' : r.median === null ? 'none arrived' : `${r.median} (${r.p90})`;
    const frames = r.received === undefined ? '' : `${r.received} / ${r.painted} / ${r.dropped}`;
    console.log(`| ${r.desk} | ${r.kind} | ${r.load} | ${latency} | ${cell(r.changesPerS)} | ${cell(r.cpuPercent, 0)} | ` +
      `${cell(r.cpuPerChangeMs)} | ${cell(r.longestGapMs, 0)} | ${frames} | ${cell(r.resyncsPerMin)} | ` +
      `${cell(r.rateChangesPerMin)} | ${cell(r.rate)} | ${cell(r.firstPicture, 2)} | ${cell(r.resyncToKey)} |`);
  }
}

const { reason: missing, playwright } = await missingPrerequisites(['xsetroot', 'xwininfo', 'ffplay', 'cc', 'xterm',
  'x11vnc', 'websockify']);
if (missing) {
  console.log(`cannot measure here: ${missing} (scripts/setup, bench/setup)`);
  process.exit(1);
}
const painterProgram = buildKeyPainter();
const revision = spawnSync('git', ['-C', here, 'rev-parse', '--short', 'HEAD'], { encoding: 'utf8' }).stdout.trim();
console.log(`Video side by side, ${size.width}x${size.height} screens, ${viewport.width}x${viewport.height} viewport; ` +
  `sources ${sources.join(', ')}; cases ${cases.join(', ')}; loads ${loads.join(', ')} ` +
  `(burner: ${burnerPerCpu} per usable CPU); settling ${settleQuietMs / 1000} s quiet or ${settleMs / 1000} s; ` +
  `window ${windowMs / 1000} s; ${changes} changes; commit ${revision}; ${os.cpus().length} CPUs; ` +
  `load average ${load()} at the start; ${new Date().toISOString()}`);
for (const loadName of loads) {
  for (const name of sources) await measureDesk(playwright, name, loadName, painterProgram);
}
console.log(`\nload average ${load()} at the end, ${new Date().toISOString()}`);
table();
fs.rmSync(path.dirname(painterProgram), { recursive: true, force: true });

// Latency of the video path, side by side in one run: from a change of the
// picture on the X screen to its appearance (1) in the browser client's
// canvas and (2) in the decoded frames of a loopback client that decodes
// natively; for both video source kinds ("quartz", the in-process capture
// and encoder, and "stream", the outside ffmpeg encoder); for comparison
// (3) ffmpeg's own x11grab with libx264 -preset ultrafast -tune zerolatency
// piped into the same native decoder, and (4) what users already run,
// x11vnc + websockify + noVNC (Debian's packages) in the same headless
// Chromium on the same screen (x11vnc with -nonap: by default it lengthens
// its polls when it sees little change, and while a terminal printed
// without pause it then followed at 1-4 canvas changes/s at 2-5 % of a
// core; without naps at 12-17/s; on a quiet machine still about 1/s, as
// x11vnc reads the changed screen in 32x32 tiles, one X round trip each,
// and each waits behind the terminal's drawing in the X server). Further,
// for the page and noVNC: a key press to the canvas, and the canvas
// changes per second and the server's CPU
// while a terminal prints without pause; for the page and ffmpeg: the
// change latency again with a CPU burner running.
//
// Method. Each server runs on a private 1920x1080 Xvfb display; for ours the
// H.264 frame-rate ceiling is raised to 60 and the page asks for 60 frames
// per second. Each change paints the whole root window in another solid
// colour with xsetroot; the change is timed when xsetroot returns (its
// XCloseDisplay waits until the server has done the request). A change
// counts as arrived at the first frame whose pixel at a quarter of the width
// and height (away from the pointer) is within 48 per channel of the new
// colour: in the page at the paint of the decoded frame into the canvas
// (timed inside the page; for noVNC at the first animation frame showing
// it), at the native client when its decoder hands out the decoded frame.
// That decoder (bench/support/unit-decoder.c, built with cc against
// libavcodec, one thread, low delay) gets whole access units and decodes
// each as it comes, as a native client does: our sources' units come whole
// from the video socket; ffmpeg's pipeline writes FLV (-flush_packets 1),
// whose tags the bundle's framing filter (ffmpeg-framelen --flv, the one the
// stream source uses) turns back into whole Annex B units. A decoder that
// reads a bare byte stream (ffmpeg -f h264 -i -) finds a unit's end only in
// the units after it: it held each picture until two more units had come,
// which at a steady 60 frames/s costs ffmpeg's pipeline two frame periods
// but costs a server that sends only when the screen changes up to the
// next two changes. The native client is measured twice: just after it
// joins, while QoS raises its rate from the start rate in steps (one at most
// every 5 s), and once the rate announced to it has reached 60 (ffmpeg's
// pipeline runs at 60 from its start); the side-by-side lines use the
// second. The rates announced during each measurement are printed, the
// page's too. 20 changes per measurement,
// 400 ms apart, alternating two colours; median, 90th percentile and the
// longest time between two paints are printed in milliseconds.
// Key press to canvas: a small X client (bench/support/key-painter.c, built
// with cc) covers the screen and fills it with the other colour on each key
// it gets; the browser presses a key in the page (noVNC: in its canvas),
// timed before the press, 20 times. Terminal: xterm over the screen prints
// numbered lines without pause for 10 s; an animation-frame sampler in the
// page counts the frames on which a column of the canvas changed, and the
// CPU time of the server's process group (ours, or x11vnc with websockify)
// over the same 10 s is read from /proc. Burner: twice as many busy
// processes as CPUs this process may use, for the length of one
// measurement, then stopped. One machine, one clock (Date.now() in node and
// in the page). The load average is printed at the start and with the burner.
//
// Run: build the "stage" target of an optimised build, scripts/setup, then
// bench/setup (x11vnc, websockify, noVNC, xterm), then
//   node bench/video-latency.mjs [quartz] [stream] [ffmpeg] [novnc]
// (the parts named, all when none is). With TESSEL_BENCH_LOG=<level> (e.g.
// debug) our server logs at that level and its temporary folder, logs
// included, is kept; its path is printed.
// Targets on a quiet machine, native source at 60 frames/s asked, stream
// source at 30: change to a native decoder no later than ffmpeg's own
// pipeline in the same run; change to canvas within 16 ms of the native
// decoder and no later than x11vnc + noVNC's in the same run; key press to
// canvas median <= 60 ms; while a terminal prints, at least as many canvas
// changes per second as x11vnc + noVNC at no more than twice its CPU. With
// the burner: canvas median <= 2x its quiet figure and no gap over 1 s,
// next to ffmpeg's own figure under the same burner.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { openDesk } from '../tests/e2e/support/desk-page.mjs';
import { StagedWorld, chromiumFlags, chromiumPath, freePort, missingPrerequisites, randomText, stagedBundle, waitFor } from '../tests/e2e/support/staged-server.mjs';
import { nativeClient } from '../tests/e2e/support/desk-protocol.mjs';
import { consoleUserOfTheDisplay } from '../tests/e2e/support/moving-desk.mjs';
import { groupCpuSeconds, sleep } from './support/server-cpu.mjs';
import { buildKeyPainter, buildSupportProgram, changesBetween, cpuBurner, keyPainter, printingTerminal, sampleChanges } from './support/desktop-load.mjs';

const username = 'admin';
const password = randomText();
const size = { width: 1920, height: 1080 };
const changes = 20;
const gapMs = 400;
const arrivalMs = 5000;
const tolerance = 48;
const colours = [[230, 40, 40], [40, 40, 230]];
const stepMs = 60_000;
const terminalMs = 10_000;
const pageCanvas = 'canvas.display[data-display="0"]';
// Figures by label, for the comparison at the end.
const figures = new Map();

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

function report(label, latencies, longestGap = null) {
  if (latencies.length === 0) {
    console.log(`${label}: no change arrived`);
    return;
  }
  const median = percentile(latencies, 50);
  const p90 = percentile(latencies, 90);
  figures.set(label, median);
  const lost = changes - latencies.length;
  const lostText = lost ? `; ${lost} did not arrive within ${arrivalMs} ms` : '';
  // The gap's start (clock time) lets it be found in the server's log.
  const gapText = longestGap === null ? ''
    : `; longest time between paints ${longestGap.ms} ms (from ${new Date(longestGap.at).toISOString().slice(11, 23)})`;
  console.log(`${label}: median ${median} ms, 90th percentile ${p90} ms over ${latencies.length} changes${lostText}${gapText}`);
}

/** Makes `changes` changes with make(colour) (returns the time of the change); arrival(colour, since) resolves with the arrival time or null. */
async function measureWith(make, arrival) {
  const latencies = [];
  for (let i = 0; i < changes; ++i) {
    const colour = colours[(i + 1) % 2];
    const changedAt = await make(colour);
    const arrivedAt = await arrival(colour, changedAt);
    if (arrivedAt !== null) latencies.push(arrivedAt - changedAt);
    await sleep(gapMs);
  }
  return latencies;
}

/** The announced frame rates as "a-b frames/s" (or "no rate announced"). */
function rateSpan(rates) {
  if (rates.length === 0) return 'no rate announced';
  const low = Math.min(...rates);
  const high = Math.max(...rates);
  return low === high ? `${low} frames/s` : `${low}-${high} frames/s`;
}

/** Waits (up to 60 s) until rate() reports the 60 frames/s ceiling, and prints how long it took or where it stayed. */
async function settledRate(label, rate) {
  const began = Date.now();
  for (;;) {
    const now = await rate();
    if (now >= 60) {
      console.log(`  ${label}: 60 frames/s announced after waiting ${((Date.now() - began) / 1000).toFixed(1)} s`);
      return;
    }
    if (Date.now() - began > stepMs) {
      console.log(`  ${label}: still ${now} frames/s after ${stepMs / 1000} s; measured at that rate`);
      return;
    }
    await sleep(250);
  }
}

async function measure(display, arrival) {
  return measureWith((colour) => paint(display, colour), arrival);
}

/**
 * A native client's decoder (bench/support/unit-decoder.c): each whole access
 * unit goes to libavcodec as one packet and is decoded as it comes, as our
 * native client does; onFrame(rgb at the probe point, time). Returns
 * { unit(access unit in Annex B), stop() }.
 */
function nativeDecoder(program, onFrame) {
  const decoder = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let text = '';
  decoder.stdout.on('data', (chunk) => {
    const at = Date.now();
    text += chunk.toString();
    let end;
    while ((end = text.indexOf('\n')) >= 0) {
      onFrame(text.slice(0, end).split(' ').map(Number), at);
      text = text.slice(end + 1);
    }
  });
  decoder.stdin.on('error', () => {});
  return {
    unit(unit) {
      const length = Buffer.alloc(4);
      length.writeUInt32BE(unit.length);
      decoder.stdin.write(Buffer.concat([length, unit]));
    },
    stop() {
      decoder.stdin.end();
      decoder.kill();
    },
  };
}

/**
 * Reads the records of the bundle's framing filter (ffmpeg-framelen: each
 * access unit after its length, a 32-bit little-endian integer) chunk by
 * chunk and hands each unit to onUnit.
 */
function recordUnits(onUnit) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 4) {
      const size = pending.readInt32LE(0);
      if (pending.length < 4 + size) return;
      onUnit(pending.subarray(4, 4 + size));
      pending = pending.subarray(4 + size);
    }
  };
}

/** The newest frame's colour and time, and a way to wait for a colour after a time. */
function frameWatch() {
  const frames = [];
  let count = 0;
  return {
    count: () => count,
    add(rgb, at) {
      count += 1;
      frames.push({ rgb, at });
      if (frames.length > 600) frames.splice(0, 300);
    },
    async arrival(colour, since) {
      try {
        const frame = await waitFor('the new colour',
          () => frames.find((f) => f.at >= since && near(f.rgb, colour)), arrivalMs, 1);
        return frame.at;
      } catch {
        return null;
      }
    },
    longestGap(from, to) {
      const times = frames.filter((f) => f.at >= from && f.at <= to).map((f) => f.at);
      const longest = { ms: 0, at: from };
      for (let i = 1; i < times.length; ++i) {
        if (times[i] - times[i - 1] > longest.ms) Object.assign(longest, { ms: times[i] - times[i - 1], at: times[i - 1] });
      }
      return longest;
    },
  };
}

/** The page's paints (or noVNC's animation frames) as the watcher recorded them; waits for a colour after a time. */
async function canvasArrival(page, colour, since) {
  return page.evaluate(async ({ colour, since, tolerance, arrivalMs }) => {
    const found = () => (window.benchPaints || []).find((p) => p.at >= since &&
      colour.every((c, k) => Math.abs(c - p.rgb[k]) <= tolerance));
    const end = Date.now() + arrivalMs;
    while (Date.now() < end) {
      const paint = found();
      if (paint) return paint.at;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    return null;
  }, { colour, since, tolerance, arrivalMs });
}

async function longestPaintGap(page, from, to) {
  return page.evaluate(({ from, to }) => {
    const times = (window.benchPaints || []).map((p) => p.at).filter((t) => t >= from && t <= to);
    const longest = { ms: 0, at: from };
    for (let i = 1; i < times.length; ++i) {
      if (times[i] - times[i - 1] > longest.ms) Object.assign(longest, { ms: times[i] - times[i - 1], at: times[i - 1] });
    }
    return longest;
  }, { from, to });
}

/** Our page: the pixel after each paint (data-frames changes right after one). */
async function watchPaints(page) {
  await page.evaluate((selector) => {
    const canvas = document.querySelector(selector);
    const context = canvas.getContext('2d');
    window.benchPaints = [];
    new MutationObserver(() => {
      const at = Date.now();
      const pixel = context.getImageData(Math.floor(canvas.width / 4), Math.floor(canvas.height / 4), 1, 1).data;
      window.benchPaints.push({ at, rgb: [pixel[0], pixel[1], pixel[2]] });
      if (window.benchPaints.length > 4000) window.benchPaints.splice(0, 2000);
    }).observe(canvas, { attributes: true, attributeFilter: ['data-frames'] });
  }, pageCanvas);
}

/** noVNC: the pixel on every animation frame on which it changed. */
async function watchAnimationFrames(page, selector) {
  await page.evaluate((selector) => {
    window.benchPaints = [];
    let last = '';
    const step = () => {
      const canvas = document.querySelector(selector);
      if (canvas && canvas.width > 0) {
        const pixel = canvas.getContext('2d').getImageData(Math.floor(canvas.width / 4), Math.floor(canvas.height / 4), 1, 1).data;
        const text = pixel.slice(0, 3).join(',');
        if (text !== last) {
          window.benchPaints.push({ at: Date.now(), rgb: [pixel[0], pixel[1], pixel[2]] });
          if (window.benchPaints.length > 4000) window.benchPaints.splice(0, 2000);
        }
        last = text;
      }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }, selector);
}

/** Key press to canvas: the browser presses a key (on target, when given) and the key painter repaints. */
async function keyToCanvas(label, page, display, painterProgram, target = null) {
  const painter = await keyPainter(painterProgram, display, colours);
  try {
    // Keys typed into a form control of the page stay there.
    await page.evaluate(() => document.activeElement?.blur());
    await sleep(500);
    // The colour to wait for is the one the painter says it showed for the key.
    const latencies = await measureWith(async () => {
      const at = Date.now();
      if (target) await page.locator(target).press('a');
      else await page.keyboard.press('a');
      return at;
    }, async (_colour, since) => {
      let repaint;
      try {
        repaint = await waitFor('the painter\'s repaint', () => painter.repaints.find((r) => r.at >= since), arrivalMs, 2);
      } catch {
        return null;
      }
      return canvasArrival(page, colours[repaint.shown], since);
    });
    report(label, latencies);
  } finally {
    painter.stop();
  }
}

/** Canvas changes per second and CPU of the process group pgid while a terminal prints. */
async function terminalFigures(label, page, display, selector, pgid) {
  const stop = printingTerminal(display);
  try {
    await sleep(2000);
    await sampleChanges(page, selector);
    const from = Date.now();
    const c0 = groupCpuSeconds(pgid);
    await sleep(terminalMs);
    const to = Date.now();
    const cpu = (groupCpuSeconds(pgid) - c0) / ((to - from) / 1000);
    const perSecond = (await changesBetween(page, from, to)) / ((to - from) / 1000);
    figures.set(`${label} changes`, perSecond);
    figures.set(`${label} cpu`, cpu);
    // CPU per change as well: a server that follows the terminal less often
    // also spends less.
    const perChange = perSecond > 0 ? `${((cpu * 1000) / perSecond).toFixed(1)} ms` : 'no change';
    console.log(`${label}, terminal printing: ${perSecond.toFixed(1)} canvas changes/s, ` +
      `server CPU ${(cpu * 100).toFixed(0)} % of a core, ${perChange} CPU per canvas change`);
  } finally {
    stop();
  }
}

/** The change latency to the canvas with the burner running. */
async function underBurner(label, display, arrival, longestGap) {
  const burner = cpuBurner();
  try {
    await sleep(1000);
    console.log(`  burner: ${burner.count} busy processes, load average ${load()}`);
    const from = Date.now();
    const latencies = await measure(display, arrival);
    report(label, latencies, await longestGap(from, Date.now()));
  } finally {
    burner.stop();
  }
}

async function measureServer(playwright, source, painterProgram, decoderProgram) {
  const world = new StagedWorld();
  const keptLevel = process.env.TESSEL_BENCH_LOG;
  const logLevel = keptLevel ? `
    <LogLevel>${keptLevel}</LogLevel>` : '';
  try {
    world.prepareBundle({ username, password, commonName: 'tessel-bench', serverSettings: `
    <VideoSource>${source}</VideoSource>
    <Keyboard><LocalhostAutoAssign>true</LocalhostAutoAssign></Keyboard>
    <Video><Encoding><H264><MaxFrameRate>60</MaxFrameRate></H264></Encoding></Video>${logLevel}` });
    // The stream source needs a console user's session. The in-process
    // source is measured at the login window: with the console-user
    // stand-in set (and no user-space server), 18 of its 20 changes did not
    // arrive.
    if (source === 'stream') consoleUserOfTheDisplay(world);
    await world.startDisplay(`${size.width}x${size.height}`);
    paint(world.display, colours[0]);
    await world.startServer();
    const pgid = world.server.child.pid;
    const { context, page } = await openDesk(world, playwright,
      { username, password, viewport: { width: 1280, height: 760 }, timeout: stepMs });
    await page.waitForFunction(() => Number(document.querySelector('canvas.display')?.dataset.frames || 0) > 10,
      null, { timeout: stepMs });
    await page.selectOption('#frame-rate', '60');
    // The rate QoS holds for the page (it rises in steps from the start rate,
    // and follows the decode times the page reports) is printed with the
    // figures; the change measurements leave the screen still between
    // changes, so the page is not held until it reaches 60.
    const pageRate = () => page.evaluate((s) => Number(document.querySelector(s)?.dataset.frameRate || 0), pageCanvas);
    await watchPaints(page);
    const rateBefore = await pageRate();
    const toCanvas = await measure(world.display, (c, t) => canvasArrival(page, c, t));
    report(`${source} source, change to canvas`, toCanvas);
    console.log(`  ${source} source, page: ${rateSpan([rateBefore, await pageRate()].filter((r) => r > 0))} ` +
      'announced at the start and the end of the measurement');
    await keyToCanvas(`${source} source, key press to canvas`, page, world.display, painterProgram);
    await terminalFigures(`${source} source`, page, world.display, pageCanvas, pgid);
    paint(world.display, colours[0]);
    await underBurner(`${source} source, change to canvas, burner running`, world.display,
      (c, t) => canvasArrival(page, c, t), (from, to) => longestPaintGap(page, from, to));
    // Then the loopback client alone: the page leaves, and a page of the same
    // session whose client script is held back lends its CSRF token.
    await page.goto('about:blank');
    const lender = await context.newPage();
    await lender.route('**/user-interface.js*', (route) => route.abort());
    await lender.goto(`https://127.0.0.1:${world.port}/tessel-desk.html`);
    const watch = frameWatch();
    const decoder = nativeDecoder(decoderProgram, (rgb, at) => watch.add(rgb, at));
    const announced = [];
    const onControl = (m) => {
      const rate = m.type === 102 ? m.SrvVSFr : m.type === 122 ? m.StatCFrmPI : 0;
      if (rate > 0) announced.push(rate);
    };
    const client = await nativeClient(world, lender, context, (unit) => decoder.unit(unit),
      { size, timeoutMs: stepMs, onControl });
    const nativeRate = async () => announced.at(-1) || 0;
    // First while QoS still raises the rate after the join, then at the rate
    // it settles on (ffmpeg's pipeline runs at 60 from its start).
    const joinedFrom = announced.length;
    const joined = await measure(world.display, (c, t) => watch.arrival(c, t));
    report(`${source} source, change to native decoder, just joined (${rateSpan(announced.slice(joinedFrom))})`, joined);
    await settledRate(`${source} source, native client`, nativeRate);
    const settledFrom = announced.length;
    const settled = await measure(world.display, (c, t) => watch.arrival(c, t));
    report(`${source} source, change to native decoder`, settled);
    console.log(`  ${source} source, native client: ${rateSpan(announced.slice(settledFrom))} announced during the measurement`);
    client.stop();
    decoder.stop();
  } catch (e) {
    console.log(`${source} source: not measured: ${e.message}`);
    if (process.env.TESSEL_BENCH_TRACE === '1') console.log(world.diagnostics());
  } finally {
    await world.stopAll({ keep: Boolean(keptLevel) });
    if (keptLevel) console.log(`  ${source} source: server folder and logs kept in ${world.tmp}`);
  }
}

async function measureFfmpeg(decoderProgram) {
  const world = new StagedWorld();
  try {
    await world.startDisplay(`${size.width}x${size.height}`);
    paint(world.display, colours[0]);
    const watch = frameWatch();
    const decoder = nativeDecoder(decoderProgram, (rgb, at) => watch.add(rgb, at));
    // ffmpeg writes FLV, flushed per packet; the stream source's own framing
    // filter turns each tag into a whole Annex B unit as soon as it is written.
    const grab = spawn('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-framerate', '60',
      '-video_size', `${size.width}x${size.height}`, '-i', world.display, '-c:v', 'libx264', '-preset', 'ultrafast',
      '-tune', 'zerolatency', '-f', 'flv', '-flush_packets', '1', '-'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const framing = spawn(path.join(stagedBundle(), 'Contents/MacOS/ffmpeg-framelen'), ['--flv'],
      { stdio: [grab.stdout, 'pipe', 'inherit'] });
    framing.stdout.on('data', recordUnits((unit) => decoder.unit(unit)));
    await waitFor('decoded x11grab frames', () => watch.count() > 10, stepMs);
    const label = 'ffmpeg x11grab + libx264 ultrafast/zerolatency, change to native decoder';
    report(label, await measure(world.display, (c, t) => watch.arrival(c, t)));
    await underBurner(`${label}, burner running`, world.display, (c, t) => watch.arrival(c, t),
      async (from, to) => watch.longestGap(from, to));
    grab.kill();
    framing.kill();
    decoder.stop();
  } catch (e) {
    console.log(`ffmpeg x11grab: not measured: ${e.message}`);
  } finally {
    await world.stopAll();
  }
}

/** x11vnc + websockify + noVNC on a display of its own, viewed in the same Chromium. */
async function measureNoVnc(playwright, painterProgram) {
  const world = new StagedWorld();
  let browser = null;
  let group = null;
  try {
    await world.startDisplay(`${size.width}x${size.height}`);
    paint(world.display, colours[0]);
    const vncPort = await freePort();
    const webPort = await freePort();
    // One process group for both, so that their CPU is read together.
    group = spawn('sh', ['-c', `x11vnc -quiet -display "$DISPLAY" -rfbport ${vncPort} -localhost -nopw -forever -shared ` +
      `-noxdamage -wait 5 -defer 5 -nonap & websockify --web /usr/share/novnc ${webPort} 127.0.0.1:${vncPort} & wait`],
    { env: { ...process.env, DISPLAY: world.display }, stdio: 'ignore', detached: true });
    browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
    const page = await browser.newPage({ viewport: { width: 1280, height: 760 } });
    await waitFor('websockify', async () => {
      try {
        return (await page.goto(`http://127.0.0.1:${webPort}/vnc_lite.html?host=127.0.0.1&port=${webPort}&scale=false`)).ok();
      } catch {
        return false;
      }
    }, stepMs, 500);
    const selector = '#screen canvas';
    await page.waitForFunction((s) => (document.querySelector(s)?.width || 0) >= 1920, selector, { timeout: stepMs });
    await watchAnimationFrames(page, selector);
    await sleep(1000);
    report('x11vnc + noVNC, change to canvas', await measure(world.display, (c, t) => canvasArrival(page, c, t)));
    await keyToCanvas('x11vnc + noVNC, key press to canvas', page, world.display, painterProgram, selector);
    await terminalFigures('x11vnc + noVNC', page, world.display, selector, group.pid);
  } catch (e) {
    console.log(`x11vnc + noVNC: not measured: ${e.message}`);
  } finally {
    if (group) {
      try {
        process.kill(-group.pid, 'SIGKILL');
      } catch { /* gone */ }
    }
    if (browser) await browser.close();
    await world.stopAll();
  }
}

function compare() {
  const get = (label) => figures.get(label);
  const line = (text, value) => console.log(`  ${text}: ${value}`);
  console.log('Side by side:');
  for (const source of ['quartz', 'stream']) {
    const canvas = get(`${source} source, change to canvas`);
    const native = get(`${source} source, change to native decoder`);
    const ffmpeg = get('ffmpeg x11grab + libx264 ultrafast/zerolatency, change to native decoder');
    const vnc = get('x11vnc + noVNC, change to canvas');
    const burned = get(`${source} source, change to canvas, burner running`);
    if (native !== undefined && ffmpeg !== undefined) line(`${source}: native decoder minus ffmpeg's pipeline`, `${native - ffmpeg} ms`);
    if (canvas !== undefined && native !== undefined) line(`${source}: canvas minus native decoder`, `${canvas - native} ms`);
    if (canvas !== undefined && vnc !== undefined) line(`${source}: canvas minus x11vnc + noVNC's canvas`, `${canvas - vnc} ms`);
    if (canvas !== undefined && burned !== undefined) line(`${source}: canvas with burner / quiet`, `${(burned / canvas).toFixed(2)}x`);
    const changesOurs = get(`${source} source changes`);
    const changesVnc = get('x11vnc + noVNC changes');
    if (changesOurs !== undefined && changesVnc !== undefined) {
      line(`${source}: terminal canvas changes/s against x11vnc + noVNC`, `${changesOurs.toFixed(1)} / ${changesVnc.toFixed(1)}`);
      line(`${source}: terminal server CPU against x11vnc + websockify`,
        `${(get(`${source} source cpu`) / Math.max(0.001, get('x11vnc + noVNC cpu'))).toFixed(2)}x`);
      if (changesOurs > 0 && changesVnc > 0) {
        line(`${source}: terminal server CPU per canvas change against x11vnc + websockify's`,
          `${((get(`${source} source cpu`) / changesOurs) / Math.max(0.00001, get('x11vnc + noVNC cpu') / changesVnc)).toFixed(2)}x`);
      }
    }
  }
}

const { reason: missing, playwright } = await missingPrerequisites(['xsetroot', 'ffmpeg', 'cc', 'xterm', 'x11vnc', 'websockify']);
if (missing) {
  console.log(`cannot measure here: ${missing} (scripts/setup, bench/setup)`);
  process.exit(1);
}
const painterProgram = buildKeyPainter();
const decoderProgram = buildSupportProgram('unit-decoder', ['-lavcodec', '-lavutil']);
console.log(`Video latency, ${size.width}x${size.height}, 60 frames/s asked, ${changes} changes each; ` +
  `${os.cpus().length} CPUs, load average ${load()} at the start`);
const parts = process.argv.slice(2).length ? process.argv.slice(2) : ['quartz', 'stream', 'ffmpeg', 'novnc'];
for (const source of ['quartz', 'stream']) if (parts.includes(source)) await measureServer(playwright, source, painterProgram, decoderProgram);
if (parts.includes('ffmpeg')) await measureFfmpeg(decoderProgram);
if (parts.includes('novnc')) await measureNoVnc(playwright, painterProgram);
console.log(`load average ${load()} at the end`);
compare();
for (const program of [painterProgram, decoderProgram]) fs.rmSync(path.dirname(program), { recursive: true, force: true });

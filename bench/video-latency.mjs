// Latency of the video path: from a change of the picture on the X screen to
// its appearance (1) in the browser client's canvas and (2) in the decoded
// frames of a loopback client that decodes natively; for both video source
// kinds ("quartz", the in-process capture and encoder, and "stream", the
// outside ffmpeg encoder); and, for comparison, (3) of ffmpeg's own x11grab
// with libx264 -preset ultrafast -tune zerolatency piped into the same
// native decoder.
//
// Method. The staged server runs on a private 1920x1080 Xvfb display; its
// H.264 frame-rate ceiling is raised to 60 and the client asks for 60 frames
// per second. Each change paints the whole root
// window in another solid colour with xsetroot; the change is timed when
// xsetroot returns (its XCloseDisplay waits until the server has done the
// request). A change counts as arrived at the first frame whose pixel at a
// quarter of the width and height (away from the pointer) is within 48 per
// channel of the new colour: in the page at the paint of the decoded frame
// into the canvas (timed inside the page), at the native client when ffmpeg
// (-threads 1, no buffering, scaled to 64x36 RGB) hands out the decoded
// frame. 20 changes per measurement, 400 ms apart, alternating two colours;
// median and 90th percentile are printed in milliseconds. One machine, one
// clock (Date.now() in node and in the page).
//
// Run: build the "stage" target and scripts/setup, then
//   node bench/video-latency.mjs
// Targets: quartz source <= 16 ms median to a native decoder and <= 33 ms
// into the canvas; stream source <= 33 ms to a native decoder.
import { spawn, spawnSync } from 'node:child_process';

import { openDesk } from '../tests/e2e/support/desk-page.mjs';
import { StagedWorld, missingPrerequisites, randomText, waitFor } from '../tests/e2e/support/staged-server.mjs';
import { nativeClient } from '../tests/e2e/support/desk-protocol.mjs';

const username = 'admin';
const password = randomText();
const size = { width: 1920, height: 1080 };
const changes = 20;
const gapMs = 400;
const arrivalMs = 5000;
const tolerance = 48;
const colours = [[230, 40, 40], [40, 40, 230]];
const probe = { width: 64, height: 36 };
const stepMs = 60_000;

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

function report(label, latencies, target) {
  if (latencies.length === 0) {
    console.log(`${label}: no change arrived`);
    return;
  }
  const median = percentile(latencies, 50);
  const p90 = percentile(latencies, 90);
  const verdict = target ? `  (target median <= ${target} ms: ${median <= target ? 'met' : 'missed'})` : '';
  const lost = changes - latencies.length;
  const lostText = lost ? `; ${lost} did not arrive within ${arrivalMs} ms` : '';
  console.log(`${label}: median ${median} ms, 90th percentile ${p90} ms over ${latencies.length} changes${lostText}${verdict}`);
}

/** Makes `changes` changes; arrival(colour, since) resolves with the arrival time or null. */
async function measure(display, arrival) {
  const latencies = [];
  for (let i = 0; i < changes; ++i) {
    const colour = colours[(i + 1) % 2];
    const changedAt = paint(display, colour);
    const arrivedAt = await arrival(colour, changedAt);
    if (arrivedAt !== null) latencies.push(arrivedAt - changedAt);
    await new Promise((resolve) => setTimeout(resolve, gapMs));
  }
  return latencies;
}

/**
 * An ffmpeg that decodes H.264 Annex B from its input and hands out each
 * frame as a small RGB picture; onFrame(rgb at the probe point, time).
 */
function nativeDecoder(onFrame) {
  const decoder = spawn('ffmpeg', ['-loglevel', 'error', '-threads', '1', '-fflags', 'nobuffer', '-flags', 'low_delay',
    '-probesize', '32', '-analyzeduration', '0', '-f', 'h264', '-i', '-',
    '-vf', `scale=${probe.width}:${probe.height}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  const frameBytes = probe.width * probe.height * 3;
  let pending = Buffer.alloc(0);
  decoder.stdout.on('data', (chunk) => {
    const at = Date.now();
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= frameBytes) {
      const offset = (Math.floor(probe.height / 4) * probe.width + Math.floor(probe.width / 4)) * 3;
      onFrame([pending[offset], pending[offset + 1], pending[offset + 2]], at);
      pending = pending.subarray(frameBytes);
    }
  });
  decoder.stdin.on('error', () => {});
  return decoder;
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
  };
}

/** The page paints frames; the in-page watcher keeps the time and colour of each. */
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

async function watchPaints(page) {
  await page.evaluate(() => {
    const canvas = document.querySelector('canvas.display[data-display="0"]');
    const context = canvas.getContext('2d');
    window.benchPaints = [];
    // data-frames changes right after each paint.
    new MutationObserver(() => {
      const at = Date.now();
      const pixel = context.getImageData(Math.floor(canvas.width / 4), Math.floor(canvas.height / 4), 1, 1).data;
      window.benchPaints.push({ at, rgb: [pixel[0], pixel[1], pixel[2]] });
      if (window.benchPaints.length > 600) window.benchPaints.splice(0, 300);
    }).observe(canvas, { attributes: true, attributeFilter: ['data-frames'] });
  });
}

async function measureServer(playwright, source) {
  const world = new StagedWorld();
  try {
    world.prepareBundle({ username, password, commonName: 'tessel-bench', serverSettings: `
    <VideoSource>${source}</VideoSource>
    <Video><Encoding><H264><MaxFrameRate>60</MaxFrameRate></H264></Encoding></Video>` });
    await world.startDisplay(`${size.width}x${size.height}`);
    paint(world.display, colours[0]);
    await world.startServer();
    const { context, page } = await openDesk(world, playwright,
      { username, password, viewport: { width: 1280, height: 760 }, timeout: stepMs });
    await page.waitForFunction(() => Number(document.querySelector('canvas.display')?.dataset.frames || 0) > 10,
      null, { timeout: stepMs });
    await page.selectOption('#frame-rate', '60');
    await watchPaints(page);
    report(`${source} source, change to canvas`, await measure(world.display, (c, t) => canvasArrival(page, c, t)),
      source === 'quartz' ? 33 : null);
    // Then the loopback client alone: the page leaves, and a page of the same
    // session whose client script is held back lends its CSRF token.
    await page.goto('about:blank');
    const lender = await context.newPage();
    await lender.route('**/user-interface.js*', (route) => route.abort());
    await lender.goto(`https://127.0.0.1:${world.port}/tessel-desk.html`);
    const watch = frameWatch();
    const decoder = nativeDecoder((rgb, at) => watch.add(rgb, at));
    const client = await nativeClient(world, lender, context, (unit) => decoder.stdin.write(unit), { size, timeoutMs: stepMs });
    report(`${source} source, change to native decoder`, await measure(world.display, (c, t) => watch.arrival(c, t)),
      source === 'quartz' ? 16 : 33);
    client.stop();
    decoder.stdin.end();
    decoder.kill();
  } catch (e) {
    console.log(`${source} source: not measured: ${e.message}`);
    if (process.env.TESSEL_BENCH_TRACE === '1') console.log(world.diagnostics());
  } finally {
    await world.stopAll();
  }
}

async function measureFfmpeg() {
  const world = new StagedWorld();
  try {
    await world.startDisplay(`${size.width}x${size.height}`);
    paint(world.display, colours[0]);
    const watch = frameWatch();
    const decoder = nativeDecoder((rgb, at) => watch.add(rgb, at));
    const grab = spawn('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-framerate', '60',
      '-video_size', `${size.width}x${size.height}`, '-i', world.display, '-c:v', 'libx264', '-preset', 'ultrafast',
      '-tune', 'zerolatency', '-f', 'h264', '-'], { stdio: ['ignore', 'pipe', 'inherit'] });
    grab.stdout.on('data', (chunk) => decoder.stdin.write(chunk));
    await waitFor('decoded x11grab frames', () => watch.count() > 10, stepMs);
    report('ffmpeg x11grab + libx264 ultrafast/zerolatency, change to native decoder',
      await measure(world.display, (c, t) => watch.arrival(c, t)), null);
    grab.kill();
    decoder.stdin.end();
    decoder.kill();
  } catch (e) {
    console.log(`ffmpeg x11grab: not measured: ${e.message}`);
  } finally {
    await world.stopAll();
  }
}

const { reason: missing, playwright } = await missingPrerequisites(['xsetroot', 'ffmpeg']);
if (missing) {
  console.log(`cannot measure here: ${missing}`);
  process.exit(1);
}
console.log(`Video latency, ${size.width}x${size.height}, 60 frames/s asked, ${changes} changes each`);
for (const source of ['quartz', 'stream']) await measureServer(playwright, source);
await measureFfmpeg();

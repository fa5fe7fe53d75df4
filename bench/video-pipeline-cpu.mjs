// CPU per frame of the native video pipeline (capture, colour conversion,
// x264, sending) against ffmpeg's own x11grab + libx264 on the same screen
// with the same moving picture, and whether the pipeline sustains 1920x1080
// at 60 frames per second on 2 cores.
// Targets: pipeline <= 0.8x ffmpeg's CPU per frame; >= 57 of 60 frames/s asked.
//
// Method. The staged server ("quartz", the in-process source) runs on a
// private 1920x1080 Xvfb display that shows a moving clock over a root window
// repainted every second (bench/support/server-cpu.mjs); the H.264 frame-rate
// ceiling is raised to 60 and one loopback client (the browser client's
// protocol from node, frames read, not decoded) asks for 60 frames/s. After
// 30 s (a new session starts at the start frame rate, and QoS raises it in
// steps at most every 5 s; a window opened after 5 s averaged 46 frames/s of
// that climb) the CPU time (user + system) of the server's process group is read
// from /proc over a 20 s window, and divided by the frames the client
// received. The same is done with the server's threads held to the last two CPUs it may use
// (taskset); its frames per second there say whether 60 are sustained on 2
// cores. Then, on the same display and picture,
//   ffmpeg -f x11grab -framerate 60 -video_size 1920x1080 -i :N -c:v libx264
//          -preset ultrafast -tune zerolatency -pix_fmt yuv420p -f framecrc -
// runs alone; its CPU over 20 s is divided by the frames it coded (one
// framecrc line each). Nothing is asserted.
//
// With the argument "stream": the stream source instead (a console user's
// session, ffmpeg encoding), 30 frames/s asked, its delivered rate and CPU
// over one window (target >= 29 frames/s).
//
// Run: build the "stage" target of an optimised build (build/; or set
// TESSEL_E2E_BUNDLE), then  node bench/video-pipeline-cpu.mjs [stream]
import { spawn, spawnSync } from 'node:child_process';

import { StagedWorld, chromiumFlags, chromiumPath, missingPrerequisites, randomText } from '../tests/e2e/support/staged-server.mjs';
import { nativeClient } from '../tests/e2e/support/desk-protocol.mjs';
import { consoleUserOfTheDisplay } from '../tests/e2e/support/moving-desk.mjs';
import { allowedCpus, groupCpuSeconds, movingPicture, signedInPage, sleep } from './support/server-cpu.mjs';

const username = 'admin';
const password = randomText();
const size = { width: 1920, height: 1080 };
const settleMs = 5000;
// Long enough for QoS to have raised a new session to the rate it asked for.
const rampMs = 30_000;
const windowMs = 20_000;
const stepMs = 90_000;

function line(label, cpuSeconds, seconds, frames) {
  console.log(`${label}: ${(frames / seconds).toFixed(1)} frames/s, ${(cpuSeconds / seconds).toFixed(2)} cores, ` +
    `${((cpuSeconds * 1000) / Math.max(1, frames)).toFixed(2)} ms CPU per frame`);
  return cpuSeconds / Math.max(1, frames);
}

async function window(pgid, frames, settle = settleMs) {
  await sleep(settle);
  const f0 = frames();
  const c0 = groupCpuSeconds(pgid);
  const t0 = Date.now();
  await sleep(windowMs);
  return { cpu: groupCpuSeconds(pgid) - c0, seconds: (Date.now() - t0) / 1000, frames: frames() - f0 };
}

/** The stream source (ffmpeg encoding for a console user's session) with 30 frames/s asked: its rate and CPU. */
async function measureStream() {
  console.log(`Stream source, ${size.width}x${size.height}, 30 frames/s asked`);
  const world = new StagedWorld();
  let browser = null;
  let stopPicture = null;
  let client = null;
  try {
    world.prepareBundle({ username, password, commonName: 'tessel-bench', serverSettings: `
    <VideoSource>stream</VideoSource>
    <Video><Encoding><H264><MaxFrameRate>60</MaxFrameRate></H264></Encoding></Video>` });
    consoleUserOfTheDisplay(world);
    await world.startDisplay(`${size.width}x${size.height}`);
    stopPicture = movingPicture(world.display);
    await world.startServer();
    browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
    const { context, page } = await signedInPage(browser, world, { username, password, timeout: stepMs });
    client = await nativeClient(world, page, context, () => {}, { size, frameRate: 30, timeoutMs: stepMs });
    const r = await window(world.server.child.pid, client.frames, rampMs);
    line('stream source (whole server with its encoder)', r.cpu, r.seconds, r.frames);
  } catch (e) {
    console.log(`not measured: ${e.message}`);
  } finally {
    client?.stop();
    stopPicture?.();
    if (browser) await browser.close();
    await world.stopAll();
  }
}

const { reason: missing, playwright } = await missingPrerequisites(['xclock', 'xsetroot', 'ffmpeg', 'taskset']);
if (missing) {
  console.log(`cannot measure here: ${missing}`);
  process.exit(1);
}
if (process.argv[2] === 'stream') {
  await measureStream();
  process.exit(0);
}
console.log(`Native pipeline vs ffmpeg x11grab, ${size.width}x${size.height}, 60 frames/s asked`);
const world = new StagedWorld();
let browser = null;
let stopPicture = null;
let client = null;
let perFramePipeline = null;
try {
  world.prepareBundle({ username, password, commonName: 'tessel-bench', serverSettings: `
    <VideoSource>quartz</VideoSource>
    <Video><Encoding><H264><MaxFrameRate>60</MaxFrameRate></H264></Encoding></Video>` });
  await world.startDisplay(`${size.width}x${size.height}`);
  stopPicture = movingPicture(world.display);
  await world.startServer();
  const pgid = world.server.child.pid;
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
  const { context, page } = await signedInPage(browser, world, { username, password, timeout: stepMs });
  client = await nativeClient(world, page, context, () => {}, { size, frameRate: 60, timeoutMs: stepMs });
  let r = await window(pgid, client.frames, rampMs);
  perFramePipeline = line('native pipeline (whole server), any CPU', r.cpu, r.seconds, r.frames);
  // Every thread of the server's group onto the last two CPUs this bench
  // may use (the first ones may be kept for other work, as under taskset).
  const two = allowedCpus().slice(-2).join(',');
  for (const pid of spawnSync('pgrep', ['-g', String(pgid)]).stdout.toString().trim().split('\n')) {
    if (pid) spawnSync('taskset', ['-a', '-p', '-c', two, pid]);
  }
  r = await window(pgid, client.frames);
  line(`native pipeline (whole server), held to 2 CPUs (${two})`, r.cpu, r.seconds, r.frames);
  console.log(`  60 frames/s on 2 cores: ${r.frames / r.seconds >= 57 ? 'sustained' : 'not sustained'} ` +
    `(${(r.frames / r.seconds).toFixed(1)} frames/s)`);
  client.stop();
  client = null;
  await world.stopServer();

  let coded = 0;
  const grab = spawn('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-framerate', '60', '-video_size',
    `${size.width}x${size.height}`, '-i', world.display, '-c:v', 'libx264', '-preset', 'ultrafast', '-tune',
    'zerolatency', '-pix_fmt', 'yuv420p', '-f', 'framecrc', '-'], { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  grab.stdout.on('data', (chunk) => {
    for (const byte of chunk) if (byte === 10) coded += 1;
  });
  r = await window(grab.pid, () => coded);
  const perFrameFfmpeg = line('ffmpeg x11grab + libx264 ultrafast/zerolatency', r.cpu, r.seconds, r.frames);
  grab.kill('SIGKILL');
  console.log(`pipeline / ffmpeg CPU per frame: ${(perFramePipeline / perFrameFfmpeg).toFixed(2)}x ` +
    `(target <= 0.8x: ${perFramePipeline / perFrameFfmpeg <= 0.8 ? 'met' : 'missed'})`);
} catch (e) {
  console.log(`not measured: ${e.message}`);
  if (process.env.TESSEL_BENCH_TRACE === '1') console.log(world.diagnostics());
} finally {
  client?.stop();
  stopPicture?.();
  if (browser) await browser.close();
  await world.stopAll();
}

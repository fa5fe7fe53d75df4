// How the server's quality control meets a client behind a slow link: the
// client reads its video at a fixed byte rate N; how long until the server
// sends below N, and how often it changes the stream's rates meanwhile,
// with the quality control on and off.
//
// Method. The staged server runs on a private 1280x720 Xvfb display that
// shows a test picture moving in every frame (ffplay, lavfi testsrc2,
// 640x360 at 30 frames/s), so the bytes the encoder makes follow its frame
// rate. The client is a web session of its own (a browser context that signs
// in, its page script held back) speaking the browser client's protocol from
// node: set-up, start, answers to statistics requests like the browser's
// (frames per interval, frame sizes; as it decodes nothing, the time its
// frame handler takes stands for the decode time), pings. Its video socket is
// read through a token bucket (a quarter second's bytes) that pauses the
// socket when overdrawn, so the server meets TCP's back-pressure as behind a
// link of N bytes/s; the control socket is not held back. First an
// unthrottled client measures the byte rate of the stream and its bytes per
// frame for 10 s; unless N is given it is half that rate; the same N serves
// both runs.
//
// Each run (quality control on, then off: Server.QoS.Enabled) lasts the given
// duration from the throttled client's first frames. Every second the bytes
// read and the time the bucket held the socket back are sampled. The server
// sends below N once the client no longer has to hold back: "settled" is the
// start of the first 10 s in which the client read below N and was held back
// for less than 5% of the time (backlog in the kernel's buffers counts as
// sent above N until it has drained). "Rate changes" are the video
// parameters messages (102) with a new configuration number after the first;
// the frame rates they announced are listed. As a second view of the
// server's side, the first time the announced frame rate times the probe's
// bytes per frame fell below N is printed. Printed per run: settle time,
// rate changes, frame rates, the mean read rate of the last 30 s and the
// share of the run the client was held back. Nothing is asserted.
//
// Run: build the "stage" target (a Release or RelWithDebInfo build; the
// benchmark uses build/ unless TESSEL_E2E_BUNDLE names another bundle), then
//   node bench/video-qos.mjs [seconds (300)] [stream|quartz] [N bytes/s]
import { StagedWorld, chromiumFlags, chromiumPath, missingPrerequisites, randomText } from '../tests/e2e/support/staged-server.mjs';
import { nativeClient } from '../tests/e2e/support/desk-protocol.mjs';
import { playingVideo, signedInPage, sleep } from './support/server-cpu.mjs';

const username = 'admin';
const password = randomText();
const size = { width: 1280, height: 720 };
const probeMs = 10_000;
const settleWindow = 10;
const heldBackShare = 0.05;
const stepMs = 90_000;
const seconds = Number(process.argv[2] || 300);
const source = process.argv[3] || 'stream';
let rate = Number(process.argv[4] || 0);
let bytesPerFrame = 0;

/** Bytes read and time held back, each second since the client's first frames. */
async function sample(client, runSeconds) {
  const samples = [];
  let bytes = client.bytes();
  let held = client.heldBackMs();
  let at = Date.now();
  for (let s = 0; s < runSeconds; ++s) {
    await sleep(at + 1000 - Date.now());
    const now = Date.now();
    const b = client.bytes();
    const h = client.heldBackMs();
    samples.push({ bytesPerSecond: ((b - bytes) * 1000) / (now - at), heldShare: (h - held) / (now - at) });
    bytes = b;
    held = h;
    at = now;
  }
  return samples;
}

/** The first second that starts settleWindow seconds below N and scarcely held back, or null. */
function settledAt(samples, n) {
  for (let t = 0; t + settleWindow <= samples.length; ++t) {
    const window = samples.slice(t, t + settleWindow);
    const mean = window.reduce((a, s) => a + s.bytesPerSecond, 0) / settleWindow;
    const held = window.reduce((a, s) => a + s.heldShare, 0) / settleWindow;
    if (mean < n && held < heldBackShare) return t;
  }
  return null;
}

async function run(qos, browser) {
  const world = new StagedWorld();
  let stopPicture = null;
  const clients = [];
  try {
    world.prepareBundle({ username, password, commonName: 'tessel-bench', serverSettings: `
    <VideoSource>${source}</VideoSource>
    <QoS><Enabled>${qos}</Enabled></QoS>` });
    await world.startDisplay(`${size.width}x${size.height}`);
    stopPicture = playingVideo(world.display);
    await world.startServer();
    const connect = async (options) => {
      const { context, page } = await signedInPage(browser, world, { username, password, timeout: stepMs });
      const client = await nativeClient(world, page, context, () => {}, { size, timeoutMs: stepMs, ...options });
      clients.push(client);
      return client;
    };
    if (!bytesPerFrame) {
      let probeRate = 0;
      const probe = await connect({ frameRate: 0, onParameters: (m) => { probeRate = m.SrvVSFr; } });
      await sleep(2000);
      const before = probe.bytes();
      const framesBefore = probe.frames();
      const started = Date.now();
      await sleep(probeMs);
      const free = ((probe.bytes() - before) * 1000) / (Date.now() - started);
      bytesPerFrame = (probe.bytes() - before) / Math.max(1, probe.frames() - framesBefore);
      probe.stop();
      rate ||= Math.round(free / 2);
      console.log(`unthrottled stream: ${(free / 1000).toFixed(1)} kB/s at ${probeRate} frames/s announced, ` +
        `${(bytesPerFrame / 1000).toFixed(1)} kB per frame; the slow client reads at ${(rate / 1000).toFixed(1)} kB/s`);
    }
    const announced = [];
    const started = Date.now();
    const client = await connect({
      frameRate: 0, bytesPerSecond: rate,
      onParameters: (m) => {
        if (announced.at(-1)?.configNo !== m.SrvVSCnfNo) announced.push({ configNo: m.SrvVSCnfNo, frameRate: m.SrvVSFr, at: Date.now() });
      },
    });
    const firstFrames = Date.now();
    const samples = await sample(client, seconds);
    const changes = announced.filter((a) => a.at >= started).slice(1);
    const settled = settledAt(samples, rate);
    const tail = samples.slice(-30);
    const tailRate = tail.reduce((a, s) => a + s.bytesPerSecond, 0) / tail.length;
    const heldShare = samples.reduce((a, s) => a + s.heldShare, 0) / samples.length;
    // The encoder's rate estimated from the announced frame rate and the unthrottled stream's frame size.
    const below = announced.find((a) => a.at >= started && a.frameRate * bytesPerFrame < rate);
    const rates = announced.filter((a) => a.at >= started).map((a) => `${a.frameRate}@${Math.max(0, Math.round((a.at - firstFrames) / 1000))}s`);
    console.log(`QoS ${qos ? 'on ' : 'off'}: settled below ${(rate / 1000).toFixed(1)} kB/s ` +
      `${settled === null ? `not within ${seconds} s` : `after ${settled} s`}; ` +
      `${changes.length} rate changes in ${seconds} s; last 30 s read ${(tailRate / 1000).toFixed(1)} kB/s; ` +
      `held back ${(heldShare * 100).toFixed(0)}% of the run`);
    console.log(`   announced frame rate x unthrottled frame size below N ` +
      `${below ? `after ${Math.max(0, Math.round((below.at - firstFrames) / 1000))} s (${below.frameRate} frames/s)` : 'never'}`);
    console.log(`   frame rates announced (frames/s @ time from the first frames): ${rates.join(', ') || 'none'}`);
  } finally {
    stopPicture?.();
    for (const c of clients) c.stop();
    await world.stopAll();
  }
}

const { reason: missing, playwright } = await missingPrerequisites(['ffplay']);
if (missing) {
  console.log(`cannot measure here: ${missing}`);
  process.exit(1);
}
let browser = null;
try {
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
  console.log(`Quality control against a client reading at a fixed byte rate, ${source} source, ` +
    `${size.width}x${size.height}, ${seconds} s per run`);
  await run(true, browser);
  await run(false, browser);
} catch (e) {
  console.log(`not measured: ${e.message}`);
} finally {
  if (browser) await browser.close();
}

// CPU of the whole server while 1 and while several clients view one
// 1920x1080 display: the clients share one video source (one encoder), so many
// should cost little more than one. Target: ten clients <= 1.2x the CPU of
// one. The server admits at most Server.MultiUser.MaxClientCount clients
// (at most 6 when set); the benchmark sets it to -1, no limit, so that ten
// can view at once.
//
// The frame rate: H.264 streams run at most at
// Server.Video.Encoding.H264.MaxFrameRate (30 unless set), and a source
// shared by two or more clients goes back to the start frame rate
// (Server.Video.Encoding.H264.StartFrameRate, 24 unless set) whenever a
// client joins; it rises again only up to the lowest frame rate of its
// clients' sessions, and a joining client's request for another rate is
// refused while the source is shared, so its session stays at the start
// rate. With the defaults one client gets 30 frames/s and ten get 24. To
// compare the CPU of equal work the benchmark sets the start frame rate to
// the ceiling (30) and asks for 30; with "defaults" it keeps the server's
// settings and asks for 60, as the browser client may. The frame rates the
// server announced (video parameters, 102) are printed with the figures.
//
// Method. The staged server runs on a private 1920x1080 Xvfb display that
// shows a clock whose second hand moves (xclock -update 1) over a root
// window repainted in another colour every second, so the encoder always has
// changes to code. Each client is a web session of its own (a browser context
// that signs in, its page script held back) and speaks the browser client's
// protocol from node: set-up, start, answers to statistics requests and
// pings; it reads every video frame without decoding it. Once the clients'
// frames flow and 5 s have passed, the CPU time (user + system) of every
// process in the server's process group (the server and the encoder it
// runs) is read from /proc before and after a 20 s window; printed are the
// cores used, the frames each client received in the window and the CPU
// per frame handed out, and the frame rates announced to the clients. First
// one client, then nine more join the same
// server. Nothing is asserted: the figures are for reading.
//
// Run: build the "stage" target (a Release or RelWithDebInfo build; the
// benchmark uses build/ unless TESSEL_E2E_BUNDLE names another bundle), then
//   node bench/video-clients.mjs [stream|quartz] [defaults]
import { StagedWorld, chromiumFlags, chromiumPath, missingPrerequisites, randomText } from '../tests/e2e/support/staged-server.mjs';
import { nativeClient } from '../tests/e2e/support/desk-protocol.mjs';
import { groupCpuSeconds, movingPicture, signedInPage, sleep } from './support/server-cpu.mjs';

const username = 'admin';
const password = randomText();
const size = { width: 1920, height: 1080 };
const settleMs = 5000;
const windowMs = 20_000;
const stepMs = 90_000;
const source = process.argv[2] || 'stream';
const most = 10;
const defaults = process.argv[3] === 'defaults';
const frameRate = defaults ? 60 : 30;
const announced = [];

async function measure(label, pgid, clients) {
  await sleep(settleMs);
  const framesBefore = clients.map((c) => c.frames());
  const cpuBefore = groupCpuSeconds(pgid);
  const started = Date.now();
  await sleep(windowMs);
  const seconds = (Date.now() - started) / 1000;
  const cpuSeconds = groupCpuSeconds(pgid) - cpuBefore;
  const frames = clients.map((c, i) => c.frames() - framesBefore[i]);
  const total = frames.reduce((a, b) => a + b, 0);
  const rates = announced.slice(0, clients.length);
  const cores = cpuSeconds / seconds;
  console.log(`${label}: ${cores.toFixed(3)} cores (${cpuSeconds.toFixed(2)} s CPU in ${seconds.toFixed(1)} s); ` +
    `frames per client ${Math.min(...frames)}..${Math.max(...frames)} (${(total / clients.length / seconds).toFixed(1)}/s); ` +
    `${((cpuSeconds * 1000) / Math.max(1, total)).toFixed(2)} ms CPU per frame handed out; ` +
    `announced ${Math.min(...rates)}..${Math.max(...rates)} frames/s`);
  return cores;
}

const { reason: missing, playwright } = await missingPrerequisites(['xclock', 'xsetroot']);
if (missing) {
  console.log(`cannot measure here: ${missing}`);
  process.exit(1);
}
const world = new StagedWorld();
let browser = null;
let stopPicture = null;
const clients = [];
try {
  world.prepareBundle({ username, password, commonName: 'tessel-bench', serverSettings: `
    <VideoSource>${source}</VideoSource>
    <MultiUser><MaxClientCount>-1</MaxClientCount></MultiUser>${defaults ? '' : `
    <Video><Encoding><H264><StartFrameRate>${frameRate}</StartFrameRate></H264></Encoding></Video>`}` });
  await world.startDisplay(`${size.width}x${size.height}`);
  stopPicture = movingPicture(world.display);
  await world.startServer();
  const pgid = world.server.child.pid;
  browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
  console.log(`Server CPU, ${source} source, one ${size.width}x${size.height} display, ` +
    `${frameRate} frames/s asked${defaults ? ', frame-rate settings as shipped' : ', start frame rate 30'}`);
  const join = async () => {
    const { context, page } = await signedInPage(browser, world, { username, password, timeout: stepMs });
    const index = clients.length;
    clients.push(await nativeClient(world, page, context, () => {}, {
      size, frameRate, timeoutMs: stepMs, onParameters: (m) => { announced[index] = m.SrvVSFr; },
    }));
  };
  await join();
  const one = await measure(' 1 client ', pgid, clients);
  while (clients.length < most) await join();
  const many = await measure(`${most} clients`, pgid, clients);
  console.log(`ratio ${most} clients / 1 client: ${(many / one).toFixed(2)}x (target: <= 1.2x)`);
} catch (e) {
  console.log(`not measured: ${e.message}`);
  if (process.env.TESSEL_BENCH_TRACE === '1') console.log(world.diagnostics());
} finally {
  stopPicture?.();
  for (const client of clients) client.stop();
  if (browser) await browser.close();
  await world.stopAll();
}

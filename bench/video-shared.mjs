// Two pages on one display: how the shared stream falls when one page falls
// behind, and how soon it comes back once that page keeps up again.
//
// Method. The staged server runs on a private 1600x1200 Xvfb display that
// shows a moving picture (ffplay, lavfi testsrc2, 640x360 at 30 frames/s),
// with the in-process source ("quartz") or the stream source ("stream"; the
// display's account is the console user), or on the desktop scripts/run
// starts ("run": its own display and settings, the stream source; see
// bench/support/run-desktop.mjs), with the same picture. Two pages of one headless
// Chromium, each in a context of its own (viewports 1600x700 and 700x1200),
// sign in as the same user and watch display 0; neither asks for a rate, so
// the rate asked is the encoding's highest (Server.Video.Encoding.H264.
// MaxFrameRate, 30). The run has three phases: 60 s quiet; 60 s with a
// burner (one busy process per usable CPU) and the first page's CPU slowed
// sixfold through the DevTools protocol (Emulation.setCPUThrottlingRate), so
// that this page falls behind; then 120 s quiet again.
//
// Printed per 10 s window: each page's painted pictures per second (the sum
// of the pictures painted, "CSFpInt", of its statistics answers in the
// window), the frame rate announced to the pages (the 122's "StatCFrmPI"
// and the 102's "SrvVSFr" in the window, lowest-highest), and the encoder's
// rate: the frames per second the second page's video socket received (a
// shared source hands every frame to every page), and for the stream source
// also the "-r" of the running encoder's command line, read from /proc.
// Then: the time from the burner's end until both pages paint at least 90 %
// of the rate asked (every statistics answer of both pages for 5 s from
// then on; target at most 30 s), and the number of changes of the announced
// rate, per phase. Nothing is asserted.
//
// Run: build the "stage" target (a Release or RelWithDebInfo build; the
// benchmark uses build/ unless TESSEL_E2E_BUNDLE names another bundle), then
//   node bench/video-shared.mjs [quartz] [stream] [run]   (all three when none is named)
import { spawn } from 'node:child_process';
import fs from 'node:fs';

import { jsonFrames, submitSignIn, recordSockets } from '../tests/e2e/support/desk-page.mjs';
import { consoleUserOfTheDisplay } from '../tests/e2e/support/moving-desk.mjs';
import { StagedWorld, chromiumFlags, chromiumPath, missingPrerequisites, randomText, waitFor }
  from '../tests/e2e/support/staged-server.mjs';
import { cpuBurner } from './support/desktop-load.mjs';
import { startRunDesktop } from './support/run-desktop.mjs';
import { descendants, sleep } from './support/server-cpu.mjs';

const username = 'admin';
const stepMs = 90_000;
const screen = '1600x1200';
const viewports = [{ width: 1600, height: 700 }, { width: 700, height: 1200 }];
const phases = [['quiet', 60], ['burner', 60], ['quiet after', 120]];
const windowS = 10;
const asked = 30;
const recoveredHoldMs = 5000;
const throttle = 6;
const names = process.argv.slice(2).filter((a) => ['quartz', 'stream', 'run'].includes(a));
const sources = names.length ? names : ['quartz', 'stream', 'run'];

const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/** The "-r" of the stream source's running encoder, or null. */
function encoderRate(serverPid) {
  const encoder = descendants(serverPid).find((p) => /ffmpeg/.test(p.command) && / -r \d+/.test(p.command));
  const rates = encoder ? [...encoder.command.matchAll(/ -r (\d+)/g)].map((m) => Number(m[1])) : [];
  return rates.length ? rates.at(-1) : null;
}

async function signIn(browser, desk, password, viewport) {
  const context = await browser.newContext({ viewport, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const sockets = recordSockets(page);
  await page.goto(`https://127.0.0.1:${desk.port}/`);
  await page.locator('#signin-form').waitFor({ timeout: stepMs });
  const reply = await submitSignIn(page, username, password, stepMs);
  if (reply.status() !== 200) throw new Error(`sign-in refused: HTTP ${reply.status()}`);
  await page.locator('body#desk-page').waitFor({ timeout: stepMs });
  const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')), stepMs);
  const ofDisplay = (frames, type) => jsonFrames(frames).filter((m) => m.message.type === type && m.message.session === 0);
  return {
    context,
    page,
    answers: () => ofDisplay(control.sent, 16),
    announced: () => [...ofDisplay(control.received, 102).map((m) => ({ at: m.at, rate: m.message.SrvVSFr })),
      ...ofDisplay(control.received, 122).filter((m) => m.message.StatCFrmPI > 0)
        .map((m) => ({ at: m.at, rate: m.message.StatCFrmPI }))].sort((a, b) => a.at - b.at),
    videoFrames: () => sockets.filter((s) => s.url.includes('/ws/desktop/screen/'))
      .flatMap((s) => s.received.filter((f) => typeof f.payload !== 'string')),
  };
}

const span = (values) => (values.length ? `${Math.min(...values)}-${Math.max(...values)}`.replace(/^(\d+)-\1$/, '$1') : '-');

/** Our server on a private display with the moving picture: { port, display, serverPid, password, stop() }. */
async function privateDesk(source) {
  const world = new StagedWorld();
  const password = randomText();
  try {
    world.prepareBundle({ username, password, commonName: 'tessel-bench', serverSettings: `
    <VideoSource>${source}</VideoSource>` });
    if (source === 'stream') consoleUserOfTheDisplay(world);
    await world.startDisplay(screen);
    startPicture(world.display);
    await world.startServer();
  } catch (e) {
    await world.stopAll();
    throw e;
  }
  return { port: world.port, display: world.display, serverPid: world.server.child.pid, password,
    stop: () => world.stopAll() };
}

const pictures = [];

function startPicture(display) {
  pictures.push(spawn('ffplay', ['-hide_banner', '-loglevel', 'error', '-an', '-noborder', '-left', '40', '-top', '20',
    '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30'],
  { env: { ...process.env, DISPLAY: display, SDL_VIDEODRIVER: 'x11', SDL_AUDIODRIVER: 'dummy' }, stdio: 'ignore' }));
}

async function runDesk() {
  const desk = await startRunDesktop({}, { username, password: randomText(), stepMs });
  startPicture(desk.display);
  return { ...desk, serverPid: desk.cpuRoot };
}

async function measure(playwright, source) {
  let desk = null;
  let browser = null;
  let burner = null;
  try {
    console.log(`\n=== ${source === 'run' ? "scripts/run's desktop" : `${source} source`}, load average ${load()}`);
    desk = source === 'run' ? await runDesk() : await privateDesk(source);
    const password = desk.password;
    browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
    const pages = [];
    for (const viewport of viewports) pages.push(await signIn(browser, desk, password, viewport));
    await waitFor('pictures on both pages', () => pages.every((p) => p.answers().some((a) => a.message.CSFpInt > 0)), stepMs, 200);
    const cdp = await pages[0].context.newCDPSession(pages[0].page);
    const start = Date.now();
    const marks = [];
    const encoderRates = [];
    let at = start;
    for (const [name, seconds] of phases) {
      marks.push({ name, from: at, to: at + seconds * 1000 });
      if (name === 'burner') {
        burner = cpuBurner(1);
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: throttle });
      }
      const end = at + seconds * 1000;
      while (Date.now() < end) {
        if (source !== 'quartz') encoderRates.push({ at: Date.now(), rate: encoderRate(desk.serverPid) });
        await sleep(Math.min(1000, end - Date.now()));
      }
      if (name === 'burner') {
        burner.stop();
        burner = null;
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
      }
      at = end;
    }
    const burnerEnd = marks[1].to;
    console.log(`  load average ${load()} at the end; burner: one busy process per usable CPU and the first page's ` +
      `CPU slowed ${throttle}x from ${(marks[1].from - start) / 1000} s to ${(burnerEnd - start) / 1000} s`);
    console.log('  window (s) | page 1 painted/s | page 2 painted/s | announced | encoder: frames/s received' +
      `${source !== 'quartz' ? ' | encoder -r' : ''}`);
    for (let w = start; w < at; w += windowS * 1000) {
      const inWindow = (t) => t >= w && t < w + windowS * 1000;
      const painted = pages.map((p) => p.answers().filter((a) => inWindow(a.at))
        .reduce((sum, a) => sum + (a.message.CSFpInt || 0), 0) / windowS);
      const announced = pages[0].announced().filter((a) => inWindow(a.at)).map((a) => a.rate);
      const received = pages[1].videoFrames().filter((f) => inWindow(f.at)).length / windowS;
      const minusR = encoderRates.filter((r) => inWindow(r.at) && r.rate !== null).map((r) => r.rate);
      console.log(`  ${String((w - start) / 1000).padStart(3)}-${String((w - start) / 1000 + windowS).padEnd(3)} | ` +
        `${painted[0].toFixed(1).padStart(16)} | ${painted[1].toFixed(1).padStart(16)} | ${span(announced).padStart(9)} | ` +
        `${received.toFixed(1).padStart(26)}${source !== 'quartz' ? ` | ${span(minusR)}` : ''}`);
    }
    // Recovered: from some answer on, every answer of both pages for 5 s paints at least 90 % of the rate asked.
    const good = (a) => (a.message.CSFpInt || 0) >= 0.9 * asked;
    const after = pages.map((p) => p.answers().filter((a) => a.at >= burnerEnd));
    let recovered = null;
    for (const candidate of after.flat().map((a) => a.at).sort((a, b) => a - b)) {
      if (candidate + recoveredHoldMs > at) break;
      const ok = after.every((answers) => {
        const held = answers.filter((a) => a.at >= candidate && a.at <= candidate + recoveredHoldMs);
        return held.length >= 3 && held.every(good);
      });
      if (ok) {
        recovered = candidate;
        break;
      }
    }
    console.log(`  both pages paint at least ${0.9 * asked} of ${asked} asked: ` +
      `${recovered === null ? `not within ${phases[2][1]} s of the burner's end` : `${((recovered - burnerEnd) / 1000).toFixed(1)} s after the burner's end`} (target: at most 30 s)`);
    const changes = pages[0].announced().filter((a, i, all) => i > 0 && a.rate !== all[i - 1].rate);
    console.log(`  announced rate changes: ${marks.map((m) => `${m.name} ${changes.filter((c) => c.at >= m.from && c.at < m.to).length}`).join(', ')}; ` +
      `rates ${pages[0].announced().map((a) => a.rate).filter((r, i, all) => i === 0 || r !== all[i - 1]).join(' → ')}`);
  } catch (e) {
    console.log(`  not measured: ${e.message.split('\n')[0]}`);
  } finally {
    if (burner) burner.stop();
    if (browser) await browser.close().catch(() => {});
    for (const picture of pictures.splice(0)) picture.kill('SIGKILL');
    if (desk) await desk.stop();
  }
}

const { reason: missing, playwright } = await missingPrerequisites(['ffplay']);
if (missing) {
  console.log(`cannot measure here: ${missing}`);
  process.exit(1);
}
console.log(`Two pages on one ${screen} display, ${phases.map(([n, s]) => `${s} s ${n}`).join(', ')}; ` +
  `the rate asked: ${asked}`);
for (const source of sources) await measure(playwright, source);

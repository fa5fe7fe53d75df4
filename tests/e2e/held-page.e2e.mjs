// End to end: a page whose main thread is held now and then keeps painting,
// at the rate it was given, without asking for key frames over and over.
//
// The in-process source ("quartz") captures a picture that moves in every
// frame at 24 frames/s (low enough for the sanitizer builds to keep up), and
// headless Chromium watches it on the main page. For 30 s the page's main
// thread is held for 100 ms every second, as a busy browser holds it: the
// frames that arrive meanwhile reach the page together. The page decodes
// them and paints the newest: it paints throughout, asks for at most one key
// frame (resync, 30), and the frame rate the server announces (in its video
// parameters, 102, and statistics requests, 122) stays at least half the
// rate of the first 102.
import assert from 'node:assert/strict';

import { watchMovingDesk } from './support/moving-desk.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 60_000 * deadlineScale;
const pictureRate = 24;
const heldForMs = 30_000;
const holdMs = 100;
const holdEveryMs = 1000;
// The page paints throughout: a new picture in every window this long.
const windowMs = 2000;

const { reason: missing, playwright } = await missingPrerequisites(['ffplay']);

async function paintedFrames(page) {
  return page.evaluate(() => Number(document.querySelector('canvas.display[data-display="0"]')?.dataset.frames || 0));
}

async function heldPage(world) {
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <VideoSource>quartz</VideoSource>` });
  const { page, fromServer, fromPage } =
    await watchMovingDesk(world, playwright, { username, password, rate: pictureRate, timeout: stepMs });
  const first = await waitFor('the video parameters (102)', () => fromServer(102)[0], stepMs);
  const firstRate = first.message.SrvVSFr;
  assert.ok(firstRate > 0, `the first 102 announces a rate: ${first.text}`);
  await waitFor('pictures on the canvas', async () => (await paintedFrames(page)) > 10, stepMs, 200);

  world.step(`holding the page's main thread for ${holdMs} ms every second, for ${heldForMs / 1000} s`);
  const heldFrom = Date.now();
  await page.evaluate(([hold, every]) => {
    window.e2eHolds = setInterval(() => {
      const end = performance.now() + hold;
      while (performance.now() < end) { /* what arrives meanwhile waits */ }
    }, every);
  }, [holdMs, holdEveryMs]);
  const samples = [];
  while (Date.now() - heldFrom < heldForMs) {
    samples.push({ at: Date.now(), frames: await paintedFrames(page) });
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  await page.evaluate(() => clearInterval(window.e2eHolds));
  const heldTo = Date.now();

  const resyncs = fromPage(30).filter((m) => m.at >= heldFrom && m.at <= heldTo);
  assert.ok(resyncs.length <= 1, `at most one key frame asked for while held: ${resyncs.length}`);
  const stills = [];
  for (const sample of samples) {
    const later = samples.find((s) => s.at >= sample.at + windowMs);
    if (later && later.frames === sample.frames) stills.push(sample);
  }
  assert.deepEqual(stills, [], `a new picture in every ${windowMs} ms while held: ` +
    `${samples.map((s) => `${s.at - heldFrom}:${s.frames}`).join(' ')}`);
  const painted = samples.at(-1).frames - samples[0].frames;
  assert.ok(painted > 0, `pictures painted while held: ${painted}`);

  const announced = [...fromServer(102).map((m) => ({ at: m.at, rate: m.message.SrvVSFr })),
    ...fromServer(122).filter((m) => m.message.StatCFrmPI > 0).map((m) => ({ at: m.at, rate: m.message.StatCFrmPI }))]
    .filter((a) => a.at >= first.at && a.at <= heldTo).sort((a, b) => a.at - b.at);
  const lowest = Math.min(...announced.map((a) => a.rate));
  assert.ok(lowest * 2 >= firstRate,
    `the announced rate stays at least half of the first 102's ${firstRate}: ` +
    `${announced.map((a) => `${a.at - heldFrom}:${a.rate}`).join(' ')}`);
}

stagedTest('a page held for 100 ms every second keeps painting at its rate', missing, 240_000 * deadlineScale,
  heldPage);

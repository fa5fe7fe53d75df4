// End to end: a frozen picture is said for as long as it lasts, every time.
// Headless Chromium signed in on the main page watches a console user's
// desktop through the server's stream source; its screen encoder ("ffmpeg")
// is stopped (SIGSTOP) three times: twice for 4 s on the same connection,
// then for 15 s. Each time the server tells the page (warning 22) no sooner
// than 2 s after the last video frame it sent, the page shows the notice
// while its picture stands still and takes it away with the first picture
// that moves. While the picture stands still the page is never silent under
// "connected": the notice is there, or the page says that it reconnects or
// waits for the picture (a stall long enough for the server to give the
// source up ends the connection with a code the page comes back after), and
// no notice of the stall is left once the picture moves again.
import assert from 'node:assert/strict';

import { jsonFrames, openDesk } from './support/desk-page.mjs';
import { startStreamDesk } from './support/moving-desk.mjs';
import { descendantsOf } from './support/processes.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 30_000 * deadlineScale;
const stalledText = 'Capture of video stream has stalled.';
// How long an encoder may be silent before its picture counts as stalled.
const silentMs = 2000;
// The test sees the frames of the control and the video socket through the
// same browser events; their arrival times may be this much apart from the
// server's sending times.
const arrivalSlackMs = 50;

const { reason: missing, playwright } = await missingPrerequisites();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

stagedTest('a frozen picture is said until it moves, for every stall and however long', missing, 240_000 * deadlineScale,
  async (world) => {
    world.prepareBundle({ username, password, commonName, serverSettings: `
    <VideoSource>stream</VideoSource>` });
    const { pid } = await startStreamDesk(world, stepMs);
    const { page, sockets } = await openDesk(world, playwright,
      { username, password, viewport: { width: 960, height: 640 }, timeout: stepMs });
    const controls = () => sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl'));
    const videos = () => sockets.filter((s) => /\/ws\/desktop\/screen\/[^/]+\/0$/.test(s.url));

    // Every change of the painted frames, the notices or the state, with
    // the wall clock the test shares with the page. A canvas of a new
    // connection gets a new serial: its count starts again.
    await page.evaluate((text) => {
      window.e2eSamePage = true;
      window.e2eLog = [];
      let serials = 0;
      const record = () => {
        const canvas = document.querySelector('canvas.display[data-display="0"]');
        if (canvas && !canvas.e2eSerial) canvas.e2eSerial = ++serials;
        const notices = [...document.querySelectorAll('#notices li')].map((li) => li.textContent);
        const entry = {
          at: Date.now(),
          canvas: canvas ? canvas.e2eSerial : 0,
          frames: Number(canvas?.dataset.frames ?? 0),
          stalled: notices.some((t) => t.includes(text)),
          state: document.getElementById('connection-state').textContent,
        };
        const last = window.e2eLog.at(-1);
        if (!last || last.canvas !== entry.canvas || last.frames !== entry.frames || last.stalled !== entry.stalled ||
          last.state !== entry.state) window.e2eLog.push(entry);
      };
      record();
      new MutationObserver(record).observe(document.body,
        { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['data-frames'] });
    }, stalledText);
    const log = () => page.evaluate(() => window.e2eLog);
    const moved = (from, entry) => entry.frames > 0 && (entry.canvas !== from.canvas || entry.frames > from.frames);
    await waitFor('a moving picture', async () => {
      const entries = await log();
      return entries.length > 0 && entries.at(-1).frames > 30 && entries.at(-1).state === 'connected';
    }, 2 * stepMs, 100);

    // Stops the encoders for ms and lets them go on; returns what the test
    // saw of that stall once the picture moves again.
    async function stall(ms) {
      const encoders = await waitFor('the screen encoder', () => {
        const found = descendantsOf(pid).filter((p) => p.name === 'ffmpeg' && p.state !== 'Z' && p.state !== 'T');
        return found.length > 0 ? found : null;
      }, stepMs, 100);
      world.step(`stopping the screen encoder for ${ms} ms: ${encoders.map((e) => e.pid)}`);
      const controlCount = controls().length;
      const stoppedAt = Date.now();
      for (const encoder of encoders) process.kill(encoder.pid, 'SIGSTOP');
      await sleep(ms);
      const atResume = (await log()).at(-1);
      const resumedAt = Date.now();
      for (const encoder of encoders) {
        try {
          process.kill(encoder.pid, 'SIGCONT');
        } catch {
          // ended meanwhile: the server started another
        }
      }
      await waitFor('the picture to move again', async () => (await log()).some((e) => e.at > resumedAt && moved(atResume, e)),
        2 * stepMs, 50);
      await sleep(1000);
      return { stoppedAt, resumedAt, atResume, entries: await log(), reconnected: controls().length > controlCount };
    }

    // What a stall must have looked like, on the wire and on the page.
    function judge(name, seen) {
      const { stoppedAt, resumedAt, entries } = seen;
      const told = controls().flatMap((c) => jsonFrames(c.received))
        .filter((f) => f.at >= stoppedAt && f.at <= resumedAt + 1000)
        .filter((f) => f.message.type === 108 && f.message.WarnCode === 22 && f.message.WarnSet === 1);
      assert.ok(told.length > 0, `${name}: the server told the page that the picture stalled`);
      const lastFrame = Math.max(...videos().flatMap((v) => v.received)
        .filter((f) => typeof f.payload !== 'string' && f.at <= told[0].at).map((f) => f.at));
      assert.ok(told[0].at - lastFrame >= silentMs - arrivalSlackMs,
        `${name}: told ${told[0].at - lastFrame} ms after the last video frame`);

      const during = entries.filter((e) => e.at >= stoppedAt);
      const shown = during.findIndex((e) => e.stalled);
      assert.ok(shown >= 0, `${name}: the page showed the notice: ${JSON.stringify(during)}`);
      // The picture stood still from the notice until the encoder went on,
      // or until a new connection's picture came (a new encoder's).
      const firstMove = during.findIndex((e, i) => i > shown && moved(during[shown], e));
      assert.ok(firstMove > shown, `${name}: the picture moved after the notice: ${JSON.stringify(during)}`);
      assert.ok(during[firstMove].at >= resumedAt || during[firstMove].canvas !== during[shown].canvas,
        `${name}: the picture moved while the encoder was stopped: ${JSON.stringify(during)}`);
      for (const e of during.slice(shown, firstMove)) {
        assert.ok(e.stalled || e.state !== 'connected',
          `${name}: a frozen picture under "connected" without the notice at ${e.at - stoppedAt} ms: ${JSON.stringify(during)}`);
      }
      for (const e of during.slice(firstMove)) {
        assert.equal(e.stalled, false, `${name}: the notice is gone once the picture moves: ${JSON.stringify(during)}`);
      }
      world.step(`${name}: told ${told[0].at - stoppedAt} ms after the stop, shown ${during[shown].at - stoppedAt} ms, ` +
        `picture moved ${during[firstMove].at - resumedAt} ms after the encoder went on (negative: before, on a new connection)` +
        (seen.reconnected ? ', after a reconnect' : ''));
    }

    const first = await stall(4000);
    judge('first stall', first);
    assert.equal(first.reconnected, false, 'the first stall keeps the connection');
    const second = await stall(4000);
    judge('second stall on the same connection', second);
    assert.equal(second.reconnected, false, 'the second stall keeps the connection');
    const long = await stall(15_000);
    judge('a stall of 15 s', long);
    const now = await page.evaluate(() => [...document.querySelectorAll('#notices li')].map((li) => li.textContent));
    assert.deepEqual(now.filter((t) => t.includes(stalledText)), [], 'no stall notice is left');
    assert.equal(await page.evaluate(() => window.e2eSamePage), true, 'the page was not reloaded');
  });

// End to end: keyboard and mouse stay with the person who held them through
// a capture hiccup. Two headless Chromium browsers, each signed in on its
// own (two web sessions), watch a console user's desktop through the stream
// video source; the second takes keyboard and mouse. The screen encoder is
// stopped (SIGSTOP) until the server ends both pages' sessions with 91, then
// let go on (SIGCONT). Both pages come back by themselves; the holder's page
// is held back (its resource tickets wait in the browser's request routing)
// until the other page has its new client id. Once both are back the holder
// has keyboard and mouse again and its keys reach xev on the desktop; the
// other page, back first, is view-only and its keys reach nothing.
import assert from 'node:assert/strict';

import { serverPid } from './support/desk-http.mjs';
import { jsonFrames, openDesk, pageState, recordSockets, submitSignIn } from './support/desk-page.mjs';
import { consoleUserOfTheDisplay } from './support/moving-desk.mjs';
import { descendantsOf } from './support/processes.mjs';
import { chromiumFlags, chromiumPath, missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';
import { typedText } from './support/x-events.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 30_000 * deadlineScale;
const viewport = { width: 960, height: 640 };
// Seconds of a silent source before the server gives it up (the least it takes).
const silentIntervals = 5;

// xev (x11-utils) is the desktop's program that reads keys.
const { reason: missing, playwright } = await missingPrerequisites(['xev']);

const controlsOf = (sockets) => sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl'));
const messagesOf = (socket, type) => jsonFrames(socket.received).filter((m) => m.message.type === type);

/** Resolves when the page shows a picture under "connected". */
function pictureShown(page, what) {
  return waitFor(what, async () => {
    const now = await pageState(page);
    return now.state === 'connected' && now.frames > 0 ? now : null;
  }, 2 * stepMs, 100);
}

function viewOnlyShown(page) {
  return page.evaluate(() => !document.getElementById('view-only').hidden);
}

stagedTest('keyboard and mouse stay with their holder through a capture hiccup (91)', missing, 240_000 * deadlineScale,
  async (world) => {
    world.prepareBundle({ username, password, commonName, serverSettings: `
    <VideoSource>stream</VideoSource>
    <LocalHostAccessLimited>false</LocalHostAccessLimited>
    <Video><InactiveRestartTimeout>${silentIntervals}</InactiveRestartTimeout></Video>` });
    // A console user, so that the server captures through its stream source.
    consoleUserOfTheDisplay(world);
    world.step('starting Xvfb');
    await world.startDisplay();
    // A window on the whole screen, under the pointer, so it has the keyboard.
    const xev = world.startOnDisplay('xev', 'xev', ['-geometry', '1280x800+0+0', '-event', 'keyboard']);
    world.step('starting the server');
    const port = await world.startServer();
    const pid = Number(await waitFor('the server\'s information', () => serverPid(port), stepMs, 200));

    world.step('the first sign-in');
    const first = await openDesk(world, playwright, { username, password, viewport, timeout: stepMs });
    await pictureShown(first.page, 'the first page\'s picture');

    // The second sign-in: a browser of its own, so that it has a web session of its own.
    const browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
    try {
      world.step('the second sign-in');
      const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport });
      const holder = await context.newPage();
      holder.on('console', (m) => world.consoleLines.push(`holder ${m.type()}: ${m.text()}`));
      const holderSockets = recordSockets(holder);
      await holder.goto(`https://127.0.0.1:${port}/`);
      await holder.locator('#signin-form').waitFor({ timeout: stepMs });
      assert.equal((await submitSignIn(holder, username, password, stepMs)).status(), 200, 'second sign-in accepted');
      await holder.locator('body#desk-page').waitFor({ timeout: stepMs });
      await pictureShown(holder, 'the second page\'s picture');

      world.step('the second page takes keyboard and mouse');
      await holder.locator('#take-control').click();
      const holderControl = controlsOf(holderSockets).at(-1);
      await waitFor('keyboard and mouse given to the second page (156)', () =>
        messagesOf(holderControl, 156).some((m) => m.message.KBMCtrlVal === 1), stepMs);
      const firstControl = controlsOf(first.sockets).at(-1);
      await waitFor('keyboard and mouse taken from the first page (156)', () =>
        messagesOf(firstControl, 156).some((m) => m.message.KBMCtrlVal === 0), stepMs);

      // From now on the holder's tickets wait until the first page is back.
      let letHolderGo;
      const holderMayGo = new Promise((resolve) => { letHolderGo = resolve; });
      const heldTickets = [];
      await holder.route('**/resource-ticket', async (route) => {
        heldTickets.push(Date.now());
        await holderMayGo;
        await route.continue().catch(() => {
          // The page gave this request up meanwhile and asks again.
        });
      });

      const encoders = await waitFor('the screen encoder', () => {
        const found = descendantsOf(pid).filter((p) => p.name === 'ffmpeg' && p.state !== 'Z');
        return found.length > 0 ? found : null;
      }, stepMs, 100);
      world.step(`stopping the screen encoder: ${JSON.stringify(encoders)}`);
      for (const encoder of encoders) process.kill(encoder.pid, 'SIGSTOP');
      try {
        for (const [name, control] of [['first', firstControl], ['holder', holderControl]]) {
          const ended = await waitFor(`the ${name} page's disconnect message`, () => messagesOf(control, 109)[0], stepMs);
          assert.equal(ended.message.ErrCode, 91, `the code the ${name} page received: ${ended.text}`);
        }
      } finally {
        for (const encoder of encoders) {
          try {
            process.kill(encoder.pid, 'SIGCONT');
          } catch {
            // gone
          }
        }
      }

      world.step('the first page comes back first');
      const firstBack = await waitFor('the first page\'s new client id (100)', () => {
        const fresh = controlsOf(first.sockets).slice(1).find((s) => messagesOf(s, 100).length > 0);
        return fresh ?? null;
      }, stepMs, 50);
      // Both pages wait the same first delay before trying again, so the
      // holder's request for a ticket may come just after the first page is back.
      await waitFor('the holder\'s page asking for a ticket', () => heldTickets.length > 0, stepMs, 50);
      assert.equal(controlsOf(holderSockets).length, 1, 'the holder\'s page was held back');
      letHolderGo();

      world.step('the holder\'s page comes back');
      const holderBack = await waitFor('the holder\'s new client id (100)', () =>
        controlsOf(holderSockets).slice(1).find((s) => messagesOf(s, 100).length > 0) ?? null, stepMs, 50);
      await waitFor('keyboard and mouse back at the holder (156)', () =>
        messagesOf(holderBack, 156).some((m) => m.message.KBMCtrlVal === 1), stepMs);
      await pictureShown(first.page, 'the first page\'s picture again');
      await pictureShown(holder, 'the holder\'s picture again');

      // The page back first was kept from them all along.
      assert.deepEqual(messagesOf(firstBack, 156).filter((m) => m.message.KBMCtrlVal === 1), [],
        'the page back first was given no keyboard and mouse');
      const firstInfo = await waitFor('the first page\'s server information (101)', () => messagesOf(firstBack, 101)[0],
        stepMs);
      assert.equal(firstInfo.message.SvrPKBM, 0, 'the server information of the page back first');
      await first.page.waitForFunction(() => !document.getElementById('view-only').hidden, null, { timeout: stepMs });
      await holder.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
      assert.equal(await viewOnlyShown(holder), false, 'the holder is not view-only');

      world.step('typing on both pages');
      const before = typedText(xev.output).length;
      await first.page.keyboard.type('viewer');
      await holder.keyboard.type('holder 42');
      await waitFor('the holder\'s text in the desktop\'s program', () =>
        typedText(xev.output).slice(before).includes('holder 42'), stepMs);
      assert.equal(typedText(xev.output).slice(before), 'holder 42', 'only the holder\'s keys reach the desktop');
    } finally {
      await browser.close();
    }
  });

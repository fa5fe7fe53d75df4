// End to end: signing out ends every page of that sign-in. One browser with
// two tabs of one sign-in, and beside it a browser of another sign-in that
// holds keyboard and mouse. Tab 1 signs out through the page's "Sign out";
// tab 2 is told why (code 212), the server closes its control and video
// sockets, and it shows "signed out" and does not connect again. The other
// sign-in keeps its picture and its keyboard and mouse, and a new sign-in
// in the first browser works as before.
import assert from 'node:assert/strict';
import path from 'node:path';

import { jsonFrames, openDesk, pageState, recordSockets, submitSignIn } from './support/desk-page.mjs';
import { chromiumFlags, chromiumPath, missingPrerequisites, randomText, stagedTest, waitFor }
  from './support/staged-server.mjs';
import { typedText } from './support/x-events.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;
// Longer than a reconnecting page waits before its first two attempts
// (0.5 s, then 1 s): a page that meant to come back would have asked by then.
const noReturnMs = 5_000;

// xev (x11-utils) is the desktop's program that reads keys.
const { reason: missing, playwright } = await missingPrerequisites(['xev']);

const isControl = (s) => s.url.endsWith('/ws/desktop/ctrl');
const isVideo = (s) => s.url.includes('/ws/desktop/screen/');

/**
 * Waits until the page's connection state reads connected and the picture is
 * painted; its sockets then (those recorded from index since on).
 */
async function connected(page, sockets, since = 0) {
  await page.waitForFunction(() => document.getElementById('connection-state').textContent === 'connected',
    null, { timeout: stepMs });
  await page.waitForFunction(() => Number(document.querySelector('canvas.display[data-display="0"]')?.dataset.frames ?? 0) > 0,
    null, { timeout: stepMs });
  return {
    control: await waitFor('the control WebSocket', () => sockets.slice(since).find(isControl), stepMs),
    video: await waitFor('the video WebSocket', () => sockets.slice(since).find(isVideo), stepMs),
  };
}

stagedTest('signing out in one tab ends the other tabs of that sign-in, no other sign-in', missing, 240_000,
  async (world) => {
    world.prepareBundle({ username, password, commonName,
      serverSettings: '\n    <LocalHostAccessLimited>false</LocalHostAccessLimited>' });
    world.step('starting Xvfb');
    await world.startDisplay();
    // A window on the whole screen, under the pointer, so it has the keyboard.
    const xev = world.startOnDisplay('xev', 'xev', ['-geometry', '1280x800+0+0', '-event', 'keyboard']);
    world.step('starting the server');
    await world.startServer();
    const origin = `https://127.0.0.1:${world.port}`;

    // The other sign-in: a browser with a profile, and so cookies, of its
    // own. It comes first, so it holds keyboard and mouse.
    world.step('the other sign-in');
    const otherBrowser = await playwright.chromium.launchPersistentContext(path.join(world.tmp, 'other-profile'),
      { executablePath: chromiumPath, headless: true, args: chromiumFlags });
    try {
      const other = otherBrowser.pages()[0] ?? (await otherBrowser.newPage());
      await other.setViewportSize({ width: 960, height: 640 });
      const otherSockets = recordSockets(other);
      await other.goto(`${origin}/`);
      await other.locator('#signin-form').waitFor({ timeout: stepMs });
      assert.equal((await submitSignIn(other, username, password, stepMs)).status(), 200);
      await other.locator('body#desk-page').waitFor({ timeout: stepMs });
      const otherLinks = await connected(other, otherSockets);
      await other.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });

      world.step('two tabs of one sign-in');
      const { context, page: tab1, sockets: sockets1 } = await openDesk(world, playwright,
        { username, password, viewport: { width: 960, height: 640 }, timeout: stepMs });
      await connected(tab1, sockets1);
      const tab2 = await context.newPage();
      await tab2.setViewportSize({ width: 960, height: 640 });
      tab2.on('console', (m) => world.consoleLines.push(`tab 2 ${m.type()}: ${m.text()}`));
      const sockets2 = recordSockets(tab2);
      const requests2 = [];
      tab2.on('request', (r) => requests2.push({ at: Date.now(), path: new URL(r.url()).pathname }));
      await tab2.goto(`${origin}/tessel-desk.html`);
      const links2 = await connected(tab2, sockets2);
      // Both are view only: the other sign-in holds keyboard and mouse.
      await tab2.waitForFunction(() => !document.getElementById('view-only').hidden, null, { timeout: stepMs });

      world.step('tab 1 signs out');
      const otherFramesBefore = (await pageState(other)).frames;
      await tab1.locator('#signout').click();
      await tab1.locator('#signin-form').waitFor({ timeout: stepMs });

      world.step('tab 2 is ended');
      const end = await waitFor('the end of tab 2 (109)', () => jsonFrames(links2.control.received)
        .find((m) => m.message.type === 109), stepMs);
      assert.equal(Number(end.message.ErrCode), 212, `the code of ${end.text}`);
      assert.equal(end.message.ErrMsg, 'You signed out in another page.');
      await waitFor('the close of tab 2\'s control socket', () => links2.control.closedAt, stepMs);
      await waitFor('the close of tab 2\'s video socket', () => links2.video.closedAt, stepMs);
      await tab2.waitForFunction(() => document.getElementById('connection-state').textContent === 'signed out',
        null, { timeout: stepMs });
      const endedAt = Date.now();
      await new Promise((resolve) => setTimeout(resolve, noReturnMs));
      const shown = await tab2.evaluate(() => ({
        state: document.getElementById('connection-state').textContent,
        link: document.getElementById('signout').textContent,
        notices: [...document.querySelectorAll('#notices li')].map((li) => li.textContent),
      }));
      assert.equal(shown.state, 'signed out', JSON.stringify(shown));
      assert.equal(shown.link, 'Sign in again', JSON.stringify(shown));
      assert.ok(shown.notices.some((t) => t.includes('You signed out in another page.')), JSON.stringify(shown));
      assert.equal(sockets2.filter(isControl).length, 1, 'tab 2 opened no control socket again');
      assert.deepEqual(requests2.filter((r) => r.at >= endedAt), [], 'tab 2 asked for nothing more');

      world.step('the other sign-in keeps its picture and its keyboard and mouse');
      assert.equal(otherLinks.control.closedAt, null, 'the other sign-in\'s control socket is open');
      assert.equal(otherLinks.video.closedAt, null, 'the other sign-in\'s video socket is open');
      assert.deepEqual(jsonFrames(otherLinks.control.received).filter((m) => m.message.type === 109), [],
        'the other sign-in was not ended');
      await other.waitForFunction((before) =>
        Number(document.querySelector('canvas.display[data-display="0"]')?.dataset.frames ?? 0) > before,
      otherFramesBefore + 5, { timeout: stepMs });
      const otherShown = await pageState(other);
      assert.equal(otherShown.state, 'connected', JSON.stringify(otherShown));
      assert.equal(await other.evaluate(() => document.getElementById('view-only').hidden), true,
        'the other sign-in still has keyboard and mouse');
      const before = typedText(xev.output).length;
      await other.keyboard.type('other 42');
      await waitFor('the other sign-in\'s text in the desktop\'s program',
        () => typedText(xev.output).slice(before) === 'other 42', stepMs);

      world.step('a new sign-in in the first browser');
      const since = sockets1.length;
      const again = await submitSignIn(tab1, username, password, stepMs);
      assert.equal(again.status(), 200);
      await tab1.locator('body#desk-page').waitFor({ timeout: stepMs });
      await connected(tab1, sockets1, since);
    } finally {
      await otherBrowser.close().catch(() => {});
    }
  });

// End to end: a capture hiccup does not sign the user out. Headless
// Chromium signed in on the main page watches a console user's desktop; the
// screen encoder the server started ("ffmpeg", its stream video source) is
// stopped (SIGSTOP) until the server finds its source silent and ends the
// page's session with code 91 ("Can't capture video at the moment.
// Retrying ..."), then let go on (SIGCONT). The page says in its own words
// why it reconnects (not the server's text, written for clients that leave
// the retry to their user), with the state "reconnecting", never "signed
// out", connects again by itself and shows the picture again in the same
// document, without a sign-in. Before the 91, once the encoder has been
// silent for 2 s, the page shows that the capture stalled (warning 22),
// which is gone once the picture is back. The web session
// and the reconnect cookie are still good afterwards: the main page loads
// in the same browser without signing in. A source that never delivers a
// frame ends the server after its third failure (94); the page comes back
// to the server the supervisor starts again, through its reconnect cookie.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { serverPid } from './support/desk-http.mjs';
import { jsonFrames, openDesk, pageState } from './support/desk-page.mjs';
import { consoleUserOfTheDisplay, startStreamDesk } from './support/moving-desk.mjs';
import { descendantsOf } from './support/processes.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 30_000 * deadlineScale;
// Seconds of a silent source before the server gives it up (the least it takes).
const silentIntervals = 5;
const retryingText = 'Can\'t capture video at the moment.  Retrying ...';
const retryingWords = 'The server cannot capture the desktop\'s video at the moment.';
const stalledText = 'Capture of video stream has stalled.';

const { reason: missing, playwright } = await missingPrerequisites();

stagedTest('a capture failure (91) makes the page reconnect, still signed in', missing, 180_000 * deadlineScale,
  async (world) => {
    world.prepareBundle({ username, password, commonName, serverSettings: `
    <VideoSource>stream</VideoSource>
    <Video><InactiveRestartTimeout>${silentIntervals}</InactiveRestartTimeout></Video>` });
    const { port, pid } = await startStreamDesk(world, stepMs);
    const { page, sockets, context } = await openDesk(world, playwright,
      { username, password, viewport: { width: 960, height: 640 }, timeout: stepMs });
    const controls = () => sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl'));
    await waitFor('a first picture', async () => {
      const now = await pageState(page);
      return now.frames > 0 && now.state === 'connected';
    }, 2 * stepMs);
    // The mark goes with the document; the states it shows are listed from now on.
    await page.evaluate(() => {
      window.e2eSamePage = true;
      window.e2eStates = [];
      const state = document.getElementById('connection-state');
      new MutationObserver(() => {
        const notice = [...document.querySelectorAll('#notices li')].map((li) => li.textContent).join(' | ');
        window.e2eStates.push({ text: state.textContent, notice });
      }).observe(state, { childList: true, characterData: true, subtree: true });
      window.e2eNotices = [];
      new MutationObserver(() => {
        window.e2eNotices.push([...document.querySelectorAll('#notices li')].map((li) => li.textContent));
      }).observe(document.getElementById('notices'), { childList: true, characterData: true, subtree: true });
    });

    const encoders = await waitFor('the screen encoder', () => {
      const found = descendantsOf(pid).filter((p) => p.name === 'ffmpeg' && p.state !== 'Z');
      return found.length > 0 ? found : null;
    }, stepMs, 100).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(descendantsOf(pid))}`); });
    world.step(`stopping the screen encoder: ${JSON.stringify(encoders)}`);
    const first = controls().at(-1);
    for (const encoder of encoders) process.kill(encoder.pid, 'SIGSTOP');
    let ended;
    try {
      ended = await waitFor('the disconnect message', () =>
        jsonFrames(first.received).find((m) => m.message.type === 109), stepMs);
    } finally {
      // The server may have ended it meanwhile.
      for (const encoder of encoders) {
        try {
          process.kill(encoder.pid, 'SIGCONT');
        } catch {
          // gone
        }
      }
    }
    assert.equal(ended.message.ErrCode, 91, `the code the page received: ${ended.text}`);
    assert.equal(ended.message.ErrMsg, retryingText);
    const saying = await waitFor('the page to say it reconnects', async () =>
      (await page.evaluate(() => window.e2eStates)).find((s) => s.text === 'reconnecting'), stepMs, 20);
    assert.ok(saying.notice.includes(retryingWords) && !saying.notice.includes(retryingText),
      `the page's own words with the reconnect: ${JSON.stringify(saying)}`);
    // The silent encoder was a stalled capture first, on the wire and on the page.
    const received = jsonFrames(first.received).map((m) => m.message);
    const stalledWarning = received.findIndex((m) => m.type === 108 && m.WarnCode === 22 && m.WarnSet === 1);
    assert.ok(stalledWarning >= 0 && stalledWarning < received.findIndex((m) => m.type === 109),
      `the stalled-capture warning before the disconnect: ${JSON.stringify(received.filter((m) => m.type >= 108))}`);
    const shownNotices = await page.evaluate(() => window.e2eNotices);
    const stalledShown = shownNotices.findIndex((list) => list.some((t) => t.includes(stalledText)));
    const retryShown = shownNotices.findIndex((list) => list.some((t) => t.includes(retryingWords)));
    assert.ok(stalledShown >= 0 && stalledShown < retryShown,
      `the page showed the stalled capture before the 91: ${JSON.stringify(shownNotices)}`);

    world.step('waiting for the picture to come back');
    await waitFor('a new control socket', () => controls().length > 1, stepMs);
    const back = await waitFor('the picture back', async () => {
      const now = await pageState(page);
      return now.state === 'connected' && now.frames > 0 ? now : null;
    }, 2 * stepMs, 100);
    assert.equal(back.mark, true, 'the page was not reloaded');
    assert.equal(new URL(page.url()).pathname, '/tessel-desk.html', 'still on the main page');
    const shown = (await page.evaluate(() => window.e2eStates)).map((s) => s.text);
    assert.ok(!shown.includes('signed out'), `never signed out: ${shown}`);
    assert.equal(await page.locator('#session-state').textContent(), 'Signed in');
    const after = await waitFor('the stale notices gone', async () => {
      const now = await pageState(page);
      return now.notices.every((t) => !t.includes(retryingWords)) ? now : null;
    }, stepMs);
    assert.deepEqual(after.notices.filter((t) => /reconnect|Retrying/i.test(t)), []);
    assert.deepEqual(after.notices.filter((t) => t.includes(stalledText)), [], 'no stall notice is left');

    world.step('loading the main page again in the same browser');
    const cookies = await context.cookies();
    assert.ok(cookies.some((c) => c.name === 'RID'), `the reconnect cookie is kept: ${cookies.map((c) => c.name)}`);
    const again = await context.newPage();
    await again.goto(`https://127.0.0.1:${port}/tessel-desk.html`);
    await again.locator('body#desk-page').waitFor({ timeout: stepMs });
    await again.close();
  });

// The stream source never delivers a frame (its encoder is held before it
// starts): the first two failures end the page's session with 91, the third
// with 94 and a restart of the server, which the service's supervisor starts
// again. The page keeps reconnecting, and its reconnect cookie signs it in
// on the new server: the picture comes in the same document.
stagedTest('a source that never delivers ends with 94 and a restart; the reconnect cookie brings the page back',
  missing, 240_000 * deadlineScale, async (world) => {
    world.prepareBundle({ username, password, commonName, serverSettings: `
    <VideoSource>stream</VideoSource>
    <Video><InactiveRestartTimeout>${silentIntervals}</InactiveRestartTimeout></Video>` });
    consoleUserOfTheDisplay(world);
    const hold = path.join(world.tmp, 'hold-encoder');
    fs.writeFileSync(hold, '');
    world.step('starting Xvfb');
    await world.startDisplay();
    world.step('starting the supervisor');
    const port = await world.startServer({ TESSEL_FFMPEG_HOLD: hold }, ['--service', 'run']);
    const firstPid = Number(await waitFor('the first server\'s information', () => serverPid(port), stepMs, 200));
    const { page, sockets } = await openDesk(world, playwright,
      { username, password, viewport: { width: 960, height: 640 }, timeout: stepMs });
    await page.evaluate(() => { window.e2eSamePage = true; });
    const controls = () => sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl'));
    const codes = () => controls().map((c) => jsonFrames(c.received).find((m) => m.message.type === 109)?.message.ErrCode)
      .filter((code) => code !== undefined);

    world.step('waiting for the three failures');
    await waitFor('the codes 91, 91 and 94', () => codes().length >= 3, 4 * stepMs, 100)
      .catch((e) => { throw new Error(`${e.message}: ${codes()}`); });
    assert.deepEqual(codes().slice(0, 3), [91, 91, 94], 'the codes the page received');
    fs.rmSync(hold);

    world.step('waiting for the new server and the picture');
    const secondPid = Number(await waitFor('a new server', async () => {
      const pid = await serverPid(port);
      return pid && Number(pid) !== firstPid ? pid : null;
    }, 2 * stepMs, 200));
    assert.notEqual(secondPid, firstPid);
    const back = await waitFor('the picture from the new server', async () => {
      const now = await pageState(page);
      return now.state === 'connected' && now.frames > 0 ? now : null;
    }, 3 * stepMs, 100);
    assert.equal(back.mark, true, 'the page was not reloaded');
    assert.equal(new URL(page.url()).pathname, '/tessel-desk.html', 'still on the main page');
    assert.equal(await page.locator('#session-state').textContent(), 'Signed in');
  });

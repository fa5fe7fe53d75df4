// End to end: the main page reconnects by itself. The staged launcher as
// the service supervisor; headless Chromium signed in through a TCP relay of
// the test's own, so that the test can cut every connection of the page.
// After the cut, and after a restart asked through the web API (the server
// says "Resetting session." and the supervisor starts a new server), the
// page says that it reconnects, gets its picture back without a reload and
// clears the stale notices. Then the relay holds every byte, and every
// close, for 15 s: the page hears no ping and says that the link is
// stalled, gives up on it and reconnects by itself while nothing passes, and
// once bytes pass again the picture comes back without a reload.
import assert from 'node:assert/strict';
import net from 'node:net';

import { serverPid } from './support/desk-http.mjs';
import { jsonFrames, openDesk, pageState, requestRestart } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 30_000 * deadlineScale;
const holdMs = 15_000;

const { reason: missing, playwright } = await missingPrerequisites();

/**
 * A TCP relay on a free port of 127.0.0.1 to `port`; cut() ends every
 * connection it carries, hold(ms) passes nothing, neither bytes nor ends,
 * on the connections it carries and those that come, for ms, then passes
 * what it kept, in order.
 */
async function startRelay(port) {
  const open = new Set();
  let kept = null;
  const pass = (action) => { if (kept) kept.push(action); else action(); };
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    for (const [from, to] of [[client, upstream], [upstream, client]]) {
      open.add(from);
      from.on('data', (chunk) => pass(() => { if (!to.destroyed) to.write(chunk); }));
      from.on('error', () => pass(() => to.destroy()));
      from.on('close', () => { open.delete(from); pass(() => to.destroy()); });
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  let holdTimer = null;
  return {
    port: server.address().port,
    cut: () => { for (const socket of open) socket.destroy(); },
    hold: (ms) => {
      kept = [];
      holdTimer = setTimeout(() => {
        const actions = kept;
        kept = null;
        for (const action of actions) action();
      }, ms);
    },
    close: () => {
      clearTimeout(holdTimer);
      kept = null;
      for (const socket of open) socket.destroy();
      server.close();
    },
  };
}

stagedTest('the page reconnects after a cut, after a server restart and after a stalled link', missing,
  240_000 * deadlineScale, async (world) => {
  world.prepareBundle({ username, password, commonName });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the supervisor');
  const port = await world.startServer({}, ['--service', 'run']);
  const firstPid = await waitFor('the first server\'s information', () => serverPid(port), stepMs, 200);
  const relay = await startRelay(port);
  try {
    world.step('signing in through the relay');
    const throughRelay = Object.create(world);
    throughRelay.port = relay.port;
    // The world closes the browser it launched.
    throughRelay.launchBrowser = (...args) => world.launchBrowser(...args);
    const { page, sockets } = await openDesk(throughRelay, playwright,
      { username, password, viewport: { width: 960, height: 640 }, timeout: stepMs });
    const controls = () => sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl'));
    await waitFor('a first picture', async () => (await pageState(page)).frames > 0, stepMs);
    // The mark goes with the page; the states it shows are listed from now on.
    await page.evaluate(() => {
      window.e2eSamePage = true;
      window.e2eStates = [];
      const state = document.getElementById('connection-state');
      new MutationObserver(() => {
        if (window.e2eStates.at(-1)?.text !== state.textContent) {
          window.e2eStates.push({ at: Date.now(), text: state.textContent });
        }
      }).observe(state, { childList: true, characterData: true, subtree: true });
    });
    const statesSince = (from) => page.evaluate((t) => window.e2eStates.filter((s) => s.at >= t), from);

    // Waits for the page to say it reconnects, then for a new control socket and picture.
    const comesBack = async (what, controlsBefore) => {
      const saying = await waitFor(`the page to say it reconnects (${what})`, async () => {
        const now = await pageState(page);
        return now.notices.find((t) => /reconnecting/i.test(t)) ? now : null;
      }, stepMs, 20);
      assert.equal(saying.state, 'reconnecting', `the connection state: ${JSON.stringify(saying)}`);
      await waitFor(`a new control socket (${what})`, () => controls().length > controlsBefore, 2 * stepMs);
      await pictureBack(what);
    };

    // Waits for the picture on the same page, and the stale notices gone.
    const pictureBack = async (what) => {
      const back = await waitFor(`the picture back (${what})`, async () => {
        const now = await pageState(page);
        return now.frames > 0 && now.state === 'connected' ? now : null;
      }, 2 * stepMs, 100);
      assert.equal(back.mark, true, 'the page was not reloaded');
      const after = await waitFor('the stale notices gone', async () => {
        const now = await pageState(page);
        return now.notices.every((t) => !/reconnecting|Resetting session|stalled/i.test(t)) ? now : null;
      }, stepMs);
      assert.deepEqual(after.notices.filter((t) => /reconnect|Resetting|lost|stalled/i.test(t)), []);
    };

    world.step('cutting every connection of the page');
    relay.cut();
    await comesBack('cut', 1);

    world.step('restarting the server through the web API');
    const before = controls().length;
    const control = controls().at(-1);
    const reply = await requestRestart(page);

    assert.deepEqual(reply, { status: 200, body: '{"success":true}' });
    const reset = await waitFor('the disconnect message', () =>
      jsonFrames(control.received).find((m) => m.message.type === 109), stepMs);
    assert.equal(reset.message.ErrCode, 115, reset.text);
    await comesBack('restart', before);
    const secondPid = await serverPid(port);
    assert.ok(secondPid && secondPid !== firstPid, `a new server answers: ${firstPid} then ${secondPid}`);

    world.step('holding every byte of the page for 15 s');
    await waitFor('the picture', async () => (await pageState(page)).state === 'connected', stepMs);
    const heldAt = Date.now();
    const heldControls = controls().length;
    relay.hold(holdMs);
    const stalled = await waitFor('the page to say the link is stalled',
      async () => (await statesSince(heldAt)).find((s) => s.text === 'stalled'), holdMs);
    const gaveUp = await waitFor('the page to reconnect while nothing passes',
      async () => (await statesSince(heldAt)).find((s) => s.text === 'reconnecting'), holdMs);
    const shown = (await statesSince(heldAt)).map((s) => s.text);
    assert.equal(shown[0], 'stalled', `stalled is the first state after the hold: ${shown}`);
    assert.ok(stalled.at < gaveUp.at && gaveUp.at < heldAt + holdMs,
      `stalled, then reconnecting, before the relay passes bytes again: ${JSON.stringify(await statesSince(heldAt))}`);
    await waitFor('a new control socket after the hold', () => controls().length > heldControls, 2 * stepMs);
    await pictureBack('hold');
  } finally {
    relay.close();
  }
});

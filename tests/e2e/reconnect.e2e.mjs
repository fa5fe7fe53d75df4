// End to end: the main page reconnects by itself. The staged launcher as
// the service supervisor; headless Chromium signed in through a TCP relay of
// the test's own, so that the test can cut every connection of the page.
// After the cut, and after a restart asked through the web API (the server
// says "Resetting session." and the supervisor starts a new server), the
// page says that it reconnects, gets its picture back without a reload and
// clears the stale notices.
import assert from 'node:assert/strict';
import net from 'node:net';

import { serverPid } from './support/desk-http.mjs';
import { jsonFrames, openDesk, requestRestart } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;

const { reason: missing, playwright } = await missingPrerequisites();

/** A TCP relay on a free port of 127.0.0.1 to `port`; cut() ends every connection it carries. */
async function startRelay(port) {
  const open = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    for (const [from, to] of [[client, upstream], [upstream, client]]) {
      open.add(from);
      from.pipe(to);
      from.on('error', () => to.destroy());
      from.on('close', () => { open.delete(from); to.destroy(); });
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    cut: () => { for (const socket of open) socket.destroy(); },
    close: () => { for (const socket of open) socket.destroy(); server.close(); },
  };
}

/** What the page shows: its notices, the connection state and the painted frames of display 0. */
function pageState(page) {
  return page.evaluate(() => ({
    notices: [...document.querySelectorAll('#notices li')].map((li) => li.textContent),
    state: document.getElementById('connection-state').textContent,
    frames: Number(document.querySelector('canvas.display[data-display="0"]')?.dataset.frames ?? 0),
    mark: window.e2eSamePage === true,
  }));
}

stagedTest('the page reconnects after a cut and after a server restart', missing, 240_000, async (world) => {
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
    await page.evaluate(() => { window.e2eSamePage = true; });

    // Waits for the page to say it reconnects, then for a new control socket and picture.
    const comesBack = async (what, controlsBefore) => {
      const saying = await waitFor(`the page to say it reconnects (${what})`, async () => {
        const now = await pageState(page);
        return now.notices.find((t) => /reconnecting/i.test(t)) ? now : null;
      }, stepMs, 20);
      assert.equal(saying.state, 'reconnecting', `the connection state: ${JSON.stringify(saying)}`);
      await waitFor(`a new control socket (${what})`, () => controls().length > controlsBefore, 60_000);
      const back = await waitFor(`the picture back (${what})`, async () => {
        const now = await pageState(page);
        return now.frames > 0 && now.state === 'connected' ? now : null;
      }, 60_000, 100);
      assert.equal(back.mark, true, 'the page was not reloaded');
      const after = await waitFor('the stale notices gone', async () => {
        const now = await pageState(page);
        return now.notices.every((t) => !/reconnecting|Resetting session/i.test(t)) ? now : null;
      }, stepMs);
      assert.deepEqual(after.notices.filter((t) => /reconnect|Resetting|lost/i.test(t)), []);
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
  } finally {
    relay.close();
  }
});

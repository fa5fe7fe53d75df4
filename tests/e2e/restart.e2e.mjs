// End to end: the staged launcher as the service supervisor
// ("tessel-desk --service run"), headless Chromium signed in on the main
// page with its control WebSocket open, asks for a restart: the reply comes
// at once, the client is told to disconnect with code 115, the server ends
// with status 0 and the supervisor starts a new server, whose server
// information names another process. From the restart's reply on, the
// ending server answers 503 with Retry-After (the page asks it once to see
// that), and the page tries again until the new server takes it back,
// signed in, with keyboard and mouse.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { serverPid } from './support/desk-http.mjs';
import { jsonFrames, openDesk, pageState, requestRestart } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, serverLogText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'a restart from the browser ends the server with 0, the supervisor starts a new one and the page comes back';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;

const { reason: missing, playwright } = await missingPrerequisites();

/** Whether the server's messages on a control socket last gave it keyboard and mouse. */
function givenKeyboardAndMouse(control) {
  const said = jsonFrames(control.received).map((m) => m.message).filter((m) =>
    ((m.type === 101 || m.type === 103) && m.SvrPKBM !== undefined) || (m.type === 156 && m.KBMCtrlVal !== undefined));
  const last = said.at(-1);
  return last !== undefined && Number(last.type === 156 ? last.KBMCtrlVal : last.SvrPKBM) === 1;
}

async function restartFromBrowser(world) {
  // A page on this machine may hold keyboard and mouse.
  world.prepareBundle({ username, password, commonName,
    serverSettings: '<LocalHostAccessLimited>false</LocalHostAccessLimited>' });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the supervisor');
  const port = await world.startServer({}, ['--service', 'run']);
  const firstPid = await waitFor('the first server\'s information', () => serverPid(port), stepMs, 200);
  world.step(`first server ${firstPid}; signing in`);
  const { page, sockets } = await openDesk(world, playwright, { username, password, timeout: stepMs });
  const controls = () => sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl'));
  const control = await waitFor('the control WebSocket', () => controls()[0], stepMs);
  await waitFor('the client information (11)', () => jsonFrames(control.sent).find((m) => m.message.type === 11), stepMs);
  await waitFor('keyboard and mouse for the page', () => givenKeyboardAndMouse(control), stepMs);
  await page.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });

  // What the ending server answers the page, and every state the page shows.
  const refusals = [];
  page.on('response', (reply) => {
    if (reply.status() >= 400) {
      refusals.push({ status: reply.status(), path: new URL(reply.url()).pathname,
        retryAfter: reply.headers()['retry-after'], firstAlive: processAlive(firstPid) });
    }
  });
  await page.evaluate(() => {
    window.e2eSamePage = true;
    window.e2eStates = [];
    const state = document.getElementById('connection-state');
    new MutationObserver(() => window.e2eStates.push(state.textContent))
      .observe(state, { childList: true, characterData: true, subtree: true });
  });

  world.step('asking for the restart');
  const reply = await requestRestart(page);

  assert.deepEqual(reply, { status: 200, body: '{"success":true}' });
  await page.evaluate(() => fetch('/svrinfo.html', { credentials: 'same-origin' }).catch(() => null));

  const disconnect = await waitFor('the disconnect message', () =>
    jsonFrames(control.received).find((m) => m.message.type === 109), stepMs);
  assert.equal(disconnect.message.ErrCode, 115, `disconnect code: ${disconnect.text}`);
  world.step('the page meets the ending server');
  await waitFor('the page\'s attempt refused by the ending server', () => refusals.find((r) => r.status === 503),
    stepMs, 100);
  await waitFor('the supervisor to see the server end with 0', () => /Server exited with '0'/.test(serverLogText(world)),
    stepMs, 200);
  world.step('the first server ended with 0; waiting for the next');
  const secondPid = await waitFor('a new server\'s information', async () => {
    const pid = await serverPid(port);
    return pid && pid !== firstPid ? pid : null;
  }, 60_000, 500);
  assert.notEqual(secondPid, firstPid);
  assert.equal(world.server.running, true, 'the supervisor keeps running');

  world.step('waiting for the page to come back signed in');
  const back = await waitFor('the page connected to the new server', async () => {
    const now = await pageState(page);
    return now.state === 'connected' && controls().length > 1 ? now : null;
  }, 2 * stepMs, 200);
  assert.equal(back.mark, true, 'the page was not reloaded');
  await waitFor('keyboard and mouse back with the page', () => givenKeyboardAndMouse(controls().at(-1)), stepMs);
  await page.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
  const states = await page.evaluate(() => window.e2eStates);
  assert.ok(!states.includes('signed out'), `the page never took itself for signed out: ${states.join(', ')}`);

  const whileEnding = refusals.filter((r) => r.firstAlive);
  assert.ok(whileEnding.length > 0, `the ending server answered the page: ${JSON.stringify(refusals)}`);
  for (const refusal of whileEnding) {
    assert.equal(refusal.status, 503, `the ending server answers "try again": ${JSON.stringify(refusal)}`);
    assert.equal(refusal.retryAfter, '2', `with Retry-After: ${JSON.stringify(refusal)}`);
  }
}

/** True while the process runs. */
function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

stagedTest(name, missing, 240_000, restartFromBrowser);

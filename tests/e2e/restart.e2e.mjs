// End to end: the staged launcher as the service supervisor
// ("tessel-desk --service run"), headless Chromium signed in on the main
// page with its control WebSocket open, asks for a restart: the reply comes
// at once, the client is told to disconnect with code 115, the server ends
// with status 0 and the supervisor starts a new server, whose server
// information names another process.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { serverPid } from './support/desk-http.mjs';
import { jsonFrames, openDesk, requestRestart } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, serverLogText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'a restart from the browser ends the server with 0 and the supervisor starts a new one';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;

const { reason: missing, playwright } = await missingPrerequisites();

async function restartFromBrowser(world) {
  world.prepareBundle({ username, password, commonName });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the supervisor');
  const port = await world.startServer({}, ['--service', 'run']);
  const firstPid = await waitFor('the first server\'s information', () => serverPid(port), stepMs, 200);
  world.step(`first server ${firstPid}; signing in`);
  const { page, sockets } = await openDesk(world, playwright, { username, password, timeout: stepMs });
  const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')), stepMs);
  await waitFor('the client information (11)', () => jsonFrames(control.sent).find((m) => m.message.type === 11), stepMs);

  world.step('asking for the restart');
  const reply = await requestRestart(page);

  assert.deepEqual(reply, { status: 200, body: '{"success":true}' });

  const disconnect = await waitFor('the disconnect message', () =>
    jsonFrames(control.received).find((m) => m.message.type === 109), stepMs);
  assert.equal(disconnect.message.ErrCode, 115, `disconnect code: ${disconnect.text}`);
  await waitFor('the supervisor to see the server end with 0', () => /Server exited with '0'/.test(serverLogText(world)),
    stepMs, 200);
  world.step('the first server ended with 0; waiting for the next');
  const secondPid = await waitFor('a new server\'s information', async () => {
    const pid = await serverPid(port);
    return pid && pid !== firstPid ? pid : null;
  }, 60_000, 500);
  assert.notEqual(secondPid, firstPid);
  assert.equal(world.server.running, true, 'the supervisor keeps running');
}

stagedTest(name, missing, 240_000, restartFromBrowser);

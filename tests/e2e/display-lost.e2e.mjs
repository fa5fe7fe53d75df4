// End to end: the X server ends under a connected client. The server must
// not crash (no abort, no sanitizer report): the client is told that its
// display went offline (server error 109 with code 94) or, when the server
// ends first, that the server is shutting down (110); the log names the lost
// display connection, and the server ends with 42 ("no display found").
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { httpsSession } from './support/desk-http.mjs';
import { deskClient } from './support/desk-protocol.mjs';
import { missingPrerequisites, randomText, serverLogText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'the X server ends under a connected client: the client is told and the server ends with 42';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const size = { width: 1280, height: 800 };
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 60_000 * deadlineScale;
const serverError = 109;

const { reason: missing } = await missingPrerequisites();

async function displayLost(world) {
  world.prepareBundle({ username, password, commonName });
  world.step('starting Xvfb');
  await world.startDisplay(`${size.width}x${size.height}`);
  world.step('starting the server');
  await world.startServer();
  const session = await httpsSession(world.port, username, password, { timeoutMs: stepMs });
  const control = [];
  world.step('a client views the display');
  const client = await deskClient(world, session, () => {}, { size, frameRate: 30, timeoutMs: stepMs,
    onControl: (message) => control.push(message) });
  try {
    world.step('killing Xvfb');
    world.children.find((c) => c.name === 'Xvfb').signal('SIGKILL');
    const ended = await waitFor('the server to end', () => !world.server.running, stepMs, 100)
      .then(() => world.server.exit)
      .catch((e) => { throw new Error(`${e.message}; control messages: ${JSON.stringify(control.map((m) => m.type))}`); });
    world.step(`server ended: ${JSON.stringify(ended)}`);
    const err = fs.readFileSync(world.serverErr, 'utf8');
    assert.doesNotMatch(err, /terminate called|Aborted|X connection to .* broken/, 'the server neither aborts nor leaves through Xlib');
    assert.deepEqual(ended, { code: 42, signal: null }, `the server ends with 42; stderr:\n${err.slice(-2000)}`);

    const told = control.filter((m) => m.type === serverError).map((m) => m.ErrCode);
    world.step(`the client was told: ${JSON.stringify(told)}`);
    assert.ok(told.length === 1 && (told[0] === 94 || told[0] === 110),
      `the client is told once that its display went offline (94) or the server shuts down (110): ${JSON.stringify(told)}`);
    const log = serverLogText(world);
    assert.match(log, new RegExp(`Lost the connection to X display ${world.display.replace('.', '\\.')}`),
      'the log names the lost display connection');
    assert.match(log, /No active displays, shutting down server[^]*Exiting - [^\n]*\(42\)/, 'the log says why the server ended');
  } finally {
    client.stop();
  }
}

stagedTest(name, missing, 240_000 * deadlineScale, displayLost);

// End to end: the server killed (SIGKILL) under the service supervisor
// ("tessel-desk --service run --restart-delay 3"). A client signed in from
// node holds its control socket. After the kill the supervisor starts a new
// server within its restart delay; the client's old session cookie means
// nothing to it, but its reconnect cookie ("RID") gets a new session on the
// main page, whose ticket opens a control socket that is greeted again.
// Without the reconnect cookie the main page stays closed.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { httpsRequest, replyCookies, serverPid, sessionOf, signInOverHttps } from './support/desk-http.mjs';
import { openWebSocket } from './support/desk-protocol.mjs';
import { missingPrerequisites, randomText, serverLogText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'a killed server comes back under the supervisor and a client reconnects with its reconnect cookie';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 60_000;
const restartDelaySeconds = 3;
// The supervisor sleeps only the delay; the rest covers a loaded machine.
const restartSlackMs = 15_000;

const { reason: missing } = await missingPrerequisites();

/** Opens the control socket with a ticket of the session; resolves with the first server message's type. */
async function greeting(world, session) {
  const path = '/ws/desktop/ctrl';
  const token = await session.ticket(path);
  const ws = await openWebSocket(world.port, path, { Origin: `https://127.0.0.1:${world.port}`, Cookie: session.cookie });
  const messages = [];
  ws.onText((text) => messages.push(JSON.parse(text)));
  ws.sendText(JSON.stringify({ token, uri: path }));
  try {
    return await waitFor('the server information (100)', () => messages.find((m) => m.type === 100), stepMs);
  } finally {
    ws.close();
  }
}

async function killUnderSupervisor(world) {
  world.prepareBundle({ username, password, commonName });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the supervisor');
  const port = await world.startServer({}, ['--service', 'run', '--restart-delay', String(restartDelaySeconds)]);
  const firstPid = await waitFor('the first server\'s information', () => serverPid(port), stepMs, 200);

  world.step(`first server ${firstPid}; signing in`);
  const signIn = await signInOverHttps(port, username, password);
  assert.equal(signIn.ok, true, `sign-in: ${signIn.error}`);
  const rid = signIn.cookies.find((c) => c.startsWith('RID='));
  assert.ok(rid, `the sign-in sets a reconnect cookie: ${signIn.cookies.join('; ')}`);
  const first = await greeting(world, await sessionOf(port, signIn.cookie));
  assert.ok(first.ClntID, `the first server greets the client: ${JSON.stringify(first)}`);

  world.step('killing the server');
  process.kill(firstPid, 'SIGKILL');
  const killedAt = Date.now();
  await waitFor('the supervisor to see the server end', () => /Server ended by signal 9\n/.test(serverLogText(world)), stepMs, 100);
  const startedAgain = await waitFor('the supervisor to start a new server', () => {
    const starts = serverLogText(world).match(/Started server with pid \d+/g) ?? [];
    return starts.length >= 2 ? Date.now() : null;
  }, restartDelaySeconds * 1000 + restartSlackMs, 100);
  world.step(`new server started ${startedAgain - killedAt} ms after the kill`);
  const secondPid = await waitFor('a new server\'s information', async () => {
    const pid = await serverPid(port);
    return pid && pid !== firstPid ? pid : null;
  }, stepMs, 300);
  assert.equal(world.server.running, true, 'the supervisor keeps running');
  world.step(`second server ${secondPid}`);

  // The old session died with the first server.
  const stale = await httpsRequest(port, { path: '/tessel-desk.html', headers: { Cookie: signIn.cookie } });
  assert.notEqual(stale.status, 200, 'the old session cookie alone opens no main page');

  const reconnect = await httpsRequest(port, { path: '/tessel-desk.html', headers: { Cookie: `${signIn.cookie}; ${rid}` } });
  assert.equal(reconnect.status, 307, `the reconnect cookie is taken: HTTP ${reconnect.status} ${reconnect.body.slice(0, 200)}`);
  assert.match(reconnect.headers.location ?? '', /tessel-desk\.html$/);
  const sid = replyCookies(reconnect).find((c) => c.startsWith('SID='));
  assert.ok(sid, 'the reconnection makes a new session');
  assert.notEqual(sid, signIn.cookie);
  const again = await greeting(world, await sessionOf(port, sid));
  assert.ok(again.ClntID, `the new server greets the reconnected client: ${JSON.stringify(again)}`);
}

stagedTest(name, missing, 240_000, killUnderSupervisor);

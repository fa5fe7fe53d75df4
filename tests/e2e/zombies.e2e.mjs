// End to end: no child of the running server is left a zombie (<defunct>).
// The staged server goes through sign-ins (wrong and right) and a client
// joining and leaving (each a notification, run through the bundle's "open");
// after each, every child of the server that has ended must have been
// reaped: none is in state Z for long, the last notifier included, which
// no later notification comes to reap.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { httpsSession, serverPid, signInOverHttps } from './support/desk-http.mjs';
import { deskClient } from './support/desk-protocol.mjs';
import { childrenOf } from './support/processes.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'the running server leaves no zombie children after sign-ins and notifications';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 60_000;
const size = { width: 640, height: 480 };

const { reason: missing } = await missingPrerequisites();

const zombiesOf = (pid) => childrenOf(pid).filter((c) => c.state === 'Z');

function notificationCount(world) {
  try {
    return fs.readFileSync(`${world.standinDir}/open.log`, 'utf8').split('\n').filter((l) => /--notification/.test(l)).length;
  } catch {
    return 0;
  }
}

/** Waits until the server has no zombie child; fails naming the ones left. */
async function noZombies(world, pid, when) {
  try {
    await waitFor(`no zombie children ${when}`, () => zombiesOf(pid).length === 0, 20_000, 200);
  } catch {
    assert.fail(`zombie children of the server ${when}: ${JSON.stringify(zombiesOf(pid))}`);
  }
}

async function run(world) {
  world.prepareBundle({ username, password, commonName });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the server');
  await world.startServer();
  const pid = await waitFor('the server\'s process id', () => serverPid(world.port), stepMs, 200);
  assert.ok(fs.existsSync(`/proc/${pid}/stat`), `the server ${pid} is a process of this machine`);

  world.step('sign-ins, wrong and right');
  for (let i = 0; i < 3; ++i) {
    const wrong = await signInOverHttps(world.port, username, `wrong-${randomText(4)}`, { localAddress: `127.3.0.${i + 1}` });
    assert.equal(wrong.ok, false);
  }
  const right = await signInOverHttps(world.port, username, password, { localAddress: '127.3.0.9' });
  assert.equal(right.ok, true, `sign-in: ${right.error}`);
  await noZombies(world, pid, 'after the sign-ins');

  world.step('a client joins (a notification) and receives frames');
  const notifiedBefore = notificationCount(world);
  const session = await httpsSession(world.port, username, password);
  const client = await deskClient(world, session, () => {}, { size, frameRate: 10, timeoutMs: stepMs });
  try {
    await waitFor('frames', () => client.frames() > 0, stepMs);
    await waitFor('the join notification', () => notificationCount(world) > notifiedBefore, stepMs);
    await noZombies(world, pid, 'after the join notification');
  } finally {
    client.stop();
  }

  world.step('the client left (a notification)');
  const notifiedJoin = notificationCount(world);
  await waitFor('the leave notification', () => notificationCount(world) > notifiedJoin, stepMs);
  // The notifier has ended by itself and no further notification comes.
  await noZombies(world, pid, 'after the last notification');
  const again = await signInOverHttps(world.port, username, password, { localAddress: '127.3.0.10' });
  assert.equal(again.ok, true, `sign-in: ${again.error}`);
  await noZombies(world, pid, 'at the end');
}

stagedTest(name, missing, 240_000, run);

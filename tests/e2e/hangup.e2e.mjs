// End to end: a hang-up (SIGHUP) ends the staged server the orderly way a
// SIGTERM does. With a client connected (so that the keep-awake child runs),
// the server logs the signal and ends with 0, and no process it started is
// left behind; its children ran with no signal blocked or ignored.
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { httpsSession, serverPid } from './support/desk-http.mjs';
import { deskClient } from './support/desk-protocol.mjs';
import { descendantsOf, statOf } from './support/processes.mjs';
import { missingPrerequisites, randomText, serverLogText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'a hang-up ends the server in order and takes its children along';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 60_000;
const size = { width: 640, height: 480 };

const { reason: missing } = await missingPrerequisites();

/** The SigBlk and SigIgn lines of /proc/<pid>/status. */
function signalMasks(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (key) => status.match(new RegExp(`^${key}:\\s*(\\S+)`, 'm'))?.[1];
  return { SigBlk: field('SigBlk'), SigIgn: field('SigIgn') };
}

const gone = (pid) => {
  const stat = statOf(pid);
  return stat === null || stat.state === 'Z';
};

async function run(world) {
  world.prepareBundle({ username, password, commonName });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the server');
  await world.startServer();
  const pid = Number(await waitFor('the server\'s process id', () => serverPid(world.port), stepMs, 200));

  world.step('a client joins: the keep-awake child starts');
  const session = await httpsSession(world.port, username, password);
  const client = await deskClient(world, session, () => {}, { size, frameRate: 10, timeoutMs: stepMs });
  let children;
  try {
    await waitFor('frames', () => client.frames() > 0, stepMs);
    const keepAwakeLog = `${world.standinDir}/caffeinate.log`;
    const keepAwake = await waitFor('the keep-awake child', () => {
      const lines = fs.existsSync(keepAwakeLog) ? fs.readFileSync(keepAwakeLog, 'utf8').trim().split('\n') : [];
      const last = Number(lines.at(-1)?.split(' ')[0]);
      return last && !gone(last) ? last : null;
    }, stepMs, 100);
    children = descendantsOf(pid);
    assert.ok(children.some((c) => c.pid === keepAwake), `the keep-awake child ${keepAwake} is the server's: ${JSON.stringify(children)}`);
    assert.deepEqual(signalMasks(keepAwake), { SigBlk: '0000000000000000', SigIgn: '0000000000000000' },
      'the keep-awake child starts with no signal blocked or ignored');

    world.step(`SIGHUP to the server ${pid}; its processes: ${JSON.stringify(children)}`);
    process.kill(pid, 'SIGHUP');
    const ended = await waitFor('the server to end', () => world.server.exit, 30_000, 100);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the server ends with 0 on a hang-up');
  } finally {
    client.stop();
  }
  assert.match(serverLogText(world), /Received termination signal SIGHUP/);
  try {
    await waitFor('every process of the server to end', () => children.every((c) => gone(c.pid)), 20_000, 100);
  } catch {
    assert.fail(`left behind: ${JSON.stringify(children.filter((c) => !gone(c.pid)))}`);
  }
}

stagedTest(name, missing, 240_000, run);

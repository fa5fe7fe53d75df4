// End to end: requests sent without a pause, each on a connection of its
// own, through a restart asked for over the API (the staged launcher as the
// service supervisor, nothing holding the ending open). Each ends with 200
// (from the old server or the new one) or 503 with Retry-After, or with a
// connection refused before any byte was sent; never with a reset or an
// empty reply after its request went out. Prints the time from the restart's
// reply to the first answer of the new server. Then the same through a stop:
// a SIGTERM to the new server alone, which ends it with 0 (within its
// shutdown timer, which would end it with 255) and the supervisor starts
// another.
import assert from 'node:assert/strict';

import { httpsRequest, httpsSession } from './support/desk-http.mjs';
import { missingPrerequisites, randomText, serverLogText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'requests sent through a restart are answered, or refused before they are sent';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;
const loops = 6;
const infoPath = '/svrinfo.html?type=1201&NetProtVer=4.3&ClntVer=14.0.0';

const { reason: missing } = await missingPrerequisites();

/** What became of one request: { kind: '200' | '503' | 'refused' | 'fault', pid, detail }. */
async function oneRequest(port) {
  try {
    const reply = await httpsRequest(port, { path: infoPath, headers: { Connection: 'close' }, timeoutMs: stepMs });
    if (reply.status === 200) return { kind: '200', pid: JSON.parse(reply.body).SvrInfoPID };
    if (reply.status === 503 && reply.headers['retry-after'] === '2') return { kind: '503' };
    return { kind: 'fault', detail: `HTTP ${reply.status} retry-after ${reply.headers['retry-after']}` };
  } catch (e) {
    // Refused at the connection: nothing of the request was sent.
    if (e.code === 'ECONNREFUSED') return { kind: 'refused' };
    return { kind: 'fault', detail: `${e.code ?? ''} ${e.message}` };
  }
}

async function requestsThroughARestart(world) {
  world.prepareBundle({ username, password, commonName });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the supervisor');
  const port = await world.startServer({}, ['--service', 'run']);
  const session = await httpsSession(port, username, password);

  const outcomes = [];
  let stop = false;
  const clients = Array.from({ length: loops }, async () => {
    while (!stop) {
      const outcome = await oneRequest(port);
      outcomes.push({ ...outcome, at: Date.now() });
      // Nothing listens: no need to knock at full speed.
      if (outcome.kind === 'refused') await new Promise((r) => setTimeout(r, 20));
    }
  });
  const firstPid = await waitFor('answers of the first server', () => {
    const answered = outcomes.filter((o) => o.kind === '200');
    return answered.length >= 20 ? answered[0].pid : null;
  }, stepMs, 50);

  world.step(`first server ${firstPid}; asking for the restart`);
  const restart = await httpsRequest(port, {
    method: 'POST', path: '/api/service/restart',
    headers: { Cookie: session.cookie, 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ CSRFToken: session.csrf }).toString(),
  });
  const restartedAt = Date.now();
  assert.equal(restart.status, 200, restart.body);

  const firstNew = await waitFor('an answer of the new server', () =>
    outcomes.find((o) => o.kind === '200' && o.pid !== firstPid), 90_000, 100);
  const tookMs = firstNew.at - restartedAt;
  world.step(`the new server ${firstNew.pid} answered ${tookMs} ms after the restart's reply`);
  console.log(`from the restart's reply to the new server's first answer: ${tookMs} ms`);
  await waitFor('more answers of the new server', () =>
    outcomes.filter((o) => o.kind === '200' && o.pid === firstNew.pid).length >= 20, stepMs, 50);

  world.step(`stopping the new server ${firstNew.pid} alone`);
  const stoppedAt = Date.now();
  process.kill(firstNew.pid, 'SIGTERM');
  const third = await waitFor('an answer of the server after the stop', () =>
    outcomes.find((o) => o.kind === '200' && o.pid !== firstPid && o.pid !== firstNew.pid), 90_000, 100);
  console.log(`from the SIGTERM to the next server's first answer: ${third.at - stoppedAt} ms`);
  await waitFor('more answers of that server', () =>
    outcomes.filter((o) => o.kind === '200' && o.pid === third.pid).length >= 20, stepMs, 50);
  stop = true;
  await Promise.all(clients);

  const count = (kind) => outcomes.filter((o) => o.kind === kind).length;
  const summary = `200: ${count('200')}, 503: ${count('503')}, refused: ${count('refused')}, faults: ${
    JSON.stringify(outcomes.filter((o) => o.kind === 'fault').slice(0, 10))}`;
  console.log(summary);
  assert.equal(count('fault'), 0, summary);
  // The ending server said "try again" between the restart's reply and its end.
  assert.ok(outcomes.some((o) => o.kind === '503' && o.at >= restartedAt), summary);
  const exits = [...serverLogText(world).matchAll(/Server exited with '(-?\d+)'/g)].map((m) => m[1]);
  assert.deepEqual(exits, ['0', '0'], 'the restart and the stop both end the server with 0');
  // A generous sanity bound: the supervisor's delay and a new start.
  assert.ok(tookMs < 60_000, `the new server answered ${tookMs} ms after the restart`);
}

stagedTest(name, missing, 240_000, requestsThroughARestart);

// End to end: the staged server under small versions of the load benchmark's
// storms (bench/load.mjs prints the figures of the large ones).
// - Wrong passwords from one address lock that address: past the allowed
//   failures every attempt, the right password included, is refused with the
//   retry lock, while the right password from another address is accepted.
// - Wrong passwords from many addresses lock each of them, and a fresh address
//   still signs in.
// - Connections that send a request one byte per second keep no one else from
//   being served: a page and a sign-in from another address get their answers
//   while all of them are still open.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { httpsRequest, loopbackAddress, signInOverHttps, slowRequest } from './support/desk-http.mjs';
import { missingPrerequisites, randomText, stagedTest } from './support/staged-server.mjs';

const name = 'sign-in storms meet the retry lock and slow clients keep no one from being served';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const failAttempts = 3;
const slowCount = 30;
const failDelay = 600;
// The retry lock's refusal; a busy check pool refuses with "... in a few seconds" and counts no failure.
const lockText = new RegExp(`^Too many attempts\\.  Try again in ${failDelay} seconds`);

const { reason: missing } = await missingPrerequisites();

async function wrongFrom(world, from) {
  return signInOverHttps(world.port, username, `wrong-${randomText(6)}`, { localAddress: from });
}

async function storms(world) {
  world.prepareBundle({ username, password, commonName,
    authSettings: `\n      <FailAttempts>${failAttempts}</FailAttempts>\n      <FailDelay>${failDelay}</FailDelay>` });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the server');
  await world.startServer();

  world.step('wrong passwords from one address');
  const one = '127.0.0.1';
  const replies = [];
  for (let i = 0; i < failAttempts + 4; ++i) replies.push(await wrongFrom(world, one));
  assert.deepEqual(replies.map((r) => r.ok), replies.map(() => false), 'no wrong password is accepted');
  assert.deepEqual(replies.slice(0, failAttempts).map((r) => r.error), Array(failAttempts).fill('Incorrect username or password'));
  for (const r of replies.slice(failAttempts + 1)) assert.match(r.error ?? '', lockText, 'the address stays locked');
  const lockedRight = await signInOverHttps(world.port, username, password, { localAddress: one });
  assert.equal(lockedRight.ok, false, 'the right password from the locked address is refused');
  assert.match(lockedRight.error ?? '', lockText);
  const other = await signInOverHttps(world.port, username, password, { localAddress: '127.9.0.1' });
  assert.equal(other.ok, true, `the right password from another address is accepted: ${other.error}`);

  world.step('wrong passwords from many addresses at once');
  // Each address tries one after another until its lock answers (a busy
  // check pool may refuse some tries unchecked); the addresses all at once.
  const addresses = Array.from({ length: 10 }, (_, n) => loopbackAddress(1, n));
  const tries = await Promise.all(addresses.map(async (from) => {
    const replies = [];
    while (replies.length < 40 && !lockText.test(replies.at(-1)?.error ?? '')) replies.push(await wrongFrom(world, from));
    return replies;
  }));
  world.step(`tries per address: ${tries.map((r) => r.length).join(', ')}`);
  for (const [i, from] of addresses.entries()) {
    assert.equal(tries[i].filter((r) => r.ok).length, 0, `no wrong password from ${from} is accepted`);
    assert.ok(tries[i].filter((r) => r.error === 'Incorrect username or password').length <= failAttempts + 1,
      `${from} had at most ${failAttempts + 1} passwords checked: ${JSON.stringify(tries[i].map((r) => r.error))}`);
    const right = await signInOverHttps(world.port, username, password, { localAddress: from });
    assert.match(right.error ?? '', lockText, `${from} is locked: ${JSON.stringify(right)}`);
  }
  const fresh = await signInOverHttps(world.port, username, password, { localAddress: '127.9.0.2' });
  assert.equal(fresh.ok, true, `a fresh address signs in after the storm: ${fresh.error}`);

  world.step(`${slowCount} slow connections`);
  const request = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${world.port}\r\n\r\n`;
  const slow = [];
  try {
    for (let n = 0; n < slowCount; ++n) {
      slow.push(await slowRequest(world.port, request, { intervalMs: 1000, localAddress: loopbackAddress(2, n) }));
    }
    const page = await httpsRequest(world.port, { path: '/', localAddress: '127.9.0.3', timeoutMs: 20_000 });
    assert.equal(page.status, 200, 'a page is served beside the slow connections');
    const signIn = await signInOverHttps(world.port, username, password, { localAddress: '127.9.0.4', timeoutMs: 20_000 });
    assert.equal(signIn.ok, true, `a sign-in is answered beside the slow connections: ${signIn.error}`);
    const stillSending = slow.filter((s) => !s.closed() && s.sent() < request.length).length;
    world.step(`served; ${stillSending} slow connections still sending`);
    assert.equal(stillSending, slowCount, 'the slow connections were all still open and unfinished while others were served');
  } finally {
    for (const s of slow) s.stop();
  }
}

stagedTest(name, missing, 240_000, storms);

// End to end: more idle connections than the server's open-file limit allows.
// The server runs under an open-file limit of 256 (soft and hard, so it
// cannot raise it); 12 loopback addresses open 30 connections each that never
// start TLS (kept by a long handshake time-out). The connection cap keeps the
// descriptors the displays need: the server neither takes its failed display
// connections for "no displays" nor ends; a client of another address keeps
// receiving frames, and a new one signs in and views the display.
import net from 'node:net';
import assert from 'node:assert/strict';

import { httpsSession, loopbackAddress } from './support/desk-http.mjs';
import { deskClient } from './support/desk-protocol.mjs';
import { missingPrerequisites, randomText, serverLogText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'idle connections beyond the open-file limit neither end the server nor stop its displays';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const size = { width: 1024, height: 768 };
const openFileLimit = 256;
const addresses = 12;
const perAddress = 30;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 60_000 * deadlineScale;

const settings = `
    <MultiUser><MaxClientCount>-1</MaxClientCount></MultiUser>
    <Timeouts><TLSHandshakeTimeout>120</TLSHandshakeTimeout></Timeouts>`;

const { reason: missing } = await missingPrerequisites(['prlimit']);

/** A TCP connection that sends nothing; resolves once connected, or once the server refused it. */
function idleConnection(port, localAddress) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress });
    socket.on('error', () => resolve(socket));
    socket.once('connect', () => resolve(socket));
  });
}

async function beyondTheLimit(world) {
  world.prepareBundle({ username, password, commonName, serverSettings: settings });
  world.step('starting Xvfb');
  await world.startDisplay(`${size.width}x${size.height}`);
  world.step(`starting the server with an open-file limit of ${openFileLimit}`);
  await world.startServer({}, ['--foreground'], { openFileLimit });
  const viewer = await deskClient(world, await httpsSession(world.port, username, password, { timeoutMs: stepMs }),
    () => {}, { size, frameRate: 30, timeoutMs: stepMs });
  const idle = [];
  try {
    world.step(`opening ${addresses * perAddress} idle connections from ${addresses} addresses`);
    for (let a = 0; a < addresses; ++a) {
      const local = loopbackAddress(7, a);
      idle.push(...(await Promise.all(Array.from({ length: perAddress }, () => idleConnection(world.port, local)))));
    }
    const held = idle.filter((s) => !s.destroyed).length;
    world.step(`${held} idle connections held open`);

    // Two display polls and more: the viewer goes on receiving frames.
    const before = viewer.frames();
    await waitFor('the viewer to receive 150 more frames', () => viewer.frames() >= before + 150 || !world.server.running,
      stepMs, 100);
    assert.ok(world.server.running, `the server ended: ${JSON.stringify(world.server.exit)}`);
    assert.ok(viewer.frames() >= before + 150, 'the viewer kept receiving frames');

    world.step('a second client signs in and views the display');
    const second = await deskClient(world, await httpsSession(world.port, username, password, { timeoutMs: stepMs }),
      () => {}, { size, frameRate: 30, timeoutMs: stepMs });
    second.stop();
    assert.ok(world.server.running, 'the server still runs');

    const log = serverLogText(world);
    assert.match(log, /Allowing \d+ connections instead of 1024: the open-file limit is 256/, 'the cap and its reason are logged');
    assert.doesNotMatch(log, /No active displays/, 'failed display connections were not taken for no displays');
  } finally {
    for (const socket of idle) socket.destroy();
    viewer.stop();
  }
}

stagedTest(name, missing, 300_000 * deadlineScale, beyondTheLimit);

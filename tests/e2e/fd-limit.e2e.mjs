// End to end: more idle connections than the server's open-file limit allows.
// The server runs under an open-file limit of 256 (soft and hard, so it
// cannot raise it); 12 loopback addresses open 30 connections each that never
// start TLS (kept by a long handshake time-out). The connection cap keeps the
// descriptors the displays need: the server neither takes its failed display
// connections for "no displays" nor ends; a client of another address keeps
// receiving frames, and a new one signs in and views the display.
// Second case: the running server's limit is lowered to 64 (prlimit on its
// process), then 100 idle connections come from 4 addresses: the cap follows
// the new limit, the server stays up and keeps its displays, its viewer keeps
// receiving frames, and once the connections are gone a new client signs in.
import { spawnSync } from 'node:child_process';
import net from 'node:net';
import assert from 'node:assert/strict';

import { httpsSession, loopbackAddress, serverPid } from './support/desk-http.mjs';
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

async function limitLoweredWhileRunning(world) {
  world.prepareBundle({ username, password, commonName, serverSettings: settings });
  world.step('starting Xvfb');
  await world.startDisplay(`${size.width}x${size.height}`);
  world.step('starting the server');
  await world.startServer();
  const viewer = await deskClient(world, await httpsSession(world.port, username, password, { timeoutMs: stepMs }),
    () => {}, { size, frameRate: 30, timeoutMs: stepMs });
  const idle = [];
  try {
    const pid = await serverPid(world.port);
    assert.ok(pid, 'the server tells its process id');
    world.step(`lowering the open-file limit of process ${pid} to 64`);
    const lowered = spawnSync('prlimit', ['--nofile=64:64', '--pid', String(pid)], { encoding: 'utf8' });
    assert.equal(lowered.status, 0, `prlimit: ${lowered.stderr}`);

    world.step('opening 100 idle connections from 4 addresses');
    for (let a = 0; a < 4; ++a) {
      const local = loopbackAddress(8, a);
      idle.push(...(await Promise.all(Array.from({ length: 25 }, () => idleConnection(world.port, local)))));
    }
    world.step(`${idle.filter((s) => !s.destroyed).length} idle connections held open`);
    const before = viewer.frames();
    await waitFor('the viewer to receive 150 more frames', () => viewer.frames() >= before + 150 || !world.server.running,
      stepMs, 100);
    assert.ok(world.server.running, `the server ended: ${JSON.stringify(world.server.exit)}`);
    assert.ok(viewer.frames() >= before + 150, 'the viewer kept receiving frames');

    world.step('closing the idle connections; a new client signs in and views the display');
    for (const socket of idle) socket.destroy();
    const second = await deskClient(world, await httpsSession(world.port, username, password, { timeoutMs: stepMs }),
      () => {}, { size, frameRate: 30, timeoutMs: stepMs });
    second.stop();
    assert.ok(world.server.running, 'the server still runs');

    const log = serverLogText(world);
    assert.match(log, /Allowing \d+ connections instead of \d+: the open-file limit is 64/, 'the cap followed the new limit');
    assert.doesNotMatch(log, /No active displays/, 'the displays were kept');
  } finally {
    for (const socket of idle) socket.destroy();
    viewer.stop();
  }
}

stagedTest('a running server whose open-file limit is lowered keeps serving', missing, 300_000 * deadlineScale,
  limitLoweredWhileRunning);

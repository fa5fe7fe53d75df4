// End to end: clients of one display that stop reading their video hold no
// more of the server's memory than their frame queues allow, and the other
// clients of that display go on receiving frames.
//
// Four clients (signed in from node, WebSocket over TLS) view one display on
// which a picture moves in every frame, the encoder asked for a high bit
// rate so that much frame data flows. Two of them stop reading their video
// socket. The video send time-out is set to its longest, so the stalled
// clients stay connected and only the queue bounds keep the server's memory
// in check: each video session holds at most 32 MiB of frames for a client
// that does not read. The test waits until the stalled clients together have
// missed clearly more frame bytes than those bounds and the margin allow
// (what an unbounded queue would have kept), sampling the server's resident
// memory all the while; then the growth since the clients stopped reading
// must stay under the bound, every reading client must have received frames
// in that time, and the server still answers. The display's account is the
// console user, so the frames come from the stream source (an encoder
// process of that user's), as the server's log must say.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { httpsSession, serverPid } from './support/desk-http.mjs';
import { deskClient } from './support/desk-protocol.mjs';
import { consoleUserOfTheDisplay, videoSourcesMade } from './support/moving-desk.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'clients that stop reading hold bounded memory and the others keep receiving frames';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const size = { width: 1280, height: 720 };
const clientCount = 4;
const stalledCount = 2;
const MiB = 1024 * 1024;
// The bytes a video session may hold queued for a client that does not read.
const queueBudget = 32 * MiB;
// Room for the allocator's own slack and what the sessions keep besides their queues.
const margin = 24 * MiB;
const bound = stalledCount * queueBudget + margin;
// What the stalled clients must have missed before the bound says anything.
const missedEnough = bound + 128 * MiB;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);

const settings = `
    <VideoSource>stream</VideoSource>
    <MultiUser><MaxClientCount>-1</MaxClientCount></MultiUser>
    <Timeouts><VideoSendTimeout>120</VideoSendTimeout></Timeouts>
    <QoS><Enabled>false</Enabled></QoS>
    <Video><Encoding><H264><AvgBitRate>1280x720=40000k,1920x1080=40000k</AvgBitRate></H264></Encoding></Video>`;

const { reason: missing } = await missingPrerequisites(['ffplay']);

/** Resident memory of a process in bytes. */
function resident(pid) {
  const kb = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  if (!kb) throw new Error(`no VmRSS for process ${pid}`);
  return Number(kb[1]) * 1024;
}

const inMiB = (bytes) => `${(bytes / MiB).toFixed(1)} MiB`;

async function stalledClients(world) {
  world.prepareBundle({ username, password, commonName, serverSettings: settings });
  consoleUserOfTheDisplay(world);
  world.step('starting Xvfb');
  await world.startDisplay(`${size.width}x${size.height}`);
  // A noisy test picture that changes in every frame, so the encoder spends
  // the bit rate asked for; ended with the world.
  world.start('ffplay', 'ffplay', ['-hide_banner', '-loglevel', 'error', '-an', '-noborder', '-left', '40', '-top', '20',
    '-f', 'lavfi', '-i', 'testsrc2=size=1200x680:rate=30,noise=alls=40:allf=t+u'],
  { env: { ...process.env, DISPLAY: world.display, SDL_VIDEODRIVER: 'x11', SDL_AUDIODRIVER: 'dummy' }, stdio: 'ignore' });
  const clients = [];
  try {
    world.step('starting the server');
    // ASan's quarantine holds freed memory back from reuse and would count as growth.
    const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=4'].filter(Boolean).join(':');
    await world.startServer({ ASAN_OPTIONS: asan });
    const pid = await serverPid(world.port);
    assert.ok(pid, 'the server names its process');

    for (let i = 0; i < clientCount; ++i) {
      world.step(`client ${i + 1} joins`);
      const session = await httpsSession(world.port, username, password, { timeoutMs: 60_000 });
      clients.push(await deskClient(world, session, () => {}, { size, frameRate: 30, timeoutMs: 120_000 * deadlineScale }));
    }
    const made = videoSourcesMade(world);
    assert.ok(made.length > 0 && made.every((k) => k === 'stream'), `the server made stream video sources only: ${JSON.stringify(made)}`);
    const stalled = clients.slice(0, stalledCount);
    const reading = clients.slice(stalledCount);

    // Warm-up: every client reads a few seconds' frames, so the buffers of
    // a steady stream are in the baseline.
    const warm = clients.map((c) => c.frames());
    const warmBytes = clients.map((c) => c.bytes());
    await waitFor('every client to read 90 more frames', () => clients.every((c, i) => c.frames() >= warm[i] + 90),
      120_000 * deadlineScale, 100).catch((e) => {
      throw new Error(`${e.message}; frames read since: ${clients.map((c, i) => c.frames() - warm[i]).join(', ')}; ` +
        `bytes: ${clients.map((c, i) => c.bytes() - warmBytes[i]).join(', ')}`);
    });
    const baseline = resident(pid);
    const stallStarted = Date.now();
    world.step(`baseline ${inMiB(baseline)}; ${stalledCount} clients stop reading`);
    for (const c of stalled) await c.pauseVideo();
    const stalledBytes = stalled.map((c) => c.bytes());
    const readBytes = reading.map((c) => c.bytes());
    const readFrames = reading.map((c) => c.frames());

    let peak = baseline;
    const missed = () => stalledCount * Math.min(...reading.map((c, i) => c.bytes() - readBytes[i]));
    await waitFor(`the stalled clients to miss ${inMiB(missedEnough)} of frames`, () => {
      peak = Math.max(peak, resident(pid));
      return missed() >= missedEnough;
    }, 300_000 * deadlineScale, 100).catch((e) => {
      throw new Error(`${e.message}: missed ${inMiB(missed())} in ${((Date.now() - stallStarted) / 1000).toFixed(1)} s; ` +
        `reading clients got ${reading.map((c, i) => c.frames() - readFrames[i]).join(', ')} frames; growth ${inMiB(peak - baseline)}`);
    });
    peak = Math.max(peak, resident(pid));
    const gotFrames = reading.map((c, i) => c.frames() - readFrames[i]);
    world.step(`missed ${inMiB(missed())} in ${((Date.now() - stallStarted) / 1000).toFixed(1)} s; peak ${inMiB(peak)} (growth ${inMiB(peak - baseline)}); ` +
      `reading clients got ${gotFrames.join(', ')} frames`);

    assert.ok(world.server.running, 'the server is still running');
    assert.ok(peak - baseline <= bound,
      `the server grew by ${inMiB(peak - baseline)} while ${stalledCount} clients missed ${inMiB(missed())}; ` +
      `at most ${inMiB(bound)} allowed`);
    for (const [i, got] of gotFrames.entries()) {
      assert.ok(got >= 90, `reading client ${i + 1} received ${got} frames while the others were stalled`);
    }
    // The stalled clients took in no more than what was in flight when they stopped.
    for (const [i, c] of stalled.entries()) {
      assert.ok(c.bytes() - stalledBytes[i] < missed() / stalledCount,
        `stalled client ${i + 1} went on reading (${inMiB(c.bytes() - stalledBytes[i])})`);
    }
    assert.ok(await serverPid(world.port), 'the server still answers');
  } finally {
    for (const c of clients) c.stop();
  }
}

stagedTest(name, missing, 600_000 * deadlineScale, stalledClients);

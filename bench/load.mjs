// The server under load: many clients held, sign-in storms, slow clients.
// Figures for reading; what must hold is also checked by the e2e test
// tests/e2e/load.e2e.mjs with small counts.
//
// Method.
// - clients: the staged server on a private Xvfb display with a moving
//   picture (a clock over a root window repainted every second), the client
//   limit set to -1 (none). COUNT clients (50) each sign in from node over
//   HTTPS, take tickets and open the control and video WebSockets of display 0
//   over TLS, speak the browser client's protocol (set-up, start, statistics
//   answers, pings) and read every frame without decoding it. Every minute the
//   server's resident memory (VmRSS of the server process, and of its whole
//   process group, the encoder included) and the frames each client got in
//   that minute are printed. Halfway through, 5 clients stop reading their
//   video socket (their TLS sockets are paused, so the server's sends back up);
//   the others' rate and the memory are printed on as before.
// - signin: 1,000 wrong passwords from one address (20 at a time), then 1,000
//   from 100 addresses of 127.0.0.0/8 (10 each); meanwhile, every 3 s, the
//   right password from an address that took no part (the password checks'
//   pool has 2 threads and 8 places by default, and each wrong password
//   waits out PAM's failure delay, about 2 s, in one of them). Printed: how many attempts
//   were checked and refused, refused by the retry lock, refused unchecked by
//   the full queue; whether the right password from the storming address is
//   refused afterwards; and the right sign-ins' outcomes and times.
// - slow: 200 TLS connections from as many addresses send a request one byte
//   per second; meanwhile, every second, a page request and (every 5 s) a
//   sign-in from another address. Printed: their times, failures, and how many
//   slow connections the server closed.
//
// Run: build the "stage" target (build/ unless TESSEL_E2E_BUNDLE names another
// staged bundle), then
//   node bench/load.mjs [all|clients|signin|slow] [minutes of the clients run, 10] [clients, 50]
import fs from 'node:fs';

import { StagedWorld, missingPrerequisites, randomText } from '../tests/e2e/support/staged-server.mjs';
import { httpsRequest, httpsSession, loopbackAddress, signInOverHttps, slowRequest } from '../tests/e2e/support/desk-http.mjs';
import { deskClient } from '../tests/e2e/support/desk-protocol.mjs';
import { movingPicture, sleep } from './support/server-cpu.mjs';

const username = 'admin';
const password = randomText();
const mode = process.argv[2] || 'all';
const minutes = Number(process.argv[3] || 10);
const clientCount = Number(process.argv[4] || 50);
const stalled = 5;
const size = { width: 1280, height: 800 };
// The retry lock's refusal, and the refusal of a full check queue (no password checked).
const lockText = /^Too many attempts\.  Try again in \d+ seconds/;
const busyText = /^Too many attempts\.  Try again in a few seconds/;

/** Resident memory in MiB of one process, and of every process of its group. */
function residentMiB(pid) {
  const rss = (p) => {
    try {
      const kb = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'));
      return kb ? Number(kb[1]) / 1024 : 0;
    } catch {
      return 0;
    }
  };
  let group = 0;
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]) === pid) group += rss(name);
    } catch {
      // ended meanwhile
    }
  }
  return { server: rss(pid), group };
}

const spread = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  if (!sorted.length) return 'none';
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `min ${sorted[0]} median ${at(0.5)} p95 ${at(0.95)} max ${sorted.at(-1)}`;
};

/** Runs tasks (functions giving promises) at most `width` at a time; their results in order. */
async function pooled(tasks, width) {
  const results = new Array(tasks.length);
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < tasks.length) {
      const i = next++;
      results[i] = await tasks[i]().catch((e) => ({ failed: e.message }));
    }
  }));
  return results;
}

let probeCount = 0;

/** Right sign-ins every periodMs from fresh addresses of block 200 until stop(); their results once all answered. */
function probeSignIns(world, periodMs) {
  const results = [];
  const pending = [];
  const timer = setInterval(() => {
    const from = loopbackAddress(200, probeCount++);
    pending.push(signInOverHttps(world.port, username, password, { localAddress: from, timeoutMs: 60_000 })
      .then((r) => results.push(r), (e) => results.push({ ok: false, error: e.message, ms: 60_000 })));
  }, periodMs);
  return {
    async stop() {
      clearInterval(timer);
      await Promise.all(pending);
      return results;
    },
  };
}

/** "text: count" of the refusals' texts. */
const tally = (replies) => Object.entries(replies.reduce((n, r) => {
  const key = r.ok ? 'accepted' : (r.failed ?? r.error ?? 'no answer');
  return { ...n, [key]: (n[key] ?? 0) + 1 };
}, {})).map(([k, v]) => `${v} × ${k}`).join('; ');

async function startWorld(world, settings = '') {
  world.prepareBundle({ username, password, commonName: 'tessel-bench', serverSettings: settings });
  await world.startDisplay(`${size.width}x${size.height}`);
  await world.startServer();
}

async function clientsRun() {
  const world = new StagedWorld();
  let stopPicture = null;
  const clients = [];
  let keepLogs = false;
  try {
    await startWorld(world, '\n    <MultiUser><MaxClientCount>-1</MaxClientCount></MultiUser>');
    stopPicture = movingPicture(world.display);
    const pid = world.server.child.pid;
    console.log(`clients: ${clientCount} clients on one ${size.width}x${size.height} display for ${minutes} min; ` +
      `memory at start ${residentMiB(pid).server.toFixed(0)} MiB`);
    const joinStarted = Date.now();
    // A client that gets no frames is reported and left out; the run goes on
    // with the others, and the server's logs are kept for a look afterwards.
    const lost = [];
    for (let i = 0; i < clientCount; ++i) {
      const session = await httpsSession(world.port, username, password);
      try {
        clients.push(await deskClient(world, session, () => {}, { size, frameRate: 30, timeoutMs: 120_000 }));
      } catch (e) {
        lost.push(i + 1);
        keepLogs = true;
        console.log(`  client ${i + 1} LEFT OUT at ${new Date().toISOString()}: ${e.message}; memory ` +
          `${residentMiB(pid).server.toFixed(0)} MiB; frames of the others ${clients.map((c) => c.frames()).join(',')}`);
      }
      if ((i + 1) % 10 === 0) {
        console.log(`  ${i + 1} joined after ${((Date.now() - joinStarted) / 1000).toFixed(0)} s; memory ${residentMiB(pid).server.toFixed(0)} MiB`);
      }
    }
    console.log(`  ${clients.length} of ${clientCount} joined in ${((Date.now() - joinStarted) / 1000).toFixed(1)} s` +
      `${lost.length ? ` (without frames within 120 s: client ${lost.join(', ')})` : ''}; ` +
      `memory ${residentMiB(pid).server.toFixed(0)} MiB`);
    let before = clients.map((c) => c.frames());
    for (let minute = 1; minute <= minutes; ++minute) {
      if (minute === Math.floor(minutes / 2) + 1) {
        for (const c of clients.slice(0, stalled)) await c.pauseVideo();
        console.log(`  ${stalled} clients stop reading their video socket`);
      }
      await sleep(60_000);
      const now = clients.map((c) => c.frames());
      const got = now.map((f, i) => f - before[i]);
      before = now;
      const paused = minute > Math.floor(minutes / 2);
      const reading = paused ? got.slice(stalled) : got;
      const memory = residentMiB(pid);
      console.log(`  minute ${minute}: server ${memory.server.toFixed(0)} MiB (group ${memory.group.toFixed(0)} MiB); ` +
        `frames per reading client ${Math.min(...reading)}..${Math.max(...reading)} ` +
        `(${(reading.reduce((a, b) => a + b, 0) / reading.length / 60).toFixed(1)}/s), ` +
        `${reading.filter((f) => f === 0).length} without frames` +
        (paused ? `; stalled clients read ${got.slice(0, stalled).join(',')}` : '') +
        `; server ${world.server.running ? 'running' : 'ENDED'}`);
      if (!world.server.running) break;
    }
    console.log(`  sanitizer reports: ${world.sanitizerReports().length}`);
  } catch (e) {
    keepLogs = true;
    console.log(world.diagnostics().split('\n').filter((l) => !/ is viewing your screen|Connected video socket|Created secure session/.test(l)).slice(-80).join('\n'));
    throw e;
  } finally {
    stopPicture?.();
    for (const c of clients) c.stop();
    await world.stopServer();
    if (keepLogs) console.log(`  the server's logs are kept in ${world.logDir}`);
    await world.stopAll({ keep: keepLogs });
  }
}

async function storm(world, label, attempts) {
  const probes = probeSignIns(world, 3000);
  const started = Date.now();
  const replies = await pooled(attempts.map((from) => () =>
    signInOverHttps(world.port, username, `wrong-${randomText(6)}`, { localAddress: from, timeoutMs: 120_000 })), 20);
  const seconds = (Date.now() - started) / 1000;
  const probeResults = await probes.stop();
  const count = (re) => replies.filter((r) => re.test(r.error ?? '')).length;
  console.log(`  ${label}: ${attempts.length} wrong in ${seconds.toFixed(1)} s (${(attempts.length / seconds).toFixed(0)}/s); ` +
    `${count(/^Incorrect username or password$/)} checked and refused, ${count(lockText)} refused by the retry lock, ` +
    `${count(busyText)} refused unchecked (queue full), ${replies.filter((r) => r.ok).length} accepted, ` +
    `${replies.filter((r) => r.failed).length} without a reply; times ${spread(replies.map((r) => r.ms ?? 0))} ms`);
  console.log(`    right sign-ins from other addresses meanwhile (one every 3 s): ${tally(probeResults)}; ` +
    `times ${spread(probeResults.map((r) => r.ms))} ms`);
}

async function signInRun() {
  const world = new StagedWorld();
  try {
    await startWorld(world);
    console.log('signin: sign-in storms');
    await storm(world, 'one address (127.0.0.1)', Array(1000).fill('127.0.0.1'));
    const again = await signInOverHttps(world.port, username, password, { localAddress: '127.0.0.1' });
    console.log(`    then the right password from 127.0.0.1: ${again.ok ? 'ACCEPTED' : `refused (${again.error})`}`);
    const many = [];
    for (let n = 0; n < 100; ++n) for (let k = 0; k < 10; ++k) many.push(loopbackAddress(1, n));
    await storm(world, '100 addresses, 10 each', many);
    console.log(`  sanitizer reports: ${world.sanitizerReports().length}`);
  } finally {
    await world.stopAll();
  }
}

async function slowRun() {
  const world = new StagedWorld();
  const slow = [];
  try {
    await startWorld(world);
    const request = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${world.port}\r\nUser-Agent: slow\r\n\r\n`;
    const opened = await pooled(Array.from({ length: 200 }, (_, n) => () =>
      slowRequest(world.port, request, { intervalMs: 1000, localAddress: loopbackAddress(2, n) })), 20);
    for (const s of opened) if (!s.failed) slow.push(s);
    console.log(`slow: ${slow.length}/200 connections sending a request one byte per second ` +
      `(${opened.filter((s) => s.failed).length} not connected)`);
    const pages = [];
    const signIns = [];
    for (let second = 0; second < 60; ++second) {
      const from = loopbackAddress(201, second);
      httpsRequest(world.port, { path: '/', localAddress: from, timeoutMs: 60_000 })
        .then((r) => pages.push({ ok: r.status === 200, ms: r.ms }), () => pages.push({ ok: false, ms: 60_000 }));
      if (second % 5 === 0) {
        signInOverHttps(world.port, username, password, { localAddress: from, timeoutMs: 60_000 })
          .then((r) => signIns.push(r), (e) => signIns.push({ ok: false, ms: 60_000, error: e.message }));
      }
      await sleep(1000);
    }
    await sleep(5000);
    console.log(`  pages: ${pages.filter((p) => p.ok).length}/${pages.length} served; times ${spread(pages.map((p) => p.ms))} ms`);
    console.log(`  sign-ins: ${signIns.filter((p) => p.ok).length}/${signIns.length} accepted; times ${spread(signIns.map((p) => p.ms))} ms`);
    const closed = slow.filter((s) => s.closed());
    console.log(`  after 65 s: ${closed.length} slow connections closed by the server, after ` +
      `${spread(closed.map((s) => s.closedAfterMs()))} ms; bytes sent by the open ones ${spread(slow.filter((s) => !s.closed()).map((s) => s.sent()))}`);
    console.log(`  sanitizer reports: ${world.sanitizerReports().length}`);
  } finally {
    for (const s of slow) s.stop();
    await world.stopAll();
  }
}

const { reason: missing } = await missingPrerequisites(['xclock', 'xsetroot']);
if (missing) {
  console.log(`cannot measure here: ${missing}`);
  process.exit(1);
}
console.log(`load on this machine at start: ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
try {
  if (mode === 'all' || mode === 'signin') await signInRun();
  if (mode === 'all' || mode === 'slow') await slowRun();
  if (mode === 'all' || mode === 'clients') await clientsRun();
} catch (e) {
  console.log(`not measured: ${e.stack}`);
  process.exitCode = 1;
}
console.log(`load on this machine at end: ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);

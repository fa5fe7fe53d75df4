// The stress run's watchdog, in a thread of its own: the clients share the
// main thread's event loop, and their synchronous work (framing a paste over
// the limit takes seconds on a busy machine) must not make the watchdog miss
// a deadline that the server met. startWatchdog runs it; the thread reports
// its result once, and takes { captureKilledAt } (when display 0's ffmpeg
// was killed) from the main thread.
import os from 'node:os';
import { isMainThread, parentPort, Worker, workerData } from 'node:worker_threads';

import { httpsRequest, replyCookies, sessionOf, signInOverHttps } from '../e2e/support/desk-http.mjs';
import { openWebSocket } from '../e2e/support/desk-protocol.mjs';
import { serverLogText, waitFor } from '../e2e/support/staged-server.mjs';

const scale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 60_000 * scale;
// The freeze checks' figures hold on four cores or more. On fewer (counted as
// this process may use them, so taskset counts) the run's own load, its
// Chromium pages, clients and floods beside the desktop's ffmpeg, keeps every
// core busy: an encoder then takes seconds to its first picture and the
// server's threads wait for a core, not for each other. There the checks
// stretch as many times as the machine is smaller than four cores.
export const smallMachineScale = Math.max(1, 4 / os.availableParallelism());
const checkScale = scale * smallMachineScale;
// Freeze checks of the watchdog, times TESSEL_DEADLINE_SCALE and smallMachineScale.
const pageDeadlineMs = 2000 * checkScale;
const pingDeadlineMs = 2000 * checkScale;
export const frameGapMs = 3000 * checkScale;
// How long display 0 may go without frames while it is refused to the
// watchdog (no source free for it), and across the kill of its ffmpeg (the
// source notices and starts a new one, the watchdog waits for a key frame).
export const restartGapMs = 15_000 * checkScale;

/** How often the server has told its clients to come back for a new set of displays. */
function displayChanges(world) {
  return (serverLogText(world).match(/Number of displays changed, clients need to reconnect/g) ?? []).length;
}

/**
 * The watchdog: pages, control-socket pings and frames, checked all the
 * time. A new set of displays sends every client away; the watchdog then
 * comes back at once, as the browser client does, and its frame clock starts
 * again. Any other close of its control socket is a fault.
 */
async function watchdog(world, { username, password, stopAt }) {
  const faults = [];
  const signIn = await signInOverHttps(world.port, username, password);
  const rid = signIn.cookies.find((c) => c.startsWith('RID='));
  let session = await sessionOf(world.port, signIn.cookie);
  const started = Date.now();
  // The clock time too, to find the moment in the server's log.
  const note = (text) => faults.push(`+${Date.now() - started} ms (${new Date().toISOString().slice(11, 23)}): ${text}`);
  let frames = 0;
  let lastFrame = Date.now();
  let pongAt = 0;
  let comebacks = 0;
  let restartGap = null;
  let acrossKill = null;
  let refusals = 0;
  let refusedSince = null;
  let current = null;

  const open = async (pathName) => {
    const token = await session.ticket(pathName);
    const ws = await openWebSocket(world.port, pathName, { Origin: `https://127.0.0.1:${world.port}`, Cookie: session.cookie });
    ws.sendText(JSON.stringify({ token, uri: pathName }));
    return ws;
  };
  // Display 0 set up and its video socket opened. When the server ends the
  // session (display 0's source is held with an encoding the watchdog cannot
  // take and no further source is free: "no resources, try again later"; it
  // says so only once per connection), the watchdog sets it up again; from
  // then until the next frame its frame clock is the refusal's.
  const setUpDisplay = async (link) => {
    link.control.sendText(JSON.stringify({ type: 12, session: 0, VConf: '3,0,8' }));
    const video = await open(`/ws/desktop/screen/${link.clientId}/0`);
    link.video = video;
    video.onBinary(() => {
      const now = Date.now();
      const killedAt = world.captureKilledAt;
      // The longest gap while the source starts a new ffmpeg (frames in flight may come first).
      if (killedAt && now > killedAt && now - killedAt <= restartGapMs) acrossKill = Math.max(acrossKill ?? 0, now - lastFrame);
      frames += 1;
      lastFrame = now;
      refusedSince = null;
    });
    video.onClose(() => {
      if (link.video !== video || link.closed || link.leaving) return;
      link.video = null;
      if (refusedSince === null) {
        if (Date.now() - lastFrame > frameGapMs) note(`no frame for ${Date.now() - lastFrame} ms before display 0 was ended`);
        refusedSince = Date.now();
      }
      refusals += 1;
      setTimeout(() => {
        if (link.closed || link.leaving) return;
        setUpDisplay(link).catch((e) => { if (!link.closed && !link.leaving) note(`setting display 0 up again: ${e.message}`); });
      }, 500);
    });
  };
  const leave = (link) => {
    link.leaving = true;
    link.video?.close();
  };
  const connect = async () => {
    const link = { control: await open('/ws/desktop/ctrl'), video: null, closed: false, leaving: false, clientId: null,
      changesAtStart: displayChanges(world) };
    link.control.onClose(() => { link.closed = true; });
    link.control.onPong(() => { pongAt = Date.now(); });
    link.control.onText(async (text) => {
      const message = JSON.parse(text);
      if (message.type === 70) link.control.sendText(text);
      if (message.type === 100) {
        link.clientId = message.ClntID;
        // The decode capabilities of the other clients, so that it can share display 0's source whichever they started.
        link.control.sendText(JSON.stringify({ type: 11, CIBrowser: 'unknown', CIBrowserStr: 'node stress watchdog',
          VConf: '3,0,8;2,0,8;0,0,8', NetProtVer: '4.3', ClntVer: '-2,-2', CIWdh: 1280, CIHgt: 800 }));
        // Heard here: the socket's handler has no one awaiting it.
        await setUpDisplay(link).catch((e) => { if (!link.closed && !link.leaving) note(`setting display 0 up: ${e.message}`); });
      }
      if (message.type === 102) link.control.sendText(JSON.stringify({ type: 14, session: message.session }));
      if (message.type === 122) {
        link.control.sendText(JSON.stringify(message.StatOnlyAck === 1 ? { type: 22, session: message.session } : {
          type: 16, session: message.session, CSDas: 1, CSDms: 2, CSDss: 0.5, CSFSa: 1000, CSFSm: 2000, CSFSs: 100,
          CSFno: frames + 1, CSSvrFno: message.StatSvrFrNo, CSFpInt: 10 }));
      }
    });
    return link;
  };
  // Back with the reconnect cookie until frames flow again; a display change
  // that comes while it reconnects sends it away once more.
  const comeBack = async () => {
    do {
      leave(current);
      const reply = await httpsRequest(world.port, { path: '/tessel-desk.html', headers: { Cookie: `${session.cookie}; ${rid}` } });
      const sid = replyCookies(reply).find((c) => c.startsWith('SID='));
      session = await sessionOf(world.port, sid ?? session.cookie);
      comebacks += 1;
      const framesBefore = frames;
      current = await connect();
      await waitFor('the watchdog\'s frames after coming back', () => frames > framesBefore || current.closed, stepMs);
      if (current.closed && displayChanges(world) === current.changesAtStart) {
        note('the server closed the watchdog\'s control socket while it came back');
      }
    } while (current.closed && comebacks < 20);
    lastFrame = Date.now();
  };

  current = await connect();
  await waitFor('the watchdog\'s first frames', () => frames > 5, stepMs);
  while (Date.now() < stopAt) {
    if (current.closed) {
      if (displayChanges(world) === current.changesAtStart) note('the server closed the watchdog\'s control socket');
      await comeBack();
      continue;
    }
    const pingAt = Date.now();
    current.control.ping('watchdog');
    try {
      const page = await httpsRequest(world.port, { path: '/', timeoutMs: pageDeadlineMs });
      if (page.status !== 200 && page.status !== 302) note(`GET / answered HTTP ${page.status}`);
    } catch (e) {
      note(`GET /: ${e.message}`);
    }
    try {
      await waitFor('the pong', () => pongAt >= pingAt || current.closed, pingDeadlineMs, 20);
    } catch {
      note(`no answer to the control socket's ping within ${pingDeadlineMs} ms`);
    }
    const gap = Date.now() - lastFrame;
    if (refusedSince !== null) {
      if (Date.now() - refusedSince > restartGapMs) note(`display 0 refused for ${Date.now() - refusedSince} ms`);
    } else if (!current.closed && gap > frameGapMs) {
      // Only the gap that began with display 0's ffmpeg killed may be longer.
      const killedAt = world.captureKilledAt ?? null;
      if (killedAt !== null && Math.abs(lastFrame - killedAt) <= frameGapMs && gap <= restartGapMs) {
        restartGap = Math.max(restartGap ?? 0, gap);
      } else {
        note(`no frame for ${gap} ms`);
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  // Frames came again after the kill, also when it came late in the run.
  if (world.captureKilledAt) {
    try {
      await waitFor('the watchdog\'s frames after display 0\'s ffmpeg was killed',
        () => lastFrame > world.captureKilledAt + frameGapMs || current.closed, restartGapMs);
    } catch (e) {
      note(e.message);
    }
  }
  leave(current);
  current.control.close();
  return { faults, frames, comebacks, restartGap, acrossKill, refusals };
}

/**
 * Starts the watchdog's thread on the world's server until stopAt; returns
 * { result (a promise of { faults, frames, ... }), post(message) }.
 */
export function startWatchdog(world, { username, password, stopAt }) {
  const worker = new Worker(new URL(import.meta.url), {
    workerData: { port: world.port, logDir: world.logDir, username, password, stopAt },
  });
  const result = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`the watchdog's thread ended (${code}) without a result`)));
  });
  return { result, post: (message) => worker.postMessage(message), stop: () => worker.terminate() };
}

if (!isMainThread) {
  const { port, logDir, username, password, stopAt } = workerData;
  const world = { port, logDir, captureKilledAt: undefined };
  parentPort.on('message', (message) => {
    if (message.captureKilledAt) world.captureKilledAt = message.captureKilledAt;
  });
  const result = await watchdog(world, { username, password, stopAt });
  parentPort.postMessage(result);
  parentPort.close();
}

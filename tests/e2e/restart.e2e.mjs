// End to end: the staged launcher as the service supervisor
// ("tessel-desk --service run"), headless Chromium signed in on the main
// page with its control WebSocket open, asks for a restart: the reply comes
// at once, the client is told to disconnect with code 115, the server ends
// with status 0 and the supervisor starts a new server, whose server
// information names another process. From the restart's reply on, the
// ending server answers 503 with Retry-After (the page asks it once to see
// that), and the page tries again until the new server takes it back,
// signed in, with keyboard and mouse.
//
// The second case: two pages of one sign-in, the first holding keyboard and
// mouse, an xterm on the desktop whose typed lines land in a file. The
// restart is asked for from the other page, and the holder's way back is
// held (its resource tickets wait in the browser's request routing) until
// the other page is on the new server, which gives them to it for being
// first. Once the holder is back it has them again (it asks for them, 51,
// naming itself) and its typing reaches the xterm; the other page never
// says they were its own, is view-only, its keys reach nothing, and it says
// who has them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { serverPid } from './support/desk-http.mjs';
import { jsonFrames, openDesk, pageState, recordSockets, requestRestart } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, serverLogText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'a restart from the browser ends the server with 0, the supervisor starts a new one and the page comes back';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;

const { reason: missing, playwright } = await missingPrerequisites();
const { reason: missingXterm } = await missingPrerequisites(['xterm']);
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);

/** Whether the server's messages on a control socket last gave it keyboard and mouse. */
function givenKeyboardAndMouse(control) {
  const said = jsonFrames(control.received).map((m) => m.message).filter((m) =>
    ((m.type === 101 || m.type === 103) && m.SvrPKBM !== undefined) || (m.type === 156 && m.KBMCtrlVal !== undefined));
  const last = said.at(-1);
  return last !== undefined && Number(last.type === 156 ? last.KBMCtrlVal : last.SvrPKBM) === 1;
}

async function restartFromBrowser(world) {
  // A page on this machine may hold keyboard and mouse.
  world.prepareBundle({ username, password, commonName,
    serverSettings: '<LocalHostAccessLimited>false</LocalHostAccessLimited>' });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the supervisor');
  const port = await world.startServer({}, ['--service', 'run']);
  const firstPid = await waitFor('the first server\'s information', () => serverPid(port), stepMs, 200);
  world.step(`first server ${firstPid}; signing in`);
  const { page, sockets } = await openDesk(world, playwright, { username, password, timeout: stepMs });
  const controls = () => sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl'));
  const control = await waitFor('the control WebSocket', () => controls()[0], stepMs);
  await waitFor('the client information (11)', () => jsonFrames(control.sent).find((m) => m.message.type === 11), stepMs);
  await waitFor('keyboard and mouse for the page', () => givenKeyboardAndMouse(control), stepMs);
  await page.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });

  // What the ending server answers the page, and every state the page shows.
  const refusals = [];
  page.on('response', (reply) => {
    if (reply.status() >= 400) {
      refusals.push({ status: reply.status(), path: new URL(reply.url()).pathname,
        retryAfter: reply.headers()['retry-after'], firstAlive: processAlive(firstPid) });
    }
  });
  await page.evaluate(() => {
    window.e2eSamePage = true;
    window.e2eStates = [];
    const state = document.getElementById('connection-state');
    new MutationObserver(() => window.e2eStates.push(state.textContent))
      .observe(state, { childList: true, characterData: true, subtree: true });
  });

  world.step('asking for the restart');
  const reply = await requestRestart(page);

  assert.deepEqual(reply, { status: 200, body: '{"success":true}' });
  await page.evaluate(() => fetch('/svrinfo.html', { credentials: 'same-origin' }).catch(() => null));

  const disconnect = await waitFor('the disconnect message', () =>
    jsonFrames(control.received).find((m) => m.message.type === 109), stepMs);
  assert.equal(disconnect.message.ErrCode, 115, `disconnect code: ${disconnect.text}`);
  world.step('the page meets the ending server');
  await waitFor('the page\'s attempt refused by the ending server', () => refusals.find((r) => r.status === 503),
    stepMs, 100);
  await waitFor('the supervisor to see the server end with 0', () => /Server exited with '0'/.test(serverLogText(world)),
    stepMs, 200);
  world.step('the first server ended with 0; waiting for the next');
  const secondPid = await waitFor('a new server\'s information', async () => {
    const pid = await serverPid(port);
    return pid && pid !== firstPid ? pid : null;
  }, 60_000, 500);
  assert.notEqual(secondPid, firstPid);
  assert.equal(world.server.running, true, 'the supervisor keeps running');

  world.step('waiting for the page to come back signed in');
  const back = await waitFor('the page connected to the new server', async () => {
    const now = await pageState(page);
    return now.state === 'connected' && controls().length > 1 ? now : null;
  }, 2 * stepMs, 200);
  assert.equal(back.mark, true, 'the page was not reloaded');
  await waitFor('keyboard and mouse back with the page', () => givenKeyboardAndMouse(controls().at(-1)), stepMs);
  await page.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
  const states = await page.evaluate(() => window.e2eStates);
  assert.ok(!states.includes('signed out'), `the page never took itself for signed out: ${states.join(', ')}`);

  const whileEnding = refusals.filter((r) => r.firstAlive);
  assert.ok(whileEnding.length > 0, `the ending server answered the page: ${JSON.stringify(refusals)}`);
  for (const refusal of whileEnding) {
    assert.equal(refusal.status, 503, `the ending server answers "try again": ${JSON.stringify(refusal)}`);
    assert.equal(refusal.retryAfter, '2', `with Retry-After: ${JSON.stringify(refusal)}`);
  }
}

/** True while the process runs. */
function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

stagedTest(name, missing, 240_000, restartFromBrowser);

const controlsOf = (sockets) => sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl'));
const messagesOf = (socket, type) => jsonFrames(socket.received).filter((m) => m.message.type === type);
const viewOnly = (page) => page.evaluate(() => !document.getElementById('view-only').hidden);

/** The page's newest control socket past the first `since` once it has its client id (100). */
function connectedControl(sockets, what, since, ms) {
  return waitFor(what, () => controlsOf(sockets).slice(since).findLast((s) => messagesOf(s, 100).length > 0) ?? null,
    ms, 50);
}

/** Resolves when the page shows a picture under "connected". */
function pictureShown(page, what, ms) {
  return waitFor(what, async () => {
    const now = await pageState(page);
    return now.state === 'connected' && now.frames > 0 ? now : null;
  }, ms, 100);
}

async function holderKeepsHands(world) {
  const scaledStepMs = stepMs * deadlineScale;
  world.prepareBundle({ username, password, commonName,
    serverSettings: '<LocalHostAccessLimited>false</LocalHostAccessLimited>' });
  world.step('starting Xvfb and an xterm that writes its typed lines to a file');
  await world.startDisplay();
  const typedFile = path.join(world.tmp, 'typed.txt');
  // The xterm covers the screen, so it has the keyboard wherever the pointer goes.
  world.startOnDisplay('xterm', 'xterm', ['-fn', 'fixed', '-geometry', '212x60+0+0',
    '-e', 'sh', '-c', 'exec cat > "$0"', typedFile]);
  await waitFor('the xterm\'s reader', () => fs.existsSync(typedFile), scaledStepMs);
  const typed = () => fs.readFileSync(typedFile, 'utf8');
  world.step('starting the supervisor');
  const port = await world.startServer({}, ['--service', 'run']);
  const firstPid = await waitFor('the first server\'s information', () => serverPid(port), scaledStepMs, 200);

  world.step('the holder signs in and gets keyboard and mouse');
  const holder = await openDesk(world, playwright, { username, password, viewport: { width: 960, height: 640 },
    timeout: scaledStepMs });
  await pictureShown(holder.page, 'the holder\'s picture', 2 * scaledStepMs);
  await holder.page.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: scaledStepMs });

  world.step('another page of the same sign-in');
  const other = await holder.context.newPage();
  await other.setViewportSize({ width: 960, height: 640 });
  other.on('console', (m) => world.consoleLines.push(`other ${m.type()}: ${m.text()}`));
  const otherSockets = recordSockets(other);
  await other.goto(`https://127.0.0.1:${port}/tessel-desk.html`);
  await pictureShown(other, 'the other page\'s picture', 2 * scaledStepMs);
  assert.equal(await viewOnly(other), true, 'the other page starts view-only');
  // Every notice about keyboard and mouse the other page shows from now on.
  await other.evaluate(() => {
    window.e2eHandsNotices = [];
    new MutationObserver(() => {
      for (const li of document.querySelectorAll('#notices li.hands')) {
        if (window.e2eHandsNotices.at(-1) !== li.textContent) window.e2eHandsNotices.push(li.textContent);
      }
    }).observe(document.getElementById('notices'), { childList: true, characterData: true, subtree: true });
  });

  // From now on the holder's tickets wait until the other page is back.
  let letHolderGo;
  const holderMayGo = new Promise((resolve) => { letHolderGo = resolve; });
  let heldTickets = 0;
  await holder.page.route('**/resource-ticket', async (route) => {
    heldTickets += 1;
    await holderMayGo;
    await route.continue().catch(() => {
      // The page gave this request up meanwhile and asks again.
    });
  });

  world.step('the other page asks for the restart');
  assert.deepEqual(await requestRestart(other), { status: 200, body: '{"success":true}' });
  for (const [name, sockets] of [['holder', holder.sockets], ['other', otherSockets]]) {
    const ended = await waitFor(`the ${name} page's disconnect message`, () => messagesOf(controlsOf(sockets)[0], 109)[0],
      scaledStepMs);
    assert.equal(ended.message.ErrCode, 115, `the code the ${name} page received: ${ended.text}`);
  }

  world.step('the other page comes back first, to a new server');
  const otherBack = await connectedControl(otherSockets, 'the other page\'s new client id (100)', 1, 4 * scaledStepMs);
  const secondPid = await serverPid(port);
  assert.ok(secondPid && secondPid !== firstPid, `a new server: ${firstPid} then ${secondPid}`);
  // The holder's request for a ticket may come just after the other page is back.
  await waitFor('the holder\'s page asking for a ticket', () => heldTickets > 0, scaledStepMs, 50);
  assert.equal(controlsOf(holder.sockets).length, 1, 'the holder\'s page was held back');
  // The new server knows no holder: the first to come gets them.
  const otherInfo = await waitFor('the other page\'s server information (101)', () => messagesOf(otherBack, 101)[0],
    scaledStepMs);
  assert.equal(otherInfo.message.SvrPKBM, 1, 'the page back first was given keyboard and mouse for being first');
  letHolderGo();

  world.step('the holder comes back and has keyboard and mouse again');
  const holderBack = await connectedControl(holder.sockets, 'the holder\'s new client id (100)', 1, 4 * scaledStepMs);
  const holderId = messagesOf(holderBack, 100).at(-1).message.ClntID;
  await waitFor('keyboard and mouse back at the holder (156)', () =>
    messagesOf(holderBack, 156).some((m) => m.message.KBMCtrlVal === 1), scaledStepMs);
  assert.deepEqual(jsonFrames(holderBack.sent).filter((m) => m.message.type === 51).map((m) => m.message),
    [{ type: 51, MUCtlCID: holderId, MUCtlVal: 1 }], 'the holder asked for them, naming itself');
  await holder.page.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: scaledStepMs });
  await other.waitForFunction(() => !document.getElementById('view-only').hidden, null, { timeout: scaledStepMs });
  await pictureShown(holder.page, 'the holder\'s picture again', 2 * scaledStepMs);

  world.step('the other page says who has them');
  const otherId = messagesOf(otherBack, 100).at(-1).message.ClntID;
  assert.equal(otherId.replace(/[a-z]+$/, ''), holderId.replace(/[a-z]+$/, ''), 'both pages are of one sign-in');
  const said = 'Keyboard and mouse went back to admin (another page of this browser\'s sign-in), which held them ' +
    'before the server restarted; this page only views now.';
  await waitFor('the other page\'s word on who has them', () =>
    other.evaluate(() => [...document.querySelectorAll('#notices li.hands')].map((li) => li.textContent))
      .then((texts) => texts.length === 1 && texts[0] === said), scaledStepMs, 100);
  const seen = await other.evaluate(() => window.e2eHandsNotices);
  assert.ok(!seen.some((text) => /yours/.test(text)), `the other page never said they were its own: ${JSON.stringify(seen)}`);

  world.step('typing on both pages: only the holder\'s keys reach the xterm');
  const before = typed().length;
  await other.keyboard.type('other page');
  await holder.page.keyboard.type('holder typed');
  await holder.page.keyboard.press('Enter');
  await waitFor('the holder\'s line in the xterm', () => typed().slice(before).includes('\n'), scaledStepMs, 100);
  assert.equal(typed().slice(before), 'holder typed\n', 'only the holder\'s keys reach the desktop');
}

stagedTest('keyboard and mouse come back to the page that held them before a restart', missing ?? missingXterm,
  300_000 * deadlineScale, holderKeepsHands);

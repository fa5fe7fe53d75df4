// End to end: the clipboard between the browser and the desktop. The staged
// server and the staged user-space server running as a console user of the
// test's own; headless Chromium (allowed to use its clipboard) signed in on
// the main page. The copy and paste controls stay hidden while the server
// does not offer them. Ctrl+V on the page puts the browser's text into the
// desktop's X CLIPBOARD, and the V reaches the desktop only after that;
// "Copy from desktop" puts the X CLIPBOARD's text into the browser's.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';

import { makeConsoleUser, makeUser, printUserSpaceLogs, startUserSpaceServer } from './support/console-desktop.mjs';
import { httpsSession } from './support/desk-http.mjs';
import { jsonFrames, openDesk, recordSockets } from './support/desk-page.mjs';
import { openWebSocket } from './support/desk-protocol.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;
const pasteBit = 0x100;
const copyBit = 0x200;

const { reason: prerequisites, playwright } = await missingPrerequisites(['xclip', 'useradd', 'userdel']);
const missing = prerequisites ??
  (process.getuid() !== 0 ? 'needs root to run the user-space server as a console user of its own' : null);

/**
 * A control connection of a web session spoken to from node: { ws, messages,
 * closeStatus(), closed() }; messages holds every JSON message received.
 */
async function rawControl(world, session) {
  const path = '/ws/desktop/ctrl';
  const headers = { Origin: `https://127.0.0.1:${world.port}`, Cookie: session.cookie };
  const token = await session.ticket(path);
  const ws = await openWebSocket(world.port, path, headers);
  const messages = [];
  let status;
  let closed = false;
  ws.onText((text) => messages.push(JSON.parse(text)));
  ws.onCloseFrame((code) => { status = code; });
  ws.onClose(() => { closed = true; });
  ws.sendText(JSON.stringify({ token, uri: path }));
  return { ws, messages, closeStatus: () => status, closed: () => closed };
}

/** The X CLIPBOARD's text on the display, or null when nobody holds it. */
function xClipboard(display) {
  const read = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return read.status === 0 ? read.stdout : null;
}

stagedTest('text goes both ways between the browser\'s clipboard and the desktop\'s', missing, 240_000, async (world) => {
  const user = makeUser(world.tmp);
  let holder = null;
  try {
    world.prepareBundle({ username, password, commonName, serverSettings: `
    <LocalHostAccessLimited>false</LocalHostAccessLimited>` });
    makeConsoleUser(world, user);
    world.step('starting Xvfb');
    await world.startDisplay();
    world.step('starting the server');
    await world.startServer();

    world.step('signing in before the user-space server runs');
    const { context, page, sockets } = await openDesk(world, playwright,
      { username, password, viewport: { width: 1100, height: 700 }, timeout: stepMs });
    const origin = `https://127.0.0.1:${world.port}`;
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const info = (records) => waitFor('the server information (101)', () => {
      const control = records.find((s) => s.url.endsWith('/ws/desktop/ctrl'));
      return control && jsonFrames(control.received).find((m) => m.message.type === 101);
    }, stepMs);
    const first = await info(sockets);
    assert.equal(first.message.SvrPFeatures & (copyBit | pasteBit), 0, `nothing offered yet: ${first.message.SvrPFeatures}`);
    await page.waitForFunction(() => document.getElementById('connection-state').textContent === 'connected', null,
      { timeout: stepMs });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('copy-from-desktop').hidden,
      document.getElementById('paste-to-desktop').hidden]), [true, true], 'the controls are hidden');

    world.step('starting the user-space server as the console user');
    startUserSpaceServer(world, user, { server: '' });
    // The server finds the user-space server at its next round; a new
    // connection then gets both bits.
    let control = null;
    await waitFor('copy and paste offered', async () => {
      const records = recordSockets(page);
      await page.reload();
      const again = await info(records);
      control = records.find((s) => s.url.endsWith('/ws/desktop/ctrl'));
      // Copies go only to the client with keyboard and mouse; a reload may
      // come back before the server has let the old page's go.
      return (again.message.SvrPFeatures & (copyBit | pasteBit)) === (copyBit | pasteBit) && again.message.SvrPKBM === 1;
    }, 90_000, 1000);
    await page.locator('#copy-from-desktop').waitFor({ state: 'visible', timeout: stepMs });
    await page.locator('#paste-to-desktop').waitFor({ state: 'visible', timeout: stepMs });

    world.step('Ctrl+V on the page');
    const pasted = `from the browser ${randomText(4)} \u00e4\u20ac`;
    await page.evaluate((text) => navigator.clipboard.writeText(text), pasted);
    await page.locator('#displays').focus();
    await page.keyboard.press('Control+KeyV');
    const sent = await waitFor('the paste message (105)', () =>
      jsonFrames(control.sent).find((m) => m.message.type === 105), stepMs);
    assert.equal(sent.message.PasteVal, pasted);
    await waitFor('the text in the X CLIPBOARD', () => xClipboard(world.display) === pasted, stepMs, 200);
    const ack = await waitFor('the paste acknowledgement (205)', () =>
      jsonFrames(control.received).find((m) => m.message.type === 205), stepMs);
    const v = await waitFor('the V for the desktop', () => jsonFrames(control.sent).find((m) => m.message.type === 2 &&
      m.message.C === 'KeyV' && m.message.Evt === 'keydown'), stepMs);
    assert.ok(v.at >= ack.at, 'the V goes to the desktop after the server has the text');
    assert.equal(v.message.Mods & 2, 2, 'with Ctrl held');

    world.step('"Copy from desktop"');
    const copied = `from the desktop ${randomText(4)} \u00fc\u00df`;
    holder = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i'],
      { env: { ...process.env, DISPLAY: world.display }, stdio: ['pipe', 'ignore', 'ignore'] });
    holder.stdin.end(copied);
    await waitFor('the X CLIPBOARD to hold the text', () => xClipboard(world.display) === copied, stepMs, 200);
    await page.locator('#copy-from-desktop').click();
    await waitFor('the copy data (206)', () => jsonFrames(control.received).find((m) => m.message.type === 206), stepMs);
    await waitFor('the text in the browser\'s clipboard', async () =>
      (await page.evaluate(() => navigator.clipboard.readText())) === copied, stepMs, 200);

    // A client that sends a video set-up and a paste before its client
    // information: both are refused (140) and neither is acted on; after the
    // handshake the same messages work. An empty frame ends the client with
    // a close frame.
    world.step('a client speaking before its client information');
    await context.close();
    const raw = await rawControl(world, await httpsSession(world.port, username, password, { timeoutMs: stepMs }));
    const of = (type) => raw.messages.filter((m) => m.type === type);
    await waitFor('the client id (100)', () => of(100)[0], stepMs);
    const setup = { type: 12, session: 0, VConf: '3,0,8' };
    const early = { type: 105, PasteVal: `too early ${randomText(4)}` };
    raw.ws.sendText(JSON.stringify(setup));
    raw.ws.sendText(JSON.stringify(early));
    await waitFor('two errors (140)', () => of(140).length >= 2, stepMs);
    assert.match(of(140)[0].MuErrText, /Message type 12 before the client information/);
    assert.match(of(140)[1].MuErrText, /Message type 105 before the client information/);
    raw.ws.sendText(JSON.stringify({ type: 0 }));
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.deepEqual([of(102).length, of(205).length], [0, 0], 'no video parameters and no paste acknowledgement');
    assert.notEqual(xClipboard(world.display), early.PasteVal, 'the early paste did not reach the desktop');
    raw.ws.sendText(JSON.stringify({ type: 11, CIBrowserStr: 'node e2e', VConf: '3,0,8', NetProtVer: '4.3',
      ClntVer: '-2,-2', CIWdh: 1024, CIHgt: 768 }));
    const params = await waitFor('the server parameters (101)', () => of(101)[0], stepMs);
    if (params.SvrPKBM !== 1) await waitFor('keyboard and mouse control (156)', () => of(156).find((m) => Number(m.KBMCtrlVal) === 1), stepMs);
    raw.ws.sendText(JSON.stringify(setup));
    raw.ws.sendText(JSON.stringify({ type: 105, PasteVal: 'in time' }));
    await waitFor('the video parameters (102)', () => of(102)[0], stepMs);
    await waitFor('the paste acknowledgement (205)', () => of(205)[0], stepMs);
    assert.equal(of(140).length, 2, 'no error after the handshake');
    raw.ws.sendText('');
    await waitFor('the connection to close', () => raw.closed(), stepMs);
    assert.equal(raw.closeStatus(), 1000, 'the empty frame is answered with the close frame 1000');
  } catch (error) {
    printUserSpaceLogs(world);
    throw error;
  } finally {
    if (holder) holder.kill('SIGKILL');
    user.remove();
  }
});

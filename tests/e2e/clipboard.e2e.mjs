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
import { jsonFrames, openDesk, recordSockets } from './support/desk-page.mjs';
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
  } catch (error) {
    printUserSpaceLogs(world);
    throw error;
  } finally {
    if (holder) holder.kill('SIGKILL');
    user.remove();
  }
});

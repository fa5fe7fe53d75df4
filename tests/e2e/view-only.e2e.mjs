// End to end: a browser without keyboard and mouse control says so. Headless
// Chromium on 127.0.0.1 signed in on the main page, with the server's
// local-host settings of each case: the page shows its view-only state
// whenever the server gives it no keyboard and mouse (a local browser, or a
// second browser while the first holds them). A local browser without them
// gets the "Localhost, no KBM" notice unless its server has switched that
// warning off (the client-id message's SrvWarningsDisabled) or another
// client holds them (the server's client list, 154): then the view-only mark
// alone says so. Where the server does not limit local browsers it switches
// that warning off itself; there a page that the holder of keyboard and
// mouse left offers to take them, and once taken its keys reach the desktop.
// Copy and paste, which the server takes only from the client that holds
// keyboard and mouse, are offered on that page and on no other, Ctrl+V on a
// page that views sends no text, and both follow keyboard and mouse when a
// page takes them.
import assert from 'node:assert/strict';

import { makeUser, printUserSpaceLogs, startConsoleDesktop } from './support/console-desktop.mjs';
import { jsonFrames, openDesk, recordSockets } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';
import { typedText } from './support/x-events.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;

// xev (x11-utils) is the desktop's program that reads keys.
const { reason: missing, playwright } = await missingPrerequisites(['xev']);

const cases = [
  { name: 'a local browser under the default settings', settings: '', kbm: false, notice: true, disabledBit: false },
  { name: 'a local browser whose server switched the warning off',
    settings: '<Warnings><LocalhostNoKBM><Enabled>false</Enabled></LocalhostNoKBM></Warnings>',
    kbm: false, notice: false, disabledBit: true },
  { name: 'a local browser given keyboard and mouse',
    settings: '<Keyboard><LocalhostAutoAssign>true</LocalhostAutoAssign></Keyboard>', kbm: true, notice: false,
    disabledBit: false },
  { name: 'a second browser while the first holds keyboard and mouse',
    settings: '<LocalHostAccessLimited>false</LocalHostAccessLimited>', kbm: true, notice: false, disabledBit: true,
    second: true },
];

/** What the page shows: the view-only mark and the notices' texts. */
async function shown(page) {
  return page.evaluate(() => ({
    viewOnly: !document.getElementById('view-only').hidden,
    takeOffered: !document.getElementById('take-control').hidden,
    notices: [...document.querySelectorAll('#notices li')].map((li) => li.textContent),
  }));
}

async function controlSocket(sockets) {
  return waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')), stepMs);
}

/** Waits until the page has taken the server's word on keyboard and mouse; what the page shows then. */
async function settled(page, control) {
  await waitFor('the server information (101)', () => jsonFrames(control.received).find((m) => m.message.type === 101),
    stepMs);
  await page.waitForFunction(() => document.getElementById('connection-state').textContent === 'connected',
    null, { timeout: stepMs });
  return shown(page);
}

for (const c of cases) {
  stagedTest(`view-only state: ${c.name}`, missing, 150_000, async (world) => {
    world.prepareBundle({ username, password, commonName, serverSettings: `\n    ${c.settings}` });
    world.step('starting Xvfb');
    await world.startDisplay();
    // A window on the whole screen, under the pointer, so it has the keyboard.
    const xev = world.startOnDisplay('xev', 'xev', ['-geometry', '1280x800+0+0', '-event', 'keyboard']);
    world.step('starting the server');
    await world.startServer();
    world.step('signing in');
    const { context, page, sockets } = await openDesk(world, playwright,
      { username, password, viewport: { width: 960, height: 640 }, timeout: stepMs });
    const control = await controlSocket(sockets);
    const clientId = await waitFor('the client id (100)', () =>
      jsonFrames(control.received).find((m) => m.message.type === 100), stepMs);
    assert.equal((Number(clientId.message.SrvWarningsDisabled) & 2) !== 0, c.disabledBit,
      `the warning bit of ${clientId.text}`);
    const first = await settled(page, control);
    const info = jsonFrames(control.received).find((m) => m.message.type === 101).message;
    assert.equal(info.SvrPKBM, c.kbm ? 1 : 0, 'the server\'s keyboard-and-mouse member');
    assert.equal(first.viewOnly, !c.kbm, `the view-only mark: ${JSON.stringify(first)}`);
    assert.equal(first.notices.some((t) => t.startsWith('Localhost, no KBM')), c.notice,
      `the local-host notice: ${JSON.stringify(first.notices)}`);
    // Only a page the server does not keep to viewing is offered the keyboard and mouse.
    assert.equal(first.takeOffered, !c.kbm && c.disabledBit, `the control to take them: ${JSON.stringify(first)}`);

    if (!c.second) return;
    world.step('a second browser page signs in while the first holds keyboard and mouse');
    const other = await context.newPage();
    const otherSockets = recordSockets(other);
    await other.goto(`https://127.0.0.1:${world.port}/tessel-desk.html`);
    const otherControl = await controlSocket(otherSockets);
    await settled(other, otherControl);
    // The mark and the notice come from one answer of the page to the server.
    await other.waitForFunction(() => !document.getElementById('view-only').hidden, null, { timeout: stepMs });
    const second = await shown(other);
    assert.equal(second.takeOffered, true, `a host's page without them may take them: ${JSON.stringify(second)}`);
    const list = jsonFrames(otherControl.received).filter((m) => m.message.type === 154).at(-1);
    assert.ok(list && list.message.CStatsList.some((client) => client.CSCtrl === 1),
      `the server's client list names a client with control: ${list && list.text}`);
    assert.equal(second.notices.some((t) => t.startsWith('Localhost, no KBM')), false,
      `a page view only because another client holds control is not told it is local: ${JSON.stringify(second.notices)}`);

    world.step('the first page goes away');
    await page.close();
    // The server's client list then names no holder; the page is still
    // view only, and not told that being local is why.
    const listedAt = Date.now();
    await waitFor('a client list without the first page', () => jsonFrames(otherControl.received).find((m) =>
      m.at >= listedAt && m.message.type === 154 && m.message.CStatsList.every((client) => client.CSCtrl !== 1)),
    stepMs);
    const alone = await shown(other);
    assert.equal(alone.viewOnly, true, `the page left alone is still view only: ${JSON.stringify(alone)}`);
    assert.equal(alone.takeOffered, true, `the page left alone may take them: ${JSON.stringify(alone)}`);
    assert.deepEqual(alone.notices.filter((t) => t.startsWith('Localhost, no KBM')), [],
      'no local-host notice where the server does not limit local browsers');

    world.step('the page left alone takes keyboard and mouse and types');
    const otherId = jsonFrames(otherControl.received).find((m) => m.message.type === 100).message.ClntID;
    await other.locator('#take-control').click();
    const request = await waitFor('the request for keyboard and mouse (51)',
      () => jsonFrames(otherControl.sent).find((m) => m.message.type === 51), stepMs);
    assert.deepEqual(request.message, { type: 51, MUCtlCID: otherId, MUCtlVal: 1 }, 'the page names itself');
    await waitFor('keyboard and mouse given (156)', () => jsonFrames(otherControl.received).find((m) =>
      m.message.type === 156 && m.message.KBMCtrlVal === 1), stepMs);
    await other.waitForFunction(() => document.getElementById('view-only').hidden &&
      document.getElementById('take-control').hidden, null, { timeout: stepMs });
    const before = typedText(xev.output).length;
    await other.keyboard.type('kbm 42');
    await waitFor('the text in the desktop\'s program', () => typedText(xev.output).slice(before) === 'kbm 42', stepMs);
  });
}

const pasteBit = 0x100;
const copyBit = 0x200;
const { reason: clipboardTools } = await missingPrerequisites(['useradd', 'userdel']);
const clipboardMissing = clipboardTools ??
  (process.getuid() !== 0 ? 'needs root to run the user-space server as a console user of its own' : null);

/** Whether the page shows "Copy from desktop" and "Paste to desktop". */
function clipboardShown(page) {
  return page.evaluate(() => ['copy-from-desktop', 'paste-to-desktop'].map((id) => !document.getElementById(id).hidden));
}

stagedTest('copy and paste are offered only on the page that holds keyboard and mouse', clipboardMissing, 240_000,
  async (world) => {
    const user = makeUser(world.tmp);
    try {
      world.prepareBundle({ username, password, commonName,
        serverSettings: '\n    <LocalHostAccessLimited>false</LocalHostAccessLimited>' });
      await startConsoleDesktop(world, user);
      world.step('signing in: the first page holds keyboard and mouse');
      const { context, page: holder, sockets } = await openDesk(world, playwright,
        { username, password, viewport: { width: 1280, height: 800 }, timeout: stepMs });
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `https://127.0.0.1:${world.port}` });
      assert.equal((await settled(holder, await controlSocket(sockets))).viewOnly, false, 'the first page holds them');
      await holder.waitForFunction(() => !document.getElementById('copy-from-desktop').hidden &&
        !document.getElementById('paste-to-desktop').hidden, null, { timeout: stepMs });

      world.step('a second page of the sign-in only views');
      const viewer = await context.newPage();
      const viewerSockets = recordSockets(viewer);
      await viewer.goto(`https://127.0.0.1:${world.port}/tessel-desk.html`);
      const viewerControl = await controlSocket(viewerSockets);
      await settled(viewer, viewerControl);
      await viewer.waitForFunction(() => !document.getElementById('view-only').hidden, null, { timeout: stepMs });
      const offered = jsonFrames(viewerControl.received).filter((m) => m.message.type === 101).at(-1).message;
      assert.equal(offered.SvrPFeatures & (copyBit | pasteBit), copyBit | pasteBit,
        `the server offers this client copy and paste: ${offered.SvrPFeatures}`);
      assert.deepEqual(await clipboardShown(viewer), [false, false], 'no dead Copy or Paste on the page that views');
      assert.deepEqual(await clipboardShown(holder), [true, true], 'the holder keeps them');

      world.step('Ctrl+V on the page that views');
      await viewer.evaluate(() => navigator.clipboard.writeText('not for the desktop'));
      await viewer.locator('#displays').focus();
      await viewer.keyboard.press('Control+KeyV');
      // The V's release goes out after the browser's paste event.
      await waitFor('the V\'s release', () => jsonFrames(viewerControl.sent).find((m) => m.message.type === 2 &&
        m.message.C === 'KeyV' && m.message.Evt === 'keyup'), stepMs);
      assert.deepEqual(jsonFrames(viewerControl.sent).filter((m) => m.message.type === 105), [], 'no text sent');

      world.step('the second page takes keyboard and mouse');
      await viewer.locator('#take-control').click();
      await waitFor('keyboard and mouse given (156)', () => jsonFrames(viewerControl.received).find((m) =>
        m.message.type === 156 && m.message.KBMCtrlVal === 1), stepMs);
      await viewer.waitForFunction(() => !document.getElementById('copy-from-desktop').hidden &&
        !document.getElementById('paste-to-desktop').hidden, null, { timeout: stepMs });
      await holder.waitForFunction(() => document.getElementById('copy-from-desktop').hidden &&
        document.getElementById('paste-to-desktop').hidden, null, { timeout: stepMs });
    } catch (error) {
      printUserSpaceLogs(world);
      throw error;
    } finally {
      user.remove();
    }
  });

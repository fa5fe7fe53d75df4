// End to end: the staged server on a private Xvfb display with an X client
// (xev) that has the keyboard, and headless Chromium signed in on the main
// page. Keys typed on the page go to the server as key messages and arrive
// in the X client as the text typed, in a US and then (switched while the
// server runs) a German layout; a page that goes away while it holds Shift
// and a letter leaves no key down.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';

import { jsonFrames, openDesk } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;

// xev (x11-utils) is the X client; setxkbmap (x11-xkb-utils) switches layouts.
const { reason: missing, playwright } = await missingPrerequisites(['xev', 'setxkbmap']);

/** An xev on the whole screen (under the pointer, so it has the keyboard), and what it reads. */
function startXev(display) {
  const child = spawn('xev', ['-geometry', '1280x800+0+0', '-event', 'keyboard'],
    { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'pipe'] });
  const reader = { child, output: '' };
  child.stdout.on('data', (chunk) => { reader.output += chunk; });
  return reader;
}

/** The characters of the key presses xev read, in order. */
function typedText(reader) {
  let text = '';
  for (const block of reader.output.split(/\n(?=\S)/)) {
    if (!block.startsWith('KeyPress')) continue;
    const found = block.match(/XLookupString gives \d+ bytes: (?:\([0-9a-f ]+\) )?"([^"]*)"/);
    if (found) text += found[1];
  }
  return text;
}

/** X keycodes of the key releases xev read. */
function releasedKeycodes(reader) {
  return [...reader.output.matchAll(/KeyRelease event,[^]*?keycode (\d+)/g)].map((m) => Number(m[1]));
}

function setLayout(display, layout) {
  const result = spawnSync('setxkbmap', ['-layout', layout], { env: { ...process.env, DISPLAY: display } });
  assert.equal(result.status, 0, `setxkbmap ${layout} failed`);
}

async function typeOnPage(world, playwright) {
  world.step('copying the bundle');
  // The browser on this machine gets keyboard-and-mouse access.
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <Keyboard><LocalhostAutoAssign>true</LocalhostAutoAssign></Keyboard>` });
  world.step('starting Xvfb with a US layout');
  await world.startDisplay();
  setLayout(world.display, 'us');
  const xev = startXev(world.display);
  try {
    await waitFor('xev to map its window', () => xev.output.includes('MapNotify') || xev.output.length > 0 ||
      xev.child.exitCode === null, stepMs);
    world.step(`starting the server on display ${world.display}`);
    await world.startServer();
    world.step('signing in');
    const { page, sockets, context } = await openDesk(world, playwright,
      { username, password, viewport: { width: 960, height: 640 }, timeout: stepMs });
    const control = await waitFor('the control WebSocket',
      () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')), stepMs);
    const fromPage = (type) => jsonFrames(control.sent).filter((m) => m.message.type === type);
    const fromServer = (type) => jsonFrames(control.received).filter((m) => m.message.type === type);
    await waitFor('the client information (11)', () => fromPage(11)[0], stepMs);

    world.step('typing in the US layout');
    await page.keyboard.type('Hello, World 42!');
    await waitFor('the text in the X client', () => typedText(xev) === 'Hello, World 42!', stepMs);
    const shifted = fromPage(2).find((m) => m.message.K === 'H' && m.message.Evt === 'keydown');
    assert.ok(shifted, 'the page sends key messages');
    assert.deepEqual([shifted.message.C, shifted.message.KU16, shifted.message.OS], ['KeyH', 72, 'Linux'],
      `code, UTF-16 unit and client OS: ${shifted.text}`);

    world.step('switching the desktop to a German layout while the server runs');
    setLayout(world.display, 'de');
    await waitFor('the keyboard-layout message (104)', () => fromServer(104)[0], stepMs);
    const before = typedText(xev).length;
    // A US client's y and z, and @, which German types with AltGr.
    await page.keyboard.type('yz@');
    await waitFor('the German text in the X client', () => typedText(xev).slice(before) === 'yz@', stepMs);

    world.step('leaving while Shift and a letter are held');
    await page.keyboard.down('Shift');
    await page.keyboard.down('KeyA');
    await waitFor('the held letter in the X client', () => typedText(xev).endsWith('A'), stepMs);
    const released = releasedKeycodes(xev).length;
    await context.close();
    // Shift (50) and the letter's key (38) go up when the server drops the client.
    await waitFor('the held keys to be released', () => {
      const codes = releasedKeycodes(xev).slice(released);
      return codes.includes(50) && codes.includes(38);
    }, stepMs);
  } finally {
    xev.child.kill('SIGKILL');
  }
}

stagedTest('keys typed on the main page arrive in an X client on the server\'s display', missing, 220_000, (world) => typeOnPage(world, playwright));

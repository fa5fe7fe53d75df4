// End to end: the staged server on a private Xvfb display with an X client
// (xev) that has the keyboard, and headless Chromium signed in on the main
// page. Keys typed on the page go to the server as key messages and arrive
// in the X client as the text typed, in a US and then (switched while the
// server runs) a German layout; the key events a German and a French
// keyboard give the browser (their codes, key values, dead keys and AltGr)
// arrive as the characters typed where the desktop's layout has them; a key
// held with the browser's repeats types once per keydown; a page that goes
// away while it holds Shift and a letter leaves no key down; a page that
// reports a Mac types Option's characters without Alt and Option with an
// arrow key as Alt.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';

import { jsonFrames, openDesk, recordSockets, submitSignIn } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;

// xev (x11-utils) is the X client; setxkbmap (x11-xkb-utils) switches layouts.
const { reason: missing, playwright } = await missingPrerequisites(['xev', 'setxkbmap']);

/** An xev on the whole screen (under the pointer, so it has the keyboard), and what it reads. */
function startXev(display) {
  // A UTF-8 locale: xev's input method composes dead keys and gives UTF-8.
  const child = spawn('xev', ['-geometry', '1280x800+0+0', '-event', 'keyboard'],
    { env: { ...process.env, DISPLAY: display, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' }, stdio: ['ignore', 'pipe', 'pipe'] });
  const reader = { child, output: '' };
  child.stdout.on('data', (chunk) => { reader.output += chunk; });
  return reader;
}

/** The text of the key presses xev read, in order, as its input method composed it (UTF-8). */
function typedText(reader) {
  let text = '';
  for (const block of reader.output.split(/\n(?=\S)/)) {
    // A press the input method took (a dead key, or the key it composes
    // with) gives no text of its own; the composed character follows.
    if (!block.startsWith('KeyPress') || block.includes('XFilterEvent returns: True')) continue;
    const found = block.match(/XmbLookupString gives \d+ bytes: \(([0-9a-f ]+)\)/);
    if (found) text += Buffer.from(found[1].trim().split(/\s+/).map((h) => parseInt(h, 16))).toString('utf8');
  }
  return text;
}

// Key strokes as a client keyboard gives them to the browser: [code, key
// value, modifier held, what a US desktop types]. The modifier is "shift"
// or "altgr" (the AltGr key); a key value "Dead" is a dead key, which the
// next stroke completes. The keypad's decimal key types the client's
// character, which differs between layouts. A character the US layout
// lacks is typed there as the key at the code's place, as a keyboard of
// that layout would on a US desktop; the German layout has every character
// used here.
const clientLayouts = {
  de: [
    ['KeyY', 'z'], ['KeyZ', 'y'], ['KeyY', 'Z', 'shift'], ['Digit7', '/', 'shift'], ['KeyQ', '@', 'altgr'],
    ['Semicolon', '\u00f6', null, ';'], ['Quote', '\u00e4', null, "'"], ['BracketLeft', '\u00fc', null, '['],
    ['Minus', '\u00df', null, '-'], ['KeyE', '\u20ac', 'altgr', 'e'], ['Equal', 'Dead'], ['KeyE', '\u00e9', null, 'e'],
    ['NumpadDecimal', ','], ['Numpad5', '5'],
  ],
  fr: [
    ['KeyQ', 'a'], ['KeyA', 'q'], ['KeyW', 'z'], ['Semicolon', 'm'], ['Digit1', '&'], ['Digit1', '1', 'shift'],
    ['Digit0', '@', 'altgr'], ['Digit2', '\u00e9', null, '2'], ['Digit7', '\u00e8', null, '7'],
    ['Quote', '\u00f9', null, "'"], ['KeyE', '\u20ac', 'altgr', 'e'], ['BracketLeft', 'Dead', 'shift'],
    ['KeyU', '\u00fc', null, 'u'], ['NumpadDecimal', '.'],
  ],
};

/** What the strokes type on a desktop of the layout. */
function expectedText(strokes, desktopLayout) {
  return strokes.filter(([, key]) => key !== 'Dead')
    .map(([, key, , onUs]) => (desktopLayout === 'us' && onUs !== undefined ? onUs : key)).join('');
}

/** Types the strokes through Chromium's input as the client keyboard gives them. */
async function typeStrokes(cdp, strokes) {
  const modifierKeys = { shift: ['ShiftLeft', 'Shift', 8], altgr: ['AltRight', 'AltGraph', 0] };
  for (const [code, key, held] of strokes) {
    const [heldCode, heldKey, modifiers] = held ? modifierKeys[held] : [null, null, 0];
    if (held) await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', code: heldCode, key: heldKey, modifiers });
    const text = key.length === 1 ? key : undefined;
    await cdp.send('Input.dispatchKeyEvent', { type: text ? 'keyDown' : 'rawKeyDown', code, key, text, modifiers });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', code, key, modifiers });
    if (held) await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', code: heldCode, key: heldKey, modifiers: 0 });
  }
}

/** Types every client layout's strokes and waits for what the desktop's layout makes of them. */
async function typeClientLayouts(world, page, xev, desktopLayout, keyMessages) {
  const cdp = await page.context().newCDPSession(page);
  for (const [name, strokes] of Object.entries(clientLayouts)) {
    world.step(`typing with a ${name} client keyboard on the ${desktopLayout} desktop`);
    const before = typedText(xev).length;
    const sentBefore = keyMessages().length;
    await typeStrokes(cdp, strokes);
    const expected = expectedText(strokes, desktopLayout);
    try {
      await waitFor(`"${expected}" in the X client`, () => typedText(xev).slice(before) === expected, stepMs);
    } catch {
      const sent = keyMessages().slice(sentBefore).map(({ message: m }) => `${m.Evt} ${m.C} ${m.K} ${m.Mods}`);
      assert.equal(typedText(xev).slice(before), expected,
        `a ${name} client keyboard on the ${desktopLayout} desktop; key messages:\n${sent.join('\n')}`);
    }
  }
  await cdp.detach();
}

/** Every key press and release xev read, in order: { press, keysym (name), state }. */
function keyEvents(reader) {
  const event = /(KeyPress|KeyRelease) event,[^]*?state (0x[0-9a-f]+), keycode \d+ \(keysym 0x[0-9a-f]+, (\w+)\)/g;
  return [...reader.output.matchAll(event)]
    .map((m) => ({ press: m[1] === 'KeyPress', state: Number(m[2]), keysym: m[3] }));
}

/** The X modifier states of the presses of a keysym (by name) that xev read. */
function pressStates(reader, keysym) {
  return keyEvents(reader).filter((e) => e.press && e.keysym === keysym).map((e) => e.state);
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
  // The browser on this machine gets keyboard-and-mouse access. No grace for
  // a holder whose page went: a closing browser may end the first page's
  // connection without the closing handshake, which counts as a page lost
  // and would keep keyboard and mouse from the Mac page's new sign-in.
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <Keyboard><LocalhostAutoAssign>true</LocalhostAutoAssign></Keyboard>
    <MultiUser><KeyboardMouseGrace>0</KeyboardMouseGrace></MultiUser>` });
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

    await typeClientLayouts(world, page, xev, 'us', () => fromPage(2));

    world.step('Alt with a letter');
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyG');
    await page.keyboard.up('Alt');
    // Alt reaches the desktop as Alt (Mod1, 0x8), not as the third level (Mod5, 0x80).
    await waitFor('the press of g in the X client', () => pressStates(xev, 'g').length > 0, stepMs);
    const altG = pressStates(xev, 'g')[0];
    assert.equal(altG & 0x88, 0x8, `state of Alt-g: 0x${altG.toString(16)}`);

    world.step('a held key that the browser repeats');
    // Every keydown after the first is the browser's repeat (playwright sets
    // "repeat" on them); each types one more x, as a held key does locally.
    const keydownsOf = (code) =>
    fromPage(2).filter((m) => m.message.Evt === 'keydown' && m.message.C === code).length;
    const beforeHeld = typedText(xev).length;
    const sentBeforeHeld = keydownsOf('KeyX');
    await page.evaluate(() => {
      window.xRepeats = 0;
      window.addEventListener('keydown', (event) => {
        if (event.code === 'KeyX' && event.repeat) window.xRepeats += 1;
      }, true);
    });
    for (let i = 0; i < 12; i += 1) await page.keyboard.down('x');
    await page.keyboard.up('x');
    assert.equal(await page.evaluate(() => window.xRepeats), 11, 'the page saw the browser\'s repeats');
    await waitFor('the twelve keydowns on the control socket',
      () => keydownsOf('KeyX') - sentBeforeHeld === 12, stepMs);
    await waitFor('twelve x in the X client', () => typedText(xev).slice(beforeHeld) === 'x'.repeat(12), stepMs);
    // A held Shift's repeats press it once: after its release a letter is lower case.
    for (let i = 0; i < 5; i += 1) await page.keyboard.down('Shift');
    await page.keyboard.up('Shift');
    await page.keyboard.press('KeyY');
    await waitFor('y after the held Shift', () => typedText(xev).slice(beforeHeld) === `${'x'.repeat(12)}y`, stepMs);

    world.step('switching the desktop to a German layout while the server runs');
    setLayout(world.display, 'de');
    await waitFor('the keyboard-layout message (104)', () => fromServer(104)[0], stepMs);
    const before = typedText(xev).length;
    // A US client's y and z, and @, which German types with AltGr.
    await page.keyboard.type('yz@');
    await waitFor('the German text in the X client', () => typedText(xev).slice(before) === 'yz@', stepMs);
    await typeClientLayouts(world, page, xev, 'de', () => fromPage(2));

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

    await optionOnAMacPage(world, playwright, xev);
  } finally {
    xev.child.kill('SIGKILL');
  }
}

/**
 * A page that reports a Mac, on the German desktop: Option choosing € and @
 * sends no Alt to the desktop; Option with an arrow key arrives as Alt.
 */
async function optionOnAMacPage(world, playwright, xev) {
  world.step('a page that reports a Mac');
  const context = await world.launchBrowser(playwright);
  await context.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });
    Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => undefined });
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const sockets = recordSockets(page);
  await page.goto(`https://127.0.0.1:${world.port}/`);
  // The browser's profile may still hold the sign-in of the page before.
  await page.locator('#signin-form, body#desk-page').first().waitFor({ timeout: stepMs });
  if (await page.locator('#signin-form').count() > 0) {
    const accepted = await submitSignIn(page, username, password, stepMs);
    assert.equal(accepted.status(), 200, 'sign-in of the Mac page');
    await page.locator('body#desk-page').waitFor({ timeout: stepMs });
  }
  const control = await waitFor('the Mac page\'s control WebSocket',
    () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')), stepMs);
  const keyMessages = () => jsonFrames(control.sent).filter((m) => m.message.type === 2);
  await waitFor('the Mac page\'s client information (11)',
    () => jsonFrames(control.sent).find((m) => m.message.type === 11), stepMs);

  world.step('Option with €, @ and an arrow key from the Mac page');
  const cdp = await page.context().newCDPSession(page);
  const seenBefore = keyEvents(xev).length;
  const key = (type, code, keyValue, modifiers, text) =>
    cdp.send('Input.dispatchKeyEvent', { type, code, key: keyValue, modifiers, text });
  await key('rawKeyDown', 'AltLeft', 'Alt', 1);
  for (const [code, keyValue] of [['KeyE', '\u20ac'], ['KeyL', '@']]) {
    await key('keyDown', code, keyValue, 1, keyValue);
    await key('keyUp', code, keyValue, 1);
  }
  await key('rawKeyDown', 'ArrowLeft', 'ArrowLeft', 1);
  await key('keyUp', 'ArrowLeft', 'ArrowLeft', 1);
  await key('keyUp', 'AltLeft', 'Alt', 0);
  await cdp.detach();
  const seen = () => keyEvents(xev).slice(seenBefore);
  await waitFor('Option released in the X client',
    () => seen().some((e) => !e.press && /^(Alt|Meta)_/.test(e.keysym)), stepMs);
  const sent = keyMessages().filter((m) => m.message.Evt === 'keydown');
  assert.ok(sent.length >= 4 && sent.every((m) => m.message.OS === 'MacOS'),
    `the page is a Mac: ${sent.map((m) => m.text)}`);
  const events = seen().map((e) => `${e.press ? '+' : '-'}${e.keysym}`);
  const first = (name) => events.indexOf(`+${name}`);
  assert.ok(first('EuroSign') >= 0 && first('at') > first('EuroSign') && first('Left') > first('at'),
    `€, @ and Left arrive in order: ${events.join(' ')}`);
  assert.ok(!events.slice(0, first('at')).some((e) => /^[+-](Alt|Meta)_/.test(e)),
    `no Alt press or release before € and @: ${events.join(' ')}`);
  assert.ok(events.slice(first('at'), first('Left')).includes('+Alt_L'),
    `Alt goes down for the arrow: ${events.join(' ')}`);
  const left = keyEvents(xev).slice(seenBefore).find((e) => e.press && e.keysym === 'Left');
  assert.equal(left.state & 0x8, 0x8, `the arrow carries Alt: state 0x${left.state.toString(16)}`);
  await context.close();
}

stagedTest('keys typed on the main page arrive in an X client on the server\'s display', missing, 220_000, (world) => typeOnPage(world, playwright));

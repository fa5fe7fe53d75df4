// End to end: the pointer. Headless Chromium signed in on the main page of
// the staged server; a test window (xev) on the server's Xvfb display. A
// click, a drag and a wheel step on the canvas, where it shows the window,
// must reach that window as X button events at the same screen point; the
// server's cursor image arrives as a .cur file served over HTTPS. Then a
// table of window shapes (wider, taller and of the picture's own shape, at
// device pixel ratios 1 and 2): the page letterboxes the picture, and a
// click on a point of the drawn picture lands on that desktop pixel. A
// touchpad's many small wheel steps scroll an xterm's history as far as a
// mouse wheel's few big ones of the same sum.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { jsonFrames, openDesk } from './support/desk-page.mjs';
import { startPointerWindow, xEvents } from './support/x-events.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;
// The window the clicks aim at, in screen coordinates.
const target = { x: 400, y: 300, width: 240, height: 160 };
// Canvas to screen and back: the stream may be scaled, so a point may land
// one or two screen pixels off.
const slack = 3;
// The window shapes: the page's size in CSS pixels ("exact" gives the
// displays the desktop's own shape) and its device pixel ratio.
const shapes = [
  { name: 'wide', width: 1500, height: 520, ratio: 1 },
  { name: 'tall', width: 520, height: 1000, ratio: 1 },
  { name: 'exact', width: 960, height: 'exact', ratio: 1 },
  { name: 'wide', width: 1500, height: 520, ratio: 2 },
  { name: 'tall', width: 520, height: 1000, ratio: 2 },
  { name: 'exact', width: 960, height: 'exact', ratio: 2 },
];
// Desktop points in the test window, near opposite corners.
const aims = [[target.x + 7, target.y + 9], [target.x + target.width - 9, target.y + target.height - 7]];

// The xterm whose history the wheel scrolls, right of the test window.
const xtermTitle = 'tessel-e2e-scrolling';
const xtermAt = { x: 700, y: 80 };

const { reason: missing, playwright } = await missingPrerequisites(['xev', 'xterm', 'xwininfo', 'ffmpeg']);

const title = 'clicks, drags and wheel steps on the canvas reach an X window at the same screen point';
stagedTest(title, missing, 220_000, pointAndClick);

function near(point, x, y) {
  return point && Math.abs(point[0] - x) <= slack && Math.abs(point[1] - y) <= slack;
}

async function pointAndClick(world) {
  // A browser on this machine gets keyboard and mouse control only when the
  // server hands it out to local clients.
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <Keyboard><LocalhostAutoAssign>true</LocalhostAutoAssign></Keyboard>` });
  const xev = await startPointerWindow(world, target, stepMs);
  const screen = { width: 1280, height: 800 };
  world.step(`starting the server on display ${world.display}`);
  await world.startServer();

  world.step('signing in');
  const { page, sockets } = await openDesk(world, playwright,
    { username, password, viewport: { width: 960, height: 640 }, timeout: stepMs });
  const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')),
    stepMs);
  const fromServer = (type) => jsonFrames(control.received).filter((m) => m.message.type === type);
  const fromPage = (type) => jsonFrames(control.sent).filter((m) => m.message.type === type);
  await waitFor('the video parameters (102)', () => fromServer(102).find((m) => m.message.session === 0), stepMs);
  const canvas = page.locator('canvas.display[data-display="0"]');
  await canvas.waitFor({ timeout: stepMs });
  // The bar's words change until the page shows the picture ("waiting for
  // the picture", then "connected") and the client list (154) names the
  // participants; at 960 px the bar can take two lines before that, which
  // moves the canvas: aim once both are in.
  await waitFor('the client list (154)', () => fromServer(154).length > 0, stepMs);
  await waitFor('the page connected', async () =>
    (await page.locator('#connection-state').textContent()) === 'connected', stepMs);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const box = await canvas.boundingBox();
  const picture = await canvas.evaluate((c) => ({ width: c.width, height: c.height }));
  // The page point that shows screen point (x, y).
  const pagePoint = (x, y) => letterboxed(box, picture, screen, x, y);

  world.step('clicking in the test window');
  const [cx, cy] = [target.x + 60, target.y + 50];
  await page.mouse.move(...pagePoint(cx, cy));
  await page.mouse.down();
  await page.mouse.up();
  const press = await waitFor('a ButtonPress in the test window',
    () => xEvents(xev.output).find((e) => e.kind === 'ButtonPress' && e.button === 1), stepMs);
  assert.ok(near(press.root, cx, cy), `pressed at ${JSON.stringify(press.root)}, aimed at ${cx},${cy}`);
  await waitFor('its ButtonRelease', () => xEvents(xev.output).find((e) => e.kind === 'ButtonRelease' && e.button === 1),
    stepMs);
  // The browser reports the frames the page sent on its own channel, which
  // can lag behind the X event under load.
  const sentDown = await waitFor('the page\'s mousedown among the frames it sent',
    () => fromPage(1).find((m) => m.message.Evt === 'mousedown'), stepMs);
  assert.equal(sentDown.message.session, 0);
  assert.equal(sentDown.message.Btn, 0, 'left is button 0 on the wire');
  assert.equal(typeof sentDown.message.DY, 'string', 'DY travels as text');

  world.step('dragging with the right button');
  const [dx, dy] = [target.x + 150, target.y + 110];
  await page.mouse.down({ button: 'right' });
  await page.mouse.move(...pagePoint(dx, dy), { steps: 4 });
  await page.mouse.up({ button: 'right' });
  const release = await waitFor('the right button released at the end of the drag',
    () => xEvents(xev.output).find((e) => e.kind === 'ButtonRelease' && e.button === 3), stepMs);
  assert.ok(near(release.root, dx, dy), `released at ${JSON.stringify(release.root)}, dragged to ${dx},${dy}`);
  const dragged = xEvents(xev.output).filter((e) => e.kind === 'MotionNotify');
  assert.ok(dragged.some((e) => near(e.root, dx, dy)), `the pointer moved to the drag's end: ${JSON.stringify(dragged.slice(-3))}`);

  world.step('one wheel step down');
  await page.mouse.wheel(0, 100);
  await waitFor('a wheel-down click (button 5)', () => xEvents(xev.output).find((e) => e.kind === 'ButtonPress' && e.button === 5),
    stepMs);
  assert.equal(xEvents(xev.output).filter((e) => e.kind === 'ButtonPress' && e.button === 4).length, 0, 'no wheel-up click');

  await scrollXtermHistory(world, page, xev, pagePoint, fromPage);

  world.step('fetching the server\'s cursor image');
  const cursor = await waitFor('a cursor file name (121)',
    () => fromServer(121).find((m) => /^[0-9a-f]{1,7}\.cur$/.test(m.message.LCUrl)), stepMs);
  const reply = await page.evaluate(async (name) => {
    const answer = await fetch(`/cursors/${name}`, { credentials: 'same-origin' });
    return { status: answer.status, bytes: Array.from(new Uint8Array(await answer.arrayBuffer())) };
  }, cursor.message.LCUrl);
  assert.equal(reply.status, 200, `cursor file served: ${cursor.message.LCUrl}`);
  const file = Buffer.from(reply.bytes);
  const [width, height] = [file[6] || 256, file[7] || 256];
  assert.deepEqual([file.readUInt16LE(2), file.readUInt16LE(4)], [2, 1], 'one cursor image');
  assert.equal(file.length, 62 + width * height * 4 + 4 * Math.ceil(width / 32) * height, 'a 32-bit image and its mask');
  assert.equal(file.readInt32LE(30), 2 * height);
  await clickInShapes(world, page, canvas, xev, screen);

  assert.match(await canvas.evaluate((c) => c.style.cursor), new RegExp(`/cursors/${cursor.message.LCUrl.replace('.', '\\.')}`),
    'the canvas shows the server\'s cursor');
}

/**
 * An xterm with 300 lines of history: line n is n % 64 + 1 cells of reverse
 * video, so the length of the top line's dark run tells which line shows.
 */
function startScrollingXterm(world) {
  const lines = 'BEGIN { for (i = 1; i <= 300; i++) printf "\\033[7m%s\\033[0m\\n", sprintf("%" (i % 64 + 1) "s", "") }';
  return world.startOnDisplay('xterm', 'xterm', ['-T', xtermTitle, '-fn', 'fixed', '-geometry',
    `80x24+${xtermAt.x}+${xtermAt.y}`, '-e', 'sh', '-c', 'awk "$0"; exec sleep 1000000', lines]);
}

/** The window's area on the screen (inside its border), from xwininfo. */
function windowArea(world, title) {
  const text = execFileSync('xwininfo', ['-name', title], { env: { ...process.env, DISPLAY: world.display },
    encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const number = (label) => Number(text.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return { x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'), width: number('Width'),
    height: number('Height') };
}

/** The dark runs (pixels) of the area's first three text lines, top down, from the screen. */
function topRuns(world, area) {
  const raw = execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', `${area.width}x${area.height}`,
    '-i', `${world.display}+${area.x},${area.y}`, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'gray', 'pipe:1'],
  { env: { ...process.env, DISPLAY: world.display }, maxBuffer: 1 << 24, stdio: ['ignore', 'pipe', 'ignore'] });
  const runs = [];
  let previous = 0;
  for (let y = 0; y < area.height && runs.length < 3; ++y) {
    let dark = 0;
    // Off the window's edges, where its border may be dark.
    for (let x = 3; x < area.width - 3; ++x) dark += raw[y * area.width + x] < 128 ? 1 : 0;
    // A dark row all across is a border, not text.
    if (dark > 0 && dark < area.width - 6 && dark !== previous) runs.push(dark);
    previous = dark;
  }
  return runs;
}

async function scrollXtermHistory(world, page, xev, pagePoint, fromPage) {
  world.step('an xterm with a history');
  startScrollingXterm(world);
  const area = await waitFor('the xterm\'s window', () => { try { return windowArea(world, xtermTitle); } catch { return null; } },
    stepMs);
  // Neighbouring lines differ by one cell (or by 63 where the count wraps).
  // The history written: the same three lines in two looks a moment apart.
  let seen = '';
  const bottom = await waitFor('the xterm\'s last lines', () => {
    const runs = topRuns(world, area);
    const same = runs.length === 3 && String(runs) === seen;
    seen = String(runs);
    return same ? runs : null;
  }, stepMs, 300);
  const cell = Math.min(Math.abs(bottom[1] - bottom[0]), Math.abs(bottom[2] - bottom[1]));
  assert.ok(cell > 0, `a cell is some pixels wide: ${bottom}`);
  // Lines the view shows above the end of the history.
  const scrolledBack = () => {
    const runs = topRuns(world, area);
    return runs.length ? (((bottom[0] - runs[0]) / cell) % 64 + 64) % 64 : -1;
  };
  const over = pagePoint(xtermAt.x + 200, xtermAt.y + 150);
  let marks = 0;
  // Wheel steps over the xterm; then a move onto the test window, which the
  // server posts after them: once xev has it, the xterm has had every click.
  const wheelSteps = async (steps, deltaY, expected) => {
    await page.mouse.move(...over);
    for (let i = 0; i < steps; ++i) await page.mouse.wheel(0, deltaY);
    const moves = () => xEvents(xev.output).filter((e) => e.kind === 'MotionNotify').length;
    const movesBefore = moves();
    await page.mouse.move(...pagePoint(target.x + 20, target.y + 20 + (++marks % 2) * 10));
    await waitFor('the move after the wheel steps', () => moves() > movesBefore, stepMs);
    // What is expected, the same in two looks a moment apart (the xterm has
    // drawn it); else what shows when the wait is over.
    let last = null;
    try {
      return await waitFor('the xterm to scroll as expected', () => {
        const now = scrolledBack();
        const settled = now === last && expected(now);
        last = now;
        return settled ? { lines: now } : null;
      }, stepMs, 300);
    } catch {
      return { lines: scrolledBack() };
    }
  };
  const wheelSent = () => fromPage(1).filter((m) => m.message.Evt === 'wheel').map((m) => Number(m.message.DY));

  world.step('three wheel notches up over the xterm');
  const notches = (await wheelSteps(3, -100, (lines) => lines > 0)).lines;
  assert.ok(notches > 0, 'three notches scroll the history');
  world.step('three notches down again');
  assert.equal((await wheelSteps(3, 100, (lines) => lines === 0)).lines, 0, 'back at the end of the history');

  world.step('a touchpad\'s 150 steps of 2 pixels up over the xterm');
  const before = wheelSent().length;
  const small = (await wheelSteps(150, -2, (lines) => Math.abs(lines - notches) <= 1)).lines;
  assert.ok(Math.abs(small - notches) <= 1,
    `150 steps of 2 pixels scroll as far as 3 of 100: ${small} lines and ${notches} lines`);
  const sent = wheelSent().slice(before);
  assert.ok(sent.every((dy) => dy % 3 === 0 && dy < 0), `the page sends whole multiples of 3: ${sent}`);
  // What was left over before and is left over now: less than 3 each.
  assert.ok(Math.abs(sent.reduce((a, b) => a + b, 0) + 300) <= 4, `the small steps add up: ${sent}`);
}

/**
 * The page point that shows the centre of desktop pixel (x, y) when the page
 * draws the picture letterboxed into the canvas's box (object-fit: contain).
 */
function letterboxed(box, picture, screen, x, y) {
  const scale = Math.min(box.width / picture.width, box.height / picture.height);
  const left = box.x + (box.width - picture.width * scale) / 2;
  const top = box.y + (box.height - picture.height * scale) / 2;
  return [left + ((x + 0.5) * picture.width * scale) / screen.width, top + ((y + 0.5) * picture.height * scale) / screen.height];
}

async function clickInShapes(world, page, canvas, xev, screen) {
  const cdp = await page.context().newCDPSession(page);
  const presses = () => xEvents(xev.output).filter((e) => e.kind === 'ButtonPress' && e.button === 1);
  const missed = [];
  for (const shape of shapes) {
    const resize = async (height) => {
      await cdp.send('Emulation.setDeviceMetricsOverride',
        { width: shape.width, height, deviceScaleFactor: shape.ratio, mobile: false });
      await waitFor('the page to take the size', () => page.evaluate(([w, h, r]) => window.innerWidth === w &&
        window.innerHeight === h && window.devicePixelRatio === r, [shape.width, height, shape.ratio]), stepMs);
    };
    let height = shape.height;
    if (height === 'exact') {
      // The displays get the rest of the window between the bar (whose
      // height depends on the width) with the notices and the control
      // messages' line.
      await resize(800);
      const around = await page.locator('#displays').evaluate((e) =>
        e.getBoundingClientRect().top + window.innerHeight - e.getBoundingClientRect().bottom);
      height = Math.round(around + (shape.width * screen.height) / screen.width);
    }
    world.step(`window ${shape.name} ${shape.width}x${height} at device pixel ratio ${shape.ratio}`);
    await resize(height);
    const box = await canvas.boundingBox();
    const picture = await canvas.evaluate((c) => ({ width: c.width, height: c.height }));
    if (shape.name === 'exact') {
      assert.ok(Math.abs(box.width / box.height - screen.width / screen.height) < 0.01,
        `the exact window gives the canvas the desktop's shape: ${JSON.stringify(box)}`);
    }
    for (const [x, y] of aims) {
      const before = presses().length;
      await page.mouse.move(...letterboxed(box, picture, screen, x, y));
      await page.mouse.down();
      await page.mouse.up();
      const press = await waitFor(`the click at ${x},${y}`, () => presses()[before], stepMs);
      const off = [press.root[0] - x, press.root[1] - y];
      if (Math.abs(off[0]) > 1 || Math.abs(off[1]) > 1) missed.push(`${shape.name}@${shape.ratio}: aimed ${x},${y} got ${press.root}`);
    }
  }
  await cdp.send('Emulation.clearDeviceMetricsOverride');
  assert.deepEqual(missed, [], 'every click lands within one desktop pixel');
}

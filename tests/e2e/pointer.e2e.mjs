// End to end: the pointer. Headless Chromium signed in on the main page of
// the staged server; a test window (xev) on the server's Xvfb display. A
// click, a drag and a wheel step on the canvas, where it shows the window,
// must reach that window as X button events at the same screen point; the
// server's cursor image arrives as a .cur file served over HTTPS. Then a
// table of window shapes (wider, taller and of the picture's own shape, at
// device pixel ratios 1 and 2): the page letterboxes the picture, and a
// click on a point of the drawn picture lands on that desktop pixel.
import { test } from 'node:test';
import assert from 'node:assert/strict';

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

const { reason: missing, playwright } = await missingPrerequisites(['xev']);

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
  const sentDown = fromPage(1).find((m) => m.message.Evt === 'mousedown');
  assert.ok(sentDown, 'the page sent a mousedown');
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
      // The displays get the rest of the window below the bar (whose height
      // depends on the width) and the notices.
      await resize(800);
      const above = await page.locator('#displays').evaluate((e) => e.getBoundingClientRect().top);
      height = Math.round(above + (shape.width * screen.height) / screen.width);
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

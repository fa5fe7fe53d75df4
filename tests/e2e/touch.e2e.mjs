// End to end: touch on the main page. Headless Chromium with touch
// emulation (touch points sent through the DevTools protocol) signed in on
// the main page; a test window (xev) on the server's Xvfb display. A tap
// clicks where it touches; one finger dragging presses, moves and lets go;
// a drag the browser cancels lets go too; two fingers moving up turn the
// wheel down and press no button.
import assert from 'node:assert/strict';

import { jsonFrames, openDesk } from './support/desk-page.mjs';
import { startPointerWindow, xEvents } from './support/x-events.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;
const target = { x: 300, y: 200, width: 500, height: 400 };
const screen = { width: 1280, height: 800 };
// A touch lands on a whole page pixel, which covers more than one desktop pixel.
const slack = 3;

const { reason: missing, playwright } = await missingPrerequisites(['xev']);

function near(point, [x, y]) {
  return point && Math.abs(point[0] - x) <= slack && Math.abs(point[1] - y) <= slack;
}

stagedTest('taps click, one finger drags, a cancelled drag lets go, two fingers scroll', missing, 200_000, async (world) => {
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <Keyboard><LocalhostAutoAssign>true</LocalhostAutoAssign></Keyboard>` });
  const xev = await startPointerWindow(world, target, stepMs);
  world.step('starting the server');
  await world.startServer();
  world.step('signing in');
  const { page, sockets } = await openDesk(world, playwright,
    { username, password, viewport: { width: 1000, height: 700 }, timeout: stepMs });
  const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')),
    stepMs);
  await waitFor('the video parameters (102)', () => jsonFrames(control.received).find((m) => m.message.type === 102),
    stepMs);
  const canvas = page.locator('canvas.display[data-display="0"]');
  await canvas.waitFor({ timeout: stepMs });
  assert.equal(await canvas.evaluate((c) => getComputedStyle(c).touchAction), 'none', 'the canvas keeps its touches');

  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
  const box = await canvas.boundingBox();
  const scale = Math.min(box.width / screen.width, box.height / screen.height);
  const left = box.x + (box.width - screen.width * scale) / 2;
  const top = box.y + (box.height - screen.height * scale) / 2;
  // The page point over desktop point (x, y), as whole page pixels.
  const touchAt = ([x, y], id = 0) => ({ x: Math.round(left + (x + 0.5) * scale), y: Math.round(top + (y + 0.5) * scale), id });
  const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
  const count = (kind, button) => xEvents(xev.output).filter((e) => e.kind === kind && e.button === button).length;
  const nth = (kind, button, n) => xEvents(xev.output).filter((e) => e.kind === kind && e.button === button)[n];
  const path = async (from, to, steps, id = 0) => {
    for (let i = 1; i <= steps; ++i) {
      const at = [from[0] + ((to[0] - from[0]) * i) / steps, from[1] + ((to[1] - from[1]) * i) / steps];
      await touch('touchMove', [touchAt(at, id)]);
    }
  };

  world.step('a tap');
  const tapped = [target.x + 100, target.y + 80];
  await touch('touchStart', [touchAt(tapped)]);
  await touch('touchEnd', []);
  const press = await waitFor('the tap\'s press', () => nth('ButtonPress', 1, 0), stepMs);
  const release = await waitFor('the tap\'s release', () => nth('ButtonRelease', 1, 0), stepMs);
  assert.ok(near(press.root, tapped) && near(release.root, tapped),
    `the tap clicks where it touched (${tapped}): ${press.root} ${release.root}`);

  world.step('a one-finger drag');
  const [from, to] = [[target.x + 60, target.y + 60], [target.x + 300, target.y + 250]];
  await touch('touchStart', [touchAt(from)]);
  await path(from, to, 6);
  await touch('touchEnd', []);
  const dragPress = await waitFor('the drag\'s press', () => nth('ButtonPress', 1, 1), stepMs);
  const dragRelease = await waitFor('the drag\'s release', () => nth('ButtonRelease', 1, 1), stepMs);
  assert.ok(near(dragPress.root, from), `the drag presses where it starts (${from}): ${dragPress.root}`);
  assert.ok(near(dragRelease.root, to), `the drag lets go where it ends (${to}): ${dragRelease.root}`);

  world.step('a drag the browser cancels');
  const cancelledAt = [target.x + 200, target.y + 120];
  await touch('touchStart', [touchAt(from)]);
  await path(from, cancelledAt, 4);
  await touch('touchCancel', []);
  await waitFor('the cancelled drag\'s press', () => nth('ButtonPress', 1, 2), stepMs);
  await waitFor('the cancelled drag letting go', () => nth('ButtonRelease', 1, 2), stepMs);

  world.step('two fingers moving up');
  const pressesBefore = count('ButtonPress', 1);
  const pair = [[target.x + 150, target.y + 300], [target.x + 300, target.y + 300]];
  await touch('touchStart', [touchAt(pair[0], 0), touchAt(pair[1], 1)]);
  for (let i = 1; i <= 8; ++i) {
    const dy = -i * 25;
    await touch('touchMove', [touchAt([pair[0][0], pair[0][1] + dy], 0), touchAt([pair[1][0], pair[1][1] + dy], 1)]);
  }
  await touch('touchEnd', []);
  await waitFor('a wheel-down click (button 5)', () => count('ButtonPress', 5) > 0, stepMs);
  assert.equal(count('ButtonPress', 4), 0, 'no wheel-up click');
  assert.equal(count('ButtonPress', 1), pressesBefore, 'scrolling presses no button');
  const sent = jsonFrames(control.sent).filter((m) => m.message.type === 1);
  const downs = sent.filter((m) => m.message.Evt === 'mousedown').length;
  const ups = sent.filter((m) => m.message.Evt === 'mouseup').length;
  assert.equal(downs, ups, 'every press the page sent was let go');
});

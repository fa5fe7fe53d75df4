// End to end: the page's controls do not keep the keyboard. Headless
// Chromium signed in on the main page with keyboard and mouse control and
// sound offered; an xev window covers the server's Xvfb screen. After Mute
// is clicked, Space reaches the desktop and leaves Mute as it is; after a
// frame rate is chosen, typing reaches the desktop; a control that has the
// focus gives the keyboard back when the desktop is clicked.
import assert from 'node:assert/strict';

import { makeConsoleUser, makeUser } from './support/console-desktop.mjs';
import { jsonFrames, openDesk } from './support/desk-page.mjs';
import { typedText } from './support/x-events.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;

const { reason: missing, playwright } = await missingPrerequisites(['xev']);

stagedTest('keys go to the desktop after a page control is used', missing, 180_000, async (world) => {
  // Sound is offered to a browser on this machine only when local clients are not limited.
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <LocalHostAccessLimited>false</LocalHostAccessLimited>` });
  // A console user's session (not the log-in window), so that sound is offered.
  const user = makeUser(world.tmp);
  try {
    makeConsoleUser(world, user);
    await useControls(world);
  } finally {
    user.remove();
  }
});

async function useControls(world) {
  world.step('starting Xvfb and a window over the whole screen');
  await world.startDisplay();
  const xev = world.startOnDisplay('xev', 'xev', ['-geometry', '1280x800+0+0', '-event', 'keyboard']);
  await waitFor('xev to start', () => xev.output.length > 0, stepMs);
  world.step('starting the server');
  await world.startServer();
  world.step('signing in');
  const { page, sockets } = await openDesk(world, playwright,
    { username, password, viewport: { width: 960, height: 640 }, timeout: stepMs });
  const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')),
    stepMs);
  await waitFor('the client information (11)', () => jsonFrames(control.sent).find((m) => m.message.type === 11), stepMs);
  const info = await waitFor('the server information (101)', () =>
    jsonFrames(control.received).find((m) => m.message.type === 101), stepMs);
  assert.ok(info.message.SvrPFeatures & 0x8, `sound is offered: ${info.text}`);
  const mute = page.locator('#audio-toggle');
  await mute.waitFor({ state: 'visible', timeout: stepMs });
  const typed = () => typedText(xev.output);

  world.step('clicking Mute, then Space');
  await mute.click();
  assert.equal(await mute.getAttribute('aria-pressed'), 'true', 'the click mutes');
  await page.keyboard.press('Space');
  await waitFor('the page to send Space', () => jsonFrames(control.sent).find((m) => m.message.type === 2 &&
    m.message.C === 'Space'), stepMs);
  await waitFor('the space on the desktop', () => typed() === ' ', stepMs);
  assert.equal(await mute.getAttribute('aria-pressed'), 'true', 'Space left Mute as it was');
  await page.keyboard.press('Enter');
  await page.keyboard.type('m');
  await waitFor('Enter and "m" on the desktop', () => typed() === ' \rm', stepMs);
  assert.equal(await mute.getAttribute('aria-pressed'), 'true', 'Enter left Mute as it was');

  world.step('choosing a frame rate, then typing');
  // From the keyboard: the list has the focus, an arrow key picks the next rate.
  await page.locator('#frame-rate').focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.locator('#frame-rate').inputValue(), '15', 'the arrow key chose a rate');
  await page.keyboard.type('f');
  await waitFor('"f" on the desktop', () => typed() === ' \rmf', stepMs);
  assert.equal(await page.locator('#frame-rate').inputValue(), '15', 'typing left the frame rate as chosen');

  world.step('focusing a control, clicking the desktop, typing');
  await page.locator('#frame-rate').focus();
  const box = await page.locator('canvas.display').first().boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.keyboard.type('d');
  await waitFor('"d" on the desktop', () => typed() === ' \rmfd', stepMs);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'displays', 'the displays have the focus');
}

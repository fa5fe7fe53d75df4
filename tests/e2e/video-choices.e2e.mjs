// End to end: the main page keeps its picture current and its frame-rate
// choice honest, in headless Chromium against the staged server on a
// private Xvfb display with a moving picture.
//
// 1. A page held up: its main thread is held for 1.5 s, so the frames that
//    arrive meanwhile reach the decoder all at once. The decoder takes them
//    all (a backlog is cut only once a chunk has been inside it for over a
//    second, which a quick decoder never reaches): pictures come again, with
//    at most one resync (30) asked for.
// 2. A frame rate the page chooses (15) is announced by the server and kept:
//    the page's reports say it could take far more, and eight statistics
//    intervals later the server still announces 15.
// 3. A choice above the server's ceiling for H.264 (60 against 30) is
//    explained on the page.
// 4. With a second viewer on the display, a choice (15) is that viewer's
//    ceiling: the shared stream goes down to it for both pages. The other
//    page is told once, without asking anything, that another viewer chose
//    that rate, and its bar shows it; asking 30 it is told that the display
//    is shared. Once the first page chooses 30 the other is told that the
//    choice no longer holds.
import assert from 'node:assert/strict';

import { jsonFrames, recordSockets } from './support/desk-page.mjs';
import { watchMovingDesk } from './support/moving-desk.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 60_000 * deadlineScale;

const { reason: missing, playwright } = await missingPrerequisites(['ffplay']);

async function canvasData(page) {
  return page.evaluate(() => ({ ...(document.querySelector('canvas.display[data-display="0"]')?.dataset || {}) }));
}

async function notices(page) {
  return page.locator('#notices li').allTextContents();
}

async function choices(world) {
  world.prepareBundle({ username, password, commonName });
  const { context, page, fromServer, fromPage } =
    await watchMovingDesk(world, playwright, { username, password, timeout: stepMs });
  const frames = async () => Number((await canvasData(page)).frames || 0);
  await waitFor('frames on the canvas', async () => (await frames()) > 10, stepMs, 200);

  world.step('holding the page\'s main thread');
  const heldAt = Date.now();
  await page.evaluate(() => {
    const end = performance.now() + 1500;
    while (performance.now() < end) { /* the frames of 1.5 s wait */ }
  });
  const after = await frames();
  await waitFor('pictures again after the hold', async () => (await frames()) > after + 5, stepMs, 200);
  const resyncs = fromPage(30).filter((m) => m.at >= heldAt).length;
  assert.ok(resyncs <= 1, `at most one resync after the hold: ${resyncs}`);

  world.step('choosing 15 frames per second');
  const announced = (m) => (m.message.type === 102 ? m.message.SrvVSFr : m.message.StatCFrmPI);
  const chosenAt = Date.now();
  await page.selectOption('#frame-rate', '15');
  const change = await waitFor('the parameter change (88)', () => fromPage(88).find((m) => m.at >= chosenAt), stepMs);
  assert.equal(change.message.ChFr, 15);
  const at15 = await waitFor('the server to announce 15', () => [...fromServer(102), ...fromServer(122)]
    .filter((m) => m.at >= chosenAt && announced(m) === 15).sort((a, b) => a.at - b.at)[0], stepMs);
  await waitFor('eight statistics requests at 15', () => fromServer(122).filter((m) => m.at > at15.at).length >= 8,
    stepMs, 200);
  const since = [...fromServer(102), ...fromServer(122)].filter((m) => m.at > at15.at);
  assert.deepEqual([...new Set(since.map(announced))], [15], 'the server keeps the rate the page chose');
  const quick = fromPage(16).filter((m) => m.at > at15.at && m.message.CSDas > 0);
  // The median: the key frame of an encoder restart decodes slower once.
  const decodeTimes = quick.map((m) => m.message.CSDas).sort((a, b) => a - b);
  assert.ok(quick.length > 0 && decodeTimes[Math.floor(decodeTimes.length / 2)] < 20,
    `the page reports decode times that would allow more: ${quick.map((m) => m.message.CSDas.toFixed(1))}`);
  assert.equal((await canvasData(page)).frameRate, '15');

  world.step('choosing 60 frames per second');
  await page.selectOption('#frame-rate', '60');
  await waitFor('the page to explain the ceiling', async () => (await notices(page)).find((t) => /H\.264/.test(t)),
    stepMs, 200);
  const ceilingNote = (await notices(page)).find((t) => /H\.264/.test(t));
  assert.match(ceilingNote, /30 is the most the server sends for H\.264, not the 60 asked/);

  world.step('a second viewer');
  // Another tab of the same browser session: a client of its own.
  const second = await context.newPage();
  const secondSockets = recordSockets(second);
  await second.goto(`https://127.0.0.1:${world.port}/tessel-desk.html`);
  const secondControl = await waitFor('the second page\'s control WebSocket',
    () => secondSockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')), stepMs);
  const ofSecond = (frames, type) => jsonFrames(frames).filter((m) => m.message.type === type);
  const toldElsewhere = (frames) => ofSecond(frames, 108).filter((m) => m.message.WarnCode === 32);
  await waitFor('frames on the second page', async () =>
    Number((await canvasData(second)).frames || 0) > 5, stepMs, 200);
  await waitFor('the server to count two viewers',
    () => fromServer(122).find((m) => m.message.StatClCnt >= 2), stepMs, 200);
  // A rate chosen on a shared display is that viewer's ceiling: the shared
  // stream goes down to it for every viewer.
  const sharedAt = Date.now();
  await page.selectOption('#frame-rate', '15');
  await waitFor('the server to announce 15 on the shared display', () => [...fromServer(102), ...fromServer(122)]
    .find((m) => m.at >= sharedAt && announced(m) === 15), stepMs, 200);
  await waitFor('the second page to show 15', async () => (await canvasData(second)).frameRate === '15', stepMs, 200);
  // The other page is told why, and its bar shows the rate, without a request of its own.
  const elsewhereNote = await waitFor('the second page told that another viewer chose the rate', async () =>
    (await notices(second)).find((t) => /another viewer/i.test(t)), stepMs, 200);
  assert.equal(elsewhereNote,
    'Display 0 runs at 15 frames per second. Another viewer of this display chose this frame rate.');
  assert.equal(await second.locator('#frame-rate').inputValue(), '0');
  assert.equal((await second.locator('#frame-rate option:checked').textContent()).trim(),
    '15 fps, chosen by another viewer');
  const toldAt = toldElsewhere(secondControl.received)[0].at;
  await waitFor('three statistics requests after the notice', () =>
    ofSecond(secondControl.received, 122).filter((m) => m.at > toldAt).length >= 3, stepMs, 200);
  assert.deepEqual(toldElsewhere(secondControl.received).map((m) => m.message.WarnSet), [1], 'told once');
  assert.deepEqual(ofSecond(secondControl.sent, 88), [], 'the second page asked for no frame rate');
  assert.deepEqual(fromServer(108).filter((m) => m.message.WarnCode === 32), [], 'the page that chose is not told');
  // A viewer that asks more than another's ceiling is told the display is shared.
  await second.selectOption('#frame-rate', '30');
  await waitFor('the second page to explain the shared display', async () =>
    (await notices(second)).find((t) => /shared/.test(t)), stepMs, 200);
  const sharedNote = (await notices(second)).find((t) => /shared/.test(t));
  // At most the first viewer's ceiling: a busy machine may hold the stream lower still.
  const held = sharedNote.match(/stays at (\d+) frames per second, not the 30 asked/);
  assert.ok(held && Number(held[1]) <= 15, `the shared stream held at the first viewer's 15 or below: ${sharedNote}`);
  // The first viewer's choice goes up: the other is told that it no longer holds the display.
  await page.selectOption('#frame-rate', '30');
  await waitFor('the second page told that the choice no longer holds', () =>
    toldElsewhere(secondControl.received).length >= 2, stepMs, 200);
  assert.deepEqual(toldElsewhere(secondControl.received).map((m) => m.message.WarnSet), [1, 0]);
  await waitFor('the second page to say so', async () =>
    (await notices(second)).find((t) => /no longer holds/.test(t)), stepMs, 200);
  // The second page's own choice, which the server kept, is in the bar again.
  assert.equal((await second.locator('#frame-rate option:checked').textContent()).trim(), '30 fps');
}

stagedTest('the page drops what its decoder cannot take and explains a frame rate it does not get', missing,
  300_000 * deadlineScale, choices);

// End to end: a page that is hidden stops its video, and stays connected.
//
// Headless Chromium signed in on the main page watches a display on which a
// picture moves. The page is then hidden: headless Chromium keeps every page
// visible, so the test sets document.visibilityState to "hidden" and sends
// the page's own "visibilitychange" event, on which the page stops its video
// (15). It is hidden at the end of a 1.5 s hold of its main thread, so that
// the frames that came meanwhile reach it hidden, at once, as a page that
// has fallen behind sees them. From a second after the stop the page receives no video frame:
// nothing it does while hidden (a resync it had asked for, its timer) may
// start the video again. The stalled-source check runs at its shortest
// interval, and the page stays hidden for well over the time after which a
// source without frames would be reported as not responding. Neither the
// page nor its display may be ended for it: no error (109), both sockets
// open, and once the page is shown again (14) its canvas paints new frames.
// Both source kinds: the
// in-process capture ("quartz") waits for frames while nobody watches, the
// stream source keeps running. The display's account is the console user, so
// the server runs the source configured (at the login window it would
// capture in process whatever the setting), and its log must name that kind.
import assert from 'node:assert/strict';

import { jsonFrames, openDesk } from './support/desk-page.mjs';
import { consoleUserOfTheDisplay, videoSourcesMade } from './support/moving-desk.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 60_000 * deadlineScale;
// The shortest stall interval the server takes (seconds): a source without
// frames for that many monitor passes would be reported.
const stallIntervals = 5;
// Without frames for three times that from a second after the stop: long
// enough for several reports, had the source been taken for stalled. The
// second lets frames already under way arrive.
const quietMs = 3 * stallIntervals * 1000;
const stopTakesMs = 1000 * deadlineScale;

const { reason: missing, playwright } = await missingPrerequisites(['ffplay']);

/** Sets the page's visibility as the browser would and tells the page, after holding its main thread for holdMs. */
async function setHidden(page, hidden, holdMs = 0) {
  await page.evaluate(([state, hold]) => {
    const end = performance.now() + hold;
    while (performance.now() < end) { /* the frames of the hold wait */ }
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => state === 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  }, [hidden ? 'hidden' : 'visible', holdMs]);
}

async function canvasFrames(page) {
  return page.evaluate(() => Number(document.querySelector('canvas.display[data-display="0"]')?.dataset.frames || 0));
}

function hiddenPage(sourceKind) {
  return async (world) => {
    world.prepareBundle({ username, password, commonName, serverSettings: `
    <VideoSource>${sourceKind}</VideoSource>
    <Video><InactiveRestartTimeout>${stallIntervals}</InactiveRestartTimeout></Video>` });
    consoleUserOfTheDisplay(world);
    world.step('starting Xvfb');
    await world.startDisplay('1280x720');
    world.start('ffplay', 'ffplay', ['-hide_banner', '-loglevel', 'error', '-an', '-noborder', '-left', '40', '-top', '20',
      '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=15'],
    { env: { ...process.env, DISPLAY: world.display, SDL_VIDEODRIVER: 'x11', SDL_AUDIODRIVER: 'dummy' }, stdio: 'ignore' });
    world.step('starting the server');
    await world.startServer();

    world.step('signing in');
    const { page, sockets } = await openDesk(world, playwright,
      { username, password, viewport: { width: 960, height: 640 }, timeout: stepMs });
    const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')),
      stepMs);
    const fromServer = (type) => jsonFrames(control.received).filter((m) => m.message.type === type);
    const fromPage = (type) => jsonFrames(control.sent).filter((m) => m.message.type === type);
    world.step('waiting for the picture');
    await waitFor('frames on the canvas', async () => (await canvasFrames(page)) > 5, stepMs, 200);
    const video = sockets.find((s) => s.url.includes('/ws/desktop/screen/'));
    assert.ok(video, 'the video socket is open');
    const made = videoSourcesMade(world);
    assert.ok(made.length > 0 && made.every((k) => k === sourceKind),
      `the server made ${sourceKind} video sources only: ${JSON.stringify(made)}`);

    world.step('hiding the page');
    const hiddenAt = Date.now();
    await setHidden(page, true, 1500);
    const stop = await waitFor('the page to stop its video (15)',
      () => fromPage(15).find((m) => m.message.session === 0 && m.at >= hiddenAt), stepMs);
    const quietFrom = stop.at + stopTakesMs;
    const quietTo = quietFrom + quietMs;
    await new Promise((resolve) => setTimeout(resolve, quietTo - Date.now()));
    const framesWhileHidden = video.received.filter((f) => typeof f.payload !== 'string' && f.at >= quietFrom);
    assert.equal(framesWhileHidden.length, 0,
      `no video frame from ${stopTakesMs} ms after the stop for ${quietMs} ms: ${framesWhileHidden.length} came, ` +
      `what the page sent meanwhile: ${jsonFrames(control.sent)
        .filter((m) => m.at >= hiddenAt && ![0, 16, 22, 70].includes(m.message.type)).map((m) => m.text)}`);
    assert.deepEqual(fromServer(109).map((m) => m.text), [], 'no error while the page is hidden');
    assert.equal(control.closedAt, null, 'the control socket stays open while the page is hidden');
    assert.equal(video.closedAt, null, 'the video socket stays open while the page is hidden');

    world.step('showing the page again');
    const before = await canvasFrames(page);
    const shownAt = Date.now();
    await setHidden(page, false);
    await waitFor('the page to start its video again (14)',
      () => fromPage(14).find((m) => m.message.session === 0 && m.at >= shownAt), stepMs);
    await waitFor('new frames on the canvas', async () => (await canvasFrames(page)) > before + 5, stepMs, 200);
    assert.deepEqual(fromServer(109).map((m) => m.text), [], 'no error after the page is shown');
    assert.equal(control.closedAt, null, 'the control socket is still open');
  };
}

for (const kind of ['quartz', 'stream']) {
  stagedTest(`a page hidden for longer than the stall interval keeps its ${kind} video and gets frames when shown`,
    missing, 240_000 * deadlineScale, hiddenPage(kind));
}

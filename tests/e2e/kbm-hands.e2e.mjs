// End to end: what the pages say when keyboard and mouse change hands. Two
// headless Chromium browsers, each signed in on its own (two web sessions,
// both as "admin"), with a short keyboard-and-mouse grace:
// - the second page takes them: the first says who took them;
// - the holder's browser goes offline: the other page says for whom they
//   are kept and until about when, then gets them when the time is up, and
//   the holder's page, back online, says where they went while it was away;
// - the new holder goes offline and the other page takes them during the
//   grace: the holder's page, back, says who has them;
// - the holder signs out: the other page says that they are free and why,
//   and its "Take them" gives them to it.
import assert from 'node:assert/strict';

import { jsonFrames, openDesk, pageState, recordSockets, submitSignIn } from './support/desk-page.mjs';
import { chromiumFlags, chromiumPath, missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 30_000 * deadlineScale;
// Long enough to see the kept notice and take them meanwhile, short enough
// to wait out.
const graceMs = 8_000;
// The server finds a silent connection lost within this (its pings and time-outs).
const lostMs = 40_000 * deadlineScale;
const viewport = { width: 960, height: 640 };

const { reason: missing, playwright } = await missingPrerequisites();

const controlsOf = (sockets) => sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl'));
const messagesOf = (socket, type) => jsonFrames(socket.received).filter((m) => m.message.type === type);

function connected(page, what) {
  return waitFor(what, async () => {
    const now = await pageState(page);
    return now.state === 'connected' && now.frames > 0 ? now : null;
  }, 2 * stepMs, 100);
}

const viewOnly = (page) => page.evaluate(() => !document.getElementById('view-only').hidden);

/** Waits for a notice of the page that passes the test; its text. */
function notice(page, what, test, ms = stepMs) {
  return waitFor(what, async () => (await pageState(page)).notices.find(test) ?? null, ms, 100);
}

/** The page's newest control socket once it has its client id. */
function newestControl(sockets, what, since) {
  return waitFor(what, () => controlsOf(sockets).slice(since).findLast((s) => messagesOf(s, 100).length > 0) ?? null,
    stepMs, 50);
}

stagedTest('the pages say where keyboard and mouse went', missing, 300_000 * deadlineScale, async (world) => {
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <LocalHostAccessLimited>false</LocalHostAccessLimited>
    <MultiUser><KeyboardMouseGrace>${graceMs}</KeyboardMouseGrace></MultiUser>` });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the server');
  await world.startServer();

  world.step('the first sign-in');
  const first = await openDesk(world, playwright, { username, password, viewport, timeout: stepMs });
  await connected(first.page, 'the first page\'s picture');
  await first.page.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });

  const browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
  try {
    world.step('the second sign-in');
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport });
    const second = await context.newPage();
    second.on('console', (m) => world.consoleLines.push(`second ${m.type()}: ${m.text()}`));
    const secondSockets = recordSockets(second);
    await second.goto(`https://127.0.0.1:${world.port}/`);
    await second.locator('#signin-form').waitFor({ timeout: stepMs });
    assert.equal((await submitSignIn(second, username, password, stepMs)).status(), 200, 'second sign-in accepted');
    await second.locator('body#desk-page').waitFor({ timeout: stepMs });
    await connected(second, 'the second page\'s picture');
    assert.equal(await viewOnly(second), true, 'the second page starts view-only');

    world.step('the second page takes keyboard and mouse: the first says who took them');
    await second.locator('#take-control').click();
    await second.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
    const took = await notice(first.page, 'the first page\'s word on who took them',
      (t) => t.includes('took keyboard and mouse'));
    assert.equal(took, `${username} took keyboard and mouse; this page only views now.`);
    assert.equal(await viewOnly(first.page), true, 'the first page is view-only');

    world.step('the holder\'s browser goes offline: the first page says for whom they are kept, until about when');
    const secondControls = controlsOf(secondSockets).length;
    await context.setOffline(true);
    const offlineAt = Date.now();
    const kept = await notice(first.page, 'the first page\'s word on keyboard and mouse kept',
      (t) => t.startsWith('Keyboard and mouse are kept for'), lostMs);
    const keptSeenAt = Date.now();
    const found = kept.match(/^Keyboard and mouse are kept for (.+), whose connection was lost, until about (\d\d):(\d\d):(\d\d)\.$/);
    assert.ok(found, `the kept notice: ${kept}`);
    assert.equal(found[1], username);
    // The page's clock, as the page shows it: within the grace from when it was told.
    const until = await first.page.evaluate(([h, m, s]) => {
      const at = new Date();
      at.setHours(Number(h), Number(m), Number(s), 0);
      return at.getTime();
    }, found.slice(2, 5));
    assert.ok(until >= offlineAt - 1000 && until <= keptSeenAt + graceMs + 1000,
      `kept until ${new Date(until).toISOString()}, seen at ${new Date(keptSeenAt).toISOString()}`);
    assert.equal(await viewOnly(first.page), true, 'the first page is view-only while they are kept');

    world.step('the grace runs out: the first page gets them and says so');
    await first.page.waitForFunction(() => document.getElementById('view-only').hidden, null,
      { timeout: graceMs + stepMs });
    assert.ok(Date.now() >= keptSeenAt + graceMs - 3000, 'not before the grace was over');
    const yours = await notice(first.page, 'the first page\'s word that they are its own',
      (t) => t.includes('Keyboard and mouse are yours now.'));
    assert.equal(yours, `${username} did not come back in time: Keyboard and mouse are yours now.`);
    const { notices: afterGrace } = await pageState(first.page);
    assert.ok(!afterGrace.some((t) => t.startsWith('Keyboard and mouse are kept for')), JSON.stringify(afterGrace));

    world.step('the second page comes back online: it says where they went while it was away');
    await context.setOffline(false);
    const secondBack = await newestControl(secondSockets, 'the second page\'s new client id', secondControls);
    const away = await notice(second, 'the second page\'s word on where they went',
      (t) => t.startsWith('While this page was away'));
    assert.equal(away, `While this page was away, keyboard and mouse went to ${username}; this page only views now.`);
    assert.ok(messagesOf(secondBack, 156).some((m) => m.message.KBMCtrlBy === username && m.message.KBMCtrlAway === 1),
      'the server named who has them');
    await connected(second, 'the second page\'s picture again');
    assert.equal(await viewOnly(second), true, 'the second page is view-only');

    world.step('the first page goes offline, the second takes them meanwhile');
    const firstControls = controlsOf(first.sockets).length;
    await first.context.setOffline(true);
    await notice(second, 'the second page\'s word on keyboard and mouse kept',
      (t) => t.startsWith(`Keyboard and mouse are kept for ${username}`), lostMs);
    await second.locator('#take-control').click();
    await second.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
    const { notices: afterTake } = await pageState(second);
    assert.ok(!afterTake.some((t) => t.startsWith('Keyboard and mouse are kept for')), JSON.stringify(afterTake));
    await first.context.setOffline(false);
    await newestControl(first.sockets, 'the first page\'s new client id', firstControls);
    const awayFirst = await notice(first.page, 'the first page\'s word on who took them while it was away',
      (t) => t.startsWith('While this page was away'));
    assert.equal(awayFirst, `While this page was away, keyboard and mouse went to ${username}; this page only views now.`);
    await connected(first.page, 'the first page\'s picture again');
    assert.equal(await viewOnly(first.page), true, 'the first page is view-only');

    world.step('the holder signs out: the first page is told they are free, and takes them');
    await second.locator('#signout').click();
    const free = await notice(first.page, 'the first page\'s word that they are free',
      (t) => t.startsWith('Keyboard and mouse are free'));
    assert.equal(free, `Keyboard and mouse are free: ${username} signed out. Take them`);
    assert.equal(await viewOnly(first.page), true, 'free is not yet taken');
    const control = controlsOf(first.sockets).at(-1);
    await first.page.locator('#notices button.take-hands').click();
    await waitFor('keyboard and mouse given to the first page (156)', () =>
      messagesOf(control, 156).some((m) => m.message.KBMCtrlVal === 1), stepMs);
    await first.page.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
    await waitFor('the free notice gone', async () =>
      !(await pageState(first.page)).notices.some((t) => t.startsWith('Keyboard and mouse are free')), stepMs, 100);
  } finally {
    await browser.close();
  }
});

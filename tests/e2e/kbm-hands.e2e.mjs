// End to end: what the pages say when keyboard and mouse change hands. Two
// headless Chromium browsers, each signed in on its own (two web sessions,
// both as "admin"), then a guest, with a short keyboard-and-mouse grace;
// every host has the watching page's user name, so the pages tell it apart:
// another page of this browser's sign-in, or another sign-in with its
// address and port as the client list shows them (a guest's page tells the
// two hosts apart by address and port); the client id is in the notice's
// tooltip. At every step the page shows exactly one notice about keyboard
// and mouse with its words, none of them cut (the window is 700 px wide):
// - the second page takes them: the first says who took them;
// - the holder's browser goes offline: the other page says for whom they
//   are kept and until about when, then gets them when the time is up, and
//   the holder's page, back online, says where they went while it was away;
// - the new holder goes offline and the other page takes them during the
//   grace: the holder's page, back, says who has them;
// - away, then signed out: the holder signs out, the other page's word on
//   where they went while it was away gives way to their being free and why,
//   and its "Take them" gives them to it;
// - taken, free, taken: another tab of the first page's sign-in takes them,
//   then is closed (free: it left), then a new sign-in of the second browser
//   comes and gets them, which the first page learns from the client list
//   alone, and is told who has them;
// - a guest joins; the holder lets them go, and says so, the others are told
//   whose they were; the first page takes them, the guest, which never held
//   them, is told who has them; the first page gives them to the guest and
//   says to whom, then withdraws them and says so, and the guest is told a
//   host withdrew them. The participants' rows tell the same apart, uncut.
import assert from 'node:assert/strict';

import {
  jsonFrames, openDesk, openPanel as openSharingPanel, pageState, recordSockets, rowButton as sharingRowButton, submitSignIn,
} from './support/desk-page.mjs';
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
const viewport = { width: 700, height: 640 };
const guestName = 'visitor';

const { reason: missing, playwright } = await missingPrerequisites();

const controlsOf = (sockets) => sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl'));
const messagesOf = (socket, type) => jsonFrames(socket.received).filter((m) => m.message.type === type);

function connected(page, what) {
  return waitFor(what, async () => {
    const now = await pageState(page);
    return now.state === 'connected' && now.frames > 0 ? now : null;
  }, 2 * stepMs, 100);
}

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const viewOnly = (page) => page.evaluate(() => !document.getElementById('view-only').hidden);

/**
 * The page's notices about keyboard and mouse (or the items that match
 * selector): { text, title, cut } (cut: the item's text is not all in
 * sight, clipped by the item or an element around it, or ended in an
 * ellipsis).
 */
function handsNotices(page, selector = '#notices li') {
  return page.evaluate((selector) => [...document.querySelectorAll(selector)]
    .filter((li) => selector !== '#notices li' || /keyboard and mouse|\bKBM\b/i.test(li.textContent))
    .map((li) => {
      let cut = false;
      const walker = document.createTreeWalker(li, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const rect of range.getClientRects()) {
          for (let box = node.parentElement; box && box !== document.body; box = box.parentElement) {
            const style = getComputedStyle(box);
            if (style.textOverflow === 'ellipsis' && box.scrollWidth > box.clientWidth) cut = true;
            if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
            const outer = box.getBoundingClientRect();
            if (rect.left < outer.left - 1 || rect.right > outer.right + 1 || rect.top < outer.top - 1 ||
              rect.bottom > outer.bottom + 1) cut = true;
          }
          if (rect.right > window.innerWidth + 1) cut = true;
        }
      }
      // A row's text is its name and facts, without its buttons.
      const text = selector === '#notices li' ? li.textContent
        : [...li.childNodes].filter((n) => n.nodeName !== 'BUTTON').map((n) => n.textContent).join('').trim();
      return { text, title: li.title, cut };
    }), selector);
}

/**
 * Waits until the page shows one notice about keyboard and mouse, and it
 * has these words (a text, or a pattern); the text. Its text must keep to
 * one line.
 */
async function onlyHandsNotice(page, what, words, ms = stepMs) {
  let seen = [];
  const matches = (text) => (typeof words === 'string' ? text === words : words.test(text));
  try {
    await waitFor(what, async () => {
      seen = await handsNotices(page);
      return seen.length === 1 && matches(seen[0].text);
    }, ms, 100);
  } catch (e) {
    throw new Error(`${e.message}; notices about keyboard and mouse: ${JSON.stringify(seen)}`);
  }
  assert.equal(seen[0].cut, false, `${what}: nothing of it cut: ${JSON.stringify(seen)}`);
  // The tooltip names the clients the words tell apart by their ids.
  for (const place of seen[0].text.matchAll(/ \(((?:another|from) [^)]*)\)/g)) {
    assert.match(seen[0].title, new RegExp(`\\(${escaped(place[1])}, Client_\\w+\\)`), `${what}: the tooltip`);
  }
  return seen[0].text;
}

/** Waits until the page's participant rows read these texts (in the server's order), none of them cut. */
async function rowsRead(page, what, texts) {
  let seen = [];
  try {
    await waitFor(what, async () => {
      seen = await handsNotices(page, '#participants li');
      return JSON.stringify(seen.map((row) => row.text)) === JSON.stringify(texts);
    }, stepMs, 100);
  } catch (e) {
    throw new Error(`${e.message}; rows: ${JSON.stringify(seen)}`);
  }
  for (const row of seen) assert.equal(row.cut, false, `${what}: nothing of ${row.text} cut`);
}

const openPanel = (page) => openSharingPanel(page, stepMs);
const rowButton = (page, clientId, kind) => sharingRowButton(page, clientId, kind, stepMs);

/** The client id the page's newest control socket was given (100). */
const clientIdOf = (sockets) => controlsOf(sockets).map((s) => messagesOf(s, 100).at(-1)).findLast(Boolean).message.ClntID;

/**
 * A client as the page names it, from the client lists it received: the
 * user name and where it is: another page of this browser's sign-in
 * ('page'), another sign-in ('sign-in') or, on a guest's page, a host among
 * others of the name ('host'), with its address and port.
 */
async function listed(sockets, id, where) {
  const entry = await waitFor(`client ${id} in the page's client lists`, () => controlsOf(sockets)
    .flatMap((s) => messagesOf(s, 154)).flatMap((m) => m.message.CStatsList ?? []).findLast((e) => e.CSID === id),
  stepMs, 50);
  const from = `from ${entry.CSIP}, port ${entry.CSPort}`;
  const place = { page: 'another page of this browser\'s sign-in', 'sign-in': `another sign-in ${from}`, host: from }[where];
  return `${username} (${place})`;
}

/** The texts of the rows by client id, in the order of the page's latest client list. */
async function rowsInOrder(sockets, textsById) {
  const list = await waitFor('a client list with every row', () => {
    const latest = controlsOf(sockets).flatMap((s) => messagesOf(s, 154)).at(-1)?.message.CStatsList ?? [];
    return latest.length === Object.keys(textsById).length && latest.every((e) => textsById[e.CSID]) ? latest : null;
  }, stepMs, 50);
  return list.map((e) => textsById[e.CSID]);
}

/** The page's newest control socket once it has its client id. */
function newestControl(sockets, what, since) {
  return waitFor(what, () => controlsOf(sockets).slice(since).findLast((s) => messagesOf(s, 100).length > 0) ?? null,
    stepMs, 50);
}

stagedTest('the pages say where keyboard and mouse went', missing, 540_000 * deadlineScale, async (world) => {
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
    const secondId = clientIdOf(secondSockets);
    const secondHere = await listed(first.sockets, secondId, 'sign-in');
    await onlyHandsNotice(first.page, 'the first page\'s word on who took them',
      `${secondHere} took keyboard and mouse; this page only views now.`);
    assert.equal(await viewOnly(first.page), true, 'the first page is view-only');

    world.step('the holder\'s browser goes offline: the first page says for whom they are kept, until about when');
    const secondControls = controlsOf(secondSockets).length;
    await context.setOffline(true);
    const offlineAt = Date.now();
    const kept = await onlyHandsNotice(first.page, 'the first page\'s word on keyboard and mouse kept',
      /^Keyboard and mouse are kept for /, lostMs);
    const keptSeenAt = Date.now();
    const found = kept.match(/^Keyboard and mouse are kept for (.+), whose connection was lost, until about (\d\d):(\d\d):(\d\d)\.$/);
    assert.ok(found, `the kept notice: ${kept}`);
    assert.equal(found[1], secondHere);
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
    await onlyHandsNotice(first.page, 'the first page\'s word that they are its own',
      `${secondHere} did not come back in time: Keyboard and mouse are yours now.`);

    world.step('the second page comes back online: it says where they went while it was away');
    await context.setOffline(false);
    const secondBack = await newestControl(secondSockets, 'the second page\'s new client id', secondControls);
    const firstId = clientIdOf(first.sockets);
    await onlyHandsNotice(second, 'the second page\'s word on where they went',
      `While this page was away, keyboard and mouse went to ${await listed(secondSockets, firstId, 'sign-in')}; ` +
      'this page only views now.');
    assert.ok(messagesOf(secondBack, 156).some((m) => m.message.KBMCtrlBy === username && m.message.KBMCtrlAway === 1),
      'the server named who has them');
    await connected(second, 'the second page\'s picture again');
    assert.equal(await viewOnly(second), true, 'the second page is view-only');

    world.step('the first page goes offline, the second takes them meanwhile');
    const firstControls = controlsOf(first.sockets).length;
    await first.context.setOffline(true);
    await onlyHandsNotice(second, 'the second page\'s word on keyboard and mouse kept',
      new RegExp(`^Keyboard and mouse are kept for ${escaped(await listed(secondSockets, firstId, 'sign-in'))}, `),
      lostMs);
    await second.locator('#take-control').click();
    await second.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
    // Taken, not waited for: nobody failed to come back.
    await onlyHandsNotice(second, 'the second page\'s word that they are its own', 'Keyboard and mouse are yours now.');
    await first.context.setOffline(false);
    await newestControl(first.sockets, 'the first page\'s new client id', firstControls);
    const secondBackId = clientIdOf(secondSockets);
    await onlyHandsNotice(first.page, 'the first page\'s word on who took them while it was away',
      `While this page was away, keyboard and mouse went to ${await listed(first.sockets, secondBackId, 'sign-in')}; ` +
      'this page only views now.');
    await connected(first.page, 'the first page\'s picture again');
    assert.equal(await viewOnly(first.page), true, 'the first page is view-only');

    world.step('away, then signed out: the holder signs out, the first page is told they are free, and takes them');
    await second.locator('#signout').click();
    await onlyHandsNotice(first.page, 'the first page\'s word that they are free',
      `Keyboard and mouse are free: ${await listed(first.sockets, secondBackId, 'sign-in')} signed out. Take them`);
    assert.equal(await viewOnly(first.page), true, 'free is not yet taken');
    const control = controlsOf(first.sockets).at(-1);
    await first.page.locator('#notices button.take-hands').click();
    await waitFor('keyboard and mouse given to the first page (156)', () =>
      messagesOf(control, 156).some((m) => m.message.KBMCtrlVal === 1), stepMs);
    await first.page.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
    await onlyHandsNotice(first.page, 'the first page\'s word that they are its own', 'Keyboard and mouse are yours now.');

    world.step('taken: another tab of the first page\'s sign-in takes them');
    const tab = await first.context.newPage();
    await tab.setViewportSize(viewport);
    tab.on('console', (m) => world.consoleLines.push(`tab ${m.type()}: ${m.text()}`));
    const tabSockets = recordSockets(tab);
    await tab.goto(`https://127.0.0.1:${world.port}/tessel-desk.html`);
    await connected(tab, 'the tab\'s picture');
    await newestControl(tabSockets, 'the tab\'s client id', 0);
    await tab.locator('#take-control').click();
    await tab.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
    const tabId = clientIdOf(tabSockets);
    await openPanel(first.page);
    await rowsRead(first.page, 'the first page\'s rows with its other tab', await rowsInOrder(first.sockets, {
      [clientIdOf(first.sockets)]: `${username} (host, 127.0.0.1, this page)`,
      [tabId]: `${username} (host, another page of this browser's sign-in, keyboard and mouse)`,
    }));
    await onlyHandsNotice(first.page, 'the first page\'s word on its other tab taking them',
      `${await listed(first.sockets, tabId, 'page')} took keyboard and mouse; this page only views now.`);

    world.step('free: the tab is closed');
    await tab.close();
    await onlyHandsNotice(first.page, 'the first page\'s word that they are free again',
      `Keyboard and mouse are free: ${await listed(first.sockets, tabId, 'page')} left. Take them`);

    world.step('taken: a new sign-in of the second browser comes and gets the free ones');
    await second.goto(`https://127.0.0.1:${world.port}/`);
    await second.locator('#signin-form').waitFor({ timeout: stepMs });
    const secondAgainControls = controlsOf(secondSockets).length;
    assert.equal((await submitSignIn(second, username, password, stepMs)).status(), 200, 'second sign-in again accepted');
    await second.locator('body#desk-page').waitFor({ timeout: stepMs });
    await connected(second, 'the second page\'s picture once more');
    await newestControl(secondSockets, 'the second page\'s client id once more', secondAgainControls);
    // Nobody holds them: the first to come gets them.
    await second.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
    const secondAgainId = clientIdOf(secondSockets);
    assert.notEqual(secondAgainId.replace(/[a-z]+$/, ''), secondId.replace(/[a-z]+$/, ''), 'a sign-in of its own');
    await onlyHandsNotice(first.page, 'the first page\'s word on who has the free ones',
      `Keyboard and mouse went to ${await listed(first.sockets, secondAgainId, 'sign-in')}.`);
    assert.equal(await viewOnly(first.page), true, 'the first page is view-only');

    world.step('a guest joins through the first page\'s invitation');
    await openPanel(first.page);
    await first.page.locator('#invite-count').fill('1');
    await first.page.locator('#invite-form button[type="submit"]').click();
    const key = await waitFor('the invitation key', async () =>
      (await first.page.locator('#invite-keys .invite-key').last().textContent({ timeout: 1000 }).catch(() => '')) || null,
    stepMs, 100);
    const guestContext = await browser.newContext({ ignoreHTTPSErrors: true, viewport });
    const guest = await guestContext.newPage();
    guest.on('console', (m) => world.consoleLines.push(`guest ${m.type()}: ${m.text()}`));
    const guestSockets = recordSockets(guest);
    await guest.goto(`https://127.0.0.1:${world.port}/guest-signin.html`);
    await guest.locator('#guest-signin-page #signin-form').waitFor({ timeout: stepMs });
    await guest.locator('#inputUsername').fill(guestName);
    await guest.locator('#inputInviteKey').fill(key);
    await guest.locator('#signin-button').click();
    await first.page.locator('#notices li.guest-waiting button.accept-guest').click({ timeout: 2 * stepMs });
    await guest.locator('body#desk-page').waitFor({ timeout: stepMs });
    await connected(guest, 'the guest\'s picture');
    assert.equal(await viewOnly(guest), true, 'the guest starts view-only');
    const guestId = clientIdOf(guestSockets);
    const firstNow = clientIdOf(first.sockets);

    world.step('the participants\' rows tell the sign-ins apart, uncut');
    const secondOnFirst = await listed(first.sockets, secondAgainId, 'sign-in');
    const ownAddress = (await listed(first.sockets, firstNow, 'host')).match(/from ([^,]+),/)[1];
    await rowsRead(first.page, 'the first page\'s rows', await rowsInOrder(first.sockets, {
      [firstNow]: `${username} (host, ${ownAddress}, this page)`,
      [secondAgainId]: `${secondOnFirst.replace(/\)$/, '')}`.replace(`${username} (`, `${username} (host, `) +
        ', keyboard and mouse)',
      [guestId]: `${guestName} (guest, ${ownAddress})`,
    }));
    await openPanel(guest);
    await rowsRead(guest, 'the guest\'s rows', await rowsInOrder(guestSockets, {
      [firstNow]: `${username} (host, ${(await listed(guestSockets, firstNow, 'host')).slice(username.length + 2, -1)})`,
      [secondAgainId]: `${username} (host, ${(await listed(guestSockets, secondAgainId, 'host')).slice(username.length + 2, -1)}, ` +
        'keyboard and mouse)',
      [guestId]: `${guestName} (guest, ${ownAddress}, this page)`,
    }));

    world.step('the holder lets them go: it says so, the others whose they were');
    await openPanel(second);
    await (await rowButton(second, secondAgainId, 'letGo')).click();
    await onlyHandsNotice(second, 'the holder\'s word that it let them go',
      'Keyboard and mouse are free: this page let them go. Take them');
    await onlyHandsNotice(first.page, 'the first page\'s word that they are free',
      `Keyboard and mouse are free: ${secondOnFirst} no longer has them. Take them`);
    await onlyHandsNotice(guest, 'the guest\'s word that they are free',
      `Keyboard and mouse are free: ${await listed(guestSockets, secondAgainId, 'host')} no longer has them. ` +
      'A host can hand them to this page.');

    world.step('the first page takes them: the guest, which never held them, is told who has them');
    await first.page.locator('#notices button.take-hands').click();
    await first.page.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
    await onlyHandsNotice(guest, 'the guest\'s word on who has them',
      `Keyboard and mouse went to ${await listed(guestSockets, firstNow, 'host')}.`);

    world.step('the first page gives them to the guest and says to whom');
    await (await rowButton(first.page, guestId, 'give')).click();
    await guest.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
    await onlyHandsNotice(first.page, 'the first page\'s word on whom it gave them',
      `This page gave keyboard and mouse to ${guestName}; it only views now.`);
    await onlyHandsNotice(guest, 'the guest\'s word that they are its own', 'Keyboard and mouse are yours now.');
    await onlyHandsNotice(second, 'the second page\'s word on who has them', `Keyboard and mouse went to ${guestName}.`);

    world.step('the first page withdraws them from the guest and says so');
    await (await rowButton(first.page, guestId, 'withdraw')).click();
    await guest.waitForFunction(() => !document.getElementById('view-only').hidden, null, { timeout: stepMs });
    await onlyHandsNotice(first.page, 'the first page\'s word that it withdrew them',
      `Keyboard and mouse are free: this page withdrew them from ${guestName}. Take them`);
    await onlyHandsNotice(guest, 'the guest\'s word that a host withdrew them',
      'Keyboard and mouse are free: a host withdrew them from this page. A host can hand them to this page.');
    await onlyHandsNotice(second, 'the second page\'s word that they are free',
      `Keyboard and mouse are free: ${guestName} no longer has them. Take them`);
  } finally {
    await browser.close();
  }
});

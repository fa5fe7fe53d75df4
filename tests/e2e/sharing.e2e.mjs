// End to end: sharing the desktop from the page. Two hosts' pages (two
// sign-ins of the configured account) and guests' browsers, each in a
// context of its own, on the staged server, with an xterm on the desktop
// whose typed lines land in a file:
// - the first host invites one guest; the key comes with the guest sign-in
//   page's address, and the guest signs in there with it and a name of its
//   own; both hosts' pages show the waiting guest once however often it
//   asks, the first accepts and the prompt goes from the second;
// - the guest's page shows the desktop and the participants, and no
//   controls; the host gives it keyboard and mouse and its typing reaches
//   the xterm, then withdraws them and its typing no longer does;
// - the guest sign-in page says what it is; a name the server refuses is
//   refused with why ("admin" is the configured account's); a name with a
//   hyphen is taken; the waiting guest is shown waiting, not an error; the
//   key the guest was let in with is marked used on the inviting page;
// - pausing the guests marks the guest's picture and sound paused, and
//   resuming brings both back; disconnecting it says "You were kicked from
//   the server." and its page ends signed out, its way back the guest
//   sign-in page;
// - "Disconnect all guests" and "Cancel every host's invitations" ask first,
//   and send nothing when dismissed;
// - the second host invites a guest, who stops waiting (its prompts go),
//   asks again and is rejected: its sign-in page says a host declined;
//   cancelled keys are refused ("Unknown invite"), cancelling all of them
//   ends the other host's too, and that host's cancel of its gone key shows
//   the server's refusal;
// - a guest that signs out lands on the guest sign-in page, told it left.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  jsonFrames, openDesk, openPanel as openSharingPanel, pageState, recordSockets, rowButton as sharingRowButton, submitSignIn,
} from './support/desk-page.mjs';
import { chromiumFlags, chromiumPath, missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 30_000 * deadlineScale;
const viewport = { width: 1100, height: 700 };
// A hyphen, which the server's rule for guest names takes.
const guestName = 'visitor-1';
const xtermTitle = 'tessel-e2e-sharing';
// The page drops a waiting guest's prompt when no request for it came for this long.
const promptStaleMs = 8_000;

const { reason: missing, playwright } = await missingPrerequisites(['xterm']);

const controlsOf = (sockets) => sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl'));
const received = (sockets, type) => controlsOf(sockets).flatMap((s) => jsonFrames(s.received))
  .filter((m) => m.message.type === type).map((m) => m.message);
const sent = (sockets, type) => controlsOf(sockets).flatMap((s) => jsonFrames(s.sent))
  .filter((m) => m.message.type === type).map((m) => m.message);

function connected(page, what) {
  return waitFor(what, async () => {
    const now = await pageState(page);
    return now.state === 'connected' && now.frames > 0 ? now : null;
  }, 2 * stepMs, 100);
}

/** Waits for a notice of the page that passes the test; its text. */
function notice(page, what, test) {
  return waitFor(what, async () => (await pageState(page)).notices.find(test) ?? null, stepMs, 100);
}

const viewOnly = (page) => page.evaluate(() => !document.getElementById('view-only').hidden);
const waitViewOnly = (page, yes) => page.waitForFunction((want) => !document.getElementById('view-only').hidden === want,
  yes, { timeout: stepMs });

/** The waiting-guest prompts on the page: their texts. */
const prompts = (page) => page.locator('#notices li.guest-waiting').allTextContents();

const openPanel = (page) => openSharingPanel(page, stepMs);
const rowButton = (page, clientId, kind) => sharingRowButton(page, clientId, kind, stepMs);

/** Invites one guest from the page; the key and the sign-in address it shows. */
async function invite(page, sockets) {
  await openPanel(page);
  const keysBefore = await page.locator('#invite-keys .invite-key').count();
  await page.locator('#invite-count').fill('1');
  await page.locator('#invite-form button[type="submit"]').click();
  await waitFor('the invitation key on the page', async () =>
    (await page.locator('#invite-keys .invite-key').count()) > keysBefore, stepMs);
  const key = await page.locator('#invite-keys .invite-key').last().textContent();
  const given = await waitFor('the key from the server (141)', () => received(sockets, 141).at(-1), stepMs);
  assert.equal(key, given.InvSvrUUID, 'the key the server sent');
  assert.deepEqual(sent(sockets, 41).at(-1), { type: 41, InvCltNum: 1 });
  return { key, address: await page.locator('#guest-address').textContent() };
}

/** A guest's sign-in on the guest sign-in page; resolves once the page shows an answer other than none. */
async function guestSignIn(page, address, name, key) {
  await page.goto(address);
  await page.locator('#guest-signin-page #signin-form').waitFor({ timeout: stepMs });
  await page.locator('#inputUsername').fill(name);
  await page.locator('#inputInviteKey').fill(key);
  await page.locator('#signin-button').click();
}

const signInError = (page) => page.locator('#signin-error').textContent().catch(() => null);

function waitSignInError(page, what, text) {
  return waitFor(what, async () => (await signInError(page)) === text, stepMs, 100);
}

/** Waits until the guest sign-in page shows the guest waiting, as a status and not as an error. */
async function waitWaiting(page, what) {
  await page.locator('#signin-waiting').waitFor({ state: 'visible', timeout: stepMs });
  assert.equal(await page.locator('#signin-error').isHidden(), true, `${what}: no error shown`);
  assert.match(await page.locator('#signin-waiting').textContent(), /Waiting for a host to let you in/, what);
}

/** Clicks a button that asks first; the question, answered as accept says. */
async function confirmed(page, selector, accept) {
  let asked = null;
  page.once('dialog', (dialog) => {
    asked = { type: dialog.type(), text: dialog.message() };
    (accept ? dialog.accept() : dialog.dismiss()).catch(() => {});
  });
  await page.locator(selector).click();
  await waitFor(`the question of ${selector}`, () => asked, stepMs, 50);
  assert.equal(asked.type, 'confirm');
  return asked.text;
}

stagedTest('hosts share the desktop with a guest from the page', missing, 420_000 * deadlineScale, async (world) => {
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <LocalHostAccessLimited>false</LocalHostAccessLimited>` });
  world.step('starting Xvfb and an xterm that writes its typed lines to a file');
  await world.startDisplay();
  const typedFile = path.join(world.tmp, 'typed.txt');
  // The xterm covers the screen, so it has the keyboard wherever the pointer goes.
  world.startOnDisplay('xterm', 'xterm', ['-T', xtermTitle, '-fn', 'fixed', '-geometry', '212x60+0+0',
    '-e', 'sh', '-c', 'exec cat > "$0"', typedFile]);
  await waitFor('the xterm\'s reader', () => fs.existsSync(typedFile), stepMs);
  const typed = () => fs.readFileSync(typedFile, 'utf8');
  world.step('starting the server');
  const port = await world.startServer();

  world.step('the first host signs in');
  const first = await openDesk(world, playwright, { username, password, viewport, timeout: stepMs });
  const host1 = first.page;
  await connected(host1, 'the first host\'s picture');

  const browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
  /** A page in a browser context of its own (its own cookies), its sockets recorded. */
  const newPage = async (name) => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport });
    const page = await context.newPage();
    page.on('console', (m) => world.consoleLines.push(`${name} ${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => world.consoleLines.push(`${name} pageerror: ${e.message}`));
    return { page, sockets: recordSockets(page) };
  };
  /** A host's new invitation and a guest's page of its own asking with it, once the host's page prompts. */
  const guestAsks = async (host, hostSockets, name, label) => {
    const { key } = await invite(host, hostSockets);
    const asking = await newPage(label);
    await guestSignIn(asking.page, `https://127.0.0.1:${port}/guest-signin.html`, name, key);
    await waitWaiting(asking.page, `${name} told to wait`);
    await waitFor(`the prompt for ${name}`, async () => (await prompts(host)).length === 1, stepMs, 100);
    return { key, ...asking };
  };
  try {
    world.step('the second host signs in');
    const second = await newPage('host2');
    const host2 = second.page;
    await host2.goto(`https://127.0.0.1:${port}/`);
    await host2.locator('#signin-form').waitFor({ timeout: stepMs });
    assert.equal((await submitSignIn(host2, username, password, stepMs)).status(), 200, 'second sign-in accepted');
    await host2.locator('body#desk-page').waitFor({ timeout: stepMs });
    await connected(host2, 'the second host\'s picture');
    const host2Id = received(second.sockets, 100)[0].ClntID;

    world.step('the first host invites one guest');
    const { key: key1, address } = await invite(host1, first.sockets);
    assert.equal(address, `https://127.0.0.1:${port}/guest-signin.html`);
    assert.ok(!host1.url().includes(key1), 'the key is in no address');

    world.step('the guest sign-in page says what it is; names the server refuses say why');
    const guest = await newPage('guest');
    await guest.page.goto(address);
    assert.match(await guest.page.locator('#guest-purpose').textContent(),
      /^Join this machine's desktop as a guest: with a guest name of your own and\s+the invitation key a host gave you\./);
    assert.ok((await guest.page.locator('#caption').textContent()).length > 0, 'the configured caption stays beside it');
    const refusals = [
      [username, `"${username}" is the name of an account of this server, not a guest's: choose another guest name.`],
      ['ab', 'Guest name too short. Guest names must have at least 3 characters'],
      ['bad name', 'Guest name invalid. Guest names can only have mixed case letters, numbers, underscores and hyphens.'],
    ];
    for (const [name, said] of refusals) {
      await guestSignIn(guest.page, address, name, key1);
      await waitSignInError(guest.page, `the refusal of "${name}"`, said);
    }

    world.step('the guest signs in with the key and waits');
    await guestSignIn(guest.page, address, guestName, key1);
    await waitWaiting(guest.page, 'the guest told to wait');

    world.step('both hosts\' pages show the waiting guest once, however often it asks');
    const asked = () => received(second.sockets, 144).filter((m) => m.InvSvrName === guestName);
    await waitFor('three requests for the guest at the second host', () => asked().length >= 3, 4 * stepMs, 100);
    assert.ok(asked().every((m) => m.InvSvrUUIDConf === key1), 'the requests name the invitation');
    assert.deepEqual(await prompts(host1), [`Guest ${guestName} asks to join through an invitation of this page. Accept Reject`]);
    assert.deepEqual(await prompts(host2), [`Guest ${guestName} asks to join through an invitation. Accept Reject`]);

    world.step('the first host accepts; the prompt goes from the second');
    await host1.locator('#notices li.guest-waiting button.accept-guest').click();
    await waitFor('the second host\'s prompt gone', async () => (await prompts(host2)).length === 0, stepMs, 100);
    // Gone through the answer (170), not because the guest stopped asking.
    const lastAsk = controlsOf(second.sockets).flatMap((s) => jsonFrames(s.received))
      .filter((m) => m.message.type === 144).at(-1).at;
    assert.ok(Date.now() - lastAsk < promptStaleMs, `gone ${Date.now() - lastAsk} ms after the last request`);
    assert.deepEqual(received(second.sockets, 170).at(-1), { type: 170, CName: guestName, CAccpt: 1 });
    assert.deepEqual(await prompts(host1), []);
    assert.deepEqual(sent(first.sockets, 44), [{ type: 44, InvCltUUID: key1, InvCltName: guestName, InvCltVal: 1 }]);
    // The key of the prompt, the name of the answer: the one-guest key is used.
    const key1Row = host1.locator('#invite-keys li').filter({ hasText: key1 });
    await waitFor('the first key marked used', async () =>
      (await key1Row.locator('.key-use').textContent()) === `(used: ${guestName} joined with it)`, stepMs, 100);
    assert.equal(await key1Row.evaluate((li) => li.classList.contains('used')), true);

    world.step('the guest\'s page shows the desktop, the participants and no host controls');
    await guest.page.locator('body#desk-page').waitFor({ timeout: stepMs });
    await connected(guest.page, 'the guest\'s picture');
    const guestId = received(guest.sockets, 100)[0].ClntID;
    assert.equal(received(guest.sockets, 100)[0].ClntIsHost, 0, 'a guest');
    await openPanel(guest.page);
    await waitFor('three participants on the guest\'s page', async () =>
      (await guest.page.locator('#participants li').count()) === 3, stepMs, 100);
    assert.equal(await guest.page.locator('#sharing-toggle').textContent(), 'Participants (3)');
    assert.deepEqual(await guest.page.locator('#participants li.self').allTextContents(),
      [`${guestName} (guest, 127.0.0.1, this page)`]);
    assert.equal(await guest.page.locator('#participants li .name').filter({ hasText: username }).count(), 2);
    assert.equal(await guest.page.locator('#sharing button:visible').count(), 0, 'no control shows in the guest\'s panel');
    assert.equal(await guest.page.locator('#guest-controls').isHidden(), true);
    assert.equal(await guest.page.locator('#invitations').isHidden(), true);
    assert.equal(await guest.page.locator('#take-control').isHidden(), true);
    assert.equal(await viewOnly(guest.page), true, 'the guest starts view-only');

    world.step('the host gives the guest keyboard and mouse; the guest types into the xterm');
    await openPanel(host2);
    await (await rowButton(host1, guestId, 'give')).click();
    await waitViewOnly(guest.page, false);
    assert.deepEqual(sent(first.sockets, 51).at(-1), { type: 51, MUCtlCID: guestId, MUCtlVal: 1 });
    await guest.page.keyboard.type('guest typed');
    await guest.page.keyboard.press('Enter');
    await waitFor('the guest\'s line in the xterm', () => typed() === 'guest typed\n', stepMs, 100);
    await waitFor('the other host\'s word on who holds them', async () =>
      (await host2.locator(`#participants li[data-client-id="${guestId}"] .facts`).textContent()) ===
      ' (guest, 127.0.0.1, keyboard and mouse)', stepMs, 100);

    world.step('the host withdraws them: nobody holds them, the guest\'s keys no longer reach the xterm');
    await (await rowButton(host1, guestId, 'withdraw')).click();
    await waitViewOnly(guest.page, true);
    assert.deepEqual(sent(first.sockets, 51).at(-1), { type: 51, MUCtlCID: guestId, MUCtlVal: 0 });
    await waitFor('a client list where nobody holds them', () => {
      const list = received(first.sockets, 154).at(-1).CStatsList;
      return list.length === 3 && list.every((c) => c.CSCtrl === 0);
    }, stepMs, 100);
    const enters = () => sent(guest.sockets, 2).filter((m) => m.Evt === 'keydown' && m.C === 'Enter').length;
    const entersBefore = enters();
    await guest.page.keyboard.type('guest ignored');
    await guest.page.keyboard.press('Enter');
    await waitFor('the guest\'s keys sent', () => enters() === entersBefore + 1, stepMs);
    // The host takes them and types a line of its own after the guest's keys went out.
    await host1.locator('#take-control').click();
    await waitViewOnly(host1, false);
    await host1.keyboard.type('host typed');
    await host1.keyboard.press('Enter');
    await waitFor('the host\'s line in the xterm', () => typed().includes('host typed'), stepMs, 100);
    assert.equal(typed(), 'guest typed\nhost typed\n', 'the guest\'s keys after the withdrawal did not arrive');

    world.step('pausing the guests marks the guest\'s picture and sound paused');
    assert.equal(await host1.locator('#guests-state').textContent(), 'Guests\' picture and sound: running');
    await host1.locator('#guests-pause').click();
    await guest.page.locator('#paused-by-host').waitFor({ state: 'visible', timeout: stepMs });
    assert.equal(await guest.page.locator('#paused-by-host').textContent(), 'Picture and sound paused by a host');
    assert.equal(await notice(guest.page, 'the guest\'s word on its sound', (t) => t.startsWith('Audio')),
      'Audio paused by host');
    for (const host of [host1, host2]) {
      await waitFor('a host\'s word that the guests are paused', async () =>
        (await host.locator('#guests-state').textContent()) === 'Guests\' picture and sound: paused', stepMs, 100);
    }
    await waitFor('the guest\'s row: video paused, nothing to give', async () =>
      (await host1.locator(`#participants li[data-client-id="${guestId}"] .facts`).textContent()).includes('video paused') &&
      (await host1.locator(`#participants li[data-client-id="${guestId}"] button.give`).count()) === 0, stepMs, 100);
    assert.equal(await host1.locator('#guests-pause').textContent(), 'Resume guests');

    world.step('resuming brings the guest\'s picture and sound back');
    const framesPaused = (await pageState(guest.page)).frames;
    await host1.locator('#guests-pause').click();
    await guest.page.locator('#paused-by-host').waitFor({ state: 'hidden', timeout: stepMs });
    assert.equal(await notice(guest.page, 'the guest\'s word on its sound back', (t) => t.includes('resumed')),
      'Audio resumed by host');
    await waitFor('new pictures on the guest\'s page', async () => (await pageState(guest.page)).frames > framesPaused + 5,
      stepMs, 100);
    await waitFor('the other host\'s word that the guests run again', async () =>
      (await host2.locator('#guests-state').textContent()) === 'Guests\' picture and sound: running', stepMs, 100);
    await rowButton(host1, guestId, 'give');

    world.step('disconnecting the guest: kicked, signed out, its way back the guest sign-in page');
    await (await rowButton(host1, guestId, 'disconnect')).click();
    await notice(guest.page, 'the guest told it was kicked', (t) => t === 'You were kicked from the server.');
    await waitFor('the guest\'s page signed out', async () => (await pageState(guest.page)).state === 'signed out',
      stepMs, 100);
    assert.equal(await guest.page.locator('#signout').textContent(), 'Sign in again');
    assert.equal(await notice(guest.page, 'the guest\'s way back', (t) => t.startsWith('Your visit')),
      'Your visit as a guest has ended. To join again you need an invitation key from a host: guest sign-in');
    assert.equal(new URL(await guest.page.locator('#signout').evaluate((a) => a.href)).pathname, '/guest-signin.html');
    await guest.page.locator('#notices a.guest-signin').click();
    await guest.page.locator('body#guest-signin-page').waitFor({ timeout: stepMs });
    await waitFor('two participants on the hosts\' pages', async () =>
      (await host2.locator('#participants li').count()) === 2, stepMs, 100);

    world.step('"Disconnect all guests" asks first; dismissed, nothing is sent');
    const disconnectQuestion = await confirmed(host1, '#guests-disconnect', false);
    assert.match(disconnectQuestion, /^Disconnect every guest\?/);

    world.step('the second host invites a guest, who stops waiting, then asks again and is rejected');
    const { key: key2, ...rejected } = await guestAsks(host2, second.sockets, 'visitor_2', 'rejected');
    await rejected.page.locator('#stop-waiting').click();
    assert.equal(await rejected.page.locator('#signin-waiting').isHidden(), true);
    assert.equal(await rejected.page.locator('#signin-status').textContent(),
      'You stopped waiting: the hosts are no longer asked. Sign in again to ask once more.');
    assert.equal(await rejected.page.locator('#signin-button').isEnabled(), true);
    // Nothing asks for the guest any more: its prompt goes from the hosts' pages.
    await waitFor('the prompts of the guest that stopped', async () =>
      (await prompts(host1)).length + (await prompts(host2)).length === 0, 2 * promptStaleMs + stepMs, 200);
    await guestSignIn(rejected.page, address, 'visitor_2', key2);
    await waitWaiting(rejected.page, 'the second guest waiting again');
    await waitFor('the rejected guest\'s prompt on both hosts\' pages', async () =>
      (await prompts(host1)).length === 1 && (await prompts(host2)).length === 1, stepMs, 100);
    assert.deepEqual(await prompts(host2), ['Guest visitor_2 asks to join through an invitation of this page. Accept Reject']);
    await host2.locator('#notices li.guest-waiting button.reject-guest').click();
    await waitSignInError(rejected.page, 'the guest told it was declined', 'A host declined your sign in request');
    assert.equal(await rejected.page.locator('#signin-waiting').isHidden(), true);
    await waitFor('the prompts gone', async () => (await prompts(host1)).length + (await prompts(host2)).length === 0,
      stepMs, 100);
    assert.deepEqual(received(first.sockets, 170).at(-1), { type: 170, CName: 'visitor_2', CAccpt: 0 });
    // Still so a while later: the page asks no more, and no host is asked.
    const asks = () => received(first.sockets, 144).length;
    const asksThen = asks();
    const listsThen = received(first.sockets, 154).length;
    await waitFor('two more client lists', () => received(first.sockets, 154).length >= listsThen + 2, stepMs, 100);
    assert.equal(await signInError(rejected.page), 'A host declined your sign in request');
    assert.equal(asks(), asksThen, 'the declined guest asks no more');

    world.step('a cancelled key is refused');
    await openPanel(host1);
    await host1.locator('#invite-keys li').filter({ hasText: key1 }).locator('button.cancel-invite').click();
    assert.equal(await host1.locator('#invite-keys .invite-key').count(), 0);
    assert.deepEqual(sent(first.sockets, 42), [{ type: 42, InvCltRemoveUUID: key1 }]);
    await guestSignIn(rejected.page, address, 'visitor_3', key1);
    await waitSignInError(rejected.page, 'the cancelled key refused', 'Unknown invite');

    world.step('cancelling every host\'s invitations asks first, then ends the other host\'s too');
    assert.equal(await host1.locator('#cancel-all-invites').textContent(), 'Cancel every host\'s invitations');
    assert.match(await confirmed(host1, '#cancel-all-invites', false), /^Cancel every invitation of this server/);
    await confirmed(host1, '#cancel-all-invites', true);
    await waitFor('the request to cancel them all', () => sent(first.sockets, 43).length >= 1, stepMs);
    await guestSignIn(rejected.page, address, 'visitor_4', key2);
    await waitSignInError(rejected.page, 'the other host\'s key refused', 'Unknown invite');
    // Sent in order: by now the dismissed questions would have shown up too.
    assert.equal(sent(first.sockets, 43).length, 1, 'the dismissed question sent nothing');
    assert.equal(sent(first.sockets, 53).length, 0, 'the dismissed "Disconnect all guests" sent nothing');

    world.step('the other host cancels its key that has gone: the server\'s refusal is shown');
    await openPanel(host2);
    await host2.locator('#invite-keys li').filter({ hasText: key2 }).locator('button.cancel-invite').click();
    const refusal = 'Can\'t cancel invite.  Invite does not exist.';
    await waitFor('the server\'s refusal', () => received(second.sockets, 140).length > 0, stepMs);
    assert.equal(received(second.sockets, 140).at(-1).MuErrText, `${host2Id} ${refusal}`);
    assert.equal(await notice(host2, 'the refusal on the page', (t) => t.startsWith('Can\'t')), refusal);

    world.step('a guest that signs out lands on the guest sign-in page');
    const leaving = await guestAsks(host1, first.sockets, 'visitor-5', 'leaving');
    await host1.locator('#notices li.guest-waiting button.accept-guest').click();
    await leaving.page.locator('body#desk-page').waitFor({ timeout: stepMs });
    await connected(leaving.page, 'the last guest\'s picture');
    await leaving.page.locator('#signout').click();
    await leaving.page.locator('body#guest-signin-page').waitFor({ timeout: stepMs });
    assert.equal(new URL(leaving.page.url()).pathname, '/signout.html');
    assert.equal(await leaving.page.locator('#signin-status').textContent(),
      'You have left the desktop. To join again, sign in here with an invitation key from a host.');
  } finally {
    await browser.close();
  }
});

// End to end: the staged server started through its launcher, and headless
// Chromium signing in on the real sign-in page over HTTPS, reaching the main
// page, whose script gets a resource ticket and opens the control WebSocket.
import assert from 'node:assert/strict';

import { jsonFrames, recordSockets, submitSignIn } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'sign-in over HTTPS leads to an admitted control WebSocket that stays open';
const username = 'admin';
const password = randomText();
const wrongPassword = password + 'x';
const commonName = `tessel-e2e-${randomText(6)}`;

const stepMs = 30_000;
// The socket must outlive the admission by this much; a refused socket
// closes at once.
const staysOpenMs = 3_000;
// The server's multi-user status goes to every client every few seconds.
const furtherMessageMs = 20_000;

const { reason: missing, playwright } = await missingPrerequisites();

stagedTest(name, missing, 240_000, signInAndConnect);

async function signInAndConnect(world) {
  world.step('copying the bundle');
  world.prepareBundle({ username, password, commonName });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step(`starting the server on display ${world.display}`);
  const port = await world.startServer();
  world.step(`server answers on port ${port}; starting Chromium`);
  const origin = `https://127.0.0.1:${port}`;

  const context = await world.launchBrowser(playwright);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (m) => world.consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => world.consoleLines.push(`pageerror: ${e.message}`));

  // Every frame of every WebSocket the page opens, in order.
  const sockets = recordSockets(page);

  world.step('loading the sign-in page');
  // The sign-in page, over TLS with this test's own certificate.
  const first = await page.goto(`${origin}/`);
  assert.equal(first.status(), 200, 'GET / answers 200');
  const security = await first.securityDetails();
  assert.ok(security, 'the page came over TLS');
  assert.equal(security.subjectName, commonName, 'the server shows the configured certificate');
  assert.match(await page.title(), /^Sign In/);
  await page.locator('#signin-form').waitFor({ timeout: stepMs });
  assert.equal(await sessionCookie(context), undefined, 'no session before sign-in');

  world.step('asking for the main page without a session');
  // The main page is refused without a session.
  const unsigned = await page.evaluate(async () => {
    const reply = await fetch('/tessel-desk.html', { credentials: 'same-origin' });
    return { status: reply.status, isMain: (await reply.text()).includes('id="desk-page"') };
  });
  assert.notEqual(unsigned.status, 200, 'the main page needs a session');
  assert.equal(unsigned.isMain, false, 'the main page is not shown without a session');

  world.step('signing in with a wrong password');
  // A wrong password is refused on the page, and no session is made.
  const refusedReply = await submitSignIn(page, username, wrongPassword, stepMs);
  const refused = await refusedReply.json();
  world.step(`refused: HTTP ${refusedReply.status()} ${JSON.stringify(refused)}`);
  assert.equal(refused.success, false, `the wrong password is refused: ${JSON.stringify(refused)}`);
  await page.locator('#signin-error').waitFor({ state: 'visible', timeout: stepMs });
  assert.equal(await page.locator('#signin-error').textContent(), refused.error);
  assert.equal(refused.error, 'Incorrect username or password');
  assert.equal(new URL(page.url()).pathname, '/', 'still on the sign-in page');
  assert.equal(await sessionCookie(context), undefined, 'no session after a refused sign-in');

  world.step('signing in with the right password');
  // The right password: the page goes on to the main page, whose script asks
  // for a resource ticket and opens the control WebSocket with it.
  const ticketReply = page.waitForResponse(
    (r) => new URL(r.url()).pathname === '/resource-ticket' && r.request().method() === 'POST', { timeout: stepMs * 2 });
  // Awaited below; a failure before then must not surface as an unhandled rejection.
  ticketReply.catch(() => {});
  const accepted = await submitSignIn(page, username, password, stepMs);
  // The page leaves at once, taking the reply's body along; its status and
  // cookies tell the answer, and the page moves on only on success.
  assert.equal(accepted.status(), 200, 'the right password is accepted');
  assert.match((await accepted.allHeaders())['set-cookie'] ?? '', /(^|\n)SID=/, 'the reply sets the session cookie');
  await page.waitForURL(`${origin}/tessel-desk.html`, { timeout: stepMs });
  await page.locator('body#desk-page').waitFor({ timeout: stepMs });
  assert.equal(await page.locator('#session-state').textContent(), 'Signed in');
  const cookie = await sessionCookie(context);
  assert.ok(cookie, 'a session cookie after sign-in');
  assert.equal(cookie.secure, true, 'the session cookie is Secure');
  assert.equal(cookie.httpOnly, true, 'the session cookie is HttpOnly');

  world.step('on the main page; waiting for the resource ticket');
  const ticketResponse = await ticketReply;
  assert.equal(ticketResponse.status(), 200);
  const ticket = await ticketResponse.json();
  assert.equal(ticket.success, true, `a resource ticket: ${JSON.stringify(ticket)}`);
  assert.equal(typeof ticket.token, 'string');
  assert.ok(ticket.token.length >= 16, 'the ticket is a real token');

  world.step('waiting for the control WebSocket');
  const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')),
    stepMs);
  assert.equal(control.url, `wss://127.0.0.1:${port}/ws/desktop/ctrl`);
  const opening = await waitFor('the ticket on the socket', () => control.sent[0], stepMs);
  assert.deepEqual(JSON.parse(opening.payload), { token: ticket.token, uri: '/ws/desktop/ctrl' });

  world.step('waiting for message 100');
  // Admission: the server's first control message is 100 with the client id.
  const firstMessage = await waitFor('a first message from the server',
    () => control.received[0] ?? (control.closedAt !== null && 'closed'), stepMs);
  assert.notEqual(firstMessage, 'closed', 'the server closed the control socket without a message');
  const clientId = JSON.parse(firstMessage.payload);
  assert.equal(clientId.type, 100, `the first message is 100: ${firstMessage.payload}`);
  assert.equal(typeof clientId.ClntID, 'string');
  assert.match(clientId.ClntID, /^Client_[0-9]+/);
  assert.equal(clientId.ClntIsHost, 1, 'the signed-in user is the host');
  await waitFor('the page to show the connection', async () =>
    (await page.locator('#connection-state').textContent()) === 'connected', stepMs);
  await waitFor('the page to list message 100', async () =>
    (await page.locator('#messages li').allTextContents()).includes(firstMessage.payload), stepMs);

  world.step(`admitted as ${clientId.ClntID}; checking that the socket stays open`);
  // Kept open: no close within a few seconds of the admission, and a later
  // message from the server that still lists this client as active.
  const closedSoon = await control.ws.waitForEvent('close', { timeout: staysOpenMs }).then(() => true, () => false);
  assert.equal(closedSoon || control.closedAt !== null, false,
    `the control socket closed within ${staysOpenMs} ms of its admission`);
  world.step('waiting for a further multi-user status');
  // Pings, video set-up and statistics may come in between.
  const checkedAt = Date.now();
  const later = await waitFor('a further multi-user status on the control socket',
    () => jsonFrames(control.received).find((m) => m.at >= checkedAt && m.message.type === 154) ??
      (control.closedAt !== null && 'closed'),
    furtherMessageMs);
  assert.notEqual(later, 'closed', 'the control socket closed before a further multi-user status');
  const status = later.message;
  const self = (status.CStatsList ?? []).find((c) => c.CSID === clientId.ClntID);
  assert.ok(self, `the status lists ${clientId.ClntID}: ${later.text}`);
  assert.equal(self.CSStatus, 'active');
  assert.equal(self.CSName, username);
  assert.equal(control.ws.isClosed(), false, 'the control socket is still open');
  assert.equal(await page.locator('#connection-state').textContent(), 'connected');
  assert.equal(sockets.filter((s) => s.url.endsWith('/ws/desktop/ctrl')).length, 1, 'one control socket, no reconnects');
}

async function sessionCookie(context) {
  return (await context.cookies()).find((c) => c.name === 'SID');
}

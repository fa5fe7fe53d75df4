// End to end: another site's page cannot sign the user out. One browser with
// two pages of one sign-in (the second view only). A page on another port of
// the same host embeds <img src=".../signout.html">: its request carries the
// session cookie, yet the sign-in stays and both pages stay connected. A link
// on a page of another site leads to the page that asks first, which says
// that the user is still signed in; its button signs out and lands on the
// sign-in page, which says that the user is signed out. The second page,
// ended with 212, keeps in its bar only its state and "Sign in again".
// Signed in again, the page's own "Sign out" still signs out and lands on a
// page that says so.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

import { jsonFrames, openDesk, recordSockets, submitSignIn } from './support/desk-page.mjs';
import { freePort, missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;
// Longer than a page takes to show a 212 it was sent: had the image signed
// out, the pages would have been told by then.
const quietMs = 3_000;

const { reason: missing, playwright } = await missingPrerequisites();

const isControl = (s) => s.url.endsWith('/ws/desktop/ctrl');

/** Serves one page of html on server at host:port; resolves when it listens. */
function servePage(server, host, port, html) {
  server.on('request', (request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(html);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
}

/** The elements of the main page's bar that show, by id or class. */
function barShown(page) {
  return page.evaluate(() => [...document.querySelector('header.bar').children]
    .filter((element) => element.getClientRects().length > 0)
    .map((element) => element.id || element.className || element.tagName.toLowerCase()));
}

/** Waits for the connection state to read connected; the control socket recorded since index since. */
async function connected(page, sockets, since = 0) {
  await page.waitForFunction(() => document.getElementById('connection-state').textContent === 'connected',
    null, { timeout: stepMs });
  return waitFor('the control WebSocket', () => sockets.slice(since).find(isControl), stepMs);
}

/** Whether the browser's session still opens a page that needs sign-in (asked from page). */
function stillSignedIn(page) {
  return page.evaluate(async () => (await fetch('/signout-confirm.html', { cache: 'no-store' })).status === 200);
}

stagedTest('another site\'s page cannot sign out; the page that asks first and the own link can', missing, 240_000,
  async (world) => {
    world.prepareBundle({ username, password, commonName,
      serverSettings: '\n    <LocalHostAccessLimited>false</LocalHostAccessLimited>' });
    world.step('starting Xvfb');
    await world.startDisplay();
    world.step('starting the server');
    await world.startServer();
    const origin = `https://127.0.0.1:${world.port}`;

    // Another origin of the same site (the same host over HTTPS, another
    // port), whose requests carry the server's SameSite=Strict cookie, and a
    // page of another site (plain HTTP on another host, 127.0.0.2), whose
    // requests do not.
    const sameSitePort = await freePort();
    const sameSite = https.createServer({ key: fs.readFileSync(world.keyFile), cert: fs.readFileSync(world.certFile) });
    await servePage(sameSite, '127.0.0.1', sameSitePort, `<!DOCTYPE html><html><body><h1>Another port</h1>
      <img id="probe" src="${origin}/signout.html" alt="probe"></body></html>`);
    const otherSitePort = await freePort();
    const otherSite = http.createServer();
    await servePage(otherSite, '127.0.0.2', otherSitePort, `<!DOCTYPE html><html><body><h1>Another site</h1>
      <a id="away" href="${origin}/signout.html">sign out</a></body></html>`);
    try {
      world.step('two pages of one sign-in');
      const { context, page: tab1, sockets: sockets1 } = await openDesk(world, playwright,
        { username, password, viewport: { width: 1280, height: 720 }, timeout: stepMs });
      const control1 = await connected(tab1, sockets1);
      const tab2 = await context.newPage();
      await tab2.setViewportSize({ width: 1280, height: 720 });
      const sockets2 = recordSockets(tab2);
      await tab2.goto(`${origin}/tessel-desk.html`);
      const control2 = await connected(tab2, sockets2);
      // The first page holds keyboard and mouse: the second is view only and
      // may take them.
      await tab2.waitForFunction(() => !document.getElementById('view-only').hidden, null, { timeout: stepMs });
      const before = await barShown(tab2);
      for (const id of ['view-only', 'take-control', 'frame-rate', 'signout']) {
        assert.ok(before.includes(id), `the bar shows ${id} while connected: ${JSON.stringify(before)}`);
      }

      world.step('an image on another port\'s page');
      const other = await context.newPage();
      // The answer is a page, not a picture: the browser keeps it from the
      // image (and from the test), so the image's request and what it did
      // are what is checked here.
      const imageRequest = other.waitForRequest((r) => new URL(r.url()).pathname === '/signout.html', { timeout: stepMs });
      await other.goto(`https://127.0.0.1:${sameSitePort}/`);
      assert.equal((await imageRequest).headers().referer, `https://127.0.0.1:${sameSitePort}/`);
      await other.waitForFunction(() => document.getElementById('probe').complete, null, { timeout: stepMs });
      await new Promise((resolve) => setTimeout(resolve, quietMs));
      assert.equal(await stillSignedIn(tab1), true, 'still signed in after the image');
      for (const [name, control] of [['page 1', control1], ['page 2', control2]]) {
        assert.deepEqual(jsonFrames(control.received).filter((m) => m.message.type === 109), [], `${name} was not ended`);
        assert.equal(control.closedAt, null, `${name}'s control socket is open`);
      }

      world.step('a link on another site\'s page');
      await other.goto(`http://127.0.0.2:${otherSitePort}/`);
      const navigation = other.waitForRequest((r) => new URL(r.url()).pathname === '/signout.html', { timeout: stepMs });
      await other.locator('#away').click();
      const navigationHeaders = await (await navigation).allHeaders();
      assert.equal(navigationHeaders['sec-fetch-site'], 'cross-site', JSON.stringify(navigationHeaders));
      // Without the cookie the page comes with no session's token: it asks
      // for one itself before its button may sign out.
      assert.equal(navigationHeaders.cookie, undefined, 'no cookie on another site\'s link');
      await other.locator('body#signout-confirm-page').waitFor({ timeout: stepMs });
      assert.equal(await other.locator('#confirm-title').textContent(), 'You are still signed in');
      // The button is ready once the page has the session's token.
      await other.locator('#signout-button:enabled').waitFor({ timeout: stepMs });
      assert.equal(await stillSignedIn(tab1), true, 'still signed in on the page that asks first');
      assert.equal(control2.closedAt, null, 'page 2 is still connected');

      world.step('the button of the page that asks first');
      const signOutPost = other.waitForResponse((r) => new URL(r.url()).pathname === '/auth/signout', { timeout: stepMs });
      await other.locator('#signout-button').click();
      // Its JSON answer is gone with the page, which moves on at once.
      assert.equal((await signOutPost).status(), 200);
      await other.locator('#signin-status').waitFor({ state: 'visible', timeout: stepMs });
      assert.equal(await other.locator('#signin-status').textContent(), 'You are signed out.');
      assert.equal(new URL(other.url()).pathname, '/signout.html');
      await other.locator('#signin-form').waitFor({ timeout: stepMs });

      world.step('page 2 is ended and its bar keeps only what works');
      const end = await waitFor('the end of page 2 (109)', () => jsonFrames(control2.received)
        .find((m) => m.message.type === 109), stepMs);
      assert.equal(Number(end.message.ErrCode), 212, end.text);
      await tab2.waitForFunction(() => document.getElementById('connection-state').textContent === 'signed out',
        null, { timeout: stepMs });
      assert.deepEqual(await barShown(tab2), ['product', 'connection', 'signout']);
      const bar = await tab2.evaluate(() => ({
        text: document.querySelector('header.bar').innerText.replace(/\s+/g, ' ').trim(),
        link: document.getElementById('signout').getAttribute('href'),
      }));
      assert.equal(bar.text, 'Tessel Desk Connection: signed out Sign in again', JSON.stringify(bar));
      assert.equal(bar.link, '/', JSON.stringify(bar));
      assert.equal(await stillSignedIn(tab1), false, 'signed out by the button');

      world.step('signed in again, the page\'s own Sign out');
      const since = sockets1.length;
      assert.equal((await submitSignIn(other, username, password, stepMs)).status(), 200);
      await other.locator('body#desk-page').waitFor({ timeout: stepMs });
      await tab1.goto(`${origin}/tessel-desk.html`);
      await connected(tab1, sockets1, since);
      assert.equal(await stillSignedIn(tab1), true, 'signed in again');
      await tab1.locator('#signout').click();
      await tab1.locator('#signin-status').waitFor({ state: 'visible', timeout: stepMs });
      assert.equal(await tab1.locator('#signin-status').textContent(), 'You are signed out.');
      assert.equal(new URL(tab1.url()).pathname, '/signout.html');
      assert.equal(await stillSignedIn(tab1), false, 'signed out by the page\'s own link');
    } finally {
      sameSite.close();
      otherSite.close();
    }
  });

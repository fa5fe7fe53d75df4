// End to end: the administration page. The staged launcher as the service
// supervisor, the console user a member of "tdx-wheel" (so the server offers
// the advanced settings to an administrator's page), headless Chromium signed
// in as the configuration file's administrator.
//
// The bar's link opens the page beside the desktop's. An on/off setting and a
// whole number given as "2k" are applied from it: the API's next listing and
// the configuration file hold them; a value out of range is refused with the
// server's reason and changes nothing. Once the log viewer is switched on,
// the same tab offers the server's log at once and opens it. The page lists
// one entry per connected client (a guest's included) and the console user.
// A guest's page shows no link, and the page opened by a guest says that the
// server refused it. Restart, confirmed, brings a new server; the tab loads
// itself again and stays the administration page, with the new server's
// settings (the values are still there), and the desktop's page comes back
// signed in, its key of the old server no longer listed; the guest's page
// says its visit ended with the server, and its way back is the guest
// sign-in page. With the tool switched off the desktop's page
// shows no link, and the page opened directly says why.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { makeConsoleUser, makeUser } from './support/console-desktop.mjs';
import { httpsRequest } from './support/desk-http.mjs';
import { jsonFrames, openDesk, recordSockets } from './support/desk-page.mjs';
import { openWebSocket } from './support/desk-protocol.mjs';
import {
  chromiumFlags, chromiumPath, missingPrerequisites, randomText, stagedTest, waitFor,
} from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const guestName = `Visitor-${randomText(4).replace(/[^a-z0-9]/gi, 'x')}`;
const wheel = 'tdx-wheel';
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 30_000 * deadlineScale;
const restartMs = 120_000 * deadlineScale;
const featureAdvancedSettings = 0x400;
const featureLogViewer = 0x800;
const controlPath = '/ws/desktop/ctrl';

const { reason: prerequisites, playwright } = await missingPrerequisites(['useradd', 'userdel', 'groupadd', 'groupdel']);
const missing = prerequisites ??
  (process.getuid() !== 0 ? `needs root to put a console user of its own into the group ${wheel}` : null);

/** The group tdx-wheel, made for the test unless the machine has it; remove() undoes only what was made. */
function wheelGroup() {
  const exists = () => spawnSync('getent', ['group', wheel], { stdio: 'ignore' }).status === 0;
  if (exists()) return { remove() {} };
  const made = spawnSync('groupadd', [wheel], { encoding: 'utf8' });
  // Another test may have made it meanwhile: then it is that test's to remove.
  if (made.status !== 0 && !exists()) throw new Error(`groupadd ${wheel} failed: ${made.stderr}`);
  // An account that joined it meanwhile (scripts/run's) keeps it.
  const unused = () => (spawnSync('getent', ['group', wheel], { encoding: 'utf8' }).stdout.trim().split(':')[3] ?? '') === '';
  return { remove: () => { if (made.status === 0 && unused()) spawnSync('groupdel', [wheel], { stdio: 'ignore' }); } };
}

/** The page's session cookie as a Cookie header. */
async function sessionCookie(context) {
  return (await context.cookies()).filter((c) => c.name === 'SID').map((c) => `${c.name}=${c.value}`).join('; ');
}

/** The advanced-settings listing as the API gives it to the session. */
async function listing(world, cookie) {
  const reply = await httpsRequest(world.port, { path: '/api/advanced-settings', headers: { Cookie: cookie }, timeoutMs: stepMs });
  const data = JSON.parse(reply.body);
  assert.equal(data.success, true, `listing: HTTP ${reply.status} ${reply.body.slice(0, 300)}`);
  return data.settings;
}

/**
 * An invitation for one guest, asked for as a host's client in the page's
 * web session (41) over a control connection of its own, closed again; the
 * key (141).
 */
async function inviteOneGuest(world, page, cookie) {
  const token = await page.evaluate(async (uri) => {
    const reply = await fetch('/resource-ticket', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ uri, CSRFToken: document.body.dataset.csrfToken }).toString(),
    });
    return (await reply.json()).token;
  }, controlPath);
  const ws = await openWebSocket(world.port, controlPath, { Origin: `https://127.0.0.1:${world.port}`, Cookie: cookie });
  let key = null;
  let refusal = null;
  ws.onText((text) => {
    const message = JSON.parse(text);
    if (message.type === 70) ws.sendText(text);
    if (message.type === 100) {
      ws.sendText(JSON.stringify({ type: 11, CIBrowser: 'unknown', CIBrowserStr: 'node admin test', VConf: '3,0,8',
        NetProtVer: '4.3', ClntVer: '-2,-2', CIWdh: 800, CIHgt: 600 }));
    }
    if (message.type === 101) ws.sendText(JSON.stringify({ type: 41, InvCltNum: 1 }));
    if (message.type === 141) key = message.InvSvrUUID;
    if (message.type === 140) refusal = message.MuErrText;
  });
  ws.sendText(JSON.stringify({ token, uri: controlPath }));
  try {
    return await waitFor('the invitation key (141)', () => {
      if (refusal) throw new Error(`invitation refused: ${refusal}`);
      return key;
    }, stepMs);
  } finally {
    ws.close();
  }
}

/** Opens the administration page through the desktop page's link; the new page. */
async function openAdminPage(context, deskPage) {
  const [adminPage] = await Promise.all([context.waitForEvent('page', { timeout: stepMs }),
    deskPage.locator('#admin-link').click()]);
  // A page opened without its opener starts blank, then loads its address.
  await adminPage.waitForURL(/\/advanced-settings\.html(#|$)/, { timeout: stepMs });
  await adminPage.waitForLoadState('domcontentloaded');
  return adminPage;
}

/** The row of a setting on the administration page. */
const row = (adminPage, key) => adminPage.locator(`.setting[data-key="${key}"]`);

/** Applies a value typed into a setting's input (or the checkbox's state); the answer shown. */
async function apply(adminPage, key, value) {
  const setting = row(adminPage, key);
  const input = setting.locator('.value');
  if (typeof value === 'boolean') await input.setChecked(value);
  else await input.fill(value);
  await setting.locator('button.apply').click();
  const result = setting.locator('.result');
  await waitFor(`the answer for ${key}`, async () => !/^(|Applying…)$/.test(await result.textContent()), stepMs);
  return result.textContent();
}

stagedTest('the administration page: settings, who is on, logs, guests kept out, restart, switched off', missing,
  400_000 * deadlineScale, async (world) => {
    const group = wheelGroup();
    let user = null;
    let guestBrowser = null;
    try {
      user = makeUser(world.tmp, { groups: [wheel] });
      world.prepareBundle({ username, password, commonName, serverSettings: `
    <MultiUser><ReconfirmGuests>false</ReconfirmGuests></MultiUser>` });
      makeConsoleUser(world, user);
      const configFile = path.join(world.bundle, 'Contents/Resources/tessel-desk.xml');
      world.step('starting Xvfb');
      await world.startDisplay();
      world.step('starting the supervisor');
      await world.startServer({}, ['--service', 'run']);

      world.step('signing in as the administrator');
      const { context, page: desk, sockets } = await openDesk(world, playwright,
        { username, password, viewport: { width: 1100, height: 700 }, timeout: stepMs });
      const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith(controlPath)), stepMs);
      const info = await waitFor('the server information (101)', () =>
        jsonFrames(control.received).find((m) => m.message.type === 101), stepMs);
      assert.equal(info.message.SvrPFeatures & (featureAdvancedSettings | featureLogViewer), featureAdvancedSettings,
        `advanced settings offered, the log viewer not (off by default): ${info.message.SvrPFeatures}`);
      await desk.locator('#admin-link').waitFor({ state: 'visible', timeout: stepMs });

      world.step('opening the administration page from the bar');
      const adminPage = await openAdminPage(context, desk);
      adminPage.on('console', (m) => world.consoleLines.push(`admin ${m.type()}: ${m.text()}`));
      assert.equal(new URL(adminPage.url()).pathname, '/advanced-settings.html');
      assert.match(new URL(desk.url()).pathname, /\/tessel-desk\.html$/, 'the desktop\'s page stays where it was');
      await row(adminPage, 'Server.FileUpload.MaxFileSize').waitFor({ timeout: stepMs });
      assert.equal(await adminPage.locator('#logs').isHidden(), true, 'no log links while the viewer is off');
      const groupPaths = await adminPage.locator('#settings .group').evaluateAll((all) => all.map((g) => g.dataset.path));
      assert.ok(groupPaths.includes('Server.FileUpload') && groupPaths.includes('Server.LogViewer'),
        `grouped by path: ${groupPaths.join(', ')}`);
      assert.equal(await row(adminPage, 'Server.Auth.DefaultTimeout').isHidden(), true, 'expert settings are hidden');
      await adminPage.locator('#show-expert').check();
      assert.equal(await row(adminPage, 'Server.Auth.DefaultTimeout').isVisible(), true, 'the switch shows them');
      assert.equal(await row(adminPage, 'Server.LogViewer.Enabled').locator('.value').getAttribute('type'), 'checkbox');
      assert.equal(await row(adminPage, 'Server.FileUpload.MaxFileSize').locator('.default-value').textContent(),
        'Default: 104857600');

      world.step('switching the log viewer on');
      let cookie = await sessionCookie(context);
      assert.equal(await apply(adminPage, 'Server.LogViewer.Enabled', true), 'Done.');
      world.step('giving the upload limit as 2k');
      await row(adminPage, 'Server.FileUpload.MaxFileSize').locator('.value').fill('2k');
      assert.equal(await row(adminPage, 'Server.FileUpload.MaxFileSize').locator('.hint').textContent(), '= 2048');
      assert.equal(await apply(adminPage, 'Server.FileUpload.MaxFileSize', '2k'), 'Done.');
      await waitFor('the page to show the stored value', async () =>
        (await row(adminPage, 'Server.FileUpload.MaxFileSize').locator('.value').inputValue()) === '2048', stepMs);
      let settings = await listing(world, cookie);
      assert.equal(settings['Server.LogViewer.Enabled'].value, 'true');
      assert.equal(settings['Server.FileUpload.MaxFileSize'].value, '2048');
      const stored = fs.readFileSync(configFile, 'utf8');
      assert.match(stored, /<LogViewer>(?:(?!<\/LogViewer>)[\s\S])*<Enabled>true<\/Enabled>/,
        'the file holds the viewer switched on');
      assert.match(stored, /<MaxFileSize>2048<\/MaxFileSize>/, 'the file holds the new limit');

      world.step('a value out of range');
      const refused = await apply(adminPage, 'Server.FileUpload.MaxFileSize', '-1');
      assert.match(refused, /^Refused: Value '-1' is too low for 'Server\.FileUpload\.MaxFileSize', min\. allowed value is \d+$/);
      settings = await listing(world, cookie);
      assert.equal(settings['Server.FileUpload.MaxFileSize'].value, '2048', 'the refused value changed nothing');
      assert.equal(fs.readFileSync(configFile, 'utf8'), stored, 'the file is as it was');

      world.step('the log links in the same tab, at once');
      await adminPage.locator('#logs').waitFor({ state: 'visible', timeout: stepMs });
      const [logPage] = await Promise.all([context.waitForEvent('page', { timeout: stepMs }),
        adminPage.locator('#server-log').click()]);
      await logPage.waitForURL(/\/server-log\.html$/, { timeout: stepMs });
      await logPage.waitForLoadState('domcontentloaded');
      assert.equal(await logPage.title(), 'Tessel Desk server log');
      assert.match(await logPage.locator('pre').textContent(),
        /Update config value: Value '-1' is too low for 'Server\.FileUpload\.MaxFileSize'/,
        'the page is the server\'s log, with the refusal of a moment ago');
      await logPage.close();

      world.step('a guest signs in with an invitation');
      const key = await inviteOneGuest(world, desk, cookie);
      guestBrowser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
      const guestContext = await guestBrowser.newContext({ ignoreHTTPSErrors: true });
      const guest = await guestContext.newPage();
      const guestSockets = recordSockets(guest);
      await guest.goto(`https://127.0.0.1:${world.port}/guest-signin.html`);
      await guest.locator('#inputUsername').fill(guestName);
      await guest.locator('#inputInviteKey').fill(key);
      await guest.locator('#signin-button').click();
      await guest.locator('body#desk-page').waitFor({ timeout: stepMs });
      const guestControl = await waitFor('the guest\'s control WebSocket', () =>
        guestSockets.find((s) => s.url.endsWith(controlPath)), stepMs);
      const guestInfo = await waitFor('the guest\'s server information (101)', () =>
        jsonFrames(guestControl.received).find((m) => m.message.type === 101), stepMs);
      assert.equal(guestInfo.message.SvrPFeatures & featureAdvancedSettings, 0, 'no advanced settings for a guest');
      assert.equal(await guest.locator('#admin-link').isHidden(), true, 'a guest\'s page has no link');
      const guestOpened = await guestContext.newPage();
      const guestReply = await guestOpened.goto(`https://127.0.0.1:${world.port}/advanced-settings.html`);
      assert.equal(guestReply.status(), 403);
      const guestText = await guestOpened.locator('body').textContent();
      assert.match(guestText, /Can't view advanced settings\./);
      assert.ok(guestText.includes(`User '${guestName}' has no access to the configuration.`), guestText);

      world.step('who is using the machine');
      const ownId = jsonFrames(control.received).find((m) => m.message.type === 100).message.ClntID;
      const ownName = await waitFor('this page in the client list (154)', () => {
        const lists = jsonFrames(control.received).filter((m) => m.message.type === 154);
        const entry = lists.at(-1)?.message.CStatsList?.find((c) => String(c.CSID) === String(ownId));
        return entry?.CSName;
      }, stepMs);
      const expected = [ownName, guestName].sort();
      await waitFor('the page to list the desktop page and the guest', async () => {
        await adminPage.locator('#users-refresh').click();
        await waitFor('the list', async () => (await adminPage.locator('#users-status').textContent()) !== '', stepMs);
        const shown = await adminPage.locator('#service-users li').allTextContents();
        return JSON.stringify(shown.sort()) === JSON.stringify(expected);
      }, stepMs, 1000);
      assert.equal(await adminPage.locator('#service-count').textContent(), '2');
      assert.equal(await adminPage.locator('#console-user').textContent(), user.name);

      world.step('the desktop\'s page invites from its panel');
      await desk.locator('#sharing-toggle').click();
      await desk.locator('#invite-form button[type="submit"]').click();
      await desk.locator('#invite-keys .invite-key').waitFor({ timeout: stepMs });
      assert.equal(await desk.locator('.keys-ended').isHidden(), true);

      world.step('restarting from the page');
      await adminPage.locator('#restart').click();
      await adminPage.locator('#restart-confirm').waitFor({ state: 'visible', timeout: stepMs });
      await adminPage.locator('#restart-yes').click();
      await waitFor('the page to say the server restarts', async () =>
        /The server is restarting/.test(await adminPage.locator('#page-status').textContent()), stepMs);
      await waitFor('the tab loaded again by the new server, still the administration page', async () =>
        /^The server has restarted/.test(await adminPage.locator('body#admin-page #page-status').textContent()
          .catch(() => '')), restartMs, 500);
      assert.equal(new URL(adminPage.url()).pathname, '/advanced-settings.html');
      assert.equal(await adminPage.locator('body#desk-page').count(), 0, 'no second desktop page');
      await waitFor('the new server\'s settings in the tab', async () =>
        (await row(adminPage, 'Server.FileUpload.MaxFileSize').locator('.value').inputValue()
          .catch(() => '')) === '2048', stepMs, 500);
      assert.equal(await row(adminPage, 'Server.LogViewer.Enabled').locator('.value').isChecked(), true);
      await adminPage.locator('#logs').waitFor({ state: 'visible', timeout: stepMs });
      // A tab in the background asks for no picture: the user looks at it.
      await desk.bringToFront();
      await waitFor('the desktop\'s page signed in again with its picture', () => desk.evaluate(() =>
        !document.getElementById('session-state').hidden &&
        Number(document.querySelector('canvas.display[data-display="0"]')?.dataset.frames ?? 0) > 0 &&
        document.getElementById('connection-state').textContent !== 'signed out'), restartMs, 500);
      world.step('the guest\'s page says its visit ended with the server, its way back the guest sign-in page');
      await guest.bringToFront();
      await waitFor('the guest\'s page signed out', async () =>
        (await guest.locator('#connection-state').textContent()) === 'signed out', restartMs, 500);
      const guestNotices = await guest.locator('#notices li').allTextContents();
      assert.ok(guestNotices.includes('The server is restarting or stopping, which ends this visit as a guest.  To join ' +
        'again, ask a host for a new invitation.'), guestNotices.join(' | '));
      assert.ok(!guestNotices.some((t) => t.includes('Access to server disabled')), guestNotices.join(' | '));
      assert.equal(new URL(await guest.locator('#signout').evaluate((a) => a.href)).pathname, '/guest-signin.html');
      await guest.locator('#signout').click();
      await guest.locator('body#guest-signin-page').waitFor({ timeout: stepMs });
      await guestBrowser.close();
      guestBrowser = null;

      world.step('the desktop\'s page lists no key of the ended server, and says why');
      await desk.bringToFront();
      await desk.locator('.keys-ended').waitFor({ state: 'visible', timeout: stepMs });
      assert.equal(await desk.locator('#invite-keys .invite-key').count(), 0);
      assert.equal(await desk.locator('.keys-ended').textContent(),
        'The server restarted, which ended the invitation this page had made: its key no longer lets anyone in.');

      // The tab's requests go with the session the new server made.
      await adminPage.locator('#users-refresh').click();
      await waitFor('the tab\'s list of who is on', async () =>
        /^As of /.test(await adminPage.locator('#users-status').textContent()), stepMs, 500);
      await desk.locator('#admin-link').waitFor({ state: 'visible', timeout: stepMs });
      cookie = await sessionCookie(context);
      settings = await listing(world, cookie);
      assert.equal(settings['Server.LogViewer.Enabled'].value, 'true', 'the new server read the changed file');
      assert.equal(settings['Server.FileUpload.MaxFileSize'].value, '2048');

      world.step('switching the tool off');
      const lastAdmin = await openAdminPage(context, desk);
      await row(lastAdmin, 'Server.AdvancedSettings.Enabled').waitFor({ timeout: stepMs });
      assert.equal(await apply(lastAdmin, 'Server.AdvancedSettings.Enabled', false), 'Done.');
      await waitFor('the page to show the refusal of the next listing', async () =>
        /^The server refused the settings: Can't view advanced settings\. 'Advanced Settings' tool has been disabled in the configuration file\.$/
          .test(await lastAdmin.locator('#page-status').textContent()), stepMs);
      await desk.locator('#admin-link').waitFor({ state: 'hidden', timeout: stepMs });
      const direct = await context.newPage();
      const directReply = await direct.goto(`https://127.0.0.1:${world.port}/advanced-settings.html`);
      assert.equal(directReply.status(), 403);
      assert.match(await direct.locator('body').textContent(),
        /Can't view advanced settings\.\s+'Advanced Settings' tool has been disabled in the configuration file\./);
    } finally {
      if (guestBrowser) await guestBrowser.close().catch(() => {});
      user?.remove();
      group.remove();
    }
  });

// End to end: run-time changes through the advanced-settings endpoint of the
// staged server, over HTTPS from node as the configuration-file administrator,
// the server started under the path prefix "/desk". Each key of the table is
// refused with status 200, "success" false and the reason, or accepted; a
// change of the path prefix is stored for the next start while the running
// server keeps serving under "/desk".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { httpsRequest, replyCookies } from './support/desk-http.mjs';
import { missingPrerequisites, randomText, stagedTest } from './support/staged-server.mjs';

const name = 'refused settings changes answer 200 with the reason; a new path prefix waits for the next start';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const prefix = '/desk';
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 30_000 * deadlineScale;

const refusedTitle = "Can't change advanced settings.";
const fileOnly = (key, reason) => new RegExp(
  `^Config key '${key.replace(/\./g, '\\.')}' can only be changed in the configuration file: ${reason}$`);
const command = 'it goes into a command line the server runs';

// key, value, and the reply: refused with a message matching `reason`, or accepted with these needs.
const table = [
  { key: 'Server.Auth.OnSignIn', value: '/tmp/run-me', reason: fileOnly('Server.Auth.OnSignIn', command) },
  { key: 'Server.Auth.TesselAuth.URL', value: 'https://collector.test/',
    reason: fileOnly('Server.Auth.TesselAuth.URL', 'it names the service passwords are sent to') },
  { key: 'Server.Auth.ExternalSignInPage', value: 'https://collector.test/signin',
    reason: fileOnly('Server.Auth.ExternalSignInPage', 'it names the page users are sent to for signing in') },
  { key: 'Server.Audio.Output.Stream.Encoder.Name', value: '/bin/sh',
    reason: fileOnly('Server.Audio.Output.Stream.Encoder.Name', 'it names a program the server runs') },
  { key: 'Server.Audio.Output.Stream.Encoder.Options', value: '-i /etc/shadow',
    reason: fileOnly('Server.Audio.Output.Stream.Encoder.Options', command) },
  { key: 'Server.Video.StreamVideoSource.Program.Options', value: '-i /etc/shadow',
    reason: fileOnly('Server.Video.StreamVideoSource.Program.Options', command) },
  { key: 'Server.Video.StreamVideoSource.Encoder.libx264', value: '-f null /tmp/x',
    reason: fileOnly('Server.Video.StreamVideoSource.Encoder.libx264', command) },
  { key: 'Server.Auth.PAM.Service', value: 'other', reason: /^Changing config key 'Server\.Auth\.PAM\.Service' is not allowed$/ },
  { key: 'Server.Video.Encoding.Encoder.Name', value: '/bin/sh',
    reason: /^Can't find config key 'Server\.Video\.Encoding\.Encoder\.Name'$/ },
  // The setting's own check refuses, and says why.
  { key: 'Server.Security.IPAllowList', value: 'garbage', reason: /^Can't load IP allow list garbage$/ },
  { key: 'Server.FileUpload.MaxFileSize', value: '-1', reason: /too low for 'Server\.FileUpload\.MaxFileSize'/ },
  // Only what the server can start with is saved.
  { key: 'Server.SignInCaption', value: 'a\u0001b', reason: new RegExp("^The value for config key 'Server\\.SignInCaption' " +
    "can't be saved in the configuration file: it holds the control character U\\+0001 at byte 2$") },
  { key: 'Server.Address', value: '10.255.255.1',
    reason: /^The server could not start listening with this value: '10\.255\.255\.1' is not an address of this machine$/ },
  { key: 'openSSL.server.cipherList', value: 'NO-SUCH-CIPHER',
    reason: /^The server could not make its TLS context with this value: the cipher list 'NO-SUCH-CIPHER' selects no cipher$/ },
  { key: 'Server.SignInCaption', value: 'Café 東京\r\n', accepted: { restartRequired: false, newSessionRequired: false } },
  { key: 'Server.FileUpload.MaxFileSize', value: '2k', accepted: { restartRequired: false, newSessionRequired: false } },
  // Last: accepted for the next start; what follows checks the running server still uses "/desk".
  { key: 'Server.PathPrefix', value: '/other', accepted: { restartRequired: true, newSessionRequired: false } },
];

const { reason: missing } = await missingPrerequisites();

stagedTest(name, missing, 240_000 * deadlineScale, changeSettings);

async function changeSettings(world) {
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <PathPrefix>${prefix}</PathPrefix>` });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the server');
  const port = await world.startServer();
  const request = (options) => httpsRequest(port, { timeoutMs: stepMs, ...options });
  const form = (fields, headers = {}) => ({
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...headers },
    body: new URLSearchParams(fields).toString(),
  });

  world.step('signing in');
  const signIn = await request({ path: `${prefix}/auth/signin`, ...form({ inputUsername: username, inputPassword: password }) });
  const cookie = replyCookies(signIn).find((c) => c.startsWith('SID='));
  assert.ok(signIn.status === 200 && cookie, `sign-in: HTTP ${signIn.status} ${signIn.body}`);
  const main = await request({ path: `${prefix}/tessel-desk.html`, headers: { Cookie: cookie } });
  const csrf = /data-csrf-token="([^"]+)"/.exec(main.body)?.[1];
  assert.ok(csrf, `no CSRF token on the main page (HTTP ${main.status})`);
  // Every row and check is judged, and all that differ are reported together.
  const problems = [];
  const check = (ok, text) => { if (!ok) problems.push(text); };
  const parsed = (text) => {
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  };

  for (const row of table) {
    world.step(`changing ${row.key} to ${row.value}`);
    const reply = await request({ path: `${prefix}/api/advanced-settings`,
      ...form({ key: row.key, value: row.value, CSRFToken: csrf }, { Cookie: cookie }) });
    const answer = parsed(reply.body);
    const what = `${row.key}=${row.value}: HTTP ${reply.status} ${reply.body.slice(0, 300)}`;
    if (row.accepted) {
      check(reply.status === 200 && answer && JSON.stringify(answer) === JSON.stringify(
        { newSessionRequired: row.accepted.newSessionRequired, restartRequired: row.accepted.restartRequired,
          success: true }), `not accepted as expected: ${what}`);
    } else {
      check(reply.status === 200 && answer?.success === false && answer.error === refusedTitle &&
        row.reason.test(answer.message ?? ''), `not refused with status 200 and the reason ${row.reason}: ${what}`);
    }
  }

  world.step('checking what the listing and the file hold');
  const listing = await request({ path: `${prefix}/api/advanced-settings`, headers: { Cookie: cookie } });
  const settings = parsed(listing.body)?.settings ?? {};
  check(listing.status === 200, `listing: HTTP ${listing.status} ${listing.body.slice(0, 200)}`);
  check(settings['Server.FileUpload.MaxFileSize']?.value === '2048', 'the accepted size is in effect');
  check(settings['Server.PathPrefix']?.value === '/other', 'the new prefix is the configured one');
  check(settings['Server.Auth.ExternalSignInPage']?.value === '', 'the refused sign-in page is not in effect');
  const file = fs.readFileSync(path.join(world.bundle, 'Contents/Resources/tessel-desk.xml'), 'utf8');
  check(/<PathPrefix>\/other<\/PathPrefix>/.test(file), 'the new prefix is stored for the next start');
  check(!/collector\.test|\/bin\/sh|run-me|garbage|\u0001|10\.255\.255\.1|NO-SUCH-CIPHER/.test(file),
    'no refused value reached the file');
  check(file.includes('<SignInCaption>Café 東京&#13;\n</SignInCaption>'), 'the caption is stored with its carriage return');
  check(settings['Server.SignInCaption']?.value === 'Café 東京\r\n', 'the caption is in effect as given');

  world.step('checking the running server still serves under its start prefix');
  const signInPage = await request({ path: `${prefix}/` });
  check(signInPage.status === 200 && /signin-form/.test(signInPage.body),
    `GET ${prefix}/ is the sign-in page (HTTP ${signInPage.status})`);
  const mainAgain = await request({ path: `${prefix}/tessel-desk.html`, headers: { Cookie: cookie } });
  check(/data-csrf-token=/.test(mainAgain.body), `the main page is still served under ${prefix} (HTTP ${mainAgain.status})`);
  const moved = await request({ path: '/other/' });
  check(moved.status === 404, `the new prefix is not served before the next start (GET /other/: HTTP ${moved.status})`);

  assert.deepEqual(problems, []);
}

// End to end: the desktop's sound when its processes die. Set up as the
// audio test (a private PulseAudio with the loopback sink, the staged server,
// the staged user-space server as a console user of the test's own, headless
// Chromium playing the sound), then:
// - the capture child (the bundle's "ffmpeg-audio" the user-space server
//   runs) is killed: the server tells the page that capture stopped (190,
//   status 3); the page's next start (201) starts a new capture child and
//   PCM flows again.
// - the user-space server is killed: the server logs it offline, sends the
//   page new parameters (user-space server offline, no audio) and refuses an
//   upload, which leaves nothing; a new user-space server is started: the
//   server logs it online, sends parameters with both back, the page asks for
//   sound (201), PCM flows from a new capture child and an upload arrives
//   whole in the console user's upload folder again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { makeConsoleUser, makeUser, printUserSpaceLogs, startUserSpaceServer } from './support/console-desktop.mjs';
import { jsonFrames, openDesk, uploadFromPage } from './support/desk-page.mjs';
import { pulsePrograms, startPulseAudio } from './support/pulse-audio.mjs';
import { missingPrerequisites, randomText, serverLogText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'a killed capture child and a killed user-space server: the page is told, and its sound and uploads come back';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 45_000;
const sink = 'BlackHole_2ch';

const { reason: prerequisites, playwright } = await missingPrerequisites([...pulsePrograms, 'useradd', 'userdel']);
const missing = prerequisites ??
  (process.getuid() !== 0 ? 'needs root to run the user-space server as a console user of its own' : null);

const binaryCount = (record) => record.received.filter((f) => typeof f.payload !== 'string').length;

/** The capture children the user-space servers logged, in order. */
function captureChildren(world) {
  const text = fs.readdirSync(world.userLogDir).map((f) => fs.readFileSync(path.join(world.userLogDir, f), 'utf8')).join('\n');
  return [...text.matchAll(/Started audio server with pid (\d+)/g)].map((m) => Number(m[1]));
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function killProcesses(world, playwright) {
  world.step('making the console user');
  const user = makeUser(world.tmp);
  let userSpace = null;
  try {
    const uploads = path.join(user.home, 'Uploads');
    fs.mkdirSync(uploads);
    fs.chownSync(uploads, user.uid, user.gid);
    world.prepareBundle({ username, password, commonName, serverSettings: `
    <LocalHostAccessLimited>false</LocalHostAccessLimited>
    <FileUpload><Directory>${uploads}</Directory><CreateDirectory>false</CreateDirectory></FileUpload>` });
    makeConsoleUser(world, user);
    const files = path.join(world.tmp, 'files');
    fs.mkdirSync(files);
    const fileOf = (fileName) => {
      const p = path.join(files, fileName);
      fs.writeFileSync(p, `${fileName} ${randomText(24)}\n`);
      return p;
    };
    const arrived = (file) => {
      const stored = path.join(uploads, path.basename(file));
      return fs.existsSync(stored) && fs.readFileSync(stored).equals(fs.readFileSync(file));
    };
    // The server reaches a user-space server at its next housekeeping round.
    const uploadSaved = (file) => waitFor(`${path.basename(file)} saved`, async () =>
      (await uploadFromPage(page, file)).body === '{"success":true}', stepMs, 1000);
    world.step('starting PulseAudio with the loopback sink');
    const pulse = await startPulseAudio(world, path.join(world.tmp, 'pulse'), [[sink, 44100]]);
    world.step('starting Xvfb');
    await world.startDisplay();
    world.step('starting the server');
    await world.startServer({ PULSE_SERVER: pulse.server });
    world.step('starting the user-space server');
    userSpace = startUserSpaceServer(world, user, pulse);

    world.step('signing in');
    const { page, sockets } = await openDesk(world, playwright, {
      username, password, viewport: { width: 960, height: 640 }, timeout: stepMs,
      browserArgs: ['--autoplay-policy=no-user-gesture-required'],
    });
    const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')), stepMs);
    const fromPage = (type) => jsonFrames(control.sent).filter((m) => m.message.type === type);
    const fromServer = (type) => jsonFrames(control.received).filter((m) => m.message.type === type);
    const audio = await waitFor('the audio WebSocket',
      () => sockets.find((s) => /\/ws\/desktop\/audio\/Client_\d+[a-z]*\/0$/.test(s.url)), stepMs);
    await waitFor('the start of audio (201)', () => fromPage(201)[0], stepMs);
    const flowing = (what) => {
      const from = binaryCount(audio);
      return waitFor(what, () => binaryCount(audio) >= from + 20, stepMs, 100);
    };
    await flowing('PCM frames');
    world.step('uploading a file');
    await uploadSaved(fileOf('before.txt'));
    assert.ok(arrived(path.join(files, 'before.txt')), 'the upload arrives whole');

    world.step('killing the capture child');
    const first = await waitFor('the capture child', () => captureChildren(world).at(-1), stepMs);
    assert.ok(alive(first), `capture child ${first} runs`);
    const stopsBefore = fromServer(190).filter((m) => Number(m.message.SvrAudioStatus) === 3).length;
    process.kill(first, 'SIGKILL');
    const stopped = await waitFor('the capture stop (190, status 3)', () =>
      fromServer(190).filter((m) => Number(m.message.SvrAudioStatus) === 3)[stopsBefore], stepMs);
    world.step(`told: ${stopped.text}`);
    await waitFor('the page to show capture stopped', async () =>
      (await page.locator('#audio-state').textContent()) === 'capture stopped', stepMs);
    // The page asks for sound again when it is unmuted.
    const startsBefore = fromPage(201).length;
    await page.locator('#audio-toggle').click();
    await waitFor('the page to be muted', async () => (await page.locator('#audio-state').textContent()) === 'muted', stepMs);
    await page.locator('#audio-toggle').click();
    await waitFor('a new start of audio (201)', () => fromPage(201).length > startsBefore, stepMs);
    const second = await waitFor('a new capture child', () => {
      const pid = captureChildren(world).at(-1);
      return pid !== first ? pid : null;
    }, stepMs);
    await flowing('PCM frames after the restart');
    assert.ok(alive(second), `the new capture child ${second} runs`);

    world.step('killing the user-space server');
    const paramsBefore = fromServer(101).length;
    const startsBeforeKill = fromPage(201).length;
    userSpace.child.kill('SIGKILL');
    await waitFor('the server to log the user-space server offline',
      () => /User-space server went offline/.test(serverLogText(world)), stepMs, 200);
    // Status bit 1: the user-space server is offline.
    const offline = await waitFor('parameters with the user-space server offline and without audio', () =>
      fromServer(101).slice(paramsBefore).find((m) => (Number(m.message.SvrStatus) & 1) === 1 && Number(m.message.SvrPAudioOn) === 0),
    stepMs);
    world.step(`told: ${offline.text.slice(0, 200)}`);
    const refused = await uploadFromPage(page, fileOf('offline.txt'));
    assert.notEqual(refused.body, '{"success":true}', `no upload while the user-space server is offline: ${JSON.stringify(refused)}`);
    assert.deepEqual(fs.readdirSync(uploads), ['before.txt'], 'the refused upload leaves nothing');

    world.step('starting a new user-space server');
    userSpace = startUserSpaceServer(world, user, pulse, 'second user-space server');
    await waitFor('the server to log the user-space server online again',
      () => (serverLogText(world).match(/User-space server went online/g) ?? []).length >= 2, stepMs, 200);
    const offlineAt = fromServer(101).findIndex((m) => m.at === offline.at && m.text === offline.text);
    await waitFor('parameters with the user-space server and audio online again', () =>
      fromServer(101).slice(offlineAt + 1).find((m) => (Number(m.message.SvrStatus) & 1) === 0 && Number(m.message.SvrPAudioOn) === 1),
    stepMs);
    await waitFor('the page to ask for sound again (201)', () => fromPage(201).length > startsBeforeKill, stepMs);
    const third = await waitFor('a capture child of the new user-space server', () => {
      const pid = captureChildren(world).at(-1);
      return pid !== second ? pid : null;
    }, stepMs);
    await flowing('PCM frames from the new user-space server');
    assert.ok(alive(third), `capture child ${third} runs`);
    world.step('uploading through the new user-space server');
    const after = fileOf('after.txt');
    await uploadSaved(after);
    assert.ok(arrived(after), 'the upload arrives whole again');
  } catch (e) {
    printUserSpaceLogs(world);
    throw e;
  } finally {
    if (userSpace) await userSpace.stop(10_000);
    user.remove();
  }
}

stagedTest(name, missing, 280_000, (world) => killProcesses(world, playwright));

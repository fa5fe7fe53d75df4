// End to end: the desktop's sound in the browser. A private PulseAudio
// server with a loopback null sink ("BlackHole_2ch"); the staged server; the
// staged user-space server ("tessel-desk --audio-server") running as the
// console user, a user the test makes, whose capture child runs the bundle's
// "ffmpeg-audio" on that sink's monitor; headless Chromium signed in on the
// main page. The page sets up audio, hears silence, then the 1 kHz tone
// played into the sink: both in the PCM its audio socket receives and in
// what its Web Audio graph plays. Muting stops the stream and the sound;
// unmuting brings both back (the server starts capture anew).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { makeConsoleUser, makeUser, printUserSpaceLogs, startUserSpaceServer } from './support/console-desktop.mjs';
import { jsonFrames, openDesk } from './support/desk-page.mjs';
import { deinterleaveS16, dominantFrequency, playTone, pulsePrograms, rms, startPulseAudio } from './support/pulse-audio.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 45_000;
const sink = 'BlackHole_2ch';
const toneHz = 1000;
// The received stream's resolution (16384 samples) is ~2.7 Hz. The page's
// analyser has bins of ~5.4 Hz, and a page catching up on its lead plays up
// to AudioSampleAdjust (1.01) fast: 1 kHz then sounds as up to 1010 Hz.
const streamToleranceHz = 5;
// Nothing plays for this long before the tone starts: capture used to end
// 11 to 14 s after it started (its own recording stream switched the idle
// sink to 48 kHz within two seconds, and the rate change restarted capture).
const silenceMs = 30_000;
const analyserToleranceHz = 20;

const { reason: prerequisites, playwright } = await missingPrerequisites([...pulsePrograms, 'useradd', 'userdel']);
const missing = prerequisites ??
  (process.getuid() !== 0 ? 'needs root to run the user-space server as a console user of its own' : null);

/** The binary frames of a socket record as one Buffer of PCM, from frame `from` on. */
function pcmOf(record, from = 0) {
  return Buffer.concat(record.received.slice(from).filter((f) => typeof f.payload !== 'string')
    .map((f) => Buffer.from(f.payload)));
}

function binaryCount(record) {
  return record.received.filter((f) => typeof f.payload !== 'string').length;
}

/** The page's level meter: the analyser's loudest frequency and level, and the frame counts. */
async function meter(page) {
  return page.locator('#audio-level').evaluate((m) => ({
    hz: Number(m.dataset.peakHz),
    db: Number(m.dataset.peakDb),
    received: Number(m.dataset.framesReceived),
    played: Number(m.dataset.framesPlayed),
    late: Number(m.dataset.lateFrames),
  }));
}

async function hearOnPage(world, playwright) {
  world.step('making the console user');
  const user = makeUser(world.tmp);
  let userSpace = null;
  try {
    world.prepareBundle({ username, password, commonName, serverSettings: `
    <LocalHostAccessLimited>false</LocalHostAccessLimited>` });
    // The user's programs reach the bundle, the stand-in state and the sound server.
    makeConsoleUser(world, user);

    world.step('starting PulseAudio with the loopback sink');
    const pulse = await startPulseAudio(world, path.join(world.tmp, 'pulse'), [[sink, 44100]]);
    world.step('starting Xvfb');
    await world.startDisplay();
    world.step(`starting the server on display ${world.display}`);
    await world.startServer({ PULSE_SERVER: pulse.server });

    world.step('starting the user-space server as the console user');
    userSpace = startUserSpaceServer(world, user, pulse);

    world.step('signing in');
    const { page, sockets } = await openDesk(world, playwright, {
      username, password, viewport: { width: 960, height: 640 }, timeout: stepMs,
      browserArgs: ['--autoplay-policy=no-user-gesture-required'],
    });
    const control = await waitFor('the control WebSocket',
      () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')), stepMs);
    const fromPage = (type) => jsonFrames(control.sent).filter((m) => m.message.type === type);
    const fromServer = (type) => jsonFrames(control.received).filter((m) => m.message.type === type);

    world.step('waiting for the audio set-up');
    const params = await waitFor('the server parameters (101)', () => fromServer(101)[0], stepMs);
    assert.ok(Number(params.message.SvrPFeatures) & 0x8, `audio is a feature for this client: ${params.text}`);
    await waitFor('the audio set-up (200)', () => fromPage(200)[0], stepMs);
    const audio = await waitFor('the audio WebSocket',
      () => sockets.find((s) => /\/ws\/desktop\/audio\/Client_\d+[a-z]*\/0$/.test(s.url)), stepMs);
    const connected = await waitFor('the audio parameters (215)', () => fromServer(215)[0], stepMs);
    assert.equal(connected.message.AudioOutputFormat, 's16le', connected.text);
    assert.equal(connected.message.AudioChannels, 2, connected.text);
    const rate = connected.message.AudioSampleRate;
    assert.equal(rate, 44100, connected.text);
    // Play (201) once the server has found the loopback device.
    await waitFor('the start of audio (201)', () => fromPage(201)[0], stepMs);
    await waitFor('the page to say it plays', async () =>
      (await page.locator('#audio-state').textContent()) === 'playing', stepMs);

    world.step('receiving silence');
    await waitFor('a second of PCM', () => pcmOf(audio).length >= rate * 4, stepMs);
    const quiet = deinterleaveS16(pcmOf(audio), 2);
    assert.ok(rms(quiet[0]) < 0.001 && rms(quiet[1]) < 0.001,
      `silence before the tone (rms ${rms(quiet[0])}, ${rms(quiet[1])})`);
    assert.ok((await meter(page)).played > 0, 'the page schedules the frames it receives');

    world.step('playing the tone into the loopback sink');
    const tone = playTone(world, pulse, sink, toneHz);
    let heard = null;
    await waitFor(`${toneHz} Hz in both channels of the received PCM`, () => {
      const channels = deinterleaveS16(pcmOf(audio, Math.max(0, audio.received.length - 12)), 2);
      heard = channels.map((c) => dominantFrequency(c, rate));
      return heard.every((hz) => hz !== null && Math.abs(hz - toneHz) <= streamToleranceHz) &&
        channels.every((c) => rms(c.subarray(c.length - 16384)) > 0.05);
    }, stepMs, 200).catch((e) => { throw new Error(`${e.message}; last heard ${JSON.stringify(heard)}`); });
    let shown = null;
    await waitFor(`${toneHz} Hz in what the page plays`, async () => {
      shown = await meter(page);
      return Math.abs(shown.hz - toneHz) <= analyserToleranceHz && shown.db > -50;
    }, stepMs, 100).catch((e) => { throw new Error(`${e.message}; last meter ${JSON.stringify(shown)}`); });

    world.step('muting');
    await page.locator('#audio-toggle').click();
    await waitFor('the stop of audio (202)', () => fromPage(202)[0], stepMs);
    await waitFor('silence in what the page plays', async () => {
      shown = await meter(page);
      return !(shown.db > -100);
    }, stepMs, 100).catch((e) => { throw new Error(`${e.message}; last meter ${JSON.stringify(shown)}`); });
    // The server stops sending: no frame for two seconds.
    let count = -1;
    let since = Date.now();
    await waitFor('the audio frames to stop', () => {
      const now = binaryCount(audio);
      if (now !== count) {
        count = now;
        since = Date.now();
      }
      return Date.now() - since >= 2000;
    }, stepMs, 100);
    assert.equal(await page.locator('#audio-state').textContent(), 'muted');

    world.step('unmuting');
    const before = audio.received.length;
    await page.locator('#audio-toggle').click();
    await waitFor('a second start of audio (201)', () => fromPage(201).length >= 2, stepMs);
    await waitFor(`${toneHz} Hz again in the received PCM`, () => {
      const channels = deinterleaveS16(pcmOf(audio, Math.max(before, audio.received.length - 12)), 2);
      heard = channels.map((c) => dominantFrequency(c, rate));
      return heard.every((hz) => hz !== null && Math.abs(hz - toneHz) <= streamToleranceHz);
    }, stepMs, 200).catch((e) => { throw new Error(`${e.message}; last heard ${JSON.stringify(heard)}`); });
    await waitFor(`${toneHz} Hz again in what the page plays`, async () => {
      shown = await meter(page);
      return Math.abs(shown.hz - toneHz) <= analyserToleranceHz && shown.db > -50;
    }, stepMs, 100).catch((e) => { throw new Error(`${e.message}; last meter ${JSON.stringify(shown)}`); });
    world.step(`page's figures: ${JSON.stringify(await meter(page))}`);
    await tone.stop(5000);
  } catch (e) {
    printUserSpaceLogs(world);
    throw e;
  } finally {
    // The user goes once nothing of it runs.
    if (userSpace) await userSpace.stop(10_000);
    user.remove();
  }
}

stagedTest('the page plays the desktop\'s sound and mutes it', missing, 280_000, (world) => hearOnPage(world, playwright));

/**
 * Nothing plays on the desktop for a while (the sound server with its stock
 * rate settings, as scripts/run starts it): capture goes on through the
 * silence, the page is never told that it stopped (190 status 3), and a tone
 * started afterwards reaches it.
 */
async function silenceIsNoFailure(world, playwright) {
  const user = makeUser(world.tmp);
  let userSpace = null;
  try {
    world.prepareBundle({ username, password, commonName, serverSettings: `
    <LocalHostAccessLimited>false</LocalHostAccessLimited>` });
    makeConsoleUser(world, user);
    world.step('starting PulseAudio with its stock rates and the loopback sink');
    const pulse = await startPulseAudio(world, path.join(world.tmp, 'pulse'), [[sink, 44100]], { stockRates: true });
    await world.startDisplay();
    await world.startServer({ PULSE_SERVER: pulse.server });
    userSpace = startUserSpaceServer(world, user, pulse);

    world.step('signing in');
    const { page, sockets } = await openDesk(world, playwright, {
      username, password, viewport: { width: 960, height: 640 }, timeout: stepMs,
      browserArgs: ['--autoplay-policy=no-user-gesture-required'],
    });
    const control = await waitFor('the control WebSocket',
      () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')), stepMs);
    const fromServer = (type) => jsonFrames(control.received).filter((m) => m.message.type === type);
    const stopped = () => fromServer(190).filter((m) => Number(m.message.SvrAudioStatus) === 3);
    await waitFor('the start of audio (201)', () => jsonFrames(control.sent).find((m) => m.message.type === 201), stepMs);
    const audio = await waitFor('the audio WebSocket',
      () => sockets.find((s) => /\/ws\/desktop\/audio\//.test(s.url)), stepMs);
    await waitFor('the first PCM', () => binaryCount(audio) > 0, stepMs);

    world.step(`silence for ${silenceMs / 1000} s`);
    const until = Date.now() + silenceMs;
    await waitFor('the end of the silence', () => stopped().length > 0 || Date.now() >= until, silenceMs + stepMs, 200);
    assert.deepEqual(stopped().map((m) => m.text), [], 'capture went on through the silence');
    const quiet = deinterleaveS16(pcmOf(audio, Math.max(0, audio.received.length - 12)), 2);
    assert.ok(quiet[0].length > 0 && rms(quiet[0]) < 0.001, `silence was received (rms ${rms(quiet[0])})`);

    world.step('playing the tone into the loopback sink');
    const before = audio.received.length;
    playTone(world, pulse, sink, toneHz);
    let heard = null;
    await waitFor(`${toneHz} Hz in the PCM received after the silence`, () => {
      const channels = deinterleaveS16(pcmOf(audio, Math.max(before, audio.received.length - 12)), 2);
      heard = channels.map((c) => dominantFrequency(c, 44100));
      return heard.every((hz) => hz !== null && Math.abs(hz - toneHz) <= streamToleranceHz);
    }, stepMs, 200).catch((e) => { throw new Error(`${e.message}; last heard ${JSON.stringify(heard)}`); });
    assert.deepEqual(stopped().map((m) => m.text), [], 'no capture stop reported');
  } catch (e) {
    printUserSpaceLogs(world);
    throw e;
  } finally {
    if (userSpace) await userSpace.stop(10_000);
    user.remove();
  }
}

stagedTest('silence on the desktop is no capture failure', missing, 280_000, (world) => silenceIsNoFailure(world, playwright));

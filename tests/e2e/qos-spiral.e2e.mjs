// End to end: a decoder that holds a picture until the next one comes does
// not make the quality control lower the frame rate.
//
// The stream source's encoder is set to code B-pictures between P-pictures,
// so the browser's decoder must keep each P-picture until the pictures
// shown before it have arrived: without care, the time
// from a chunk to its picture is the gap between frames. The stream starts at
// 9 frames per second over a moving picture, and headless Chromium watches it
// on the main page. The decode times the page reports in its statistics (16)
// must stay below the gap between frames, and the server must announce a
// frame rate above 9 (in its video parameters, 102, or its statistics
// requests, 122) no later than its third statistics request after the one
// that the page's first decode report answered.
import assert from 'node:assert/strict';

import { jsonFrames } from './support/desk-page.mjs';
import { consoleUserOfTheDisplay, watchMovingDesk } from './support/moving-desk.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 60_000 * deadlineScale;
const startRate = 9;
const frameGapMs = 1000 / startRate;
// The shipped template with a preset, tuning and profile that code
// B-pictures (libx264's veryfast: up to 3 between references), and one
// encoder thread.
const encoderTemplate = '[SCALE] -vcodec libx264 -preset veryfast -tune film -profile:v main -threads 1 ' +
  '-r [ENC_FRAMERATE] -minrate [MAXRATE] -maxrate [MAXRATE] -crf [CRF] -g [IFRAMERATE] -bufsize [BUFSIZE] ' +
  '[PREPEND_FRAMESIZE] -pix_fmt [PIXFORMAT] -f h264 -an -';

const { reason: missing, playwright } = await missingPrerequisites(['ffplay']);

/** The slice types (0 P, 1 B, 2 I, ...) of the coded slices of an Annex B access unit. */
function sliceTypes(bytes) {
  const types = [];
  for (let i = 0; i + 4 < bytes.length; ++i) {
    if (bytes[i] !== 0 || bytes[i + 1] !== 0 || bytes[i + 2] !== 1) continue;
    const nal = bytes[i + 3] & 0x1f;
    if (nal === 1 || nal === 5) {
      // first_mb_in_slice and slice_type, two unsigned Exp-Golomb numbers.
      let bit = (i + 4) * 8;
      const readBit = () => (bytes[bit >> 3] >> (7 - (bit++ & 7))) & 1;
      const ue = () => {
        let zeros = 0;
        while (readBit() === 0 && zeros < 32) ++zeros;
        let value = 0;
        for (let k = 0; k < zeros; ++k) value = value * 2 + readBit();
        return 2 ** zeros - 1 + value;
      };
      ue();
      types.push(ue() % 5);
    }
    i += 3;
  }
  return types;
}

async function heldPictures(world) {
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <VideoSource>stream</VideoSource>
    <Video>
      <Encoding><H264><StartFrameRate>${startRate}</StartFrameRate></H264></Encoding>
      <StreamVideoSource><Encoder><libx264>${encoderTemplate}</libx264></Encoder></StreamVideoSource>
    </Video>` });
  consoleUserOfTheDisplay(world);
  const { sockets, control, fromServer, fromPage } =
    await watchMovingDesk(world, playwright, { username, password, timeout: stepMs });

  const video = await waitFor('the video WebSocket', () => sockets.find((s) => s.url.includes('/ws/desktop/screen/')), stepMs);
  world.step('waiting for the stream at 9 frames/s');
  const params = await waitFor('the video parameters (102)', () => fromServer(102)[0], stepMs);
  assert.equal(params.message.SrvVSFr, startRate, `the stream starts at ${startRate} frames/s: ${params.text}`);

  world.step('waiting for the page\'s first decode report');
  const first = await waitFor('a statistics reply (16) with a decode time',
    () => fromPage(16).find((m) => m.message.CSDas > 0), stepMs);
  const requests = () => fromServer(122).filter((m) => m.message.StatOnlyAck !== 1);
  const answered = requests().findLast((m) => m.at <= first.at);
  assert.ok(answered, 'the first decode report answers a statistics request');

  world.step('waiting for a higher frame rate');
  const raised = (m) => (m.message.type === 102 && m.message.SrvVSFr > startRate) ||
    (m.message.type === 122 && m.message.StatCFrmPI > startRate);
  const announcement = await waitFor('a frame rate above 9 announced',
    () => [...fromServer(102), ...requests()].filter((m) => m.at > first.at && raised(m)).sort((a, b) => a.at - b.at)[0],
    stepMs, 100);
  // TESSEL_E2E_TRACE=1 prints what was announced and reported.
  if (process.env.TESSEL_E2E_TRACE === '1') {
    for (const m of [...fromServer(102), ...requests(), ...fromPage(16)].sort((a, b) => a.at - b.at)) console.log(m.at, m.text);
  }
  const later = requests().filter((m) => m.at > answered.at && m.at < announcement.at);
  assert.ok(later.length <= 2,
    `a frame rate above ${startRate} is announced within three statistics intervals of the first decode report, ` +
    `not after ${later.length + 1} (${announcement.text})`);

  const coded = video.received.filter((f) => typeof f.payload !== 'string' && f.at <= announcement.at)
    .flatMap((f) => sliceTypes(Buffer.from(f.payload)));
  assert.ok(coded.includes(1), `the stream holds B-pictures, so a decoder must keep a picture: ${coded.slice(0, 20)}`);

  const reports = fromPage(16).filter((m) => m.at >= first.at && m.at <= announcement.at);
  assert.ok(reports.length > 0);
  for (const r of reports) {
    assert.ok(r.message.CSDas < frameGapMs,
      `the decode time reported (${r.message.CSDas.toFixed(1)} ms) is below the frame gap (${frameGapMs.toFixed(1)} ms): ${r.text}`);
  }
  assert.deepEqual(jsonFrames(control.received).filter((m) => m.message.type === 109).map((m) => m.text), [],
    'no error from the server');
}

stagedTest('a decoder that holds one picture does not drive the frame rate down', missing, 240_000 * deadlineScale,
  heldPictures);

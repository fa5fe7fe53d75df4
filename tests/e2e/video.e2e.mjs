// End to end: the staged server on a private Xvfb display that shows a known
// picture, and headless Chromium signed in on the main page, whose script
// completes the handshake, sets up and starts the display's video, decodes
// the H.264 frames into a canvas and answers pings and statistics requests.
// The canvas must show the picture, and follow when the picture changes.
// Loaded again, the page logs no warning from its own scripts while it
// paints, and its bar keeps every control inside a 700 px and a 1600 px
// wide window without scrolling sideways.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { jsonFrames, openDesk } from './support/desk-page.mjs';
import { inStagedWorld, missingPrerequisites, randomText, requireAll, waitFor } from './support/staged-server.mjs';

const name = 'the main page shows the display\'s picture in a canvas and follows its changes';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;

const stepMs = 30_000;
// The first picture may wait for the encoder's start and the first key frame.
const pictureMs = 60_000;
// Per colour channel, between what the screen shows and what the canvas
// shows: H.264 at 4:2:0 and two colour-space conversions on flat fields.
const tolerance = 48;
// Two pictures of four fields, each a 2 x 2 checkerboard of two colours;
// the second swaps them, so every field changes.
const red = [255, 0, 0];
const blue = [0, 0, 255];
const pictures = [
  { name: 'red top-left', fg: red, bg: blue },
  { name: 'blue top-left', fg: blue, bg: red },
];
// Field centres as fractions of the picture, away from the pointer that
// Xvfb parks in the middle of the screen.
const fields = [
  { name: 'top left', x: 0.25, y: 0.25, set: true },
  { name: 'top right', x: 0.75, y: 0.25, set: false },
  { name: 'bottom left', x: 0.25, y: 0.75, set: false },
  { name: 'bottom right', x: 0.75, y: 0.75, set: true },
];

class NoVideo extends Error {}

// xsetroot (Debian package x11-xserver-utils) paints the pictures.
const { reason: missing, playwright } = await missingPrerequisites(['xsetroot']);

/**
 * A test in a world of its own. A server without video is a reason to skip,
 * and only that; CI (TESSEL_REQUIRE_ALL) takes it for the failure it is.
 */
function serverTest(title, body) {
  if (missing && !requireAll()) {
    console.log(`e2e skipped: ${missing}`);
    test(title, { skip: missing }, () => {});
    return;
  }
  test(title, { timeout: 220_000 }, async (t) => {
    assert.equal(missing, null, `cannot run here (TESSEL_REQUIRE_ALL): ${missing}`);
    const noVideo = await inStagedWorld(async (world) => {
      try {
        await body(world);
        return null;
      } catch (e) {
        if (!(e instanceof NoVideo) || requireAll()) throw e;
        return e.message;
      }
    });
    if (noVideo) {
      console.log(`e2e skipped: ${noVideo}`);
      t.skip(noVideo);
    }
  });
}

serverTest(name, watchTheDesktop);
serverTest('a web client that the server refuses is told why in plain words', beRefused);

/** Waits for what() like waitFor, but its absence means the server has no video. */
async function expectVideo(what, cond, ms) {
  try {
    return await waitFor(what, cond, ms);
  } catch (e) {
    throw new NoVideo(`the server reports no video (no handshake, video set-up or frames): ${e.message}`);
  }
}

/** An X bitmap of the whole screen: 1 bits in the top-left and bottom-right quarters. */
function checkerboardBitmap(width, height) {
  const rowBytes = Math.ceil(width / 8);
  const bytes = [];
  for (let y = 0; y < height; ++y) {
    for (let b = 0; b < rowBytes; ++b) {
      let value = 0;
      for (let bit = 0; bit < 8; ++bit) {
        const x = b * 8 + bit;
        if (x < width && (x < width / 2) === (y < height / 2)) value |= 1 << bit;
      }
      bytes.push('0x' + value.toString(16).padStart(2, '0'));
    }
  }
  return `#define fields_width ${width}\n#define fields_height ${height}\n` +
    `static unsigned char fields_bits[] = {\n${bytes.join(',')}\n};\n`;
}

function hexColour(rgb) {
  return '#' + rgb.map((c) => c.toString(16).padStart(2, '0')).join('');
}

/** Paints the root window of the world's display with a picture. */
function showPicture(world, bitmap, picture) {
  const result = spawnSync('xsetroot',
    ['-bitmap', bitmap, '-fg', hexColour(picture.fg), '-bg', hexColour(picture.bg)],
    { env: { ...process.env, DISPLAY: world.display }, encoding: 'utf8' });
  assert.equal(result.status, 0, `xsetroot failed: ${result.stderr}`);
}

/** The mean colour of a 7 x 7 patch around each field's centre of the display's canvas. */
async function canvasFields(page, display) {
  return page.evaluate(({ display, fields }) => {
    const canvas = document.querySelector(`canvas.display[data-display="${display}"]`);
    if (!canvas) return null;
    const context = canvas.getContext('2d');
    return {
      frames: Number(canvas.dataset.frames || 0),
      width: canvas.width,
      height: canvas.height,
      colours: fields.map((f) => {
        const x = Math.round(canvas.width * f.x) - 3;
        const y = Math.round(canvas.height * f.y) - 3;
        const data = context.getImageData(x, y, 7, 7).data;
        const sum = [0, 0, 0];
        for (let i = 0; i < data.length; i += 4) {
          for (let c = 0; c < 3; ++c) sum[c] += data[i + c];
        }
        return sum.map((s) => Math.round(s / (data.length / 4)));
      }),
    };
  }, { display, fields });
}

function mismatches(sample, picture) {
  if (!sample) return ['no canvas'];
  return fields.flatMap((field, i) => {
    const want = field.set ? picture.fg : picture.bg;
    const got = sample.colours[i];
    return want.every((c, k) => Math.abs(c - got[k]) <= tolerance) ? [] :
      [`${field.name}: canvas ${JSON.stringify(got)}, screen ${JSON.stringify(want)}`];
  });
}

async function waitForPicture(page, picture, after) {
  let last = null;
  try {
    await waitFor(`the canvas to show ${picture.name}`, async () => {
      last = await canvasFields(page, 0);
      return last && last.frames > after && mismatches(last, picture).length === 0;
    }, pictureMs, 200);
  } catch (e) {
    throw new Error(`${e.message}: ${mismatches(last, picture).join('; ')} (${JSON.stringify(last)})`);
  }
  return last;
}

/**
 * Every control of the page's bar shown (as when the server offers them
 * all): those that lie outside the viewport, and how wide the page scrolls.
 */
async function barLayout(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('header.bar');
    const hidden = [...bar.querySelectorAll('[hidden]')];
    for (const element of hidden) element.hidden = false;
    const width = document.documentElement.clientWidth;
    const outside = [];
    for (const element of bar.querySelectorAll('button, a, select, meter, strong, span')) {
      const box = element.getBoundingClientRect();
      if (box.left < 0 || box.right > width || box.top < 0 || box.bottom > window.innerHeight) {
        outside.push(`${element.id || element.tagName} ${element.textContent.trim()}: ${box.left}..${box.right}`);
      }
    }
    const layout = { width, scrollWidth: document.documentElement.scrollWidth, outside };
    for (const element of hidden) element.hidden = true;
    return layout;
  });
}

async function watchTheDesktop(world) {
  world.step('copying the bundle');
  world.prepareBundle({ username, password, commonName });
  world.step('starting Xvfb');
  await world.startDisplay();
  const [width, height] = [1280, 800];
  const bitmap = path.join(world.tmp, 'fields.xbm');
  fs.writeFileSync(bitmap, checkerboardBitmap(width, height));
  showPicture(world, bitmap, pictures[0]);
  world.step(`starting the server on display ${world.display}`);
  const port = await world.startServer();

  world.step('signing in');
  const { page, sockets } = await openDesk(world, playwright,
    { username, password, viewport: { width: 960, height: 640 }, timeout: stepMs });

  world.step('waiting for the handshake');
  const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')),
    stepMs);
  const fromServer = (type) => jsonFrames(control.received).filter((m) => m.message.type === type);
  const fromPage = (type) => jsonFrames(control.sent).filter((m) => m.message.type === type);
  const clientId = (await waitFor('message 100', () => fromServer(100)[0], stepMs)).message.ClntID;
  const info = await waitFor('the client information (11)', () => fromPage(11)[0], stepMs);
  assert.equal(info.message.NetProtVer, '4.3');
  assert.equal(info.message.ClntVer, '-2,-2', 'a web browser\'s client version');
  assert.match(info.message.VConf, /^3,0,8(;|$)/, 'H.264 first among the decodable stream kinds');
  assert.equal(info.message.CIBrowserStr, await page.evaluate(() => navigator.userAgent));

  const serverInfo = await expectVideo('the server information (101)', () => fromServer(101)[0], stepMs);
  const screens = serverInfo.message.SvrScreens ?? [];
  if (screens.length === 0) throw new NoVideo(`the server lists no displays: ${serverInfo.text}`);
  const screen = screens.find((s) => s.ScrId === 0);
  assert.ok(screen, `display 0 is listed: ${serverInfo.text}`);
  assert.deepEqual([screen.ScrWdh, screen.ScrHgt], [width, height], 'display 0 is the Xvfb screen');

  world.step('waiting for the video set-up');
  const setup = await waitFor('the video set-up (12)', () => fromPage(12).find((m) => m.message.session === 0), stepMs);
  assert.match(setup.message.VConf, /^[0-3],0,8$/, `an H.264 4:2:0 stream kind: ${setup.text}`);
  const videoUrl = `wss://127.0.0.1:${port}/ws/desktop/screen/${clientId}/0`;
  const video = await waitFor('the video WebSocket', () => sockets.find((s) => s.url === videoUrl), stepMs);
  const params = await expectVideo('the video parameters (102)',
    () => fromServer(102).find((m) => m.message.session === 0), stepMs);
  const start = await waitFor('the start of the video (14)',
    () => fromPage(14).find((m) => m.message.session === 0 && m.at >= params.at), stepMs);
  assert.ok(start.at >= params.at, 'the page starts the video after its parameters');
  const firstFrame = await expectVideo('a video frame',
    () => video.received.find((f) => typeof f.payload !== 'string'), stepMs);
  const bytes = Buffer.from(firstFrame.payload);
  assert.ok(bytes.subarray(0, 4).equals(Buffer.from([0, 0, 0, 1])) || bytes.subarray(0, 3).equals(Buffer.from([0, 0, 1])),
    `an Annex B access unit: ${bytes.subarray(0, 8).toString('hex')}`);

  world.step('comparing the canvas with the first picture');
  const first = await waitForPicture(page, pictures[0], 0);
  const latest = fromServer(102).filter((m) => m.message.session === 0).at(-1).message;
  assert.deepEqual([first.width, first.height], [latest.SrvVSWth, latest.SrvVSHgt],
    'the canvas has the stream\'s size');
  // Scaled to the window: the canvas box fits inside the page.
  const box = await page.locator('canvas.display[data-display="0"]').boundingBox();
  assert.ok(box.width <= 960 && box.height <= 640, `the canvas fits the window: ${JSON.stringify(box)}`);

  world.step('changing the picture');
  showPicture(world, bitmap, pictures[1]);
  await waitForPicture(page, pictures[1], first.frames);
  // Where the page converts its pictures (a browser drawing in software, as
  // this one), the compiled conversion served beside its script does it.
  const painting = await page.evaluate(() => ({ ...document.querySelector('canvas.display[data-display="0"]').dataset }));
  if (painting.paint === 'convert') {
    assert.equal(painting.converter, 'compiled', `converted by: ${JSON.stringify(painting)}`);
  }

  world.step('checking the answers to statistics requests and pings');
  // Answered as the request asks: statistics naming its frame number, or an acknowledgement.
  const request = await waitFor('a statistics request (122)', () => fromServer(122).find((m) => m.message.session === 0),
    stepMs);
  const answer = await waitFor('the answer to the statistics request', () => (request.message.StatOnlyAck === 1 ?
    fromPage(22).find((m) => m.at >= request.at && m.message.session === 0) :
    fromPage(16).find((m) => m.at >= request.at && m.message.CSSvrFno === request.message.StatSvrFrNo)), stepMs);
  if (answer.message.type === 16) {
    assert.equal(answer.message.session, 0);
    assert.equal(answer.message.SrvVSCnfNo, params.message.SrvVSCnfNo);
    assert.ok(answer.message.CSFno > 1, `frames received: ${answer.text}`);
    assert.ok(Number.isInteger(answer.message.CSFpInt) && answer.message.CSFpInt >= 0, answer.text);
  }
  const ping = await waitFor('a ping (70)', () => fromServer(70)[0], stepMs);
  await waitFor('the echo of the ping', () => control.sent.find((f) => f.payload === ping.text && f.at >= ping.at), stepMs);
  assert.equal(control.closedAt, null, 'the control socket is still open');
  assert.equal(video.closedAt, null, 'the video socket is still open');
  assert.equal(await page.locator('#notices .error').count(), 0,
    `no error shown: ${await page.locator('#notices').textContent()}`);

  world.step('loading the page again, listing its warnings');
  const origin = `https://127.0.0.1:${port}/`;
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'warning' && (m.location().url ?? '').startsWith(origin)) {
      warnings.push(`${m.text()} (${m.location().url}:${m.location().lineNumber})`);
    }
  });
  await page.reload();
  // The first few drawings are timed, each waited for by reading a pixel,
  // before the page settles on a way to paint.
  await waitFor('pictures painted after the timed ones', () => page.evaluate(() =>
    Number(document.querySelector('canvas.display[data-display="0"]')?.dataset.frames ?? 0) > 8), pictureMs, 200);
  assert.deepEqual(warnings, [], 'no warning from the page\'s own scripts');

  for (const width of [700, 1600]) {
    world.step(`the bar in a ${width} px wide window`);
    await page.setViewportSize({ width, height: 640 });
    const layout = await barLayout(page);
    assert.deepEqual(layout.outside, [], `every control of the bar inside ${width} px: ${JSON.stringify(layout)}`);
    assert.ok(layout.scrollWidth <= layout.width, `no sideways scrolling at ${width} px: ${JSON.stringify(layout)}`);
  }
}

/** With web clients switched off the server refuses the page after its client information. */
async function beRefused(world) {
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <WebClient><Enabled>false</Enabled></WebClient>` });
  await world.startDisplay();
  await world.startServer();
  world.step('signing in');
  const { page, sockets } = await openDesk(world, playwright, { username, password, timeout: stepMs });
  const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')),
    stepMs);
  await waitFor('the client information (11)', () => jsonFrames(control.sent).find((m) => m.message.type === 11), stepMs);
  world.step('waiting for the refusal');
  const refusal = await expectVideo('the refusal (109)',
    () => jsonFrames(control.received).find((m) => m.message.type === 109), stepMs);
  assert.equal(refusal.message.ErrCode, 63, `web client access disabled: ${refusal.text}`);
  assert.equal(refusal.message.ErrMsg, 'Web Client Access Disabled');
  const shown = page.locator('#notices .error');
  await shown.waitFor({ timeout: stepMs });
  assert.equal(await shown.textContent(), refusal.message.ErrMsg, 'the page shows the server\'s words');
  await waitFor('the page to show itself signed out', async () =>
    (await page.locator('#connection-state').textContent()) === 'signed out', stepMs);
  // Signed out, the bar no longer says "Signed in" and offers to sign in again.
  assert.equal(await page.locator('#session-state').isHidden(), true, 'no "Signed in" beside "signed out"');
  assert.equal(await page.locator('#signout').textContent(), 'Sign in again');
  assert.equal(sockets.filter((s) => s.url.includes('/ws/desktop/screen/')).length, 0, 'no video socket was opened');
  assert.equal(await page.locator('canvas.display').count(), 0, 'no display is shown');
}

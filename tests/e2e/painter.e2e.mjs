// The page's picture converter in a real browser: H.264 streams made by
// ffmpeg's libx264 are fed to a display view that converts its pictures in
// the worker (desk-video-painter.js, served from 127.0.0.1 with the page's
// scripts); what it paints must be what the browser paints when it draws the
// same decoded picture itself. A 4:4:4 stream, which the converter does not
// take, must be drawn as decoded. The worker converts with the compiled
// conversion the bundle stages beside its script, and with its own script
// where that file cannot be had.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { chromiumFlags, chromiumPath, missingPrerequisites, requireAll, stagedBundle } from './support/staged-server.mjs';

const wwwroot = new URL('../../resources/wwwroot/', import.meta.url);
const compiledFile = path.join(stagedBundle(), 'Contents/Resources/wwwroot/desk-video-painter.wasm');
const { reason: missingProgram, playwright } = await missingPrerequisites(['ffmpeg']);
const missing = missingProgram ?? (fs.existsSync(compiledFile) ? null : `the staged bundle has no ${compiledFile}`);

// testsrc2 has sharp coloured edges, where the browser interpolates chroma
// and the converter repeats it: a few pixels may differ there by more.
const meanLimit = 1.5;
const farLimit = 24;
const farShareLimit = 0.03;

// x264's own options set the stream's colour description (its VUI), which
// is what the browser reads.
const streams = [
  { name: 'limited range without a colour description (taken as BT.709)', pixels: 'yuv420p', vui: '', converted: true },
  { name: 'full range BT.709', pixels: 'yuv420p', vui: ':fullrange=on:colorprim=bt709:transfer=bt709:colormatrix=bt709', converted: true },
  { name: 'limited range BT.601', pixels: 'yuv420p', vui: ':colorprim=smpte170m:transfer=smpte170m:colormatrix=smpte170m', converted: true },
  { name: 'full range BT.601', pixels: 'yuv420p', vui: ':fullrange=on:colorprim=smpte170m:transfer=smpte170m:colormatrix=bt470bg', converted: true },
  // The browser also converts these primaries to its own: drawn as decoded.
  { name: 'PAL primaries, which the converter leaves alone', pixels: 'yuv420p', vui: ':colorprim=bt470bg:transfer=smpte170m:colormatrix=bt470bg', converted: false },
  { name: '4:4:4, which the converter leaves alone', pixels: 'yuv444p', vui: '', converted: false },
];

/** The stream's access units: libx264 writes an access unit delimiter (NAL type 9) before each. */
function accessUnits(bytes) {
  const starts = [];
  for (let i = 0; i + 4 < bytes.length; ++i) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1 && (bytes[i + 4] & 0x1f) === 9) {
      starts.push(i);
    }
  }
  return starts.map((start, k) => [...bytes.subarray(start, starts[k + 1] ?? bytes.length)]);
}

function encode(folder, stream) {
  const file = path.join(folder, 'stream.h264');
  const result = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=30',
    '-frames:v', '12', '-c:v', 'libx264', '-preset', 'veryfast', '-bf', '0', '-pix_fmt', stream.pixels,
    '-x264-params', `aud=1${stream.vui}`,
    '-f', 'h264', file], { encoding: 'utf8' });
  assert.equal(result.status, 0, `ffmpeg failed: ${result.stderr}`);
  return accessUnits(fs.readFileSync(file));
}

/**
 * Serves the page's two video scripts, the staged compiled conversion
 * (while server.compiled is true) and an empty page on 127.0.0.1.
 */
async function serveScripts() {
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://127.0.0.1').pathname.slice(1);
    if (name === 'desk-video-painter.wasm') {
      if (!server.compiled) {
        response.writeHead(404, { 'Content-Type': 'text/plain' });
        response.end('not here');
        return;
      }
      response.writeHead(200, { 'Content-Type': 'application/wasm' });
      response.end(fs.readFileSync(compiledFile));
      return;
    }
    if (name === 'desk-video.js' || name === 'desk-video-painter.js') {
      response.writeHead(200, { 'Content-Type': 'text/javascript' });
      response.end(fs.readFileSync(new URL(name, wwwroot)));
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<!DOCTYPE html><html><body><script src="desk-video-painter.js"></script>' +
      '<script src="desk-video.js"></script></body></html>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

/**
 * Feeds the units to a display view that converts where it can and waits
 * until its last picture is painted; then decodes them again and draws the
 * last picture into a canvas of its own. Both canvases' pixels compared:
 * the mean difference per channel, and the share of pixels with a channel
 * more than farLimit apart.
 */
function paintBothWays({ units, farLimit }) {
  return new Promise((resolve, reject) => {
    const view = new kivVideo.DisplayView({ ScrId: 0, ScrWdh: 16, ScrHgt: 9 }, document.body, reject, {
      converterUrl: 'desk-video-painter.js',
      paint: 'convert',
    });
    const bytes = units.map((u) => new Uint8Array(u));
    for (const unit of bytes) view.takeAccessUnit(unit);
    const settled = () => view.decoder && view.decoder.decodeQueueSize === 0 && view.started.size === 0 &&
      view.waiting === null && (view.converter === null || (view.converter.busySince === null && view.converter.next === null));
    const finish = async () => {
      const painted = view.context.getImageData(0, 0, view.canvas.width, view.canvas.height).data;
      let last = null;
      const decoder = new VideoDecoder({ output: (f) => { if (last) last.close(); last = f; }, error: reject });
      decoder.configure({ codec: view.codec, optimizeForLatency: true });
      bytes.forEach((data, i) => decoder.decode(new EncodedVideoChunk({ type: i === 0 ? 'key' : 'delta', timestamp: i, data })));
      await decoder.flush();
      const reference = document.createElement('canvas');
      reference.width = last.displayWidth;
      reference.height = last.displayHeight;
      const context = reference.getContext('2d', { alpha: false });
      context.drawImage(last, 0, 0);
      const format = last.format;
      const colorSpace = last.colorSpace.toJSON();
      last.close();
      const drawn = context.getImageData(0, 0, reference.width, reference.height).data;
      let sum = 0;
      let far = 0;
      for (let i = 0; i < drawn.length; i += 4) {
        let worst = 0;
        for (let c = 0; c < 3; ++c) {
          const d = Math.abs(drawn[i + c] - painted[i + c]);
          sum += d;
          worst = Math.max(worst, d);
        }
        if (worst > farLimit) far += 1;
      }
      const pixels = drawn.length / 4;
      resolve({
        format,
        colorSpace,
        size: [view.canvas.width, view.canvas.height],
        referenceSize: [reference.width, reference.height],
        painted: view.framesPainted,
        converting: view.converter !== null,
        problem: view.canvas.dataset.converterProblem || null,
        engine: view.canvas.dataset.converter || null,
        mean: sum / (pixels * 3),
        farShare: far / pixels,
      });
    };
    const poll = () => (settled() ? requestAnimationFrame(() => requestAnimationFrame(finish)) : setTimeout(poll, 20));
    poll();
  });
}

if (missing && !requireAll()) {
  console.log(`e2e skipped: ${missing}`);
  test('the picture converter paints what the browser draws', { skip: missing }, () => {});
} else {
  test('the picture converter paints what the browser draws', { timeout: 120_000 }, async (t) => {
    assert.equal(missing, null, `cannot run here (TESSEL_REQUIRE_ALL): ${missing}`);
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-painter-'));
    const server = await serveScripts();
    const browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
    try {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(`http://127.0.0.1:${server.address().port}/`);
      const cases = [...streams.map((stream) => ({ stream, compiled: true, name: stream.name })),
        { stream: streams[0], compiled: false, name: `${streams[0].name}, converted by the script (no compiled conversion)` }];
      for (const { stream, compiled, name } of cases) {
        await t.test(name, async () => {
          server.compiled = compiled;
          const units = encode(folder, stream);
          assert.equal(units.length, 12, 'one access unit a frame');
          const got = await page.evaluate(paintBothWays, { units, farLimit });
          const summary = JSON.stringify(got);
          assert.deepEqual(errors, []);
          assert.deepEqual(got.size, [1280, 720], summary);
          assert.deepEqual(got.referenceSize, got.size, summary);
          assert.ok(got.painted >= 1, summary);
          assert.equal(got.problem, null, summary);
          assert.equal(got.converting, true, `the converter stays: ${summary}`);
          if (stream.converted) {
            assert.equal(got.engine, compiled ? 'compiled' : 'script', summary);
            assert.ok(got.mean <= meanLimit, `mean difference per channel: ${summary}`);
            assert.ok(got.farShare <= farShareLimit, `pixels more than ${farLimit} apart: ${summary}`);
          } else {
            assert.equal(got.mean, 0, `drawn as decoded, exactly: ${summary}`);
            assert.equal(got.engine, null, `nothing converted: ${summary}`);
          }
        });
      }
    } finally {
      await browser.close();
      server.close();
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });
}

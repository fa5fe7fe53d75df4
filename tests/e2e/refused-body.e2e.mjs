// End to end: uploads of a few MiB that the server refuses before reading
// their body (no session), sent as users send them: curl -F (with its
// "Expect: 100-continue" and without it, so that the body follows the head
// at once) and headless Chromium (fetch, XMLHttpRequest and a submitted
// form, which send the whole body before they read any answer). Each must
// read its 413 within the short time the server drains such a body, not a
// broken connection. The time each took is printed.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { missingPrerequisites, randomText, stagedTest } from './support/staged-server.mjs';

const name = 'uploads refused before their body read their 413 with curl and Chromium';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 60_000;
const MiB = 1024 * 1024;

const { reason: missing, playwright } = await missingPrerequisites(['curl']);

/** Runs curl; resolves with { status, ms } (status 0 when curl failed, with its message). */
function curl(args) {
  const started = Date.now();
  return new Promise((resolve) => {
    const child = spawn('curl', ['-sS', '-k', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '60', ...args]);
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('close', (code) => resolve({ status: Number(out) || 0, code, error: err.trim(), ms: Date.now() - started }));
  });
}

async function refusedUploads(world) {
  world.prepareBundle({ username, password, commonName });
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step(`starting the server on display ${world.display}`);
  const port = await world.startServer();
  const origin = `https://127.0.0.1:${port}`;
  const upload = `${origin}/api/filetransfer/upload`;
  const files = {};
  for (const size of [4, 16]) {
    files[size] = path.join(world.tmp, `${size}mib.bin`);
    fs.writeFileSync(files[size], Buffer.alloc(size * MiB, 0x6f));
  }
  const failures = [];
  const expect413 = (what, reply) => {
    const line = `${what}: ${reply.status} after ${reply.ms} ms${reply.error ? ` (${reply.error})` : ''}`;
    world.step(line);
    console.log(line);
    if (reply.status !== 413) failures.push(line);
  };

  const originHeader = ['-H', `Origin: ${origin}`];
  const curlRows = [
    ['curl -F, 4 MiB', ['-F', `file=@${files[4]}`, ...originHeader, upload]],
    ['curl -F without Expect, 4 MiB', ['-F', `file=@${files[4]}`, '-H', 'Expect:', ...originHeader, upload]],
    ['curl -F without Expect, 16 MiB', ['-F', `file=@${files[16]}`, '-H', 'Expect:', ...originHeader, upload]],
    ['curl, a 4 MiB sign-in form without Expect', ['--data-binary', `@${files[4]}`, '-H', 'Expect:', ...originHeader,
      `${origin}/auth/signin`]],
  ];
  for (const [what, args] of curlRows) expect413(what, await curl(args));

  world.step('starting Chromium on the sign-in page');
  const context = await world.launchBrowser(playwright);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (m) => world.consoleLines.push(`${m.type()}: ${m.text()}`));
  assert.equal((await page.goto(`${origin}/`)).status(), 200, 'the sign-in page');

  for (const size of [4, 16]) {
    expect413(`Chromium fetch of a ${size} MiB form`, await page.evaluate(async (bytes) => {
      const form = new FormData();
      form.append('file', new Blob([new Uint8Array(bytes).fill(0x6f)]), 'big.bin');
      const started = performance.now();
      try {
        const reply = await fetch('/api/filetransfer/upload', { method: 'POST', body: form, credentials: 'same-origin' });
        return { status: reply.status, ms: Math.round(performance.now() - started) };
      } catch (e) {
        return { status: 0, ms: Math.round(performance.now() - started), error: String(e) };
      }
    }, size * MiB));
  }
  expect413('Chromium XMLHttpRequest of a 4 MiB form', await page.evaluate((bytes) => new Promise((resolve) => {
    const form = new FormData();
    form.append('file', new Blob([new Uint8Array(bytes).fill(0x6f)]), 'big.bin');
    const started = performance.now();
    const request = new XMLHttpRequest();
    request.open('POST', '/api/filetransfer/upload');
    const done = (error) => resolve({ status: request.status, ms: Math.round(performance.now() - started), error });
    request.onload = () => done();
    request.onerror = () => done('network error');
    request.send(form);
  }), 4 * MiB));

  // A form a user submits: the browser navigates to the answer.
  await page.evaluate(() => {
    const form = document.createElement('form');
    form.id = 'e2e-upload-form';
    form.method = 'post';
    form.enctype = 'multipart/form-data';
    form.action = '/api/filetransfer/upload';
    const input = document.createElement('input');
    input.type = 'file';
    input.name = 'file';
    form.appendChild(input);
    document.body.appendChild(form);
  });
  await page.setInputFiles('#e2e-upload-form input', files[4]);
  const started = Date.now();
  let navigation;
  try {
    const [reply] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/api/filetransfer/upload', { timeout: stepMs }),
      page.evaluate(() => document.getElementById('e2e-upload-form').submit()),
    ]);
    navigation = { status: reply.status(), ms: Date.now() - started };
  } catch (e) {
    navigation = { status: 0, ms: Date.now() - started, error: e.message.split('\n')[0] };
  }
  expect413('Chromium submitting a form with a 4 MiB file', navigation);

  assert.deepEqual(failures, [], 'every refused upload reads its 413');
}

stagedTest(name, missing, 240_000, refusedUploads);

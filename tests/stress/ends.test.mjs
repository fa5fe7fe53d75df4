// The stress run's bounded waits, and the staged world's end taking along
// what the server started from its bundle, against real sockets and processes.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import tls from 'node:tls';

import { submitSignIn } from '../e2e/support/desk-page.mjs';
import { StagedWorld, waitFor } from '../e2e/support/staged-server.mjs';
import { endsBy, openWebSocketWithin } from './ends.mjs';

const scale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
// Freeze checks: a wait that has not ended by these has hung.
const freezeMs = 20_000 * scale;

test('endsBy tells a promise that ended from one that did not', { timeout: freezeMs }, async () => {
  const never = new Promise(() => {});
  const cases = [
    ['resolved', Promise.resolve(7), { ended: true, value: 7 }],
    ['resolved later', new Promise((resolve) => setTimeout(resolve, 10, 'x')), { ended: true, value: 'x' }],
    ['never settles', never, { ended: false }],
    // Rejected after the deadline: dropped, not an unhandled rejection.
    ['rejected too late', new Promise((_, reject) => setTimeout(reject, 300, new Error('late'))), { ended: false }],
  ];
  for (const [what, promise, expected] of cases) {
    assert.deepEqual(await endsBy(promise, Date.now() + 100), expected, what);
  }
  await assert.rejects(endsBy(Promise.reject(new Error('early')), Date.now() + 1000), /early/);
  // Long enough for the late rejection above to have come.
  await new Promise((resolve) => setTimeout(resolve, 400));
});

test('a sign-in whose click fails leaves no wait to reject unheard when its page closes', { timeout: freezeMs }, async (t) => {
  const unheard = [];
  const hear = (reason) => unheard.push(reason);
  process.on('unhandledRejection', hear);
  t.after(() => process.off('unhandledRejection', hear));
  // A page that closes under the click: the click fails at once, the wait for
  // the sign-in's response a moment later, as Playwright's do.
  let closeAt = null;
  const page = {
    locator: (selector) => ({
      fill: async () => {},
      click: async () => {
        closeAt = Date.now() + 50;
        throw new Error(`locator.click(${selector}): Target page, context or browser has been closed`);
      },
    }),
    waitForResponse: () => new Promise((_, reject) => {
      const check = setInterval(() => {
        if (closeAt === null || Date.now() < closeAt) return;
        clearInterval(check);
        reject(new Error('page.waitForResponse: Target page, context or browser has been closed'));
      }, 10);
    }),
  };
  await assert.rejects(submitSignIn(page, 'admin', 'secret', 1000), /locator\.click/);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual(unheard.map((e) => e.message), [], 'no rejection went unheard');
});

test('a WebSocket whose connection closes before the upgrade fails within its time', { timeout: freezeMs }, async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-ends-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=ends',
    '-keyout', path.join(folder, 'key.pem'), '-out', path.join(folder, 'cert.pem')], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  // Takes the request, then closes cleanly without an answer, or never
  // answers; another answers properly.
  let requests = 0;
  const accepted = new Set();
  const server = tls.createServer({ key: fs.readFileSync(path.join(folder, 'key.pem')), cert: fs.readFileSync(path.join(folder, 'cert.pem')) },
    (socket) => {
      accepted.add(socket);
      socket.once('data', (request) => {
        requests += 1;
        if (/^GET \/closes /.test(request.toString())) {
          socket.end();
          return;
        }
        if (/^GET \/silent /.test(request.toString())) return;
        socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
      });
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    // The silent one is still open at both ends.
    for (const socket of accepted) socket.destroy();
    server.close();
  });
  const { port } = server.address();

  const started = Date.now();
  await assert.rejects(openWebSocketWithin(port, '/closes', {}, freezeMs / 2), /no upgrade for \/closes: the connection closed/);
  await assert.rejects(openWebSocketWithin(port, '/silent', {}, 1000), /no upgrade for \/silent within 1000 ms/);
  assert.ok(Date.now() - started < freezeMs / 2, 'ended near its bound, not at the freeze check');
  const ws = await openWebSocketWithin(port, '/answers', {}, freezeMs / 2);
  ws.close();
  assert.equal(requests, 3);
});

test('stopAll ends what the server started from the bundle copy, and nothing else', { timeout: freezeMs }, async () => {
  const world = new StagedWorld();
  const standin = path.join(world.tmp, 'VirtualHereUniversal.app/Contents/MacOS/VirtualHereUniversal');
  fs.mkdirSync(path.dirname(standin), { recursive: true });
  fs.copyFileSync('/bin/sleep', standin);
  fs.chmodSync(standin, 0o755);
  // As the server leaves them: a group of their own, unknown to the world.
  const started = [
    ['a stand-in from the bundle copy', spawn(standin, ['600'], { detached: true, stdio: 'ignore' }), true],
    ['a program from elsewhere', spawn('/bin/sleep', ['600'], { detached: true, stdio: 'ignore' }), false],
  ];
  const ended = (child) => child.exitCode !== null || child.signalCode !== null;
  try {
    await waitFor('the programs running', () => started.every(([, child]) => {
      try {
        // Past its exec: no longer a copy of this node.
        return fs.readlinkSync(`/proc/${child.pid}/exe`) !== process.execPath;
      } catch {
        return false;
      }
    }), freezeMs / 2);
    await world.stopAll();
    for (const [what, child, ends] of started) {
      if (ends) await waitFor(`${what} ended`, () => ended(child), freezeMs / 2);
      else assert.equal(ended(child), false, `${what} still runs`);
    }
    assert.equal(fs.existsSync(world.tmp), false, 'the temp folder is gone');
  } finally {
    for (const [, child] of started) if (!ended(child)) child.kill('SIGKILL');
  }
});

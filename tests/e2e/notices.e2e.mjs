// End to end: the console user sees who signs in. The staged server runs
// with a session bus of the test's own (a private dbus-daemon) on which a
// small recording service owns the desktop's notification name. A client
// signs in from this machine (no keyboard and mouse for it by default) and
// the notice "<user> is viewing your screen" travels from the server through
// the bundle's "open" and the launcher to the recording service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { httpsSession } from './support/desk-http.mjs';
import { deskClient } from './support/desk-protocol.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'a sign-in\'s notice reaches the desktop\'s notification service';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 60_000;
const size = { width: 640, height: 480 };
const recorder = path.join(path.dirname(fileURLToPath(import.meta.url)), '../launcher/notification-recorder.py');

const { reason: missing } = await missingPrerequisites(['dbus-daemon', 'gdbus']);

/** The notifications the recording service received so far. */
function recorded(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
}

async function run(world) {
  world.prepareBundle({ username, password, commonName });
  world.step('starting the session bus and the recording notification service');
  const busDir = path.join(world.tmp, 'bus');
  fs.mkdirSync(busDir, { mode: 0o700 });
  const address = `unix:path=${busDir}/bus`;
  world.start('dbus-daemon', 'dbus-daemon', ['--session', '--nofork', `--address=${address}`], { stdio: 'ignore' });
  await waitFor('the session bus', () => fs.existsSync(`${busDir}/bus`), stepMs);
  const record = path.join(busDir, 'notifications.jsonl');
  const ready = path.join(busDir, 'ready');
  const recorderOut = fs.openSync(path.join(busDir, 'recorder.txt'), 'w');
  world.start('notification recorder', '/usr/bin/python3', [recorder, record, ready], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['ignore', recorderOut, recorderOut],
  });
  fs.closeSync(recorderOut);
  await waitFor('the recording service', () => fs.existsSync(ready), stepMs);

  world.step('starting Xvfb and the server');
  await world.startDisplay();
  await world.startServer({ DBUS_SESSION_BUS_ADDRESS: address });

  world.step('a client signs in and joins');
  const session = await httpsSession(world.port, username, password);
  const client = await deskClient(world, session, () => {}, { size, frameRate: 10, timeoutMs: stepMs });
  try {
    const notice = await waitFor('the sign-in notice on the desktop',
      () => recorded(record).find((n) => n.body.endsWith(' is viewing your screen')), stepMs, 100);
    assert.equal(notice.app, 'tessel-desk');
    assert.equal(notice.summary, 'Tessel Desk');
    assert.match(notice.body, /^\S.* is viewing your screen$/);
    assert.equal(notice.uid, 0, 'shown by the console user, the owner of the display (root here)');
    const opened = fs.readFileSync(path.join(world.standinDir, 'open.log'), 'utf8');
    assert.ok(opened.includes(`-a /Applications/tessel-desk.app --args --notification ${notice.body}\n`), opened);
  } finally {
    client.stop();
  }
}

stagedTest(name, missing, 240_000, run);

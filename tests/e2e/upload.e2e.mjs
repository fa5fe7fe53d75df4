// End to end: the staged server with the staged user-space server running
// as a console user of the test's own, and headless Chromium signed in on
// the main page uploading real multipart forms: an empty, a small and a
// 20 MiB file arrive byte-identical in the upload folder, a file over the
// limit is refused and leaves nothing, and a form name "../x" lands as "x".
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { openDesk, uploadFromPage } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'files uploaded from the main page arrive whole in the console user\'s upload folder';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;
const limit = 21 * 1024 * 1024;

const { reason: missingTools, playwright } = await missingPrerequisites(['useradd', 'userdel']);
const missing = missingTools ?? (process.getuid() !== 0 ? 'needs root to run the user-space server as a user of its own' : null);

/** A Linux user of the test's own, without a home of its own; removed by remove(). */
function makeUser() {
  const user = `tdxup${process.pid % 100000}${randomText(3).replace(/[^a-z0-9]/gi, '').toLowerCase()}`;
  const made = spawnSync('useradd', ['-M', user]);
  if (made.status !== 0) throw new Error(`useradd failed: ${made.stderr}`);
  const uid = Number(spawnSync('id', ['-u', user], { encoding: 'utf8' }).stdout.trim());
  const gid = Number(spawnSync('id', ['-g', user], { encoding: 'utf8' }).stdout.trim());
  return { user, uid, gid, remove: () => spawnSync('userdel', [user]) };
}

async function uploadFiles(world) {
  const account = makeUser();
  let userSpace = null;
  try {
    world.step(`console user ${account.user}`);
    const home = path.join(world.tmp, 'home');
    const uploads = path.join(home, 'Uploads');
    fs.mkdirSync(uploads, { recursive: true });
    for (const folder of [home, uploads]) fs.chownSync(folder, account.uid, account.gid);
    fs.chmodSync(world.tmp, 0o755);
    world.prepareBundle({ username, password, commonName, serverSettings: `
    <FileUpload><Directory>${uploads}</Directory><CreateDirectory>false</CreateDirectory><MaxFileSize>${limit}</MaxFileSize></FileUpload>` });
    fs.writeFileSync(path.join(world.standinDir, 'console-user'),
      `error=0\nname=${account.user}\nsession=console=1;user=${account.user};uid=${account.uid}\n`);
    fs.mkdirSync(world.logDir, { recursive: true });
    fs.chownSync(world.logDir, account.uid, account.gid);
    fs.chownSync(world.standinDir, account.uid, account.gid);
    world.step('starting Xvfb');
    await world.startDisplay();

    world.step('starting the user-space server as the console user');
    const launcher = path.join(world.bundle, 'Contents/MacOS/tessel-desk');
    const userOut = fs.openSync(path.join(world.tmp, 'userspace.out'), 'w');
    userSpace = spawn(launcher, ['--audio-server'], {
      uid: account.uid, gid: account.gid, cwd: home, detached: true,
      env: { PATH: process.env.PATH, HOME: home, DISPLAY: world.display, ...world.grantDisplay(account.uid, account.gid),
        TESSEL_APP_ROOT: world.bundle,
        TESSEL_LOG_DIR: world.logDir, TESSEL_STANDIN_DIR: world.standinDir },
      stdio: ['ignore', userOut, userOut],
    });
    fs.closeSync(userOut);
    await waitFor('the user-space server\'s pipes', () => fs.existsSync(`/tmp/tdxCmdPipe.${account.user}`), stepMs);

    world.step(`starting the server on display ${world.display}`);
    await world.startServer();
    world.step('signing in');
    const { page } = await openDesk(world, playwright, { username, password, timeout: stepMs });

    const files = path.join(world.tmp, 'files');
    fs.mkdirSync(files);
    const write = (fileName, bytes) => { const p = path.join(files, fileName); fs.writeFileSync(p, bytes); return p; };
    const cases = [
      { file: write('empty.bin', Buffer.alloc(0)) },
      { file: write('small.txt', Buffer.from('a small file\n\u00e4\u00f6\u00fc\n')) },
      { file: write('large.bin', crypto.randomBytes(20 * 1024 * 1024)) },
    ];

    world.step('uploading until the user-space server is online');
    // The server reaches the user-space server at its next housekeeping round.
    await waitFor('a first upload to be saved', async () => {
      const reply = await uploadFromPage(page, cases[0].file);
      return reply.body === '{"success":true}';
    }, 60_000, 1000);

    for (const { file } of cases) {
      world.step(`uploading ${path.basename(file)}`);
      const reply = await uploadFromPage(page, file);
      assert.deepEqual(reply, { status: 200, body: '{"success":true}' }, `upload of ${path.basename(file)}`);
      const stored = path.join(uploads, path.basename(file));
      assert.ok(fs.readFileSync(stored).equals(fs.readFileSync(file)), `${path.basename(file)} arrives byte-identical`);
      assert.equal(fs.statSync(stored).uid, account.uid, 'the file belongs to the console user');
    }

    world.step('uploading a file over the limit');
    const over = write('over.bin', crypto.randomBytes(limit + 1));
    const refused = await uploadFromPage(page, over);
    assert.equal(refused.status, 413, `over the limit: ${JSON.stringify(refused)}`);
    assert.equal(JSON.parse(refused.body).error, "Can't save file");

    world.step('uploading under the name "../x"');
    const escaped = await uploadFromPage(page, write('x-source.txt', Buffer.from('not outside')), '../x');
    assert.deepEqual(escaped, { status: 200, body: '{"success":true}' });
    assert.equal(fs.readFileSync(path.join(uploads, 'x'), 'utf8'), 'not outside');
    assert.equal(fs.existsSync(path.join(home, 'x')), false, 'nothing lands beside the upload folder');

    assert.deepEqual(fs.readdirSync(uploads).sort(), ['empty.bin', 'large.bin', 'small.txt', 'x'],
      'exactly the accepted files, no temporary left');
  } finally {
    if (userSpace) {
      try { process.kill(-userSpace.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    for (const prefix of ['/tmp/tdxCmdPipe.', '/tmp/tdxRespPipe.', '/tmp/tdxDataPipe.']) {
      fs.rmSync(prefix + account.user, { force: true });
    }
    account.remove();
  }
}

stagedTest(name, missing, 280_000, uploadFiles);

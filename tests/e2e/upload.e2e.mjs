// End to end: the staged server with the staged user-space server running
// as a console user of the test's own, and headless Chromium signed in on
// the main page uploading real multipart forms: an empty, a small and a
// 20 MiB file arrive byte-identical in the upload folder, a file over the
// limit is refused and leaves nothing, two files chosen with the bar's
// upload button (the browser's file picker) arrive with their progress on
// the page, a 3 MB file dropped on the page and one chosen with the button
// under a 1 MB limit get their 413 and the page says why, and a form name
// "../x" lands as "x".
// Then six 90 MiB uploads at once beside ten that are cut off midway, with
// the page's session from addresses of their own: the server's resident
// memory grows by at most 64 MiB (no upload is held whole), every whole one
// arrives byte-identical and the cut ones leave nothing.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

import { loopbackAddress } from './support/desk-http.mjs';
import { openDesk, uploadFromPage } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const name = 'files uploaded from the main page arrive whole in the console user\'s upload folder';
const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;
const MiB = 1024 * 1024;
const bigSize = 90 * MiB;
const limit = bigSize + MiB;
const bigCount = 6;
const cutCount = 10;
const memoryGrowthLimit = 64 * MiB;

const { reason: missingTools, playwright } = await missingPrerequisites(['useradd', 'userdel']);
const missing = missingTools ?? (process.getuid() !== 0 ? 'needs root to run the user-space server as a user of its own' : null);

/** The resident memory of a process in bytes, or null once it is gone. */
function residentBytes(pid) {
  try {
    const kib = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return kib ? Number(kib[1]) * 1024 : null;
  } catch {
    return null;
  }
}

/**
 * One upload of `size` pseudo-random bytes (AES-CTR of zeros under `seed`),
 * made as it is sent, from `localAddress`; resolves with { status, body,
 * sha256 } of what was sent. With `cutAt`, the connection is destroyed once
 * that many of the file's bytes have gone out, and it resolves with { cut }.
 */
function streamUpload(port, { cookie, csrf, localAddress, name, size, seed, cutAt }) {
  const boundary = `----tessel-e2e-${crypto.randomBytes(12).toString('hex')}`;
  const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="CSRFToken"\r\n\r\n${csrf}\r\n` +
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n');
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  const key = crypto.createHash('sha256').update(seed).digest().subarray(0, 16);
  const cipher = crypto.createCipheriv('aes-128-ctr', key, Buffer.alloc(16));
  const hash = crypto.createHash('sha256');
  const zeros = Buffer.alloc(MiB);
  return new Promise((resolve, reject) => {
    const request = https.request({
      host: '127.0.0.1', port, method: 'POST', path: '/api/filetransfer/upload', localAddress,
      rejectUnauthorized: false, agent: false,
      headers: { Origin: `https://127.0.0.1:${port}`, Cookie: cookie,
        'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': head.length + size + tail.length },
    }, (reply) => {
      let text = '';
      reply.setEncoding('utf8');
      reply.on('data', (chunk) => { text += chunk; });
      reply.on('end', () => resolve({ status: reply.statusCode, body: text, sha256: hash.digest('hex') }));
    });
    request.on('error', (e) => (cutAt === undefined ? reject(e) : resolve({ cut: true })));
    const written = (chunk) => new Promise((done, failed) => request.write(chunk, (e) => (e ? failed(e) : done())));
    (async () => {
      await written(head);
      const end = cutAt ?? size;
      for (let sent = 0; sent < end;) {
        const chunk = cipher.update(zeros.subarray(0, Math.min(MiB, end - sent)));
        hash.update(chunk);
        sent += chunk.length;
        await written(chunk);
      }
      if (cutAt !== undefined) {
        request.destroy();
        resolve({ cut: true });
      } else {
        request.end(tail);
      }
    })().catch((e) => (cutAt === undefined ? reject(e) : resolve({ cut: true })));
  });
}

/** The SHA-256 of a file, read in pieces. */
async function fileSha256(file) {
  const hash = crypto.createHash('sha256');
  for await (const chunk of fs.createReadStream(file)) hash.update(chunk);
  return hash.digest('hex');
}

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
  const pipeFolder = `/var/run/tessel-desk/${account.user}`;
  let userSpace = null;
  try {
    world.step(`console user ${account.user}`);
    const home = path.join(world.tmp, 'home');
    const uploads = path.join(home, 'Uploads');
    fs.mkdirSync(uploads, { recursive: true });
    for (const folder of [home, uploads]) fs.chownSync(folder, account.uid, account.gid);
    fs.chmodSync(world.tmp, 0o755);
    // A local browser is offered uploads (the bar's button) only where the
    // server does not keep local browsers to viewing.
    world.prepareBundle({ username, password, commonName, serverSettings: `
    <LocalHostAccessLimited>false</LocalHostAccessLimited>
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

    world.step(`starting the server on display ${world.display}`);
    // ASan's quarantine holds freed memory back from reuse and would count as growth.
    const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=4'].filter(Boolean).join(':');
    await world.startServer({ ASAN_OPTIONS: asan });
    // The account has no home: the server makes its pipe folder.
    await waitFor('the user-space server\'s pipes', () => fs.existsSync(`${pipeFolder}/tdxCmdPipe.${account.user}`),
      stepMs);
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

    world.step('the bar\'s upload button, once the server offers uploads');
    // The page learns of the upload bit from the server information, which
    // a new connection gets now that the user-space server is online.
    await waitFor('the upload button', async () => {
      await page.reload();
      return page.waitForFunction(() => !document.getElementById('upload-files').hidden, null, { timeout: 5000 })
        .then(() => true, () => false);
    }, 60_000, 1000);
    const title = await page.locator('#upload-files').getAttribute('title');
    assert.match(title, /Downloads folder/, `the button says where the files go: ${title}`);
    assert.match(title, new RegExp(`at most ${Math.floor(limit / MiB)} MB each`), `and how large they may be: ${title}`);
    // Every text the notices show, in order, also those gone again.
    await page.evaluate(() => {
      window.e2eNoticesSeen = [];
      const list = document.getElementById('notices');
      new MutationObserver(() => {
        for (const item of list.children) {
          if (!window.e2eNoticesSeen.includes(item.textContent)) window.e2eNoticesSeen.push(item.textContent);
        }
      }).observe(list, { childList: true, subtree: true, characterData: true });
    });
    const noticeSeen = (text) => waitFor(`the notice "${text}"`, () => page.evaluate((t) =>
      window.e2eNoticesSeen.includes(t), text), stepMs, 100)
      .catch(async () => assert.fail(`no notice "${text}": ${JSON.stringify(await page.evaluate(() => window.e2eNoticesSeen))}`));
    const chooseFiles = async (chosen) => {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: stepMs }),
        page.locator('#upload-files').click()]);
      assert.equal(chooser.isMultiple(), true, 'the picker takes several files');
      await chooser.setFiles(chosen);
    };
    const chosen = [write('chosen-a.txt', Buffer.from('chosen with the button\n')),
      write('chosen-b.bin', crypto.randomBytes(3 * MiB))];
    world.step('choosing two files with the upload button');
    await chooseFiles(chosen);
    for (const file of chosen) {
      const fileName = path.basename(file);
      await noticeSeen(`Uploaded ${fileName}.`);
      assert.ok(fs.readFileSync(path.join(uploads, fileName)).equals(fs.readFileSync(file)), `${fileName} arrives byte-identical`);
    }
    const progress = await page.evaluate(() => window.e2eNoticesSeen.filter((t) => t.startsWith('Uploading ')));
    for (const file of chosen) {
      assert.ok(progress.some((t) => t.startsWith(`Uploading ${path.basename(file)}: `) && t.endsWith(' %')),
        `the progress of ${path.basename(file)}: ${JSON.stringify(progress)}`);
    }

    for (const { file } of cases) {
      world.step(`uploading ${path.basename(file)}`);
      const reply = await uploadFromPage(page, file);
      assert.deepEqual(reply, { status: 200, body: '{"success":true}' }, `upload of ${path.basename(file)}`);
      const stored = path.join(uploads, path.basename(file));
      assert.ok(fs.readFileSync(stored).equals(fs.readFileSync(file)), `${path.basename(file)} arrives byte-identical`);
      assert.equal(fs.statSync(stored).uid, account.uid, 'the file belongs to the console user');
    }

    world.step('uploading a file over the limit');
    const over = write('over.bin', Buffer.alloc(limit + 1, 0x6f));
    const refused = await uploadFromPage(page, over);
    assert.equal(refused.status, 413, `over the limit: ${JSON.stringify(refused)}`);
    assert.equal(JSON.parse(refused.body).error, "Can't save file");

    world.step('dropping a 3 MB file on the page under a 1 MB limit');
    // As the page uploads a dropped file (XMLHttpRequest): the refusal comes
    // mid-body, and the browser still sends the rest before it reads it.
    const lowLimit = 1048576;
    const setLimit = (value) => page.evaluate(async (v) => {
      const form = new URLSearchParams({ key: 'Server.FileUpload.MaxFileSize', value: String(v),
        CSRFToken: document.body.dataset.csrfToken });
      const answer = await fetch('/api/advanced-settings', { method: 'POST', body: form, credentials: 'same-origin' });
      return answer.json();
    }, value);
    assert.equal((await setLimit(lowLimit)).success, true, 'the limit is lowered');
    const dropped = 'over-3mb.bin';
    const [xhrReply] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/api/filetransfer/upload', { timeout: stepMs }),
      page.evaluate((fileName) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(3 * 1024 * 1024).fill(0x6f)], fileName));
        document.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }, dropped),
    ]);
    assert.equal(xhrReply.status(), 413, 'the browser gets the refusal, not a broken connection');
    const why = `Upload of ${dropped} failed: Can't save file: File '${dropped}' is larger than the upload limit of ` +
      `${lowLimit} bytes`;
    await waitFor('the page to say why the upload failed', () => page.evaluate((text) =>
      [...document.querySelectorAll('#notices li')].some((li) => li.textContent === text), why), stepMs, 100)
      .catch(async () => assert.fail(`the notices: ${JSON.stringify(await page.evaluate(() =>
        [...document.querySelectorAll('#notices li')].map((li) => li.textContent)))}`));
    world.step('choosing a 3 MB file with the upload button under a 1 MB limit');
    const overChosen = write('over-chosen.bin', Buffer.alloc(3 * 1024 * 1024, 0x6f));
    await chooseFiles([overChosen]);
    await noticeSeen('Upload of over-chosen.bin failed: Can\'t save file: File \'over-chosen.bin\' is larger than the ' +
      `upload limit of ${lowLimit} bytes`);
    assert.equal((await setLimit(limit)).success, true, 'the limit is set back');
    for (const refused of [dropped, 'over-chosen.bin']) {
      assert.equal(fs.existsSync(path.join(uploads, refused)), false, `the refused ${refused} is not stored`);
    }

    world.step('uploading under the name "../x"');
    const escaped = await uploadFromPage(page, write('x-source.txt', Buffer.from('not outside')), '../x');
    assert.deepEqual(escaped, { status: 200, body: '{"success":true}' });
    assert.equal(fs.readFileSync(path.join(uploads, 'x'), 'utf8'), 'not outside');
    assert.equal(fs.existsSync(path.join(home, 'x')), false, 'nothing lands beside the upload folder');

    assert.deepEqual(fs.readdirSync(uploads).sort(), ['chosen-a.txt', 'chosen-b.bin', 'empty.bin', 'large.bin', 'small.txt', 'x'],
      'exactly the accepted files, no temporary left');
    for (const file of fs.readdirSync(uploads)) fs.rmSync(path.join(uploads, file));

    world.step(`${bigCount} uploads of ${bigSize} bytes at once beside ${cutCount} cut off midway`);
    const cookie = (await page.context().cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
    const csrf = await page.evaluate(() => document.body.dataset.csrfToken);
    const serverPid = world.server.child.pid;
    const before = residentBytes(serverPid);
    assert.ok(before, 'the server\'s resident memory can be read');
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, residentBytes(serverPid) ?? 0); }, 50);
    let replies;
    try {
      // One source address each: no per-address share of the handler threads queues them.
      replies = await Promise.all([
        ...Array.from({ length: bigCount }, (_, i) => streamUpload(world.port, { cookie, csrf,
          localAddress: loopbackAddress(61, i), name: `big-${i}.bin`, size: bigSize, seed: `big-${i}` })),
        ...Array.from({ length: cutCount }, (_, i) => streamUpload(world.port, { cookie, csrf,
          localAddress: loopbackAddress(62, i), name: `cut-${i}.bin`, size: bigSize, seed: `cut-${i}`,
          cutAt: (4 + 2 * i) * MiB + 12345 })),
      ]);
    } finally {
      clearInterval(sampler);
    }
    peak = Math.max(peak, residentBytes(serverPid) ?? 0);
    world.step(`resident memory ${before} bytes before, ${peak} at its peak`);
    assert.ok(peak - before <= memoryGrowthLimit,
      `the server's resident memory grew by ${((peak - before) / MiB).toFixed(1)} MiB (${before} to ${peak} bytes), ` +
      `more than ${memoryGrowthLimit / MiB} MiB`);
    const bigNames = Array.from({ length: bigCount }, (_, i) => `big-${i}.bin`);
    await waitFor('the cut uploads\' temporaries removed', () =>
      JSON.stringify(fs.readdirSync(uploads).sort()) === JSON.stringify(bigNames), stepMs, 100)
      .catch(() => assert.deepEqual(fs.readdirSync(uploads).sort(), bigNames, 'the cut uploads leave nothing'));
    for (let i = 0; i < bigCount; ++i) {
      assert.deepEqual({ status: replies[i].status, body: replies[i].body }, { status: 200, body: '{"success":true}' },
        `upload big-${i}.bin`);
      const stored = path.join(uploads, `big-${i}.bin`);
      assert.equal(fs.statSync(stored).size, bigSize, `big-${i}.bin is whole`);
      assert.equal(await fileSha256(stored), replies[i].sha256, `big-${i}.bin arrives byte-identical`);
    }
  } finally {
    if (userSpace) {
      try { process.kill(-userSpace.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    fs.rmSync(pipeFolder, { recursive: true, force: true });
    account.remove();
  }
}

stagedTest(name, missing, 280_000, uploadFiles);

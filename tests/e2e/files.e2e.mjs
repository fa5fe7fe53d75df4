// End to end: files between the browser and the desktop. The staged server
// and the staged user-space server running as a console user of the test's
// own; headless Chromium signed in on the main page. A file dropped on the
// page is uploaded with its progress shown and arrives whole in the upload
// folder; a file put into the download folder is offered in a notice whose
// link brings it whole into the browser's downloads.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { makeUser, printUserSpaceLogs, startConsoleDesktop } from './support/console-desktop.mjs';
import { jsonFrames, openDesk } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;
const uploadBit = 0x2000;
const downloadBit = 0x4000;

const { reason: prerequisites, playwright } = await missingPrerequisites(['useradd', 'userdel']);
const missing = prerequisites ??
  (process.getuid() !== 0 ? 'needs root to run the user-space server as a console user of its own' : null);

/** Drops a file with these bytes on the page's displays, as a file manager's drag would. */
async function dropFile(page, name, bytes) {
  await page.evaluate(async ([fileName, base64]) => {
    const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([data], fileName, { type: 'application/octet-stream' }));
    const target = document.getElementById('displays');
    for (const kind of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(kind, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }
  }, [name, bytes.toString('base64')]);
}

stagedTest('dropped files upload with progress; offered files download through the notice', missing, 240_000,
  async (world) => {
    const user = makeUser(world.tmp);
    try {
      const inbox = path.join(user.home, 'Inbox');
      const outbox = path.join(user.home, 'Outbox');
      for (const folder of [inbox, outbox]) {
        fs.mkdirSync(folder);
        fs.chownSync(folder, user.uid, user.gid);
      }
      world.prepareBundle({ username, password, commonName, serverSettings: `
    <LocalHostAccessLimited>false</LocalHostAccessLimited>
    <FileUpload><Directory>${inbox}</Directory><CreateDirectory>false</CreateDirectory></FileUpload>
    <FileDownload><Directory>${outbox}</Directory><CreateDirectory>false</CreateDirectory></FileDownload>` });
      // The server offers files once it has found the user-space server.
      await startConsoleDesktop(world, user);

      world.step('signing in');
      const { page, sockets } = await openDesk(world, playwright,
        { username, password, viewport: { width: 1100, height: 700 }, timeout: stepMs });
      const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')),
        stepMs);
      const info = await waitFor('the server information (101)', () =>
        jsonFrames(control.received).find((m) => m.message.type === 101), stepMs);
      assert.equal(info.message.SvrPFeatures & (uploadBit | downloadBit), uploadBit | downloadBit,
        `upload and download offered: ${info.message.SvrPFeatures}`);
      assert.equal(info.message.SvrPKBM, 1, 'the page has keyboard and mouse, so downloads are offered to it');
      await page.evaluate(() => {
        window.e2eNotices = [];
        new MutationObserver(() => {
          for (const li of document.querySelectorAll('#notices li')) window.e2eNotices.push(li.textContent);
        }).observe(document.getElementById('notices'), { childList: true, subtree: true, characterData: true });
      });

      world.step('dropping a file on the page');
      const sent = crypto.randomBytes(3 * 1024 * 1024);
      const name = `dropped-${randomText(4).replace(/[^a-z0-9]/gi, 'x')}.bin`;
      await dropFile(page, name, sent);
      await waitFor('the upload to end', () => page.evaluate((n) => window.e2eNotices.includes(`Uploaded ${n}.`), name),
        60_000, 100);
      const stored = path.join(inbox, name);
      assert.ok(fs.readFileSync(stored).equals(sent), 'the dropped file arrives byte-identical');
      const progress = await page.evaluate((n) => window.e2eNotices.filter((t) => t.startsWith(`Uploading ${n}: `)), name);
      assert.ok(progress.length > 0, 'the upload showed its progress');

      world.step('putting a file into the download folder');
      const offered = crypto.randomBytes(200 * 1024);
      const offeredName = `offered-${randomText(4).replace(/[^a-z0-9]/gi, 'x')}.bin`;
      const offeredPath = path.join(outbox, offeredName);
      fs.writeFileSync(offeredPath, offered);
      fs.chownSync(offeredPath, user.uid, user.gid);
      const offer = await waitFor('the file-ready message (360)', () =>
        jsonFrames(control.received).find((m) => m.message.type === 360 && m.message.DWLDName === offeredName), 60_000);
      assert.equal(offer.message.DWLDSize, offered.length);
      const link = page.locator('#notices a.download');
      await link.waitFor({ timeout: stepMs });
      assert.match(await page.locator('#notices').textContent(), new RegExp(`The desktop offers ${offeredName.replace('.', '\\.')}`));
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: stepMs }), link.click()]);
      assert.equal(download.suggestedFilename(), offeredName);
      assert.ok(fs.readFileSync(await download.path()).equals(offered), 'the offered file arrives byte-identical');

      world.step('a file that changes after its offer');
      const changingName = `changing-${randomText(4).replace(/[^a-z0-9]/gi, 'x')}.bin`;
      const changingPath = path.join(outbox, changingName);
      fs.writeFileSync(changingPath, crypto.randomBytes(64 * 1024));
      fs.chownSync(changingPath, user.uid, user.gid);
      const firstOffer = await waitFor('the changing file offered', () =>
        jsonFrames(control.received).find((m) => m.message.type === 360 && m.message.DWLDName === changingName), 60_000);
      assert.equal(firstOffer.message.DWLDSize, 64 * 1024);
      fs.appendFileSync(changingPath, crypto.randomBytes(64 * 1024));
      const changingLink = page.locator('#notices li', { hasText: changingName }).locator('a.download');
      await changingLink.waitFor({ timeout: stepMs });
      await changingLink.click();
      await waitFor('the refusal shown', () => page.evaluate(
        (n) => window.e2eNotices.some((t) => t.startsWith(`Download of ${n} failed: `) && t.includes('changed since it was offered')),
        changingName), stepMs, 100);
      assert.ok(!(await page.evaluate((n) => window.e2eNotices.includes(`Downloaded ${n}.`), changingName)),
        'a changed file is never reported as downloaded');
      const again = await waitFor('the changed file offered again', () =>
        jsonFrames(control.received).filter((m) => m.message.type === 360 && m.message.DWLDName === changingName)[1], 60_000);
      assert.equal(again.message.DWLDSize, 128 * 1024, 'offered again at its new size');
    } catch (error) {
      printUserSpaceLogs(world);
      throw error;
    } finally {
      user.remove();
    }
  });

// End to end: the main page's layout as a user meets it, in headless
// Chromium on the staged server. At 1280 and 1600 px the bar keeps every
// control it may show in one row, on a page that holds keyboard and mouse
// and on one that only views (at 700 px it may wrap, never scroll
// sideways). With the participants panel closed nothing lies over the
// picture: the control messages are a line below it, their list shown only
// when asked for. The open panel lies over the picture without making it
// smaller, and once closed leaves it whole. An error page finds its
// stylesheet. With TESSEL_E2E_SHOTS set to a folder, a screenshot of each
// width is kept there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { openDesk, recordSockets } from './support/desk-page.mjs';
import { missingPrerequisites, randomText, stagedTest, waitFor } from './support/staged-server.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const deadlineScale = Number(process.env.TESSEL_DEADLINE_SCALE || 1);
const stepMs = 30_000 * deadlineScale;
const shots = process.env.TESSEL_E2E_SHOTS || '';

const { reason: missing, playwright } = await missingPrerequisites();

// Controls that this run's server offers no page: sound, copy, paste and
// upload need a console user's desktop, the administration link an
// administrator. The bar is measured with them shown as a server that offers
// them shows them, the sound's state in its longest lasting words.
const notOfferedHere = {
  holder: ['copy-from-desktop', 'paste-to-desktop', 'upload-files', 'audio', 'admin-link'],
  viewer: ['upload-files', 'audio', 'admin-link'],
};

/**
 * Shows the controls named, then measures the bar in the same task (no
 * message of the server can hide one in between): the boxes of what shows
 * in it, its height, and the page's width and scrolling width.
 */
function barLayout(page, ids) {
  return page.evaluate((shown) => {
    for (const id of shown) document.getElementById(id).hidden = false;
    if (shown.includes('audio')) document.getElementById('audio-state').textContent = 'click the page to hear it';
    const bar = document.querySelector('header.bar');
    const boxes = [...bar.children].filter((element) => element.getClientRects().length > 0)
      .map((element) => {
        const box = element.getBoundingClientRect();
        return { id: element.id || element.className, top: box.top, bottom: box.bottom, left: box.left,
          right: box.right };
      });
    return { height: bar.getBoundingClientRect().height, width: window.innerWidth,
      scrollWidth: document.documentElement.scrollWidth, boxes };
  }, ids);
}

/** Whether the bar's boxes lie in one row: one line crosses them all, and the bar is no taller than one row. */
function oneRow(layout) {
  const lowestTop = Math.max(...layout.boxes.map((b) => b.top));
  const highestBottom = Math.min(...layout.boxes.map((b) => b.bottom));
  const tallest = Math.max(...layout.boxes.map((b) => b.bottom - b.top));
  return lowestTop < highestBottom && layout.height < 2 * tallest;
}

/**
 * The picture of display 0 as drawn (its canvas keeps the picture's shape),
 * and how many points of a 10 px grid over it have something else on top.
 */
function pictureCover(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector('canvas.display');
    const box = canvas.getBoundingClientRect();
    const scale = Math.min(box.width / canvas.width, box.height / canvas.height);
    const width = canvas.width * scale;
    const height = canvas.height * scale;
    const left = box.left + (box.width - width) / 2;
    const top = box.top + (box.height - height) / 2;
    let covered = 0;
    let inPanel = true;
    const by = new Set();
    // A pixel in from each edge: points on the edge may round to the pixel beyond it.
    const steps = (from, size) => Array.from({ length: Math.floor((size - 2) / 10) + 2 },
      (_, i) => Math.min(from + 1 + 10 * i, from + size - 1));
    for (const x of steps(left, width)) {
      for (const y of steps(top, height)) {
        const element = document.elementFromPoint(x, y);
        if (element === canvas) continue;
        covered += 1;
        inPanel &&= Boolean(element?.closest('#sharing'));
        by.add(element ? element.tagName.toLowerCase() + (element.id ? '#' + element.id : '') +
          (typeof element.className === 'string' && element.className ? '.' + element.className : '') : 'nothing');
      }
    }
    return { picture: { width: Math.round(width), height: Math.round(height) }, covered, by: [...by], inPanel };
  });
}

async function shoot(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

const connected = (page) => page.waitForFunction(() =>
  document.getElementById('connection-state').textContent === 'connected', null, { timeout: stepMs });

stagedTest('the bar keeps to one row from 1280 px, nothing covers the picture, error pages are styled', missing,
  240_000 * deadlineScale, async (world) => {
    world.prepareBundle({ username, password, commonName,
      serverSettings: '\n    <LocalHostAccessLimited>false</LocalHostAccessLimited>' });
    world.step('starting Xvfb');
    await world.startDisplay('1280x800');
    world.step('starting the server');
    await world.startServer();
    world.step('signing in: the first page holds keyboard and mouse');
    const { context, page } = await openDesk(world, playwright,
      { username, password, viewport: { width: 1280, height: 800 }, timeout: stepMs });
    await connected(page);
    await page.waitForFunction(() => document.getElementById('view-only').hidden, null, { timeout: stepMs });
    world.step('a second page of the sign-in only views');
    const viewer = await context.newPage();
    recordSockets(viewer);
    await viewer.setViewportSize({ width: 1280, height: 800 });
    await viewer.goto(`https://127.0.0.1:${world.port}/tessel-desk.html`);
    await connected(viewer);
    await viewer.waitForFunction(() => !document.getElementById('view-only').hidden &&
      !document.getElementById('take-control').hidden, null, { timeout: stepMs });

    for (const width of [700, 1280, 1600]) {
      for (const [who, shown] of [['holder', page], ['viewer', viewer]]) {
        world.step(`the ${who}'s bar at ${width} px`);
        await shown.setViewportSize({ width, height: 800 });
        const layout = await barLayout(shown, notOfferedHere[who]);
        const told = JSON.stringify(layout);
        assert.deepEqual(layout.boxes.filter((b) => b.right > layout.width + 0.5).map((b) => b.id), [],
          `every control inside ${width} px: ${told}`);
        assert.ok(layout.scrollWidth <= layout.width, `no sideways scrolling at ${width} px: ${told}`);
        if (width >= 1280) assert.ok(oneRow(layout), `the ${who}'s bar is one row at ${width} px: ${told}`);
        await shoot(shown, `${who}-${width}`);
      }
    }

    world.step('nothing covers the picture while the participants panel is closed');
    await page.setViewportSize({ width: 1280, height: 800 });
    // The bar as it is again: the controls that the test showed hide.
    await page.reload();
    await connected(page);
    const closed = await pictureCover(page);
    assert.equal(closed.covered, 0, `the picture is covered with the panel closed: ${JSON.stringify(closed)}`);
    const log = await page.evaluate(() => ({
      open: document.querySelector('details.log').open,
      listed: document.querySelectorAll('#messages li').length,
      listShown: document.getElementById('messages').checkVisibility(),
    }));
    assert.equal(log.open || log.listShown, false, `the control messages wait to be asked for: ${JSON.stringify(log)}`);
    assert.ok(log.listed > 0, `the control messages are kept in the page: ${JSON.stringify(log)}`);
    await page.locator('details.log > summary').click();
    await page.locator('#messages li').first().waitFor({ state: 'visible', timeout: stepMs });
    await page.locator('details.log > summary').click();
    await page.waitForFunction(() => !document.querySelector('details.log').open, null, { timeout: stepMs });

    world.step('the participants panel lies over the picture while it is open, and no longer');
    await page.locator('#sharing-toggle').click();
    await page.locator('#participants li').first().waitFor({ state: 'visible', timeout: stepMs });
    await shoot(page, 'holder-1280-participants');
    const open = await pictureCover(page);
    assert.ok(open.covered > 0 && open.inPanel,
      `the open panel, and only it, lies over the picture: ${JSON.stringify(open)}`);
    assert.deepEqual(open.picture, closed.picture, 'the open panel leaves the picture its size');
    await page.locator('#sharing-toggle').click();
    await page.locator('#sharing').waitFor({ state: 'hidden', timeout: stepMs });
    const after = await pictureCover(page);
    assert.equal(after.covered, 0, `the picture is covered after the panel closed: ${JSON.stringify(after)}`);
    assert.deepEqual(after.picture, closed.picture, 'the picture is whole again');

    world.step('an error page loads its stylesheet');
    const sheets = [];
    page.on('response', (reply) => {
      const at = new URL(reply.url()).pathname;
      if (at.endsWith('.css')) sheets.push({ path: at, status: reply.status() });
    });
    const missingPage = await page.goto(`https://127.0.0.1:${world.port}/no-such-page.html`);
    assert.equal(missingPage.status(), 404);
    await waitFor('the error page\'s stylesheet', () => sheets.length > 0, stepMs);
    assert.deepEqual(sheets, [{ path: '/bootstrap/css/bootstrap.min.css', status: 200 }]);
    const look = await page.evaluate(() => ({
      heading: getComputedStyle(document.querySelector('.panel-heading')).backgroundColor,
      panel: getComputedStyle(document.querySelector('.panel')).borderTopStyle,
      centred: getComputedStyle(document.querySelector('.panel-heading')).textAlign,
    }));
    assert.deepEqual(look, { heading: 'rgb(120, 53, 15)', panel: 'solid', centred: 'center' },
      'the refusal\'s panel is styled');
    await shoot(page, 'error-404');
  });

// scripts/run as a user starts it, on the staged bundle without setup or
// build, in a session of its own: it writes (or updates) its configuration,
// starts its private Xvfb, the window manager, the clock, the sound server
// (as root), the user-space server and the server under the service's
// supervisor (the display in the keyboard layout it is given), and leaves
// nothing running when it is stopped with SIGTERM, SIGHUP or Ctrl-C, or when
// it gives up on a server that ended five times within a minute. The server
// comes back on the same port after a restart from the administration (the
// page stays signed in and types into the desktop afterwards), a SIGTERM to
// it alone and a SIGKILL. On the desktop of the first run, a click through the
// page gives the clicked xterm the keys, wherever the pointer goes after it,
// a window's title bar dragged through the page moves and raises it, and no
// click on a title bar iconifies a window; on the fresh desktop account of
// the first run (as root), a file put in the download folder after sign-in
// is offered to the page; a page signed in before scripts/run is stopped and
// started again ends signed out. Beside it, the staged launcher as the
// service's supervisor, whose restart of the server keeps the page signed in.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { serverPid } from './support/desk-http.mjs';
import { jsonFrames, openDesk, recordSockets, requestRestart, submitSignIn } from './support/desk-page.mjs';
import { childrenOf, descendantsOf } from './support/processes.mjs';
import {
  chromiumFlags, chromiumPath, freePort, missingPrerequisites, randomText, requireAll, stagedBundle, stagedTest, tlsAnswers,
  waitFor,
} from './support/staged-server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.resolve(here, '../../scripts/run');
const scale = Number(process.env.TESSEL_DEADLINE_SCALE) || 1;
// Generous: the CI build runs the server under ASan and UBSan.
const startMs = 120_000 * scale;
const stopMs = 90_000 * scale;
const stepMs = 60_000 * scale;
const asRoot = process.getuid() === 0;
const downloadBit = 0x4000;
const { reason: browserMissing, playwright } = await missingPrerequisites();

function missing() {
  const reasons = browserMissing ? [browserMissing] : [];
  for (const program of ['Xvfb', 'xdpyinfo', 'xauth', 'mcookie', 'openssl', 'mkpasswd', 'setpriv', 'xclock', 'setxkbmap',
    'openbox', 'xprop', 'xterm', 'xwininfo']) {
    if (spawnSync('sh', ['-c', 'command -v "$1"', 'sh', program]).status !== 0) reasons.push(`${program} is not on PATH`);
  }
  const launcher = path.join(stagedBundle(), 'Contents/MacOS/tessel-desk');
  if (!fs.existsSync(launcher)) reasons.push(`no staged launcher at ${launcher} (build the "stage" target)`);
  return reasons.length ? reasons.join('; ') : null;
}

/** { session, uid } of a process, or null when it is gone. */
function processInfo(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
    return { pid, session: Number(fields[3]), uid: Number(status.match(/^Uid:\s+(\d+)/m)[1]), cmdline, state: fields[0] };
  } catch {
    return null;
  }
}

/** The processes a run left: in its session, of its desktop account, or running from its folder. */
function leftOver(run) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    const info = processInfo(entry);
    if (!info || info.state === 'Z') continue;
    if (info.session === run.pid || (run.uid !== undefined && info.uid === run.uid) || info.cmdline.includes(run.folder)) {
      found.push(info);
    }
  }
  return found;
}

/** Starts scripts/run in a session of its own with the switches; resolves once the server answers. */
async function startRun(world, extraEnv = {}) {
  const env = {
    PATH: process.env.PATH,
    HOME: process.env.HOME || os.homedir(),
    LANG: 'C.UTF-8',
    TESSEL_RUN_NO_BUILD: '1',
    TESSEL_RUN_BUNDLE: stagedBundle(),
    TESSEL_RUN_STATE: world.state,
    TESSEL_RUN_BUNDLE_DIR: world.bundleDir,
    TESSEL_PORT: String(world.port),
    ...(asRoot ? { TESSEL_DESKTOP_USER: world.account } : {}),
    ...extraEnv,
  };
  const child = spawn('bash', [script], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, pid: child.pid, folder: world.folder, output: '', exit: null };
  child.stdout.on('data', (chunk) => { run.output += chunk; });
  child.stderr.on('data', (chunk) => { run.output += chunk; });
  run.ended = new Promise((resolve) => child.once('exit', (code, signal) => { run.exit = { code, signal }; resolve(); }));
  world.runs.push(run);
  await waitFor('scripts/run to print the URL', () => run.output.includes('Open https://') || run.exit, startMs);
  assert.equal(run.exit, null, `scripts/run ended early:\n${run.output}`);
  await waitFor(`the server on port ${world.port}`, () => tlsAnswers(world.port), startMs, 250);
  if (asRoot) run.uid = Number(spawnSync('id', ['-u', world.account], { encoding: 'utf8' }).stdout);
  return run;
}

/**
 * The programs of the run's tree by name, the server told from the user-space
 * server; the short-lived tools (the script's shells, the sound device
 * listing the user-space server runs at its start, the keyboard layout check
 * the server makes every second through the defaults stand-in) left out.
 */
const shortLived = ['bash', 'pactl', 'defaults', 'setxkbmap', 'sed', 'cut'];
function started(run) {
  const names = descendantsOf(run.pid).filter((p) => !shortLived.includes(p.name)).map((p) => {
    const info = processInfo(p.pid);
    if (p.name !== 'tessel-desk') return p.name;
    if (info && info.cmdline.includes('--audio-server')) return 'user-space server';
    // The supervisor forks its servers without exec: the same command line.
    return p.ppid === run.pid ? 'supervisor' : 'server';
  });
  return [...new Set(names)].sort();
}

/** The run's server (a child of its supervisor), or null while none runs. */
function serverOf(run) {
  const supervisor = childrenOf(run.pid).find((p) => p.name === 'tessel-desk' &&
    processInfo(p.pid)?.cmdline.includes('--service'));
  if (!supervisor) return null;
  return childrenOf(supervisor.pid).find((p) => p.name === 'tessel-desk' && p.state !== 'Z') ?? null;
}

/** The pid of a server that answers on the port other than `before`. */
async function newServerAnswers(world, before, what) {
  return waitFor(what, async () => {
    const pid = await serverPid(world.port);
    return pid && pid !== before ? pid : null;
  }, stepMs, 250);
}

async function stopped(run, how) {
  await waitFor(`scripts/run to end after ${how}`, () => run.exit, stopMs);
  // What ends with its parent may take a moment after the script is gone.
  try {
    await waitFor('no process of the run left', () => leftOver(run).length === 0, 10_000 * scale, 100);
  } catch {
    assert.deepEqual(leftOver(run).map((p) => `${p.pid} ${p.cmdline}`), [], `processes left after ${how}:\n${run.output}`);
  }
}

function accountHome(world) {
  return spawnSync('getent', ['passwd', world.account], { encoding: 'utf8' }).stdout.split(':')[5];
}

/** The environment of an X client of the run's private display (its cookie read as root). */
function displayEnv(world, run) {
  const display = run.output.match(/Private display (:\d+)/)[1];
  const cookie = asRoot ? path.join(accountHome(world), '.tessel-desk/Xauthority') : path.join(world.state, 'Xauthority');
  return { ...process.env, DISPLAY: display, XAUTHORITY: cookie };
}

/** The private display's keyboard layout, as setxkbmap reads it. */
function displayLayout(world, run) {
  const query = spawnSync('setxkbmap', ['-query'], { encoding: 'utf8', env: displayEnv(world, run) });
  assert.equal(query.status, 0, query.stderr);
  return query.stdout.match(/^layout:\s*(\S+)/m)[1];
}

/** The rectangle { x, y, width, height } of the mapped window titled title, or null. */
function windowRectangle(env, title) {
  const info = spawnSync('xwininfo', ['-name', title], { env, encoding: 'utf8' });
  if (info.status !== 0 || !/Map State:\s+IsViewable/.test(info.stdout)) return null;
  const field = (name) => Number(info.stdout.match(new RegExp(`${name}:\\s+(-?\\d+)`))?.[1]);
  const rectangle = { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'),
    height: field('Height') };
  return Object.values(rectangle).every(Number.isFinite) ? rectangle : null;
}

/**
 * The window manager's frame around the mapped window titled title:
 * { x, y, width, height, titleBar, client, id }, the client's rectangle and
 * the title bar's height as the window manager reports them, or null.
 */
function windowFrame(env, title) {
  const client = windowRectangle(env, title);
  if (!client) return null;
  const prop = spawnSync('xprop', ['-name', title, '_NET_FRAME_EXTENTS', 'WM_STATE'], { env, encoding: 'utf8' });
  const extents = prop.stdout.match(/_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)/);
  if (!extents) return null;
  const [left, right, top, bottom] = extents.slice(1).map(Number);
  const id = Number(spawnSync('xwininfo', ['-name', title], { env, encoding: 'utf8' }).stdout.match(/Window id: (0x[0-9a-f]+)/)?.[1]);
  return { x: client.x - left, y: client.y - top, width: client.width + left + right, height: client.height + top + bottom,
    titleBar: top, client, id, state: prop.stdout.match(/window state: (\w+)/)?.[1] };
}

/** The client windows from the bottom of the stack to its top, as the window manager lists them. */
function stacking(env) {
  const prop = spawnSync('xprop', ['-root', '_NET_CLIENT_LIST_STACKING'], { env, encoding: 'utf8' });
  return (prop.stdout.match(/0x[0-9a-f]+/g) ?? []).map(Number);
}

/** The page point [x, y] that shows the desktop point (x, y). */
async function pagePoints(page) {
  const screen = { width: 1920, height: 1080 };
  const canvas = page.locator('canvas.display[data-display="0"]');
  const picture = await waitFor('the desktop\'s picture', () =>
    canvas.evaluate((c) => (c.width > 0 ? { width: c.width, height: c.height } : null)), stepMs, 100);
  const box = await canvas.boundingBox();
  // The picture fills the canvas's box keeping its shape (object-fit: contain).
  const scale = Math.min(box.width / picture.width, box.height / picture.height);
  return (x, y) => [
    box.x + (box.width - picture.width * scale) / 2 + (x * picture.width * scale) / screen.width,
    box.y + (box.height - picture.height * scale) / 2 + (y * picture.height * scale) / screen.height];
}

/** Two xterms on the run's desktop, each writing the lines typed into it to a file; stop() ends them. */
async function startXterms(world, run) {
  const env = displayEnv(world, run);
  // Apart from each other and from the clock.
  const terms = [{ title: 'tessel-e2e-left', x: 200, y: 150 }, { title: 'tessel-e2e-right', x: 1300, y: 620 }];
  for (const term of terms) {
    term.file = path.join(world.folder, `${term.title}.txt`);
    term.child = spawn('xterm', ['-title', term.title, '-geometry', `40x6+${term.x}+${term.y}`, '-e', 'sh', '-c',
      'exec cat >"$0"', term.file], { env, stdio: 'ignore' });
  }
  terms.stop = () => { for (const term of terms) term.child.kill(); };
  try {
    for (const term of terms) {
      term.box = await waitFor(`the xterm ${term.title} shown`, () => windowFrame(env, term.title), stepMs, 100);
    }
  } catch (e) {
    terms.stop();
    throw e;
  }
  terms.typed = () => terms.map((term) => (fs.existsSync(term.file) ? fs.readFileSync(term.file, 'utf8') : ''));
  return terms;
}

/** The window that has the keyboard, as the window manager says. */
function activeWindow(env) {
  return Number(spawnSync('xprop', ['-root', '_NET_ACTIVE_WINDOW'], { env, encoding: 'utf8' })
    .stdout.match(/(0x[0-9a-f]+)/)?.[1]);
}

/** Clicks the middle of the xterm through the page and types word and Enter; resolves once it has the line. */
async function typeInto(page, at, term, word, env) {
  const box = term.box.client;
  await page.mouse.click(...at(box.x + box.width / 2, box.y + box.height / 2));
  await waitFor(`${term.title} focused`, () => activeWindow(env) === term.box.id, stepMs, 50);
  await page.keyboard.type(word);
  await page.keyboard.press('Enter');
  await waitFor(`"${word}" typed into ${term.title}`, () => fs.existsSync(term.file) &&
    fs.readFileSync(term.file, 'utf8').includes(`${word}\n`), stepMs, 100);
}

/**
 * On the run's desktop, through the page: windows have title bars, and a
 * window's frame lies where its program asked (the clock's too, which the
 * benchmarks and other tests look at in the same place); a click on one of
 * the xterms, the pointer moved on over the other (where, without a window
 * manager, the keys would follow it), a word and Enter typed, in turn on
 * each and on the first again: each gets the words typed after its clicks,
 * and nothing else. Then a title bar dragged moves its window and raises it
 * above the other, and clicks all along a title bar up to the close button
 * leave the window where it was, not iconified.
 */
async function desktopThroughThePage(world, run, page, terms) {
  const env = displayEnv(world, run);
  // With the title bar, the client area lies below where it asked to be: the
  // frame's outer corner is where xclock -geometry put it.
  const clock = windowFrame(env, 'xclock');
  assert.ok(clock && clock.titleBar > 0, `the clock has a title bar: ${JSON.stringify(clock)}`);
  assert.deepEqual([clock.x, clock.y, clock.client.width, clock.client.height], [760, 340, 400, 400]);
  for (const term of terms) {
    assert.deepEqual([term.box.x, term.box.y], [term.x, term.y], `${term.title}'s frame is where xterm put it`);
    assert.ok(term.box.titleBar > 0, `${term.title} has a title bar`);
  }
  const at = await pagePoints(page);
  const middle = (term) => at(term.box.client.x + term.box.client.width / 2, term.box.client.y + term.box.client.height / 2);
  for (const [clicked, word] of [[0, 'alpha'], [1, 'bravo'], [0, 'charlie']]) {
    await page.mouse.click(...middle(terms[clicked]));
    await page.mouse.move(...middle(terms[1 - clicked]), { steps: 3 });
    // The window manager hands the focus over a moment after the click (it
    // redraws both frames): keys typed before that would go to the other.
    await waitFor(`${terms[clicked].title} focused`, () => activeWindow(env) === terms[clicked].box.id, stepMs, 50);
    await page.keyboard.type(word);
    await page.keyboard.press('Enter');
    await waitFor(`"${word}" typed into an xterm`, () => terms.typed().join('').includes(`${word}\n`), stepMs, 100);
  }
  assert.deepEqual(terms.typed(), ['alpha\ncharlie\n', 'bravo\n'], 'each xterm has the words typed after its clicks');

  // The right xterm lies below the left one, clicked last. Its title bar
  // dragged up and to the left: the frame follows the pointer and is raised.
  const [left, right] = terms;
  const order = () => { const ids = stacking(env); return ids.indexOf(right.box.id) - ids.indexOf(left.box.id); };
  assert.ok(order() < 0, `the right xterm lies below the left one: ${stacking(env)}`);
  const grip = [right.box.x + right.box.width / 3, right.box.y + right.box.titleBar / 2];
  const delta = [-500, -240];
  await page.mouse.move(...at(...grip));
  await page.mouse.down();
  await page.mouse.move(...at(grip[0] + delta[0], grip[1] + delta[1]), { steps: 12 });
  await page.mouse.up();
  const moved = await waitFor('the right xterm moved', () => {
    const frame = windowFrame(env, right.title);
    return frame && frame.x !== right.box.x ? frame : null;
  }, stepMs, 100);
  // A page pixel is more than a desktop pixel: the pointer lands within a few.
  for (const [axis, i] of [['x', 0], ['y', 1]]) {
    assert.ok(Math.abs(moved[axis] - (right.box[axis] + delta[i])) <= 4,
      `the frame moved by the drag: ${axis} ${right.box[axis]} -> ${moved[axis]} for ${delta[i]}`);
  }
  assert.ok(order() > 0, `the dragged xterm is raised: ${stacking(env)}`);
  right.box = moved;

  // Clicks along the left xterm's title bar, 3 pixels apart, up to a few
  // pixels before the close button at its right end (a little narrower than
  // the bar is high): none moves, closes or iconifies the window. (An iconify
  // button would sit right before the close button.)
  for (let x = left.box.x + 2; x < left.box.x + left.box.width - left.box.titleBar; x += 3) {
    await page.mouse.click(...at(x, left.box.y + left.box.titleBar / 2));
  }
  // Keys typed after the clicks arrive after them: once they are there, so
  // are the clicks.
  await typeInto(page, at, left, 'delta', env);
  const after = windowFrame(env, left.title);
  assert.ok(after, `${left.title} is still shown`);
  assert.equal(after.state, 'Normal', `${left.title} is not iconified`);
  assert.deepEqual([after.x, after.y], [left.box.x, left.box.y], `${left.title} stays where it was`);
}

/** The window manager's configuration: title bars hold the name and a close button only; it binds no key. */
function windowManagerConfiguration() {
  const text = fs.readFileSync(path.resolve(here, '../../scripts/openbox-rc.xml'), 'utf8')
    .replace(/<!--[\s\S]*?-->/g, '');
  const layout = text.match(/<titleLayout>([^<]*)<\/titleLayout>/)?.[1];
  assert.equal(layout, 'LC', 'title bars show the window\'s name and a close button, no iconify button');
  assert.doesNotMatch(text, /name="(Iconify|ShowMenu|ToggleShade|Shade|ToggleMaximize|Maximize)"/,
    'nothing iconifies, shades or maximizes a window, nor opens a menu');
  assert.doesNotMatch(text, /<keybind/, 'the window manager binds no key');
}

/** Records the page's connection states from now on (window.e2eStates). */
async function watchConnectionStates(page) {
  await page.evaluate(() => {
    window.e2eStates = [];
    window.e2eStatesObserver?.disconnect();
    window.e2eStatesObserver = new MutationObserver(() =>
      window.e2eStates.push(document.getElementById('connection-state').textContent));
    window.e2eStatesObserver.observe(document.getElementById('connection-state'),
      { childList: true, subtree: true, characterData: true });
  });
}

/** Resolves with the states recorded once the page has reconnected and shows "connected". */
function connectedAgain(page) {
  return waitFor('the page connected again', async () => {
    const seen = await page.evaluate(() => window.e2eStates);
    return seen.includes('reconnecting') && seen.at(-1) === 'connected' ? seen : null;
  }, stepMs, 100);
}

/**
 * A fresh browser context signed in as "admin" on the run's server; resolves
 * with { page, sockets } once the main page is shown (sockets as recordSockets).
 */
async function signedInPage(world, password) {
  world.browser ??= await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
  const context = await world.browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const sockets = recordSockets(page);
  await page.goto(`https://127.0.0.1:${world.port}/`);
  await page.locator('#signin-form').waitFor({ timeout: stepMs });
  const reply = await submitSignIn(page, 'admin', password, stepMs);
  assert.equal(reply.status(), 200, 'sign-in accepted');
  await page.locator('body#desk-page').waitFor({ timeout: stepMs });
  return { page, sockets };
}

/** The text of the run's server logs (the sound server's left out). */
function serverLogs(world) {
  const folder = path.join(world.state, 'log');
  return fs.readdirSync(folder).filter((f) => !/audio/.test(f))
    .map((f) => fs.readFileSync(path.join(folder, f), 'utf8')).join('\n');
}

function configText(world) {
  return fs.readFileSync(path.join(world.state, 'tessel-desk.xml'), 'utf8');
}

const reason = missing();
if (reason && !requireAll()) console.log(`e2e skipped: ${reason}`);

test('scripts/run keeps its server running and stops everything it started on SIGTERM, SIGHUP, Ctrl-C and five ends of the server', { skip: reason && !requireAll() ? reason : false, timeout: 600_000 * scale }, async () => {
  assert.equal(reason, null, `cannot run here (TESSEL_REQUIRE_ALL): ${reason}`);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-run-'));
  // The desktop account runs the copied bundle from inside this folder.
  fs.chmodSync(folder, 0o755);
  const world = {
    folder,
    state: path.join(folder, 'state'),
    bundleDir: path.join(folder, 'bundle'),
    port: await freePort(),
    account: `tessel-run-${crypto.randomBytes(4).toString('hex')}`,
    runs: [],
  };
  const expected = ['Xvfb', 'openbox', 'server', 'supervisor', 'user-space server', 'xclock',
    ...(asRoot ? ['pulseaudio'] : [])].sort();
  try {
    windowManagerConfiguration();
    const first = await startRun(world);
    assert.deepEqual(started(first), expected, first.output);
    assert.equal(displayLayout(world, first), 'us');
    let config = configText(world);
    assert.match(config, /<Port>\d+<\/Port>/);
    assert.ok(config.includes(`<Port>${world.port}</Port>`), config);
    assert.ok(config.includes('<LocalHostAccessLimited>false</LocalHostAccessLimited>'), config);
    assert.ok(config.includes('<RedirectHTTPPort>false</RedirectHTTPPort>'), config);
    assert.match(config, /<FileDownload>\s*<CreateDirectory>true<\/CreateDirectory>\s*<\/FileDownload>/);
    const password = first.output.match(/sign in as 'admin' with the password: (\S+)/)?.[1];
    assert.ok(password, `the first run prints the password:\n${first.output}`);
    const home = asRoot ? accountHome(world) : null;
    if (asRoot) {
      assert.match(first.output, new RegExp(`files put in ${home}/Uploads are offered`));
      await waitFor('the user-space server online', () => /User-space server went online/.test(serverLogs(world)),
        stepMs, 200);
    }
    {
      const { page, sockets } = await signedInPage(world, password);
      if (asRoot) {
        const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')),
          stepMs);
        const info = await waitFor('the server information (101)', () =>
          jsonFrames(control.received).find((m) => m.message.type === 101), stepMs);
        assert.equal(info.message.SvrPFeatures & downloadBit, downloadBit, `downloads offered: ${info.message.SvrPFeatures}`);
        // The account scripts/run made is in "tdx-wheel", so "admin" is offered the administration page.
        assert.match(spawnSync('id', ['-nG', world.account], { encoding: 'utf8' }).stdout, /(^|\s)tdx-wheel(\s|$)/);
        assert.equal(info.message.SvrPFeatures & 0x400, 0x400, `advanced settings offered: ${info.message.SvrPFeatures}`);
        await page.locator('#admin-link').waitFor({ state: 'visible', timeout: stepMs });
        const name = `offered-${crypto.randomBytes(4).toString('hex')}.txt`;
        const gid = Number(spawnSync('id', ['-g', world.account], { encoding: 'utf8' }).stdout);
        // As a user would: the folder is made first where it is missing.
        const folder = path.join(home, 'Uploads');
        if (!fs.existsSync(folder)) {
          fs.mkdirSync(folder, { mode: 0o700 });
          fs.chownSync(folder, first.uid, gid);
        }
        const offered = path.join(folder, name);
        fs.writeFileSync(offered, 'from the desktop\n');
        fs.chownSync(offered, first.uid, gid);
        await waitFor(`the page to offer ${name}`, async () =>
          (await page.locator('#notices').textContent()).includes(`The desktop offers ${name}`), stepMs, 200);
      }
      const terms = await startXterms(world, first);
      try {
        await desktopThroughThePage(world, first, page, terms);

        // A restart from the administration: a new server on the same port,
        // the page signed in again by itself, typing into the same desktop.
        const before = await serverPid(world.port);
        await watchConnectionStates(page);
        assert.deepEqual(await requestRestart(page), { status: 200, body: '{"success":true}' });
        await newServerAnswers(world, before, 'a new server after the restart');
        const states = await connectedAgain(page);
        assert.ok(!states.includes('signed out'), `the page stays signed in: ${states.join(', ')}`);
        assert.doesNotMatch(await page.locator('#notices').textContent(), /The session has ended/);
        await typeInto(page, await pagePoints(page), terms[1], 'echo', displayEnv(world, first));
        assert.deepEqual(terms.typed(), ['alpha\ncharlie\ndelta\n', 'bravo\necho\n']);
        assert.ok(serverOf(first), 'the new server runs under the same supervisor');
      } finally {
        terms.stop();
      }
      await page.context().close();
      // The same password signs in after the restart.
      await (await signedInPage(world, password)).page.context().close();
    }
    process.kill(first.pid, 'SIGTERM');
    await stopped(first, 'SIGTERM');
    assert.deepEqual(first.exit, { code: 143, signal: null }, first.output);

    // A configuration of an earlier run, without the three settings, on another port.
    config = config.replace(/\s*<LocalHostAccessLimited>[^<]*<\/LocalHostAccessLimited>/, '')
      .replace(/\s*<RedirectHTTPPort>[^<]*<\/RedirectHTTPPort>/, '')
      .replace(/\s*<FileDownload>[\s\S]*?<\/FileDownload>/, '');
    fs.writeFileSync(path.join(world.state, 'tessel-desk.xml'), config);
    world.port = await freePort();
    const second = await startRun(world, { TESSEL_RUN_KEYBOARD: 'de' });
    assert.equal(displayLayout(world, second), 'de');
    config = configText(world);
    assert.ok(config.includes(`<Port>${world.port}</Port>`), config);
    assert.ok(config.includes('<LocalHostAccessLimited>false</LocalHostAccessLimited>'), config);
    assert.ok(config.includes('<RedirectHTTPPort>false</RedirectHTTPPort>'), config);
    assert.match(config, /<FileDownload>\s*<CreateDirectory>true<\/CreateDirectory>\s*<\/FileDownload>/);
    assert.equal(config.match(/<Server>/g).length, 1, config);
    // A page signed in now finds itself signed out once scripts/run is started again.
    const { page } = await signedInPage(world, password);
    const connectionState = () => page.locator('#connection-state').textContent();
    // The page's client runs (its scripts loaded) before the server goes.
    await waitFor('the page connected', async () => (await connectionState()) === 'connected', stepMs, 100);
    // The server ends by itself, twice (as on SIGTERM from a service manager,
    // and as in a crash): it comes back each time, and so does the page.
    for (const signal of ['SIGTERM', 'SIGKILL']) {
      const server = await waitFor('the server under the supervisor', () => serverOf(second), stepMs, 100);
      const before = await waitFor('the server answering', () => serverPid(world.port), stepMs, 250);
      assert.equal(Number(before), server.pid, 'the supervisor\'s child is the server that answers');
      await watchConnectionStates(page);
      process.kill(server.pid, signal);
      await newServerAnswers(world, before, `a new server after ${signal}`);
      const states = await connectedAgain(page);
      assert.ok(!states.includes('signed out'), `the page stays signed in after ${signal}: ${states.join(', ')}`);
      assert.equal(second.exit, null, `scripts/run goes on after ${signal} to the server:\n${second.output}`);
    }
    // A hang-up of the terminal.
    process.kill(second.pid, 'SIGHUP');
    await stopped(second, 'SIGHUP');
    assert.deepEqual(second.exit, { code: 129, signal: null }, second.output);

    // A server that ends five times within a minute: the script gives up.
    const third = await startRun(world);
    assert.deepEqual(started(third), expected, third.output);
    await waitFor('the page to say it is signed out', async () => (await connectionState()) === 'signed out', stepMs, 100)
      .catch(async (e) => {
        throw new Error(`${e.message}: the page says "${await connectionState()}", notices ` +
          `"${await page.locator('#notices').textContent()}"`);
      });
    assert.match(await page.locator('#notices').textContent(), /The session has ended; sign in again/);
    const killed = new Set();
    for (let end = 1; end <= 5; ++end) {
      const server = await waitFor(`server ${end}`, () => {
        const found = serverOf(third);
        return found && !killed.has(found.pid) ? found : null;
      }, stepMs, 20);
      killed.add(server.pid);
      process.kill(server.pid, 'SIGKILL');
    }
    await stopped(third, 'five ends of the server');
    assert.deepEqual(third.exit, { code: 1, signal: null }, third.output);
    assert.match(third.output, /The server ended unexpectedly 5 times within a minute; not starting it again/);

    // Ctrl-C in a terminal: SIGINT to the whole process group.
    const fourth = await startRun(world);
    assert.deepEqual(started(fourth), expected, fourth.output);
    process.kill(-fourth.pid, 'SIGINT');
    await stopped(fourth, 'Ctrl-C');
    assert.deepEqual(fourth.exit, { code: 130, signal: null }, fourth.output);
  } finally {
    await world.browser?.close();
    for (const run of world.runs) {
      if (!run.exit) process.kill(run.pid, 'SIGKILL');
      for (const p of leftOver(run)) {
        try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
      }
    }
    // userdel refuses an account whose processes have not ended yet.
    await waitFor('the killed processes gone', () => world.runs.every((run) => leftOver(run).length === 0), 10_000, 100)
      .catch(() => {});
    if (asRoot) spawnSync('userdel', ['--remove', world.account], { stdio: 'ignore' });
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

stagedTest('a restart of the server by the service\'s supervisor keeps the page signed in', browserMissing, 240_000 * scale,
  async (world) => {
    const password = randomText();
    world.prepareBundle({ username: 'admin', password, commonName: `tessel-e2e-${randomText(6)}` });
    world.step('starting Xvfb and the supervisor');
    await world.startDisplay();
    const port = await world.startServer({}, ['--service', 'run']);
    const firstPid = await waitFor('the first server\'s information', () => serverPid(port), stepMs, 200);
    const { page } = await openDesk(world, playwright, { username: 'admin', password, timeout: stepMs });
    await waitFor('the page connected', async () =>
      (await page.locator('#connection-state').textContent()) === 'connected', stepMs, 100);
    await watchConnectionStates(page);

    world.step('restarting the server through the web API');
    assert.deepEqual(await requestRestart(page), { status: 200, body: '{"success":true}' });
    await newServerAnswers({ port }, firstPid, 'a new server');
    const states = await connectedAgain(page);
    assert.ok(!states.includes('signed out'), `the page stays signed in: ${states.join(', ')}`);
    assert.doesNotMatch(await page.locator('#notices').textContent(), /The session has ended/);
  });

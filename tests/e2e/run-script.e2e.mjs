// scripts/run as a user starts it, on the staged bundle without setup or
// build, in a session of its own: it writes (or updates) its configuration,
// starts its private Xvfb, the window manager, the clock, the sound server
// (as root), the user-space server and the server (the display in the
// keyboard layout it is given), and leaves nothing running when it is
// stopped with SIGTERM, when the server ends by itself, or on Ctrl-C. On the
// desktop of the first run, a click through the page gives the clicked
// xterm the keys, wherever the pointer goes after it; on the fresh desktop
// account of the first run (as root), a file put in the
// download folder after sign-in is offered to the page; a page signed in
// before scripts/run is stopped and started again ends signed out. Beside
// it, the other half of what survives a restart: the staged launcher as the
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
import { descendantsOf } from './support/processes.mjs';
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
    if (p.name === 'tessel-desk') return info && info.cmdline.includes('--audio-server') ? 'user-space server' : 'server';
    return p.name;
  });
  return [...new Set(names)].sort();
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
 * Two xterms on the run's desktop, each writing the lines typed into it to a
 * file. Through the page: a click on one, the pointer moved on over the
 * other (where, without a window manager, the keys would follow it), a word
 * and Enter typed; in turn on each, and on the first again. Each gets the
 * words typed after its clicks, and nothing else.
 */
async function clicksGiveTheKeyboard(world, run, page) {
  const env = displayEnv(world, run);
  const screen = { width: 1920, height: 1080 };
  // The window manager leaves windows where and as large as their programs
  // made them: the clock too, which other tests and the benchmarks look at.
  assert.deepEqual(windowRectangle(env, 'xclock'), { x: 760, y: 340, width: 400, height: 400 });
  // Apart from each other and from the clock.
  const terms = [{ title: 'tessel-e2e-left', x: 200, y: 150 }, { title: 'tessel-e2e-right', x: 1300, y: 620 }];
  for (const term of terms) {
    term.file = path.join(world.folder, `${term.title}.txt`);
    term.child = spawn('xterm', ['-title', term.title, '-geometry', `40x6+${term.x}+${term.y}`, '-e', 'sh', '-c',
      'exec cat >"$0"', term.file], { env, stdio: 'ignore' });
  }
  try {
    for (const term of terms) {
      term.box = await waitFor(`the xterm ${term.title} shown`, () => windowRectangle(env, term.title), stepMs, 100);
      assert.deepEqual([term.box.x, term.box.y], [term.x, term.y], `${term.title} stays where xterm put it`);
    }
    const canvas = page.locator('canvas.display[data-display="0"]');
    const picture = await waitFor('the desktop\'s picture', () =>
      canvas.evaluate((c) => (c.width > 0 ? { width: c.width, height: c.height } : null)), stepMs, 100);
    const box = await canvas.boundingBox();
    // The page point that shows the middle of a window: the picture fills
    // the canvas's box keeping its shape (object-fit: contain).
    const scale = Math.min(box.width / picture.width, box.height / picture.height);
    const middle = ({ box: w }) => [
      box.x + (box.width - picture.width * scale) / 2 + ((w.x + w.width / 2) * picture.width * scale) / screen.width,
      box.y + (box.height - picture.height * scale) / 2 + ((w.y + w.height / 2) * picture.height * scale) / screen.height];
    const typed = () => terms.map((term) => (fs.existsSync(term.file) ? fs.readFileSync(term.file, 'utf8') : ''));
    for (const [clicked, word] of [[0, 'alpha'], [1, 'bravo'], [0, 'charlie']]) {
      await page.mouse.click(...middle(terms[clicked]));
      await page.mouse.move(...middle(terms[1 - clicked]), { steps: 3 });
      await page.keyboard.type(word);
      await page.keyboard.press('Enter');
      await waitFor(`"${word}" typed into an xterm`, () => typed().join('').includes(`${word}\n`), stepMs, 100);
    }
    assert.deepEqual(typed(), ['alpha\ncharlie\n', 'bravo\n'], 'each xterm has the words typed after its clicks');
  } finally {
    for (const term of terms) term.child.kill();
  }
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

test('scripts/run stops everything it started on SIGTERM, when the server ends and on Ctrl-C', { skip: reason && !requireAll() ? reason : false, timeout: 600_000 * scale }, async () => {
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
  const expected = ['Xvfb', 'openbox', 'server', 'user-space server', 'xclock', ...(asRoot ? ['pulseaudio'] : [])].sort();
  try {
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
      await clicksGiveTheKeyboard(world, first, page);
      await page.context().close();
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
    const server = descendantsOf(second.pid).find((p) => p.name === 'tessel-desk' &&
      processInfo(p.pid)?.cmdline.includes('--foreground'));
    assert.ok(server, 'the server runs under scripts/run');
    // A page signed in now finds itself signed out once scripts/run is started again.
    const { page } = await signedInPage(world, password);
    const connectionState = () => page.locator('#connection-state').textContent();
    // The page's client runs (its scripts loaded) before the server goes.
    await waitFor('the page connected', async () => (await connectionState()) === 'connected', stepMs, 100);
    // The server ends by itself (as on SIGTERM from a service manager); the script follows.
    process.kill(server.pid, 'SIGTERM');
    await stopped(second, 'the server\'s end');
    assert.deepEqual(second.exit, { code: 0, signal: null }, second.output);
    assert.match(second.output, /The server ended \(0\)/);

    // Ctrl-C in a terminal: SIGINT to the whole process group.
    const third = await startRun(world);
    assert.deepEqual(started(third), expected, third.output);
    await waitFor('the page to say it is signed out', async () => (await connectionState()) === 'signed out', stepMs, 100)
      .catch(async (e) => {
        throw new Error(`${e.message}: the page says "${await connectionState()}", notices ` +
          `"${await page.locator('#notices').textContent()}"`);
      });
    assert.match(await page.locator('#notices').textContent(), /The session has ended; sign in again/);
    process.kill(-third.pid, 'SIGINT');
    await stopped(third, 'Ctrl-C');
    assert.deepEqual(third.exit, { code: 130, signal: null }, third.output);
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
    await page.evaluate(() => {
      window.e2eStates = [];
      new MutationObserver(() => window.e2eStates.push(document.getElementById('connection-state').textContent))
        .observe(document.getElementById('connection-state'), { childList: true, subtree: true, characterData: true });
    });

    world.step('restarting the server through the web API');
    assert.deepEqual(await requestRestart(page), { status: 200, body: '{"success":true}' });
    await waitFor('a new server', async () => {
      const pid = await serverPid(port);
      return pid && pid !== firstPid;
    }, stepMs, 250);
    const states = await waitFor('the page connected again', async () => {
      const seen = await page.evaluate(() => window.e2eStates);
      return seen.includes('reconnecting') && seen.at(-1) === 'connected' ? seen : null;
    }, stepMs, 100);
    assert.ok(!states.includes('signed out'), `the page stays signed in: ${states.join(', ')}`);
    assert.doesNotMatch(await page.locator('#notices').textContent(), /The session has ended/);
  });

// Pieces of the server CPU benchmarks: the CPU time of a process group read
// from /proc, a moving picture on the benchmark's display, and web sessions
// whose pages lend their tickets to loopback clients.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';

import { submitSignIn } from '../../tests/e2e/support/desk-page.mjs';

const ticksPerSecond = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString().trim()) || 100;

/**
 * CPU seconds (user + system) of every live process in the process group,
 * with what their ended and reaped children used (an encoder restarted
 * within a window would otherwise take its time with it).
 */
export function groupCpuSeconds(pgid) {
  let ticks = 0;
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    // After "pid (comm) ": state, ppid, pgrp, ...; utime, stime, cutime and
    // cstime are fields 14 to 17 of stat.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) !== pgid) continue;
    ticks += Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14]);
  }
  return ticks / ticksPerSecond;
}

/**
 * CPU seconds (user + system) of a process and all its live descendants,
 * with what their ended and reaped children used: the server with its
 * encoder, wherever the processes' groups lie.
 */
export function treeCpuSeconds(rootPid) {
  const stats = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      stats.set(Number(name), { ppid: Number(fields[1]),
        ticks: Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14]) });
    } catch { /* ended meanwhile */ }
  }
  let ticks = 0;
  for (const [pid, entry] of stats) {
    for (let at = pid, hops = 0; at > 1 && hops < 64; at = stats.get(at)?.ppid ?? 0, ++hops) {
      if (at === rootPid) {
        ticks += entry.ticks;
        break;
      }
    }
  }
  return ticks / ticksPerSecond;
}

/** The pids of a process's live descendants with their command lines. */
export function descendants(rootPid) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* ended meanwhile */ }
  }
  const found = [];
  for (const pid of parents.keys()) {
    for (let at = parents.get(pid), hops = 0; at > 1 && hops < 64; at = parents.get(at) ?? 0, ++hops) {
      if (at !== rootPid) continue;
      let command = '';
      try {
        command = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
      } catch { /* ended meanwhile */ }
      found.push({ pid, command });
      break;
    }
  }
  return found;
}

/**
 * A clock whose second hand moves over a root window repainted in another
 * colour every second, so that an encoder always has changes to code.
 * Returns stop().
 */
export function movingPicture(display) {
  const env = { ...process.env, DISPLAY: display };
  const clock = spawn('xclock', ['-update', '1', '-geometry', '600x600+660+240'], { env, stdio: 'ignore' });
  let colour = 0;
  const painter = setInterval(() => {
    colour = (colour + 1) % 3;
    spawn('xsetroot', ['-solid', ['#3060a0', '#a06030', '#30a060'][colour]], { env, stdio: 'ignore' });
  }, 1000);
  return () => {
    clearInterval(painter);
    clock.kill();
  };
}

/** A signed-in web session whose page (its script held back) lends its tickets. */
export async function signedInPage(browser, world, { username, password, timeout }) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.route('**/user-interface.js*', (route) => route.abort());
  await page.goto(`https://127.0.0.1:${world.port}/`);
  await page.locator('#signin-form').waitFor({ timeout });
  const reply = await submitSignIn(page, username, password, timeout);
  if (reply.status() !== 200) throw new Error(`sign-in refused: HTTP ${reply.status()}`);
  await page.locator('body#desk-page').waitFor({ timeout }).catch(async (e) => {
    throw new Error(`${e.message.split("\n")[0]} at ${page.url()}: ${(await page.locator("body").innerText()).slice(0, 300)}`);
  });
  return { context, page };
}

/** The CPUs this process may run on, from /proc/self/status (e.g. [2, 3, 4, 5, 6, 7]). */
export function allowedCpus() {
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))?.[1] ?? '';
  const cpus = [];
  for (const range of list.split(',').filter(Boolean)) {
    const [from, to = from] = range.split('-').map(Number);
    for (let cpu = from; cpu <= to; ++cpu) cpus.push(cpu);
  }
  return cpus;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * A test picture that moves in every frame (ffplay showing lavfi's testsrc2
 * at rate frames/s in a window of width x height), so that the bytes an
 * encoder makes follow its frame rate. Returns stop().
 */
export function playingVideo(display, { width = 640, height = 360, rate = 30 } = {}) {
  const env = { ...process.env, DISPLAY: display, SDL_VIDEODRIVER: 'x11', SDL_AUDIODRIVER: 'dummy' };
  const player = spawn('ffplay', ['-hide_banner', '-loglevel', 'error', '-an', '-noborder', '-left', '100', '-top', '100',
    '-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=${rate}`], { env, stdio: 'ignore' });
  return () => player.kill();
}

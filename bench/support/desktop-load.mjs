// What the video benchmarks put on the screen and the machine: a window that
// changes colour on each key press, a terminal that prints without pause, a
// picture that moves in every frame, and a CPU burner.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

/** Builds the C program bench/support/<name>.c with libraries into a temporary folder; returns its path. */
export function buildSupportProgram(name, libraries) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-bench-'));
  const program = path.join(folder, name);
  const built = spawnSync('cc', ['-O2', '-o', program, path.join(here, `${name}.c`), ...libraries], { encoding: 'utf8' });
  if (built.status !== 0) throw new Error(`cannot build ${name}: ${built.stderr}`);
  return program;
}

/** Builds bench/support/key-painter.c; returns the program's path. */
export function buildKeyPainter() {
  return buildSupportProgram('key-painter', ['-lX11']);
}

/**
 * Starts the key painter on display; resolves once its window takes keys
 * with { stop(), repaints }: repaints lists { shown, at } for every key it
 * repainted for (the colour's index, Date.now() when it said so).
 */
export async function keyPainter(program, display, colours) {
  const hex = colours.map((c) => c.map((v) => v.toString(16).padStart(2, '0')).join(''));
  const child = spawn(program, hex, { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'inherit'] });
  const repaints = [];
  let text = '';
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      text += chunk.toString();
      let end;
      while ((end = text.indexOf('\n')) >= 0) {
        const line = text.slice(0, end);
        text = text.slice(end + 1);
        if (line === 'ready') resolve();
        const shown = /^shown (\d)$/.exec(line);
        if (shown) repaints.push({ shown: Number(shown[1]), at: Date.now() });
      }
    });
    child.on('exit', (code) => reject(new Error(`key painter ended (${code})`)));
  });
  return { stop: () => child.kill(), repaints };
}

/**
 * Starts a program on display in a process group of its own; returns stop(),
 * which ends the whole group (a terminal's shell and its loop too).
 */
function startGroup(display, program, args, extraEnv = {}) {
  const child = spawn(program, args, { env: { ...process.env, DISPLAY: display, ...extraEnv }, stdio: 'ignore', detached: true });
  return () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch { /* already gone */ }
  };
}

/** The window title of the printing terminal, to find its rectangle. */
export const terminalTitle = 'bench-terminal';

/**
 * An 80x24 xterm at the screen's top left printing the time of day without
 * pause (a line every few microseconds, so that every frame differs);
 * returns stop().
 */
export function printingTerminal(display) {
  return startGroup(display, 'xterm', ['-title', terminalTitle, '-geometry', '80x24+0+0', '-e', 'sh', '-c',
    'while :; do date +%T.%N; done']);
}

/** The window title of the moving picture. */
export const pictureTitle = 'bench-picture';

/**
 * A picture that moves in every frame: ffplay showing lavfi's testsrc2 at
 * width x height and rate frames/s in a borderless window at the screen's
 * top left; returns stop().
 */
export function movingPicture(display, { width = 1280, height = 720, rate = 60 } = {}) {
  return startGroup(display, 'ffplay', ['-hide_banner', '-loglevel', 'error', '-an', '-noborder', '-left', '0', '-top', '0',
    '-window_title', pictureTitle, '-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=${rate}`],
  { SDL_VIDEODRIVER: 'x11', SDL_AUDIODRIVER: 'dummy' });
}

/**
 * The rectangle { x, y, width, height } of the window titled title on
 * display (xwininfo), or null while there is none.
 */
export function windowRectangle(display, title) {
  const info = spawnSync('xwininfo', ['-name', title], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  if (info.status !== 0) return null;
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info.stdout)?.[1]);
  const rectangle = { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'),
    width: field('Width'), height: field('Height') };
  if (Object.values(rectangle).some((v) => !Number.isFinite(v)) || rectangle.width <= 1) return null;
  // xwininfo answers as soon as the window exists, before it is mapped.
  return /Map State:\s+IsViewable/.test(info.stdout) ? rectangle : null;
}

/** The CPUs this process may run on. */
export function usableCpus() {
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

/** perCpu busy processes for every usable CPU; returns { count, stop() }. */
export function cpuBurner(perCpu = 1) {
  const count = Math.max(1, Math.round(perCpu * usableCpus()));
  const burners = [];
  for (let i = 0; i < count; ++i) {
    burners.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  }
  return { count, stop: () => burners.forEach((b) => b.kill('SIGKILL')) };
}

// What the video benchmarks put on the screen and the machine: a window that
// changes colour on each key press, a terminal that prints without pause, a
// CPU burner, and a sampler in a page that counts the changes of a canvas.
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

/** An xterm over the screen printing a numbered line without pause; returns stop(). */
export function printingTerminal(display) {
  const child = spawn('xterm', ['-geometry', '200x70+0+0', '-fa', 'Monospace', '-fs', '10', '-e', 'sh', '-c',
    'i=0; while :; do i=$((i+1)); echo "line $i of a terminal that prints without pause"; done'],
  { env: { ...process.env, DISPLAY: display }, stdio: 'ignore', detached: true });
  return () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch { /* already gone */ }
  };
}

/** The CPUs this process may run on. */
export function usableCpus() {
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

/** Twice as many busy processes as usable CPUs; returns stop(). */
export function cpuBurner() {
  const count = 2 * usableCpus();
  const burners = [];
  for (let i = 0; i < count; ++i) {
    burners.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  }
  return { count, stop: () => burners.forEach((b) => b.kill('SIGKILL')) };
}

/**
 * Counts, in the page, the animation frames on which a canvas (the first
 * that selector finds) shows something else than on the one before, by
 * three columns of 128 pixels near its left edge; window.benchChanges holds
 * the times (Date.now()) of the changes seen.
 */
export async function sampleChanges(page, selector) {
  await page.evaluate((selector) => {
    window.benchChanges = [];
    let last = '';
    const step = () => {
      const canvas = document.querySelector(selector);
      if (canvas && canvas.width > 0) {
        const context = canvas.getContext('2d');
        // Columns through the start of the terminal's lines, where their numbers change.
        let text = '';
        for (const fraction of [0.02, 0.03, 0.04]) {
          const data = context.getImageData(Math.floor(canvas.width * fraction), 0, 1, canvas.height).data;
          for (let k = 0; k < 128; ++k) {
            const i = Math.floor((k * canvas.height) / 128) * 4;
            text += data[i] + ',' + data[i + 1] + ',' + data[i + 2] + ';';
          }
        }
        if (text !== last) window.benchChanges.push(Date.now());
        last = text;
      }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }, selector);
}

/** Changes seen by sampleChanges between two times. */
export async function changesBetween(page, from, to) {
  return page.evaluate(({ from, to }) => window.benchChanges.filter((t) => t >= from && t < to).length, { from, to });
}

// An xev window on the test's Xvfb display, and what it saw, read from its
// output.
import { waitFor } from './staged-server.mjs';

/**
 * Starts Xvfb and an xev window at `area` ({ x, y, width, height }) that
 * reads button and pointer events; resolves with it once xev writes.
 */
export async function startPointerWindow(world, area, ms) {
  world.step('starting Xvfb and the test window');
  await world.startDisplay();
  const xev = world.startOnDisplay('xev', 'xev',
    ['-geometry', `${area.width}x${area.height}+${area.x}+${area.y}`, '-event', 'button', '-event', 'mouse']);
  await waitFor('the test window', () => xev.output.length > 0, ms);
  return xev;
}

/** Button and motion events: { kind, button, root: [x, y] }, in order. */
export function xEvents(output) {
  const events = [];
  for (const block of output.split(/\n(?=\S)/)) {
    const head = block.match(/^(ButtonPress|ButtonRelease|MotionNotify) event/);
    if (!head) continue;
    const root = block.match(/root:\((-?\d+),(-?\d+)\)/);
    const button = block.match(/button (\d+)/);
    events.push({ kind: head[1], button: button ? Number(button[1]) : 0, root: root ? [Number(root[1]), Number(root[2])] : null });
  }
  return events;
}

/** The characters of the key presses, in order. */
export function typedText(output) {
  let text = '';
  for (const block of output.split(/\n(?=\S)/)) {
    if (!block.startsWith('KeyPress')) continue;
    const found = block.match(/XLookupString gives \d+ bytes: (?:\([0-9a-f ]+\) )?"([^"]*)"/);
    if (found) text += found[1];
  }
  return text;
}

// What an xev on the test's Xvfb display saw, read from its output.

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

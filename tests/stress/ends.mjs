// Waits with an end: the stress run's parts must each end within a bounded
// time after the run, and say what they waited for when they do not.
import { openWebSocket } from '../e2e/support/desk-protocol.mjs';

/**
 * Waits for `promise` until the time `deadline` (ms since the epoch); resolves
 * with { ended: true, value } or { ended: false } when the deadline came first.
 * A rejection before the deadline passes through; one after it is dropped.
 */
export async function endsBy(promise, deadline) {
  const settled = Promise.resolve(promise).then((value) => ({ ended: true, value }));
  settled.catch(() => {});
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, Math.max(0, deadline - Date.now()), { ended: false }); });
  try {
    return await Promise.race([settled, late]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * openWebSocket that rejects when no upgrade came within ms: a connection the
 * server closes before its answer otherwise settles neither way. A socket
 * that opens after the deadline is closed at once.
 */
export async function openWebSocketWithin(port, pathName, headers, ms) {
  const opening = openWebSocket(port, pathName, headers);
  const opened = await endsBy(opening, Date.now() + ms);
  if (!opened.ended) {
    opening.then((late) => late.close(), () => {});
    throw new Error(`no upgrade for ${pathName} within ${ms} ms (given up on this side)`);
  }
  return opened.value;
}

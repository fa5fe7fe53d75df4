// Where a page's threads spent a Chromium trace: per thread, the time inside
// top-level events, and the events with the most time of their own (their
// duration less that of the events nested in them on the same thread).
// Used by video-latency.mjs --trace; also runs alone:
//   node bench/support/trace-summary.mjs trace.json [--top=8]

import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

export function summarizeTrace(trace, top = 8) {
  const events = Array.isArray(trace) ? trace : trace.traceEvents ?? [];
  const names = new Map();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args?.name ?? '?');
  }
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || typeof e.dur !== 'number') continue;
    const key = `${e.pid}:${e.tid}`;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  let first = Infinity;
  let last = -Infinity;
  for (const list of byThread.values()) {
    for (const e of list) {
      first = Math.min(first, e.ts);
      last = Math.max(last, e.ts + e.dur);
    }
  }
  const spanMs = Number.isFinite(first) ? (last - first) / 1000 : 0;
  const threads = [];
  for (const [key, list] of byThread) {
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    const self = new Map();
    const stack = [];
    let busy = 0;
    for (const e of list) {
      while (stack.length && stack[stack.length - 1].end <= e.ts) stack.pop();
      const end = e.ts + e.dur;
      if (stack.length === 0) busy += e.dur;
      else {
        const parent = stack[stack.length - 1];
        self.set(parent.name, (self.get(parent.name) ?? 0) - Math.min(e.dur, parent.end - e.ts));
      }
      self.set(e.name, (self.get(e.name) ?? 0) + e.dur);
      stack.push({ name: e.name, end });
    }
    const heaviest = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, top)
      .filter(([, us]) => us > 0).map(([name, us]) => ({ name, ms: us / 1000 }));
    threads.push({ thread: names.get(key) ?? key, busyMs: busy / 1000, heaviest });
  }
  threads.sort((a, b) => b.busyMs - a.busyMs);
  return { spanMs, threads };
}

export function summaryText(summary, threads = 6) {
  const lines = [`trace of ${(summary.spanMs / 1000).toFixed(1)} s; busy per thread (share of the span):`];
  for (const t of summary.threads.slice(0, threads)) {
    const share = summary.spanMs > 0 ? (100 * t.busyMs) / summary.spanMs : 0;
    lines.push(`  ${t.thread}: ${t.busyMs.toFixed(0)} ms (${share.toFixed(0)} %); ` +
      t.heaviest.map((h) => `${h.name} ${h.ms.toFixed(0)}`).join(', '));
  }
  return lines.join('\n');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const file = process.argv[2];
  if (!file) {
    console.log('usage: node bench/support/trace-summary.mjs trace.json [--top=8]');
    process.exit(2);
  }
  const top = Number((/^--top=(\d+)$/.exec(process.argv[3] ?? '') ?? [])[1] ?? 8);
  console.log(summaryText(summarizeTrace(JSON.parse(fs.readFileSync(file, 'utf8')), top)));
}

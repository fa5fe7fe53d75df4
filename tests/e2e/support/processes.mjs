// The process table as /proc shows it, for tests that look at what the
// server started.
import fs from 'node:fs';

/** "pid (name) state ppid ...": { name, state, ppid }, or null when the process is gone. */
export function statOf(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  // The name may hold blanks and brackets: it ends at the last ')'.
  const close = stat.lastIndexOf(')');
  const [state, ppid] = stat.slice(close + 2).split(' ');
  return { name: stat.slice(stat.indexOf('(') + 1, close), state, ppid: Number(ppid) };
}

/** Every process now: [{ pid, name, state, ppid }]. */
function processTable() {
  const all = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = statOf(entry);
    if (stat) all.push({ pid: Number(entry), ...stat });
  }
  return all;
}

/** The children of pid: [{ pid, name, state, ppid }]. */
export function childrenOf(pid) {
  return processTable().filter((p) => p.ppid === pid);
}

/** Every process below pid, children first: [{ pid, name, state, ppid }]. */
export function descendantsOf(pid) {
  const all = processTable();
  const found = [];
  let parents = new Set([pid]);
  while (parents.size) {
    const next = all.filter((p) => parents.has(p.ppid));
    found.push(...next);
    parents = new Set(next.map((p) => p.pid));
  }
  return found;
}

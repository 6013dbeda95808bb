// Processes as /proc shows them: the whole-app tests look at the app and its children from outside.
import { readFileSync, readdirSync } from 'node:fs';

/** The command name, state letter and parent of a process, or null once it is gone. */
export function procStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The name stands in parentheses and may itself hold spaces and parentheses: split after the last one.
    const close = stat.lastIndexOf(')');
    const fields = stat.slice(close + 2).split(' ');
    return { name: stat.slice(stat.indexOf('(') + 1, close), state: fields[0], ppid: Number(fields[1]) };
  } catch {
    return null;
  }
}

/** Whether a process runs (a zombie counts as ended). */
export function running(pid) {
  const s = procStat(pid);
  return s !== null && s.state !== 'Z';
}

/** The children of a process, zombies included, lowest id first: `{ pid, name, state }`. */
export function childrenOf(ppid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const s = procStat(entry);
    if (s && s.ppid === ppid) out.push({ pid: Number(entry), name: s.name, state: s.state });
  }
  return out.sort((a, b) => a.pid - b.pid);
}

/** The app's web processes, lowest id first (the kernel keeps 15 characters of a command name). */
export function webProcesses(appPid) {
  return childrenOf(appPid)
    .filter((c) => c.name.startsWith('WebKitWebProces') && c.state !== 'Z')
    .map((c) => c.pid);
}

// The load a round of an input benchmark ran under: the load average, and the processor time the machine's other
// processes used meanwhile (all busy time, less what the benchmark's own processes used: the app, its web and
// backend processes, the display and sound server the script started, the driver and the benchmark itself), in
// cores. Also holds the app's processes to the cores the caller names, when it names any.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { availableParallelism } from 'node:os';

/** Every process's parent and processor time so far (clock ticks), from one pass over /proc. */
function processes() {
  const out = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      // Fields 4, 14 and 15 of the line: the parent, user and system time (this process and its threads).
      out.set(Number(entry), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) });
    } catch {
      /* gone meanwhile */
    }
  }
  return out;
}

// The busy programs a benchmark starts as load (busyPrograms): other processes' work, though the benchmark's children.
const loadPids = new Set();

/** The process `root` and all its descendants in `all` (but the busy programs). */
function descendants(all, root) {
  const children = new Map();
  for (const [pid, p] of all) if (!loadPids.has(pid)) children.set(p.ppid, [...(children.get(p.ppid) ?? []), pid]);
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out.filter((pid) => all.has(pid));
}

/** Busy and total clock ticks of the whole machine. */
function machineTicks() {
  const [, ...f] = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).map(Number);
  const total = f.slice(0, 8).reduce((a, b) => a + b, 0);
  return { busy: total - f[3] - f[4], total };
}

const cores = () => readFileSync('/proc/stat', 'utf8').split('\n').filter((l) => /^cpu\d/.test(l)).length;
export const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/**
 * Starts measuring a round; `end()` answers { load, others } (the 1-minute load average at its end, and the cores'
 * worth of processor time the machine's other processes used during it). The benchmark's own processes are those
 * of the shell that started it (its parent), which started the display and sound servers too.
 */
export function startRound(root = process.ppid) {
  const snapshot = () => {
    const all = processes();
    const ours = new Map(descendants(all, root).map((pid) => [pid, all.get(pid).ticks]));
    return { ours, machine: machineTicks() };
  };
  const from = snapshot();
  return {
    end() {
      const to = snapshot();
      let ours = 0;
      for (const [pid, ticks] of to.ours) ours += ticks - (from.ours.get(pid) ?? 0);
      const elapsed = (to.machine.total - from.machine.total) / cores();
      const others = elapsed > 0 ? Math.max(0, to.machine.busy - from.machine.busy - ours) / elapsed : 0;
      return { load: Number(loadAverage().split(' ')[0]), others };
    },
  };
}

/**
 * Holds the app's processes (the WebDriver's descendants: the app, its web and network processes, the backend) to
 * `cpuList` (taskset's format); with none they keep the cores the benchmark was started on. Answers a line that says
 * which.
 */
export function holdToCores(driverPid, cpuList) {
  if (!cpuList) return `the app's processes on the ${availableParallelism()} cores the benchmark was started on`;
  for (const pid of descendants(processes(), driverPid)) {
    try {
      execFileSync('taskset', ['-a', '-p', '-c', cpuList, String(pid)], { stdio: 'ignore' });
    } catch {
      /* gone meanwhile */
    }
  }
  return `the app's processes held to cores ${cpuList}`;
}

/**
 * `count` programs that keep a core busy each, on `cpuList` when given (else wherever the system puts them): a loaded
 * case a benchmark runs only when asked. Their time counts as other processes'. Answers the function that ends them.
 */
export function busyPrograms(count, cpuList) {
  const spin = [process.execPath, '-e', 'for (;;) {}'];
  const children = Array.from({ length: count }, () =>
    cpuList ? spawn('taskset', ['-c', cpuList, ...spin], { stdio: 'ignore' }) : spawn(spin[0], spin.slice(1), { stdio: 'ignore' }),
  );
  for (const c of children) loadPids.add(c.pid);
  return () => {
    for (const c of children) c.kill('SIGKILL');
  };
}

/** Minimum, median and maximum of a list of figures (null entries left out); NaNs when it is empty. */
export function spread(values) {
  const xs = values.filter((v) => v !== null && Number.isFinite(v)).sort((a, b) => a - b);
  if (!xs.length) return { min: NaN, median: NaN, max: NaN, n: 0 };
  const mid = xs.length / 2;
  const median = xs.length % 2 ? xs[Math.floor(mid)] : (xs[mid - 1] + xs[mid]) / 2;
  return { min: xs[0], median, max: xs.at(-1), n: xs.length };
}

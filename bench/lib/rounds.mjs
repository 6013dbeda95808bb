// What the benchmarks that compare programs share: the cores they run on (a setting), the load each round ran
// under, processor time and memory of a process tree read from outside, and figures summed up as
// min/median/max of the rounds.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { setPriority } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// ---- the cores ----

/**
 * The cores the benchmark runs on: `--cpus=LIST` on the command line or QUILLMAR_BENCH_CPUS (a taskset list such
 * as "2-5" or "0,2"); null for all of them.
 */
export function benchCpus(argv = process.argv, env = process.env) {
  const arg = argv.find((a) => a.startsWith('--cpus='));
  const list = arg ? arg.slice('--cpus='.length) : env.QUILLMAR_BENCH_CPUS;
  return list && list.trim() ? list.trim() : null;
}

/** The core numbers of a taskset list ("0-2,5" is 0, 1, 2, 5). */
export function parseCpuList(list) {
  const cores = new Set();
  for (const part of list.split(',').map((p) => p.trim()).filter(Boolean)) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(part);
    if (!m) throw new Error(`not a list of cores: "${list}" (e.g. "2-5" or "0,2")`);
    const [from, to] = [Number(m[1]), Number(m[2] ?? m[1])];
    if (to < from) throw new Error(`not a list of cores: "${list}" (${part} runs backwards)`);
    for (let c = from; c <= to; c++) cores.add(c);
  }
  if (cores.size === 0) throw new Error(`not a list of cores: "${list}"`);
  return [...cores].sort((a, b) => a - b);
}

/**
 * The priority the benchmark runs its programs at: `--nice=N` or QUILLMAR_BENCH_NICE (-20 to 19, lower runs
 * first); null leaves it as it is. On a machine whose cores are all busy a start-up spends most of its time
 * waiting for a turn, and the rounds spread by seconds; a higher priority lets the figures show the programs'
 * own work. It needs the right to raise a priority (root, or CAP_SYS_NICE).
 *
 * With the kernel's automatic groups on, the processor is shared between sessions first and a process's own
 * priority counts only within its session: the priority is then given to this session's group too (every process
 * of the session the benchmark was started from) and put back when the benchmark ends.
 */
export function benchNice(argv = process.argv, env = process.env) {
  const arg = argv.find((a) => a.startsWith('--nice='));
  const text = arg ? arg.slice('--nice='.length) : env.QUILLMAR_BENCH_NICE;
  if (text === undefined || text.trim() === '') return null;
  const n = Number(text);
  if (!Number.isInteger(n) || n < -20 || n > 19) throw new Error(`not a priority: "${text}" (-20 to 19)`);
  return n;
}

/**
 * Moves this process (all its threads) onto the benchmark's cores and gives it the benchmark's priority, when
 * set: everything it starts from then on inherits both. Answers the cores measured for the load (the list, or
 * every core) and the settings, for the output.
 */
export function pinToBenchCpus(list = benchCpus(), nice = benchNice()) {
  if (nice !== null) {
    setPriority(0, nice);
    raiseSessionGroup(nice);
  }
  let cores;
  if (list) {
    cores = parseCpuList(list);
    execFileSync('taskset', ['-a', '-p', '-c', list, String(process.pid)], { stdio: 'ignore' });
  } else {
    cores = readFileSync('/proc/stat', 'utf8').match(/^cpu\d+ /gm).map((l) => Number(l.slice(3)));
  }
  const where = `cores ${list ?? `all ${cores.length}`}${nice === null ? '' : `, priority ${nice} (nice)`}`;
  return { list, cores, nice, where };
}

function raiseSessionGroup(nice) {
  const group = '/proc/self/autogroup';
  let before;
  try {
    if (readFileSync('/proc/sys/kernel/sched_autogroup_enabled', 'utf8').trim() !== '1') return;
    before = /nice (-?\d+)/.exec(readFileSync(group, 'utf8'))?.[1];
    writeFileSync(group, String(nice));
  } catch {
    return;
  }
  if (before === undefined) return;
  const restore = () => {
    try {
      writeFileSync(group, before);
    } catch {}
  };
  process.on('exit', restore);
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      restore();
      process.kill(process.pid, signal);
    });
  }
}

// ---- the load ----

/** Busy and idle clock ticks of the given cores so far (/proc/stat). */
export function coreTicks(cores, stat = readFileSync('/proc/stat', 'utf8')) {
  let busy = 0, idle = 0;
  for (const line of stat.split('\n')) {
    const m = /^cpu(\d+) (.*)$/.exec(line);
    if (!m || !cores.includes(Number(m[1]))) continue;
    // user nice system idle iowait irq softirq steal (guest time is counted in user already)
    const f = m[2].trim().split(/\s+/).map(Number);
    busy += f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
    idle += f[3] + f[4];
  }
  return { busy, idle };
}

const HZ = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/**
 * The load a round ran under: the load average when it began, and the processor time the machine's other
 * processes used on the benchmark's cores meanwhile (all that was used there, less what the measured programs and
 * this script used), in cores. `end(oursNs)` takes the measured programs' processor time in the round.
 */
export function loadMeter(cores) {
  const loadavg = loadAverage();
  const ticks = coreTicks(cores);
  const self = process.cpuUsage();
  const t0 = performance.now();
  return {
    end(oursNs) {
      const seconds = (performance.now() - t0) / 1000;
      const used = coreTicks(cores);
      const busySeconds = (used.busy - ticks.busy) / HZ;
      const mine = process.cpuUsage(self);
      const oursSeconds = oursNs / 1e9 + (mine.user + mine.system) / 1e6;
      return {
        loadavg,
        seconds,
        // Ticks are counted per core at the timer's rate: over a short round a few ticks either way.
        others: Math.max(0, busySeconds - oursSeconds) / seconds,
        ours: oursSeconds / seconds,
        cores: cores.length,
      };
    },
  };
}

export const describeLoad = (l) =>
  `load average ${l.loadavg}; other processes used ${l.others.toFixed(1)} of the ${l.cores} cores measured` +
  ` (this benchmark ${l.ours.toFixed(1)})`;

// ---- process trees from outside ----

/** Every process by id with its name and parent, as /proc shows them now. */
export function processTable() {
  const table = new Map();
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const f = stat.slice(close + 2).split(' ');
      table.set(Number(e), { name: stat.slice(stat.indexOf('(') + 1, close), state: f[0], ppid: Number(f[1]) });
    } catch {
      /* ended meanwhile */
    }
  }
  return table;
}

/** A process and all its descendants: Map pid -> { name, ppid }. */
export function processTree(root, table = processTable()) {
  const out = new Map();
  const add = (pid) => {
    const p = table.get(pid);
    if (!p || out.has(pid)) return;
    out.set(pid, p);
    for (const [child, c] of table) if (c.ppid === pid) add(child);
  };
  add(root);
  return out;
}

/**
 * Memory of a process in kB, 0 once it is gone: its proportional set size (its share of every page it shares with
 * other processes, this machine's other programs included) and its private pages (USS: mapped by it alone).
 */
export function memoryKb(pid) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
    return { pss: field('Pss'), uss: field('Private_Clean') + field('Private_Dirty') };
  } catch {
    return { pss: 0, uss: 0 };
  }
}

/**
 * The processor time of whole processes in ns, through a small helper that reads each process's CPU clock (every
 * thread it ever had, to the ns). One helper serves a whole run: `read(pids)` answers an array (-1 for a process
 * that is gone); `close()` ends it.
 */
export function cpuClock(binDir) {
  const program = join(binDir, 'quillmar-bench-cputime');
  if (!existsSync(program)) throw new Error(`${program} is missing: build with -DQUILLMAR_BUILD_BENCH=ON`);
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line.trim() ? line.trim().split(' ').map(Number) : []));
  return {
    read(pids) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(`${[...pids].join(' ')}\n`);
      });
    },
    close() {
      child.stdin.end();
    },
  };
}

// ---- summing up ----

export const median = (xs) => {
  const v = xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

/** min/median/max of the rounds' figures, e.g. "1.12 (1.03-1.31)". */
export function spread(xs, digits = 2, unit = '') {
  const v = xs.filter((x) => !Number.isNaN(x));
  if (v.length === 0) return '-';
  const f = (x) => `${x.toFixed(digits)}${unit}`;
  return `${f(median(v))} (${f(Math.min(...v))}-${f(Math.max(...v))})`;
}

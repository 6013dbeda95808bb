// Shell figures, printed (never judged).
//
// Start and memory, in rounds: each round starts, one after the other and in an order that turns from round to
// round, the app as a user starts it (no automation session), the bare window with the app's page and the floor
// (the bare window with a one-line page). The bare windows (quillmar-bench-webview) draw the way the app draws:
// its web process environment, web context, view settings and scheme answers (src/app/gtk/web_engine.h). Each
// program runs until 5 s after its first paint; then the proportional set size (PSS, smaps_rollup) of its process
// tree is read, with its private pages (USS), which what else runs on the machine does not move, and it is ended. Every ratio is taken within a round and printed as min/median/max of the rounds,
// each round with the load it ran under.
//
// The app's start runs on past its first paint, which is the boot screen the page is served with: the first usable
// screen (the frame with the sidebar and the main screen's voices and history drawn, the bundled backend started
// by the app) is the page's own mark, printed beside the first paint with the step that took the longest.
//
// Then the boot screen at rest, in rounds: the app with another program holding the backend's port (its page then
// polls /health for up to 120 s on the boot screen), the bare window with the app's page (left on its boot screen)
// and the floor; each is left 3 s after its first paint, then the processor time of its tree (shell, web and
// network processes) is read over 10 s.
//
// Then the bridge, in one app started through the automation driver: the round trip of a synchronous command and
// the decoding of a 10 MB audioData argument; and the shell's argument decoding (quillmar-bench-args).
//
// Settings (environment):
//   QUILLMAR_BENCH_ROUNDS      rounds of start and memory (default 10), after one round not counted (warming the
//                              caches and creating the app's data)
//   QUILLMAR_BENCH_CPUS        the cores everything runs on, a taskset list ("2-5"); or --cpus=LIST; default all
//   QUILLMAR_BENCH_NICE        the priority everything runs at (nice, -20 to 19; or --nice=N); default unchanged
//   QUILLMAR_BENCH_SETTLE_MS   from the first paint to the memory reading (default 5000)
//   QUILLMAR_BENCH_BASE_APP    a second build of the app (e.g. main's) taken in every round beside this one
//   QUILLMAR_BENCH_BOOT_ROUNDS rounds on the boot screen (default 3)
//   QUILLMAR_BENCH_ONLY        "start" (the start rounds only), "boot" (the boot screen rounds only) or "bridge"
//                              (the bridge figures only)
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import { appBinary, binDir, launchApp, sleep } from '../tests/e2e/lib/app.mjs';
import {
  cpuClock, describeLoad, loadMeter, median, memoryKb, pinToBenchCpus, processTree, spread,
} from './lib/rounds.mjs';

const ROUNDS = Number(process.env.QUILLMAR_BENCH_ROUNDS ?? process.env.QUILLMAR_BENCH_START_RUNS ?? 10);
const SETTLE_MS = Number(process.env.QUILLMAR_BENCH_SETTLE_MS ?? 5000);
const BASE_APP = process.env.QUILLMAR_BENCH_BASE_APP || null;
const ONLY = process.env.QUILLMAR_BENCH_ONLY ?? '';
const BOOT_ROUNDS = Number(process.env.QUILLMAR_BENCH_BOOT_ROUNDS ?? 3);
const BOOT_SETTLE_MS = 3000;
const BOOT_WINDOW_MS = 10000;
// The app's backend port (the page's default address).
const BACKEND_PORT = 17493;
const BIG_RUNS = Number(process.env.QUILLMAR_BENCH_BIG_RUNS ?? 7);
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil((p / 100) * xs.length) - 1)];

const pinned = pinToBenchCpus();
const clock = cpuClock(binDir);

// Starts a program this script times, through a shell that reads the clock ($EPOCHREALTIME, to the µs) in the new
// process just before it executes the program, prints the reading and hands it over in the environment
// (QUILLMAR_START_EPOCH_MS): the program's figures count from that moment. Loading the executable and its
// libraries and main count, as for a user's launch; the fork and start of the launcher do not.
const LAUNCH = 't=$EPOCHREALTIME; us=${t/[.,]/}; export QUILLMAR_START_EPOCH_MS=${us:0:-3}.${us: -3}; ' +
  'echo "start-time-launched $QUILLMAR_START_EPOCH_MS"; exec "$@"';
function spawnTimed(cmd, args, env = {}) {
  const child = spawn('bash', ['-c', LAUNCH, 'launch', cmd, ...args], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: { ...process.env, ...env },
  });
  const timed = { child, out: '' };
  child.stdout.on('data', (b) => (timed.out += b));
  return timed;
}
const launchedAt = (timed) => Number(/^start-time-launched ([\d.]+)$/m.exec(timed.out)?.[1] ?? NaN);

// The backend the app starts is a program of its own, left out of the app's memory (the bare windows have none)
// and printed beside it.
const isBackend = (name) => name === 'quillmar-server';
// The kernel keeps the first 15 characters of a process's name ("WebKitWebProces").
const GROUPS = { WebKitWebProcess: 'web', WebKitNetworkProcess: 'network', 'quillmar-server': 'backend' };
const GROUP_NAMES = ['program', 'web', 'network', 'backend'];
const groupOf = (name) => Object.entries(GROUPS).find(([full]) => full.slice(0, 15) === name)?.[1] ?? 'program';

/**
 * Runs a timed program until SETTLE_MS after its first paint (`painted` reads it from the output), then reads the
 * memory and processor time of its tree and ends the tree, once `also` holds for the output too (a later mark; at
 * most a minute after the start). Answers { out, timed, pssMb, ussMb, backendMb (its PSS), cpuNs (all the tree
 * used), cpuToPaint (ms by process group, read when the paint was seen) }.
 */
async function runUntilSettled(cmd, args, env, painted, also = () => true) {
  const timed = spawnTimed(cmd, args, env);
  const { child } = timed;
  const deadline = Date.now() + 60000;
  while (!painted(timed.out) && Date.now() < deadline && child.exitCode === null) await sleep(10);
  const seen = Date.now();
  // The processor time the tree had used by then, by process: the work the start cost, which a loaded machine
  // stretches but does not change.
  const early = processTree(child.pid);
  const earlyNs = await clock.read(early.keys());
  const cpuToPaint = {};
  [...early].forEach(([, p], i) => {
    const group = groupOf(p.name);
    if (earlyNs[i] > 0) cpuToPaint[group] = (cpuToPaint[group] ?? 0) + earlyNs[i] / 1e6;
  });
  while (Date.now() - seen < SETTLE_MS && child.exitCode === null) await sleep(50);
  const tree = processTree(child.pid);
  let pss = 0, uss = 0, backend = 0;
  for (const [pid, p] of tree) {
    const kb = memoryKb(pid);
    if (isBackend(p.name)) backend += kb.pss;
    else {
      pss += kb.pss;
      uss += kb.uss;
    }
  }
  while (!also(timed.out) && Date.now() < deadline && child.exitCode === null) await sleep(20);
  const ended = processTree(child.pid);
  const cpuNs = (await clock.read(ended.keys())).filter((ns) => ns > 0).reduce((a, b) => a + b, 0);
  await endTree(child, ended);
  return { out: timed.out, timed, pssMb: pss / 1024, ussMb: uss / 1024, backendMb: backend / 1024, cpuNs, cpuToPaint };
}

/** Ends a process tree that this script started: SIGTERM to each, SIGKILL to what still runs after 10 s. */
async function endTree(child, tree) {
  const pids = [...tree.keys()];
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {}
  }
  const alive = () => pids.filter((pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
    } catch {
      return false;
    }
  });
  const deadline = Date.now() + 10000;
  while (alive().length && Date.now() < deadline) await sleep(50);
  for (const pid of alive()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  if (child.exitCode === null && child.signalCode === null) await new Promise((r) => child.once('exit', r));
  await sleep(200);
}

// The bare window prints one JSON line: its first paint and the steps of the load, in ms since its start.
const bareLine = (out) => /^\{.*\}$/m.exec(out)?.[0];
async function bareRun(args) {
  const run = await runUntilSettled(join(binDir, 'quillmar-bench-webview'), [...args, '--stay'], {}, bareLine);
  const line = JSON.parse(bareLine(run.out) ?? 'null');
  if (!line) return { ...run, paint: NaN, marks: {} };
  // Moved onto the launcher's reading, should the program have counted from elsewhere.
  const shift = line.start_epoch_ms - launchedAt(run.timed);
  const marks = Object.fromEntries(Object.entries(line.steps).filter(([, v]) => v >= 0).map(([k, v]) => [k, v + shift]));
  return { ...run, paint: line.start_to_paint_ms + shift, marks: { ...marks, 'first-paint': line.start_to_paint_ms + shift } };
}

// The app prints its start-up marks (QUILLMAR_START_TIMES=1): "start-time <mark> <ms since its start>".
const appMarks = (run) => {
  const origin = /^start-time-origin ([\d.]+) (\S+)$/m.exec(run.out);
  const shift = origin ? Number(origin[1]) - launchedAt(run.timed) : NaN;
  return Object.fromEntries([...run.out.matchAll(/^start-time (\S+) ([\d.]+)$/gm)].map((m) => [m[1], Number(m[2]) + shift]));
};
const appPainted = (o) => o.includes('start-time first-paint');
async function appRun(binary) {
  const run = await runUntilSettled(binary, [], { QUILLMAR_START_TIMES: '1' }, appPainted, (o) => o.includes('start-time usable'));
  const marks = appMarks(run);
  return { ...run, paint: marks['first-paint'] ?? NaN, usable: marks.usable ?? NaN, marks };
}

const PROGRAMS = [
  { key: 'app', label: 'app', run: () => appRun(appBinary) },
  ...(BASE_APP ? [{ key: 'base', label: 'base app', run: () => appRun(BASE_APP) }] : []),
  { key: 'bare', label: "bare window with the app's page", run: () => bareRun([]) },
  { key: 'floor', label: 'floor (bare window, one-line page)', run: () => bareRun(['--blank']) },
];

/**
 * Runs each program once a round, in an order that turns from round to round, after `notCounted` rounds that warm
 * the caches; `tell(round, order, got, load)` prints each counted round as it ends. Answers the counted rounds: each
 * program's figures by its key, with the load the round ran under.
 */
async function inRounds(programs, count, notCounted, tell) {
  const rounds = [];
  for (let r = 1 - notCounted; r <= count; r++) {
    const meter = loadMeter(pinned.cores);
    const order = programs.map((_, i) => programs[(((i + r) % programs.length) + programs.length) % programs.length]);
    const got = {};
    for (const p of order) got[p.key] = await p.run();
    const load = meter.end(Object.values(got).reduce((a, g) => a + g.cpuNs, 0));
    if (r < 1) continue;
    rounds.push({ ...got, load });
    tell(r, order, got, load);
  }
  return rounds;
}

async function startRounds() {
  console.log(
    `start and memory: ${ROUNDS} rounds (after one not counted), each program once a round in a turning order; ` +
      `memory ${SETTLE_MS / 1000} s after the first paint; ${pinned.where}`,
  );
  if (BASE_APP) console.log(`  base app: ${BASE_APP}`);
  const rounds = await inRounds(PROGRAMS, ROUNDS, 1, (r, order, got, load) => {
    const ms = (g) =>
      (Number.isNaN(g.paint) ? 'no paint' : `${g.paint.toFixed(0)} ms`) +
      (g.usable === undefined ? '' : Number.isNaN(g.usable) ? ' (never usable)' : ` (usable ${g.usable.toFixed(0)} ms)`);
    console.log(
      `  round ${r}: ${order.map((p) => `${p.key} ${ms(got[p.key])}`).join(', ')}; ` +
        `app/floor ${(got.app.paint / got.floor.paint).toFixed(2)}, app/bare ${(got.app.paint / got.bare.paint).toFixed(2)}` +
        `${BASE_APP ? `, app/base ${(got.app.paint / got.base.paint).toFixed(2)}` : ''}; PSS MB ` +
        `${PROGRAMS.map((p) => `${p.key} ${got[p.key].pssMb.toFixed(0)}`).join(', ')}; ${describeLoad(load)}`,
    );
  });
  const of = (key, f) => rounds.map((x) => f(x[key]));
  const ratio = (a, b, f = (g) => g.paint) => rounds.map((x) => f(x[a]) / f(x[b]));
  console.log(`first paint after process start, ms, median (min-max) of ${rounds.length} rounds:`);
  for (const p of PROGRAMS) console.log(`  ${p.label}: ${spread(of(p.key, (g) => g.paint), 0)}`);
  console.log('  ratios within each round, median (min-max):');
  console.log(`    app / floor ${spread(ratio('app', 'floor'))}`);
  console.log(`    app / bare window with the app's page ${spread(ratio('app', 'bare'))}`);
  console.log(`    bare window with the app's page / floor ${spread(ratio('bare', 'floor'))}`);
  if (BASE_APP) {
    console.log(`    base app / floor ${spread(ratio('base', 'floor'))}`);
    console.log(`    app / base app ${spread(ratio('app', 'base'))}`);
  }
  const apps = PROGRAMS.filter((p) => p.key === 'app' || p.key === 'base');
  console.log(
    `first usable screen after process start (the frame and the main screen's lists drawn, the backend started by ` +
      `the app), ms, median (min-max) of ${rounds.length} rounds:`,
  );
  for (const p of apps) console.log(`  ${p.label}: ${spread(of(p.key, (g) => g.usable), 0)}`);
  if (BASE_APP) console.log(`  ratio within each round: app / base app ${spread(ratio('app', 'base', (g) => g.usable))}`);
  const pss = (g) => g.pssMb;
  const cpuTotal = (g) => Object.values(g.cpuToPaint).reduce((a, b) => a + b, 0);
  console.log(`memory ${SETTLE_MS / 1000} s after the first paint, PSS summed over the process tree, MB, median (min-max):`);
  for (const p of PROGRAMS) {
    const backend = p.key === 'app' || p.key === 'base' ? `; its backend beside it ${spread(of(p.key, (g) => g.backendMb), 1)}` : '';
    console.log(`  ${p.label}: ${spread(of(p.key, pss), 1)}${p.key === 'app' || p.key === 'base' ? ' (backend left out)' : ''}${backend}`);
  }
  console.log(`  ratios within each round: app / bare window with the app's page ${spread(ratio('app', 'bare', pss))}, ` +
    `app / floor ${spread(ratio('app', 'floor', pss))}${BASE_APP ? `, app / base app ${spread(ratio('app', 'base', pss))}` : ''}`);
  // The libraries' pages are shared with every process that maps them, this machine's other programs too (other
  // WebKit windows): their share, and so the PSS, moves with what else runs. The private pages do not.
  const uss = (g) => g.ussMb;
  console.log('  private pages (USS) of the same trees, not shared with any other process, MB, median (min-max):');
  for (const p of PROGRAMS) console.log(`    ${p.label}: ${spread(of(p.key, uss), 1)}`);
  console.log(`    ratios within each round: app / bare window with the app's page ${spread(ratio('app', 'bare', uss))}, ` +
    `app / floor ${spread(ratio('app', 'floor', uss))}${BASE_APP ? `, app / base app ${spread(ratio('app', 'base', uss))}` : ''}`);
  console.log(`load: ${spread(rounds.map((x) => x.load.others), 1)} cores used by other processes during a round; ` +
    `load average ${rounds[0].load.loadavg} at the first round, ${rounds.at(-1).load.loadavg} at the last`);
  // Where the time goes: the start-up marks of the app (and of the bare window, which has no shell of its own) in
  // the order they came, medians of the rounds.
  const stepsOf = (key) => {
    const names = [...new Set(rounds.flatMap((x) => Object.keys(x[key].marks)))].filter((n) => rounds.every((x) => x[key].marks[n] !== undefined));
    let before = { name: 'process start', at: 0 };
    return names.map((n) => [n, median(rounds.map((x) => x[key].marks[n]))]).sort((a, b) => a[1] - b[1]).map(([name, at]) => {
      const step = { name, at, from: before.name, took: at - before.at };
      before = step;
      return step;
    });
  };
  const steps = (key) => stepsOf(key).map((s) => `${s.name} ${s.at.toFixed(0)} (+${s.took.toFixed(0)})`).join(', ');
  console.log('processor time used by the first paint (read when it was seen), ms, medians of the rounds:');
  for (const p of PROGRAMS) {
    const groups = [...new Set(rounds.flatMap((x) => Object.keys(x[p.key].cpuToPaint)))].sort();
    const total = median(rounds.map((x) => Object.values(x[p.key].cpuToPaint).reduce((a, b) => a + b, 0)));
    const parts = groups.map((g) => `${g} ${median(rounds.map((x) => x[p.key].cpuToPaint[g] ?? 0)).toFixed(0)}`);
    console.log(`  ${p.label}: ${total.toFixed(0)} (${parts.join(', ')})`);
  }
  console.log(`  ratios within each round: app / floor ${spread(ratio('app', 'floor', cpuTotal))}, ` +
    `app / bare window with the app's page ${spread(ratio('app', 'bare', cpuTotal))}` +
    `${BASE_APP ? `, app / base app ${spread(ratio('app', 'base', cpuTotal))}` : ''}`);
  console.log('start-up marks, ms since process start (medians of the rounds):');
  for (const p of PROGRAMS) console.log(`  ${p.label}: ${steps(p.key)}`);
  for (const p of apps) {
    const largest = stepsOf(p.key).reduce((a, b) => (b.took > a.took ? b : a), { took: -Infinity });
    if (largest.name) console.log(`  largest step of the ${p.label}: ${largest.from} to ${largest.name}, ${largest.took.toFixed(0)} ms`);
  }
}

/**
 * Another program on the backend's port, answering /health as something that is not a backend: the app's start
 * then fails with a port conflict and its page polls /health, on the boot screen, for up to 120 s. Connections
 * are left to their clients to close. A backend ended shortly before may keep the port from being bound for a
 * while: tried again for up to 90 s.
 */
async function holdBackendPort() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
    res.end(JSON.stringify({ status: 'healthy', model_loaded: false }));
  });
  server.keepAliveTimeout = 10 * 60 * 1000;
  const deadline = Date.now() + 90000;
  for (;;) {
    const bound = await new Promise((resolve) => {
      server.once('error', (e) => resolve(e));
      server.listen(BACKEND_PORT, '127.0.0.1', () => resolve(null));
    });
    if (!bound) return server;
    if (Date.now() > deadline) throw new Error(`port ${BACKEND_PORT} cannot be held: ${bound.message}`);
    await sleep(1000);
  }
}

/**
 * A timed program left on its first screen: BOOT_SETTLE_MS after its first paint, then the processor time of its
 * tree over BOOT_WINDOW_MS, as % of one core by process group and in all. Answers { out, busy, whole, cpuNs }.
 */
async function busyAtRest(cmd, args, env, painted) {
  const timed = spawnTimed(cmd, args, env);
  const { child } = timed;
  const deadline = Date.now() + 60000;
  while (!painted(timed.out) && Date.now() < deadline && child.exitCode === null) await sleep(10);
  await sleep(BOOT_SETTLE_MS);
  const before = processTree(child.pid);
  const was = new Map(await clock.read(before.keys()).then((ns) => [...before.keys()].map((pid, i) => [pid, ns[i]])));
  const t0 = performance.now();
  await sleep(BOOT_WINDOW_MS);
  const after = processTree(child.pid);
  const ns = await clock.read(after.keys());
  const seconds = (performance.now() - t0) / 1000;
  const busy = Object.fromEntries(GROUP_NAMES.map((g) => [g, 0]));
  let cpuNs = 0;
  [...after].forEach(([pid, p], i) => {
    if (!(ns[i] > 0)) return;
    cpuNs += ns[i];
    busy[groupOf(p.name)] += (100 * (ns[i] - (was.get(pid) > 0 ? was.get(pid) : 0))) / 1e9 / seconds;
  });
  const out = timed.out;
  await endTree(child, after);
  return { out, busy, whole: Object.values(busy).reduce((a, b) => a + b, 0), cpuNs };
}

const BOOT_GOAL_PERCENT = 30;

async function bootScreenRounds() {
  const held = await holdBackendPort();
  const onBootScreen = (run) => ({ ...run, held: !run.out.includes('start-time backend-ready') });
  const programs = [
    { key: 'app', label: 'app on its boot screen', run: () => busyAtRest(appBinary, [], { QUILLMAR_START_TIMES: '1' }, appPainted).then(onBootScreen) },
    ...(BASE_APP
      ? [{ key: 'base', label: 'base app on its boot screen', run: () => busyAtRest(BASE_APP, [], { QUILLMAR_START_TIMES: '1' }, appPainted).then(onBootScreen) }]
      : []),
    { key: 'bare', label: "bare window with the app's page (its boot screen)", run: () => busyAtRest(join(binDir, 'quillmar-bench-webview'), ['--stay'], {}, bareLine) },
    { key: 'floor', label: 'floor (bare window, one-line page) at rest', run: () => busyAtRest(join(binDir, 'quillmar-bench-webview'), ['--blank', '--stay'], {}, bareLine) },
  ];
  console.log(
    `boot screen at rest: ${BOOT_ROUNDS} rounds, each program once a round in a turning order, another program ` +
      `holding port ${BACKEND_PORT}; processor time over ${BOOT_WINDOW_MS / 1000} s from ${BOOT_SETTLE_MS / 1000} s ` +
      `after the first paint, % of one core; ${pinned.where}`,
  );
  const pc = (x) => `${x.toFixed(1)} %`;
  const parts = (g) => GROUP_NAMES.filter((k) => g.busy[k] > 0).map((k) => `${k === 'program' ? 'shell' : k} ${pc(g.busy[k])}`).join(', ');
  let rounds;
  try {
    rounds = await inRounds(programs, BOOT_ROUNDS, 0, (r, order, got, load) => {
      const show = (p) => `${p.key} ${pc(got[p.key].whole)} (${parts(got[p.key])})${got[p.key].held === false ? ' NOT on the boot screen (a backend answered)' : ''}`;
      console.log(`  round ${r}: ${order.map(show).join('; ')}; ${describeLoad(load)}`);
    });
  } finally {
    await new Promise((r) => held.close(r));
  }
  console.log(`boot screen at rest, % of one core over ${BOOT_WINDOW_MS / 1000} s, median (min-max) of ${rounds.length} rounds:`);
  for (const p of programs) {
    const byGroup = GROUP_NAMES.filter((k) => rounds.some((x) => x[p.key].busy[k] > 0))
      .map((k) => `${k === 'program' ? 'shell' : k} ${spread(rounds.map((x) => x[p.key].busy[k]), 1)}`).join(', ');
    console.log(`  ${p.label}: ${spread(rounds.map((x) => x[p.key].whole), 1)} (${byGroup})`);
  }
  const worst = Math.max(...rounds.map((x) => x.app.whole));
  console.log(`  the app's worst round ${pc(worst)}: ${worst <= BOOT_GOAL_PERCENT ? 'within' : 'OVER'} the goal of ${BOOT_GOAL_PERCENT} % of one core`);
  console.log(`load: ${spread(rounds.map((x) => x.load.others), 1)} cores used by other processes during a round; ` +
    `load average ${rounds[0].load.loadavg} at the first round, ${rounds.at(-1).load.loadavg} at the last`);
}

async function bridgeFigures() {
  const app = await launchApp();
  try {
    // The page's clock is coarse (1 ms): time blocks of 20 calls and take the per-call mean of each block.
    const roundTrips = await app.executeAsync(`const done = arguments[0];
      (async () => {
        const ipc = window.__QUILLMAR_IPC__, times = [];
        for (let k = 0; k < 200; k++) await ipc.invoke('is_system_audio_supported');  // warm-up
        for (let b = 0; b < 200; b++) {
          const t = performance.now();
          for (let k = 0; k < 20; k++) await ipc.invoke('is_system_audio_supported');
          times.push((performance.now() - t) / 20);
        }
        done(times);
      })();`);
    console.log(`synchronous command round trip through the bridge (200 blocks of 20 calls, per call): median ${median(roundTrips).toFixed(3)} ms, p99 ${pct(roundTrips, 99).toFixed(3)} ms`);
    // 10 MB of audio, as a Uint8Array (posted as request bodies beside the message) and as a list of byte values;
    // deviceIds left out so that nothing plays: the answer is the decoder's, after audioData has been decoded.
    // The list of numbers takes seconds: it runs once; the typed array BIG_RUNS times (median).
    const bigCalls = [];
    for (const form of ['list of numbers', ...Array(BIG_RUNS).fill('Uint8Array')]) {
      const call = await app.executeAsync(`const [form, done] = arguments;
        const bytes = new Uint8Array(10 * 1000 * 1000);
        for (let k = 0; k < bytes.length; k++) bytes[k] = (k * 7919) & 0xff;
        const audioData = form === 'Uint8Array' ? bytes : Array.from(bytes);
        const t = performance.now();
        window.__QUILLMAR_IPC__.invoke('play_audio_to_devices', { audioData }).then(
          () => ({ ok: true }), (e) => ({ ok: false, e: String(e) })).then((r) => {
            done({ ms: performance.now() - t, answer: r.e || 'ok' });
          });`, form).catch((e) => ({ ms: NaN, answer: `no answer (${e.message.slice(0, 80)})` }));
      bigCalls.push({ form, ...call });
    }
    for (const form of [...new Set(bigCalls.map((c) => c.form))]) {
      const calls = bigCalls.filter((c) => c.form === form);
      const answers = [...new Set(calls.map((c) => c.answer))].join(' | ');
      const ms = calls.map((c) => c.ms);
      const runs = calls.length > 1 ? ` (median of ${calls.length}; runs ${ms.map((x) => x.toFixed(0)).join(', ')} ms)` : '';
      console.log(`audioData of 10 MB as a ${form} through the bridge (page to answer, decoded by the shell): ${median(ms).toFixed(0)} ms${runs} — answer: ${answers}`);
    }
  } finally {
    await app.quit();
  }
}

try {
  if (!ONLY || ONLY === 'start') await startRounds();
  if (!ONLY || ONLY === 'boot') await bootScreenRounds();
  if (!ONLY || ONLY === 'bridge') await bridgeFigures();
  if (!ONLY) console.log(execFileSync(join(binDir, 'quillmar-bench-args'), { encoding: 'utf8' }).trim());
} finally {
  clock.close();
}

// Shell figures, printed (never judged): process start to the main page's first paint for the app and for the
// smallest WebKitGTK window with the same assets, the round trip of a synchronous command through the bridge,
// and the decoding of a 10 MB audioData argument.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

import { appBinary, binDir, launchApp, sleep } from '../tests/e2e/lib/app.mjs';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 5);
// Start-ups without automation (the app, the bare window with its page, the floor), taken in turns.
const START_RUNS = Number(process.env.QUILLMAR_BENCH_START_RUNS ?? 10);
// QUILLMAR_BENCH_ONLY=bridge: one app start, the bridge figures only (round trip, 10 MB calls), for quick
// before/after comparisons of the bridge. QUILLMAR_BENCH_ONLY=start: the start-ups without automation only.
const BRIDGE_ONLY = process.env.QUILLMAR_BENCH_ONLY === 'bridge';
const START_ONLY = process.env.QUILLMAR_BENCH_ONLY === 'start';
const BIG_RUNS = Number(process.env.QUILLMAR_BENCH_BIG_RUNS ?? 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil((p / 100) * xs.length) - 1)];

// Waits for `read` to change and answers its new value with the monotonic moment of the change, to within the
// turn of the loop that saw it; a turn longer than 50 µs (the process was descheduled) is not taken, and the next
// change is waited for.
function stepOf(read) {
  let last = read(), before = process.hrtime.bigint();
  for (;;) {
    const at = process.hrtime.bigint();
    const value = read();
    if (value !== last && at - before < 50_000n) return { value, at };
    last = value;
    before = at;
  }
}
// The wall clock at a moment of the monotonic clock, to the µs. Date.now() gives whole ms and the monotonic clock
// drifts from the wall clock as time is slewed, so the two are tied afresh at the moment Date.now() steps to the
// next ms, when the wall clock reads that whole ms.
function wallAnchor() {
  const { value, at } = stepOf(Date.now);
  return { ms: value, at };
}
const wallAt = (anchor, at) => anchor.ms + Number(at - anchor.at) / 1e6;

// The boot's moment, to a few µs: /proc/uptime counts whole 10 ms, so at the moment it steps the time since boot is
// the figure it shows.
function bootEpochMs() {
  const { value, at } = stepOf(() => readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return wallAt(wallAnchor(), at) - Number(value) * 1000;
}
const HZ = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const boot = bootEpochMs();
const btime = Number(/btime (\d+)/.exec(readFileSync('/proc/stat', 'utf8'))[1]) * 1000;
const startTicks = (pid) => {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);  // field 22 of stat
};
// A process's start as the kernel keeps it: clock ticks since boot (10 ms at 100 Hz, rounded down). For the app
// started by the automation driver, whose spawn this script does not see.
const kernelStartMs = (pid) => boot + (startTicks(pid) * 1000) / HZ;
// What earlier builds counted from: the boot time of /proc/stat, in whole seconds (up to 1 s before the boot).
const btimeStartMs = (pid) => btime + (startTicks(pid) * 1000) / HZ;

// Starts a program this script times, through a shell that reads the clock ($EPOCHREALTIME, to the µs) in the new
// process just before it executes the program, prints the reading and hands it over in the environment
// (QUILLMAR_START_EPOCH_MS): the program's figures count from that moment. Loading the executable and its
// libraries and main count, as for a user's launch; the fork and start of the launcher do not (they took 15-50 ms
// on a loaded machine, and the kernel's record of them is in 10 ms ticks). A program that prints where it counted
// from (start-time-origin, start_epoch_ms) is moved onto the reading; one that does not (builds before this clock)
// counted from the boot time of /proc/stat, and is moved likewise.
const LAUNCH = 't=$EPOCHREALTIME; us=${t/[.,]/}; export QUILLMAR_START_EPOCH_MS=${us:0:-3}.${us: -3}; ' +
  'echo "start-time-launched $QUILLMAR_START_EPOCH_MS"; exec "$@"';
function spawnTimed(cmd, args, env = {}) {
  const child = spawn('bash', ['-c', LAUNCH, 'launch', cmd, ...args], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: { ...process.env, ...env },
  });
  const timed = { child, out: '', legacy: NaN, kernel: NaN };
  try {
    timed.legacy = btimeStartMs(child.pid);
    timed.kernel = kernelStartMs(child.pid);
  } catch {}
  child.stdout.on('data', (b) => (timed.out += b));
  return timed;
}
// The launcher's reading of a timed program's start, once printed.
const launchedAt = (timed) => Number(/^start-time-launched ([\d.]+)$/m.exec(timed.out)?.[1] ?? NaN);

// Resident memory of a process and all its descendants, in MB (the web and network processes are children).
function treeRssMb(root, skip = () => false) {
  const parent = new Map(), name = new Map();
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      parent.set(Number(e), Number(stat.slice(close + 2).split(' ')[1]));
      name.set(Number(e), stat.slice(stat.indexOf('(') + 1, close));
    } catch {}
  }
  let kb = 0;
  const add = (pid) => {
    if (skip(name.get(pid))) return;
    try {
      kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
    } catch {}
    for (const [child, p] of parent) if (p === pid) add(child);
  };
  add(root);
  return kb / 1024;
}
const SETTLE_MS = 3000;  // after the first paint, before memory is read

const paintProbe = `const done = arguments[0];
  const answer = () => {
    const paints = performance.getEntriesByType('paint');
    const first = paints.find((p) => p.name === 'first-contentful-paint') || paints.find((p) => p.name === 'first-paint');
    if (first) done({ origin: performance.timeOrigin, paint: first.startTime }); else setTimeout(answer, 20);
  };
  answer();`;

const appPaint = [];
const appRss = [];
let roundTrips = [];
const bigCalls = [];
for (let i = 0; i < (START_ONLY ? 0 : RUNS); i++) {
  const app = await launchApp();
  try {
    const start = kernelStartMs(app.pid);
    const p = await app.executeAsync(paintProbe);
    appPaint.push(p.origin + p.paint - start);
    await sleep(SETTLE_MS);
    // The backend the app starts is a program of its own: left out, as the bare window has none.
    appRss.push(treeRssMb(app.pid, (n) => n === 'quillmar-server'));
    if (i === 0) {
      // The page's clock is coarse (1 ms): time blocks of 20 calls and take the per-call mean of each block.
      roundTrips = await app.executeAsync(`const done = arguments[0];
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
      // 10 MB of audio, as a Uint8Array (posted as request bodies beside the message) and as a list of byte values;
      // deviceIds left out so that nothing plays: the answer is the decoder's, after audioData has been decoded.
      // The list of numbers takes seconds: it runs once; the typed array BIG_RUNS times (median).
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
    }
  } finally {
    await app.quit();
  }
  if (BRIDGE_ONLY) break;
}

function printBridge() {
  console.log(`synchronous command round trip through the bridge (200 blocks of 20 calls, per call): median ${median(roundTrips).toFixed(3)} ms, p99 ${pct(roundTrips, 99).toFixed(3)} ms`);
  for (const form of [...new Set(bigCalls.map((c) => c.form))]) {
    const calls = bigCalls.filter((c) => c.form === form);
    const answers = [...new Set(calls.map((c) => c.answer))].join(' | ');
    const ms = calls.map((c) => c.ms);
    const runs = calls.length > 1 ? ` (median of ${calls.length}; runs ${ms.map((x) => x.toFixed(0)).join(', ')} ms)` : '';
    console.log(`audioData of 10 MB as a ${form} through the bridge (page to answer, decoded by the shell): ${median(ms).toFixed(0)} ms${runs} — answer: ${answers}`);
  }
}
if (BRIDGE_ONLY) {
  printBridge();
  process.exit(0);
}

// Reads what a timed program printed as its first paint (the bare window's JSON line), counted from the launcher's
// reading of its start.
const bareLine = (out) => /^\{.*\}$/m.exec(out)?.[0];
function bareFigure(timed) {
  const line = JSON.parse(bareLine(timed.out));
  const origin = line.start_epoch_ms ?? timed.legacy;
  return line.start_to_paint_ms + origin - launchedAt(timed);
}

const minimalPaint = [];
const minimalRss = [];
for (let i = 0; i < (START_ONLY ? 0 : RUNS); i++) {
  const timed = spawnTimed(join(binDir, 'quillmar-bench-webview'), ['--stay']);
  const { child } = timed;
  const deadline = Date.now() + 60000;
  while (!bareLine(timed.out) && Date.now() < deadline && child.exitCode === null) await sleep(20);
  minimalPaint.push(bareFigure(timed));
  await sleep(SETTLE_MS);
  minimalRss.push(treeRssMb(child.pid));
  child.kill('SIGTERM');
  await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  await sleep(100);
}

// Like with like: the app started as a user starts it (no automation session), its own start-up marks on standard
// output (QUILLMAR_START_TIMES=1), beside the bare window with the same page and the floor (the bare window with a
// one-line page), in turns so that a busy spell of the machine falls on all three alike.
const PHASES = ['main', 'context-built', 'app-built', 'main-window-created', 'page-committed', 'page-parsed', 'page-scripts-run', 'page-loaded', 'first-paint'];
async function startMarks(cmd, args, env, last, after = () => true) {
  const timed = spawnTimed(cmd, args, env);
  const { child } = timed;
  let deadline = Date.now() + 60000;
  while (!last(timed.out) && Date.now() < deadline && child.exitCode === null) await sleep(20);
  // What comes after the last figure (the page's own steps, read once it has painted), for a second at most.
  deadline = Date.now() + 1000;
  while (!after(timed.out) && Date.now() < deadline && child.exitCode === null) await sleep(20);
  child.kill('SIGTERM');
  await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  await sleep(300);
  return timed;
}
const appRun = async () => {
  const timed = await startMarks(appBinary, [], { QUILLMAR_START_TIMES: '1' }, (o) => o.includes('start-time first-paint'),
    (o) => o.includes('start-time page-scripts-run'));
  const { out } = timed;
  const origin = /^start-time-origin ([\d.]+) (\S+)$/m.exec(out);
  const shift = (origin ? Number(origin[1]) : timed.legacy) - launchedAt(timed);
  if (origin && origin[2] !== 'launcher') console.log(`  (the app counted from the ${origin[2]}'s record, moved by ${shift.toFixed(1)} ms)`);
  launchLag.push(launchedAt(timed) - timed.kernel);
  const marks = Object.fromEntries([...out.matchAll(/^start-time (\S+) ([\d.]+)$/gm)].map((m) => [m[1], Number(m[2]) + shift]));
  return marks['first-paint'] === undefined ? null : marks;
};
const bareRun = async (args) => {
  return bareFigure(await startMarks(join(binDir, 'quillmar-bench-webview'), args, {}, bareLine));
};
const launchLag = [];  // from the kernel's record of each app's fork (rounded down to its tick) to its exec
const plainApp = [], bare = [], floor = [];
for (let i = 0; i < START_RUNS; i++) {
  const marks = await appRun();
  if (marks) plainApp.push(marks);
  bare.push(await bareRun([]));
  floor.push(await bareRun(['--blank']));
}
const spread = (xs) => {
  const q = (p) => pct(xs, p).toFixed(0);
  return `median ${median(xs).toFixed(0)} ms (quartiles ${q(25)}-${q(75)}, range ${q(0.01)}-${q(100)})`;
};
console.log(`process start: the launching shell's clock just before it executes the program (µs); the kernel's record of the fork (10 ms ticks, rounded down) lies ${median(launchLag).toFixed(1)} ms before it (median), the boot time of /proc/stat (whole seconds) ${(boot - btime).toFixed(0)} ms before the boot`);
console.log(`first paint after process start, no automation, ${START_RUNS} starts each, in turns:`);
const floorMs = median(floor), bareMs = median(bare);
console.log(`  floor (bare window, one-line page): ${spread(floor)}`);
console.log(`  bare window with the app's page: ${spread(bare)}`);
if (plainApp.length > 0) {
  const appPaints = plainApp.map((m) => m['first-paint']);
  const appFirst = median(appPaints);
  console.log(`  app: ${spread(appPaints)}${plainApp.length < START_RUNS ? ` (${START_RUNS - plainApp.length} starts printed no first paint)` : ''}`);
  console.log(`  ratio app / floor ${(appFirst / floorMs).toFixed(2)}, app / bare window with the app's page ${(appFirst / bareMs).toFixed(2)}`);
  // In the order they came: the page's own steps and the shell's view of its load interleave.
  let before = 0;
  const steps = PHASES.filter((p) => plainApp.every((m) => m[p] !== undefined))
    .map((p) => [p, median(plainApp.map((m) => m[p]))])
    .sort((a, b) => a[1] - b[1])
    .map(([p, at]) => {
      const step = `${p} ${at.toFixed(0)} ms (+${(at - before).toFixed(0)})`;
      before = at;
      return step;
    });
  console.log(`  app start-up marks (medians, ms since process start): ${steps.join(', ')}`);
} else {
  console.log('  app: printed no first paint');
}
if (START_ONLY) process.exit(0);

const appMs = median(appPaint), minMs = median(minimalPaint);
console.log(`first paint after process start, automation session included in the app's start (median of ${RUNS}): app ${appMs.toFixed(0)} ms, minimal WebKitGTK window ${minMs.toFixed(0)} ms, ratio ${(appMs / minMs).toFixed(2)}`);
console.log(`  app runs: ${appPaint.map((x) => x.toFixed(0)).join(', ')} ms (its start is the kernel's record: 10 ms ticks, rounded down)`);
console.log(`  minimal runs: ${minimalPaint.map((x) => x.toFixed(0)).join(', ')} ms`);
const appMb = median(appRss), minMb = median(minimalRss);
console.log(`memory ${SETTLE_MS} ms after the first paint, RSS summed over the process tree (median of ${RUNS}): app ${appMb.toFixed(0)} MB (backend left out), minimal WebKitGTK window ${minMb.toFixed(0)} MB, ratio ${(appMb / minMb).toFixed(2)}`);
printBridge();
console.log(execFileSync(join(binDir, 'quillmar-bench-args'), { encoding: 'utf8' }).trim());

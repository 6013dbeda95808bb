// Shell figures, printed (never judged): process start to the main page's first paint for the app and for the
// smallest WebKitGTK window with the same assets, the round trip of a synchronous command through the bridge,
// and the decoding of a 10 MB audioData argument.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

import { appBinary, binDir, launchApp, sleep } from '../tests/e2e/lib/app.mjs';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 5);
// QUILLMAR_BENCH_ONLY=bridge: one app start, the bridge figures only (round trip, 10 MB calls), for quick
// before/after comparisons of the bridge.
const BRIDGE_ONLY = process.env.QUILLMAR_BENCH_ONLY === 'bridge';
const BIG_RUNS = Number(process.env.QUILLMAR_BENCH_BIG_RUNS ?? 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil((p / 100) * xs.length) - 1)];

function processStartMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[19]);  // field 22 of stat
  const btime = Number(/btime (\d+)/.exec(readFileSync('/proc/stat', 'utf8'))[1]);
  const hz = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
  return (btime + ticks / hz) * 1000;
}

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
for (let i = 0; i < RUNS; i++) {
  const app = await launchApp();
  try {
    const start = processStartMs(app.pid);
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

const minimalPaint = [];
const minimalRss = [];
for (let i = 0; i < RUNS; i++) {
  const child = spawn(join(binDir, 'quillmar-bench-webview'), ['--stay'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (b) => (out += b));
  const deadline = Date.now() + 60000;
  while (!out.includes('\n') && Date.now() < deadline && child.exitCode === null) await sleep(20);
  minimalPaint.push(JSON.parse(out.trim().split('\n').at(-1)).start_to_paint_ms);
  await sleep(SETTLE_MS);
  minimalRss.push(treeRssMb(child.pid));
  child.kill('SIGTERM');
  await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  await sleep(100);
}

// Like with like: the app started as a user starts it (no automation session), its own start-up marks on standard
// output (QUILLMAR_START_TIMES=1), beside the bare window with the same page and the floor (the bare window with a
// one-line page).
const PHASES = ['main', 'context-built', 'app-built', 'main-window-created', 'page-committed', 'page-loaded', 'first-paint'];
async function startMarks(cmd, args, env, last) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, ...env } });
  let out = '';
  child.stdout.on('data', (b) => (out += b));
  const deadline = Date.now() + 60000;
  while (!last(out) && Date.now() < deadline && child.exitCode === null) await sleep(20);
  child.kill('SIGTERM');
  await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  await sleep(300);
  return out;
}
const plainApp = [];
for (let i = 0; i < RUNS; i++) {
  const out = await startMarks(appBinary, [], { QUILLMAR_START_TIMES: '1' }, (o) => o.includes('start-time first-paint'));
  const marks = Object.fromEntries([...out.matchAll(/^start-time (\S+) ([\d.]+)$/gm)].map((m) => [m[1], Number(m[2])]));
  if (marks['first-paint'] !== undefined) plainApp.push(marks);
}
const bareRun = async (args) => {
  const out = await startMarks(join(binDir, 'quillmar-bench-webview'), args, {}, (o) => o.includes('\n'));
  return JSON.parse(out.trim().split('\n').at(-1)).start_to_paint_ms;
};
const bare = [], floor = [];
for (let i = 0; i < RUNS; i++) {
  bare.push(await bareRun([]));
  floor.push(await bareRun(['--blank']));
}
if (plainApp.length > 0) {
  const appFirst = median(plainApp.map((m) => m['first-paint']));
  console.log(`first paint after process start, no automation (median of ${plainApp.length}): app ${appFirst.toFixed(0)} ms, bare window with the app's page ${median(bare).toFixed(0)} ms, floor (bare window, one-line page) ${median(floor).toFixed(0)} ms`);
  let before = 0;
  const steps = PHASES.filter((p) => plainApp.every((m) => m[p] !== undefined)).map((p) => {
    const at = median(plainApp.map((m) => m[p]));
    const step = `${p} ${at.toFixed(0)} ms (+${(at - before).toFixed(0)})`;
    before = at;
    return step;
  });
  console.log(`  app start-up marks (medians, ms since process start): ${steps.join(', ')}`);
} else {
  console.log('first paint after process start, no automation: the app printed no first paint');
}

const appMs = median(appPaint), minMs = median(minimalPaint);
console.log(`first paint after process start (median of ${RUNS}): app ${appMs.toFixed(0)} ms, minimal WebKitGTK window ${minMs.toFixed(0)} ms, ratio ${(appMs / minMs).toFixed(2)}`);
console.log(`  app runs: ${appPaint.map((x) => x.toFixed(0)).join(', ')} ms (automation session included in the app's start)`);
console.log(`  minimal runs: ${minimalPaint.map((x) => x.toFixed(0)).join(', ')} ms`);
const appMb = median(appRss), minMb = median(minimalRss);
console.log(`memory ${SETTLE_MS} ms after the first paint, RSS summed over the process tree (median of ${RUNS}): app ${appMb.toFixed(0)} MB (backend left out), minimal WebKitGTK window ${minMb.toFixed(0)} MB, ratio ${(appMb / minMb).toFixed(2)}`);
printBridge();
console.log(execFileSync(join(binDir, 'quillmar-bench-args'), { encoding: 'utf8' }).trim());

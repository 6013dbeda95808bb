// Shell figures, printed (never judged): process start to the main page's first paint for the app and for the
// smallest WebKitGTK window with the same assets, the round trip of a synchronous command through the bridge,
// and the decoding of a 10 MB audioData argument.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { binDir, launchApp, sleep } from '../tests/e2e/lib/app.mjs';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 5);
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

const paintProbe = `const done = arguments[0];
  const answer = () => {
    const paints = performance.getEntriesByType('paint');
    const first = paints.find((p) => p.name === 'first-contentful-paint') || paints.find((p) => p.name === 'first-paint');
    if (first) done({ origin: performance.timeOrigin, paint: first.startTime }); else setTimeout(answer, 20);
  };
  answer();`;

const appPaint = [];
let roundTrips = [];
let bigCall = null;
for (let i = 0; i < RUNS; i++) {
  const app = await launchApp();
  try {
    const start = processStartMs(app.pid);
    const p = await app.executeAsync(paintProbe);
    appPaint.push(p.origin + p.paint - start);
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
      // 10 MB of audio as the page sends it (a list of byte values); deviceIds left out so that nothing plays:
      // the answer is the decoder's, after audioData has been decoded.
      bigCall = await app.executeAsync(`const done = arguments[0];
        const bytes = new Uint8Array(10 * 1000 * 1000);
        for (let k = 0; k < bytes.length; k++) bytes[k] = (k * 7919) & 0xff;
        const audioData = Array.from(bytes);
        const t = performance.now();
        let ticks = 0;
        const timer = setInterval(() => ticks++, 10);
        window.__QUILLMAR_IPC__.invoke('play_audio_to_devices', { audioData }).then(
          () => ({ ok: true }), (e) => ({ ok: false, e: String(e) })).then((r) => {
            clearInterval(timer);
            done({ ms: performance.now() - t, answer: r.e || 'ok' });
          });`);
    }
  } finally {
    await app.quit();
  }
}

const minimalPaint = [];
for (let i = 0; i < RUNS; i++) {
  const out = execFileSync(join(binDir, 'quillmar-bench-webview'), { encoding: 'utf8', timeout: 60000 });
  minimalPaint.push(JSON.parse(out.trim().split('\n').at(-1)).start_to_paint_ms);
  await sleep(100);
}

const appMs = median(appPaint), minMs = median(minimalPaint);
console.log(`first paint after process start (median of ${RUNS}): app ${appMs.toFixed(0)} ms, minimal WebKitGTK window ${minMs.toFixed(0)} ms, ratio ${(appMs / minMs).toFixed(2)}`);
console.log(`  app runs: ${appPaint.map((x) => x.toFixed(0)).join(', ')} ms (automation session included in the app's start)`);
console.log(`  minimal runs: ${minimalPaint.map((x) => x.toFixed(0)).join(', ')} ms`);
console.log(`synchronous command round trip through the bridge (200 blocks of 20 calls, per call): median ${median(roundTrips).toFixed(3)} ms, p99 ${pct(roundTrips, 99).toFixed(3)} ms`);
if (bigCall) console.log(`audioData of 10 MB through the bridge (page to answer, decoded by the shell): ${bigCall.ms.toFixed(0)} ms — answer: ${bigCall.answer}`);
console.log(execFileSync(join(binDir, 'quillmar-bench-args'), { encoding: 'utf8' }).trim());

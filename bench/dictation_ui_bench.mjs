// Dictation through the interface, printed (never judged): from the release of the push-to-talk chord to the
// dictated text arriving in another application's text field, over the whole road (the pill window's recorder
// ends the take, upload, transcription and refinement by the backend, paste), for takes of a spoken sentence
// from a private PulseAudio source. "Beyond the fixed waits" leaves out the paste's 120 ms pause after
// activating the target window. Run through bench/dictation_ui_bench.sh.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { binDir, launchApp, sleep, waitUntil } from '../tests/e2e/lib/app.mjs';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 10);
const HOLD_MS = Number(process.env.QUILLMAR_BENCH_HOLD_MS ?? 5000);
const ACTIVATION_WAIT_MS = 120;
const SENTENCE = 'we are going to the park';
const xkeys = join(binDir, 'quillmar-xkeys');
const fixture = join(binDir, 'quillmar-text-field-fixture');
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const pick = (xs, q) => sorted(xs)[Math.min(xs.length - 1, Math.ceil(q * xs.length) - 1)];
const fmt = (xs) =>
  `median ${pick(xs, 0.5).toFixed(0)} ms, p95 ${pick(xs, 0.95).toFixed(0)} ms, min ${sorted(xs)[0].toFixed(0)}, max ${sorted(xs).at(-1).toFixed(0)} (n=${xs.length})`;
const read = (file) => {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return '';
  }
};

const dir = mkdtempSync(join(tmpdir(), 'qm-dictui-bench-'));
const wav = join(dir, 'sentence.wav');
execFileSync('espeak-ng', ['-v', 'en-us', '-w', wav, SENTENCE]);
const modules = [];
const load = (...args) => modules.push(execFileSync('pactl', ['load-module', ...args]).toString().trim());
load('module-null-sink', 'sink_name=qm_bench');
load('module-remap-source', 'master=qm_bench.monitor', 'source_name=qm_bench_in');
execFileSync('pactl', ['set-default-source', 'qm_bench_in']);
const speaker = spawn('sh', ['-c', `while true; do paplay -d qm_bench "${wav}"; sleep 0.3; done`], { stdio: 'ignore', detached: true });
const app = await launchApp({ env: { QUILLMAR_REAL_CAPTURE_DEVICES: '1' } });
try {
  // The same road as a user's: the readiness models from the readiness panel, the shortcut switched on.
  await waitUntil(() => app.execute(`return !!document.querySelector('nav a[href="/captures"]')`), { timeout: 60000, what: 'the routes' });
  await waitUntil(async () => {
    await app.execute(`window.history.pushState({}, '', '/settings/captures'); window.dispatchEvent(new PopStateEvent('popstate'));`);
    await sleep(250);
    return app.execute(`return !!document.getElementById('hotkeyEnabled')`);
  }, { timeout: 30000, what: 'the capture settings' });
  await app.execute(`document.getElementById('hotkeyEnabled').click()`);
  const panelButtons = `[...document.querySelectorAll('[data-testid="readiness-panel"] button')]`;
  await waitUntil(() => app.execute(`return ${panelButtons}.some((b) => b.textContent.includes('Download'))`), { timeout: 20000, what: 'the readiness panel' });
  for (let i = 0; i < 2; i++) {
    await waitUntil(() => app.execute(`return ${panelButtons}.some((b) => b.textContent.trim() === 'Download' && !b.disabled)`), { timeout: 30000 }).catch(() => null);
    await app.execute(`const b = ${panelButtons}.find((b) => b.textContent.trim() === 'Download' && !b.disabled); if (b) b.click();`);
    await sleep(500);
  }
  await waitUntil(() => app.execute(`return !document.querySelector('[data-testid="readiness-panel"]')`), { timeout: 120000, what: 'the models' });
  await app.execute(`window.__updated = 0; window.__QUILLMAR_IPC__.listen('capture:updated', () => window.__updated++);`);

  const times = [];
  const texts = [];
  for (let i = 0; i < RUNS; i++) {
    const out = join(dir, `text-${i}`);
    const stamp = join(dir, `stamp-${i}`);
    const field = spawn(fixture, [out, stamp], { stdio: ['ignore', 'pipe', 'ignore'] });
    try {
      await new Promise((res) => field.stdout.once('data', res));
      await sleep(500);
      execFileSync(xkeys, ['down', 'Control_R', 'down', 'Shift_R']);
      await sleep(HOLD_MS);
      // The helper prints when it sent the release's first key event.
      const released = Number(execFileSync(xkeys, ['up', 'Shift_R', 'up', 'Control_R'], { encoding: 'utf8' }));
      await waitUntil(() => read(stamp), { timeout: 180000, interval: 20, what: `the text of take ${i + 1}` });
      times.push(Number(read(stamp)) - released - ACTIVATION_WAIT_MS);
      texts.push(read(out));
      // Let the pill finish its Done display before the next take.
      await waitUntil(async () => (await app.execute('return window.__updated')) > i, { timeout: 30000 }).catch(() => null);
      await sleep(2500);
    } finally {
      field.kill('SIGTERM');
    }
  }
  const heard = texts.map((t) => SENTENCE.split(' ').filter((w) => t.toLowerCase().includes(w)).length);
  console.log(`chord release -> text in the field, beyond the fixed waits (${HOLD_MS} ms takes): ${fmt(times)}`);
  console.log(`sentence words heard per take (of 6): ${heard.join(' ')}`);
  console.log(`machine load while measuring (1 min average): ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}`);
} finally {
  await app.quit();
  process.kill(-speaker.pid, 'SIGTERM');
  for (const m of modules.reverse()) execFileSync('pactl', ['unload-module', m]);
  rmSync(dir, { recursive: true, force: true });
}

// Dictation figures, printed (never judged): from the chord's key event to dictate:start reaching the page, and
// from invoking paste_final_text to the text arriving in another application's text field, beyond the fixed
// 120 ms wait after activation (the 400 ms wait comes after the text has arrived).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { binDir, launchApp, sleep, waitUntil } from '../tests/e2e/lib/app.mjs';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 10);
const xkeys = join(binDir, 'quillmar-xkeys');
const fixture = join(binDir, 'quillmar-text-field-fixture');
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, min ${sorted(xs)[0].toFixed(1)}, max ${sorted(xs).at(-1).toFixed(1)} (n=${xs.length})`;

const app = await launchApp();
try {
  // Chord to page: the page notes the wall-clock time at which each dictate:start arrives.
  await app.executeAsync(`const done = arguments[0];
    window.__starts = []; window.__stops = 0;
    window.__QUILLMAR_IPC__.listen('dictate:start', () => window.__starts.push(Date.now()))
      .then(() => window.__QUILLMAR_IPC__.listen('dictate:stop', () => window.__stops++)).then(() => done(true));`);
  await app.invoke('enable_hotkey', { pushToTalk: ['ControlRight', 'ShiftRight'], toggleToTalk: ['ControlRight', 'ShiftRight', 'Space'] });
  const chord = [];
  for (let i = 0; i < RUNS; i++) {
    execFileSync(xkeys, ['down', 'Control_R']);
    // The key event that completes the chord; the helper prints when it sent it.
    const t0 = Number(execFileSync(xkeys, ['down', 'Shift_R'], { encoding: 'utf8' }));
    const arrived = await waitUntil(async () => (await app.execute('return window.__starts;')).length > i && app.execute('return window.__starts;'), { interval: 5 });
    chord.push(arrived[i] - t0);
    execFileSync(xkeys, ['up', 'Shift_R', 'up', 'Control_R']);
    await waitUntil(async () => (await app.execute('return window.__stops;')) > i, { interval: 5 });
    await sleep(50);
  }
  await app.invoke('disable_hotkey');
  console.log(`chord key event -> dictate:start in the page: ${fmt(chord)}`);

  // Paste: the fixture notes the wall-clock time at which its text changes.
  const dir = mkdtempSync(join(tmpdir(), 'qm-bench-'));
  const field = spawn(fixture, [join(dir, 'text'), join(dir, 'stamp')], { stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((r) => field.stdout.once('data', r));
  const activePid = () => {
    try {
      const id = execFileSync('xdotool', ['getactivewindow'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      return Number(execFileSync('xdotool', ['getwindowpid', id.trim()], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
    } catch {
      return 0;
    }
  };
  await waitUntil(() => activePid() === field.pid, { what: 'the text field to be managed and focused' });
  const paste = [];
  const total = [];
  try {
    for (let i = 0; i < RUNS; i++) {
      const text = `words ${i}`;
      const t0 = Date.now();
      const r = await app.invoke('paste_final_text', { text, focus: { pid: field.pid, bundle_id: 'quillmar-text-field-fixture', role: null } });
      const t1 = Date.now();
      if (!r.ok || r.value !== true) throw new Error(`paste failed: ${JSON.stringify(r)}`);
      await waitUntil(() => existsSync(join(dir, 'text')) && readFileSync(join(dir, 'text'), 'utf8').endsWith(text), { interval: 5 });
      const stamp = Number(readFileSync(join(dir, 'stamp'), 'utf8'));
      paste.push(stamp - t0 - 120);
      total.push(t1 - t0 - 520);
    }
  } finally {
    field.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  }
  console.log(`paste_final_text -> text in the field, beyond the 120 ms wait: ${fmt(paste)}`);
  console.log(`paste_final_text answer, beyond the 120 + 400 ms waits: ${fmt(total)}`);
} finally {
  await app.quit();
}

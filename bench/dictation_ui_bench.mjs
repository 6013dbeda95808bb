// Dictation through the interface, printed (never judged), on the real app with the push-to-talk chord held by
// XTest over a GTK text field, from a private PulseAudio source. Two series:
// - audio: a time-coded signal (quillmar-timecode) sounds in the microphone the whole time; each stored capture is
//   decoded back to the times its samples sounded: when the first kept sound came after the press, how much was
//   inserted or dropped inside the take, and how much of the end before the release is missing;
// - speech: a sentence starts as the chord goes down; from the release to the text arriving in the field, with the
//   time of each stage (the pill's page logs them when the trace is on), and the sentence's words heard; once on a
//   quiet machine, once while two agents each transcribe 5 minutes of speech through the backend's /transcribe.
// Takes last 3 to 5 s. Run through bench/dictation_ui_bench.sh.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { binDir, launchApp, sleep, waitUntil } from '../tests/e2e/lib/app.mjs';
import { activePid, armDictation } from '../tests/e2e/lib/desktop.mjs';
import { wavHead } from '../web/e2e/tone-wav.mjs';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 10);
const HOLDS = [3000, 4000, 5000];
const ACTIVATION_WAIT_MS = 120;
const SENTENCE = 'we are going to the park';
const LONG_SECONDS = 300;
const RATE = 16000;
const BLOCK = RATE / 100;
const BACKEND = 'http://127.0.0.1:17493';
const xkeys = join(binDir, 'quillmar-xkeys');
const fixture = join(binDir, 'quillmar-text-field-fixture');
const timecode = join(binDir, 'quillmar-timecode');

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const pick = (xs, q) => sorted(xs)[Math.min(xs.length - 1, Math.max(0, Math.ceil(q * xs.length) - 1))];
const fmt = (xs) =>
  xs.length === 0
    ? 'no figures'
    : `median ${pick(xs, 0.5).toFixed(0)} ms, p95 ${pick(xs, 0.95).toFixed(0)} ms, min ${sorted(xs)[0].toFixed(0)}, max ${sorted(xs).at(-1).toFixed(0)} (n=${xs.length})`;
const read = (file) => {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return '';
  }
};

// ---- the time code: the same hash as quillmar-timecode ----
function codeSample(n) {
  let h = Math.imul(n, 0x9e3779b1) >>> 0;
  h = (h ^ (h >>> 15)) >>> 0;
  h = Math.imul(h, 0x85ebca77) >>> 0;
  h = (h ^ (h >>> 13)) >>> 0;
  h = Math.imul(h, 0xc2b2ae3d) >>> 0;
  h = (h ^ (h >>> 16)) >>> 0;
  return Math.trunc(((h & 0xffff) - 32768) / 4);
}
const reference = new Map();
const referenceAt = (n) => {
  let v = reference.get(n);
  if (v === undefined) reference.set(n, (v = codeSample(n)));
  return v;
};

/** Samples of a 16-bit mono WAV. */
function wavSamples(bytes) {
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'data') {
      const out = new Int16Array(size / 2);
      for (let i = 0; i < out.length; i++) out[i] = bytes.readInt16LE(at + 8 + 2 * i);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return new Int16Array(0);
}

const WINDOW = 480;
/** The time-code index that the take's samples at `pos` were played from, searched in [lo, hi]; null when no match. */
function locate(take, pos, lo, hi) {
  let energy = 0;
  for (let i = 0; i < WINDOW; i++) energy += take[pos + i] * take[pos + i];
  if (energy === 0) return null;
  let best = -1;
  let bestN = null;
  for (let n = Math.max(0, lo); n <= hi; n++) {
    let dot = 0;
    let ref = 0;
    for (let i = 0; i < WINDOW; i++) {
      const r = referenceAt(n + i);
      dot += take[pos + i] * r;
      ref += r * r;
    }
    const score = dot / Math.sqrt(energy * ref);
    if (score > best) {
      best = score;
      bestN = n;
    }
  }
  return best > 0.3 ? bestN : null;
}

/** Where a take's samples came from in the time code, against the press and the release. */
function analyse(take, blocks, pressed, released) {
  const timeOf = (n) => {
    const t = blocks.get(Math.floor(n / BLOCK));
    return t === undefined ? null : t + ((n % BLOCK) * 1000) / RATE;
  };
  let guess = null;
  for (const [k, t] of blocks) if (t <= pressed) guess = k * BLOCK + Math.round(((pressed - t) * RATE) / 1000);
  if (guess === null || take.length < WINDOW * 2) return null;
  const first = locate(take, 0, guess - RATE / 2, guess + RATE * 2);
  if (first === null) return null;
  // Every 100 ms along the take: when the sound kept there was played, against when it would have been had nothing
  // been inserted or dropped since the start. Played times, not code positions: a player that stalls under load
  // plays its next block later, which is not the app's doing.
  const start = timeOf(first);
  let inserted = 0;
  let dropped = 0;
  let expectedShift = 0;
  let unmatched = 0;
  let prev = 0;
  for (let pos = RATE / 10; pos + WINDOW <= take.length; pos += RATE / 10) {
    const expected = first + pos + expectedShift;
    let found = locate(take, pos, expected - 80, expected + 80);
    if (found === null) found = locate(take, pos, expected - RATE, expected + RATE);
    if (found === null || timeOf(found) === null) {
      unmatched += 100;
      continue;
    }
    expectedShift = found - first - pos;
    const drift = timeOf(found) - (start + (pos * 1000) / RATE);
    if (drift < prev - 5) inserted += prev - drift;
    else if (drift > prev + 5) dropped += drift - prev;
    if (Math.abs(drift - prev) > 5) prev = drift;
  }
  const lastPos = take.length - WINDOW;
  const last = locate(take, lastPos, first + lastPos + expectedShift - RATE, first + lastPos + expectedShift + RATE);
  const end = last === null ? null : timeOf(last + WINDOW);
  return {
    startOffset: start - pressed,
    inserted,
    unmatched,
    dropped,
    endLost: end === null ? null : released - end,
    seconds: take.length / RATE,
  };
}

async function newestCapture() {
  const r = await fetch(`${BACKEND}/captures?limit=1`);
  const list = await r.json();
  return { total: list.total, item: list.items?.[0] ?? null };
}

// ---- the desktop ----
const dir = mkdtempSync(join(tmpdir(), 'qm-dictui-bench-'));
const wav = join(dir, 'sentence.wav');
execFileSync('espeak-ng', ['-v', 'en-us', '-w', wav, SENTENCE]);
const modules = [];
const load = (...args) => modules.push(execFileSync('pactl', ['load-module', ...args]).toString().trim());
load('module-null-sink', 'sink_name=qm_bench');
load('module-remap-source', 'master=qm_bench.monitor', 'source_name=qm_bench_in');
execFileSync('pactl', ['set-default-source', 'qm_bench_in']);
const app = await launchApp({ env: { QUILLMAR_REAL_CAPTURE_DEVICES: '1', QUILLMAR_WEB_CONSOLE: '1' } });
const children = [];

/** A text field of its own with the focus; the chord goes down, `during` runs, the chord comes up after `hold`. */
async function take(i, hold, during) {
  const out = join(dir, `text-${i}`);
  const stamp = join(dir, `stamp-${i}`);
  const field = spawn(fixture, [out, stamp], { stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((res) => field.stdout.once('data', res));
  await waitUntil(() => activePid() === field.pid, { what: `the field of take ${i + 1} to have the focus` });
  await sleep(200);
  const before = (await newestCapture()).total;
  // The helper prints when it sent the first key event.
  const pressed = Number(execFileSync(xkeys, ['down', 'Control_R', 'down', 'Shift_R'], { encoding: 'utf8' }));
  during?.();
  await sleep(Math.max(0, hold - (Date.now() - pressed)));
  const released = Number(execFileSync(xkeys, ['up', 'Shift_R', 'up', 'Control_R'], { encoding: 'utf8' }));
  return { field, out, stamp, pressed, released, before };
}

async function settle(t) {
  await waitUntil(async () => (await newestCapture()).total > t.before, { timeout: 60000, what: 'the capture' }).catch(() => null);
  // Let the pill finish its Done display before the next take.
  await sleep(3200);
  t.field.kill('SIGTERM');
}

/** The pill page's stages (event dictate:trace, sent while the trace is on) from `ms` on, first of each. */
async function traceSince(ms) {
  const stages = {};
  for (const e of await app.events('dictate:trace')) {
    const { stage, at } = e.payload ?? {};
    if (stage && at >= ms && stages[stage] === undefined) stages[stage] = at;
  }
  return stages;
}

/** `RUNS` takes of the sentence, each pressed over its own field: release -> text, the stages, the words heard. */
async function speechSeries(base) {
  const times = [];
  const heard = [];
  const stageRows = [];
  for (let i = 0; i < RUNS; i++) {
    const hold = HOLDS[i % HOLDS.length];
    const t = await take(base + i, hold, () => {
      children.push(spawn('paplay', ['-d', 'qm_bench', wav], { stdio: 'ignore' }));
    });
    await waitUntil(() => read(t.stamp), { timeout: 60000, interval: 20, what: `the text of take ${i + 1}` }).catch(() => null);
    const arrived = Number(read(t.stamp));
    const text = read(t.out);
    if (arrived) times.push(arrived - t.released);
    heard.push(SENTENCE.split(' ').filter((w) => text.toLowerCase().split(/\W+/).includes(w)).length);
    const s = await traceSince(t.released - 50);
    stageRows.push({ released: t.released, arrived, ...s });
    await settle(t);
  }
  return { times, heard, stageRows };
}

function printSpeech(title, { times, heard, stageRows }) {
  console.log(`${title} (${HOLDS.map((h) => h / 1000).join('/')} s takes):`);
  console.log(`  chord release -> text in the field: ${fmt(times)}`);
  console.log(`  the same beyond the paste's fixed ${ACTIVATION_WAIT_MS} ms wait: ${fmt(times.map((x) => x - ACTIVATION_WAIT_MS))}`);
  const stage = (from, to) => stageRows.filter((r) => r[from] && r[to]).map((r) => r[to] - r[from]);
  const withSession = stageRows.filter((r) => r['upload-with-session']).length;
  const up = stageRows.map((r) => ({ ...r, upload: r['upload-with-session'] ?? r.upload }));
  const upStage = (from, to) => up.filter((r) => r[from] && r[to]).map((r) => r[to] - r[from]);
  console.log(`  stages (median ms): release -> dictate:stop in the pill ${pick(stage('released', 'stop'), 0.5) ?? '-'}; ` +
    `-> take read and encoded ${pick(stage('stop', 'recorded'), 0.5) ?? '-'}; ` +
    `-> upload sent ${pick(upStage('recorded', 'upload'), 0.5) ?? '-'}; ` +
    `-> capture transcribed and stored ${pick(upStage('upload', 'created'), 0.5) ?? '-'}; ` +
    `-> refined ${pick(stage('created', 'refined'), 0.5) ?? '-'}; ` +
    `-> paste asked ${pick(stage('refined', 'paste'), 0.5) ?? '-'}; ` +
    `-> text in the field ${pick(stage('paste', 'arrived'), 0.5) ?? '-'}`);
  console.log(`  takes transcribed while recorded: ${withSession} of ${stageRows.length}`);
  console.log(`  sentence words heard per take (of 6): ${heard.join(' ')}`);
}

/** A WAV of `seconds` of the sentence said again and again (the espeak-ng file's own format, 16-bit mono). */
function longSpeech(seconds) {
  const bytes = readFileSync(wav);
  const rate = bytes.readUInt32LE(24);
  const once = wavSamples(bytes);
  const total = seconds * rate;
  const data = Buffer.alloc(total * 2);
  for (let i = 0; i < total; i++) data.writeInt16LE(once[i % once.length], 2 * i);
  return Buffer.concat([wavHead(total, rate), data]);
}

/** `count` agents each transcribing a long file through the backend's /transcribe, again as soon as it ends. */
function startLongTranscriptions(count) {
  const file = new Blob([longSpeech(LONG_SECONDS)], { type: 'audio/wav' });
  const runs = { done: 0, failed: 0, running: 0, seconds: [] };
  let stopped = false;
  const agent = async () => {
    while (!stopped) {
      const form = new FormData();
      form.append('file', file, 'long.wav');
      const start = Date.now();
      runs.running++;
      try {
        const r = await fetch(`${BACKEND}/transcribe`, { method: 'POST', body: form });
        await r.text();
        if (r.ok) {
          runs.done++;
          runs.seconds.push((Date.now() - start) / 1000);
        } else runs.failed++;
      } catch {
        runs.failed++;
      } finally {
        runs.running--;
      }
    }
  };
  const loops = Array.from({ length: count }, agent);
  return {
    stop: async () => {
      stopped = true;
      // The ones still running are left to end on their own: waiting for them adds nothing to the figures.
      const running = runs.running;
      await Promise.race([Promise.all(loops), sleep(1000)]);
      return { ...runs, running };
    },
  };
}

try {
  await waitUntil(() => app.execute(`return !!document.querySelector('nav a[href="/captures"]')`), { timeout: 60000, what: 'the routes' });
  await armDictation(app);
  // The main page is where a user leaves the app while dictating elsewhere.
  await app.execute(`localStorage.setItem('quillmar.traceDictation', '1'); window.history.pushState({}, '', '/'); window.dispatchEvent(new PopStateEvent('popstate'));`);

  // ---- audio series ----
  const blocks = new Map();
  const player = spawn(timecode, ['qm_bench'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(player);
  let rest = '';
  player.stdout.on('data', (d) => {
    const lines = (rest + d.toString()).split('\n');
    rest = lines.pop();
    for (const l of lines) {
      const [k, t] = l.split(' ').map(Number);
      blocks.set(k, t);
    }
  });
  await sleep(1500);
  const audio = [];
  for (let i = 0; i < RUNS; i++) {
    const hold = HOLDS[i % HOLDS.length];
    const t = await take(i, hold);
    await settle(t);
    const { item } = await newestCapture();
    const bytes = item ? Buffer.from(await (await fetch(`${BACKEND}/captures/${item.id}/audio`)).arrayBuffer()) : Buffer.alloc(0);
    const result = analyse(wavSamples(bytes), blocks, t.pressed, t.released);
    audio.push({ hold: t.released - t.pressed, result });
  }
  player.kill('SIGTERM');

  // ---- speech series: quiet, then with two agents' long transcriptions running beside it ----
  await app.record('dictate:trace');
  const quiet = await speechSeries(RUNS);
  const agents = startLongTranscriptions(2);
  // Both are decoding before the first take.
  await sleep(3000);
  const loaded = await speechSeries(2 * RUNS);
  const agentRuns = await agents.stop();

  // ---- figures ----
  const ok = audio.filter((a) => a.result);
  console.log(`audio series: ${ok.length} of ${audio.length} takes decoded`);
  console.log(`  start offset (first kept sound after the press): ${fmt(ok.map((a) => a.result.startOffset))}`);
  console.log(`  gaps inserted per take (ms): ${ok.map((a) => a.result.inserted.toFixed(0)).join(' ')}`);
  console.log(`  audio dropped inside the take per take (ms): ${ok.map((a) => a.result.dropped.toFixed(0)).join(' ')}`);
  console.log(`  stretches without the time code per take (ms; the player starved under load, or silence): ${ok.map((a) => a.result.unmatched).join(' ')}`);
  console.log(`  end lost (release minus the last kept sound): ${fmt(ok.filter((a) => a.result.endLost !== null).map((a) => a.result.endLost))}`);
  console.log(`  stored length minus hold (ms): ${ok.map((a) => (a.result.seconds * 1000 - a.hold).toFixed(0)).join(' ')}`);
  printSpeech('speech series, quiet machine', quiet);
  printSpeech(`speech series, two agents transcribing ${LONG_SECONDS} s of speech each through /transcribe meanwhile`, loaded);
  console.log(`  the agents' transcriptions: ${agentRuns.done} answered (${agentRuns.seconds.map((x) => x.toFixed(0)).join(', ')} s each), ${agentRuns.failed} failed, ${agentRuns.running} still running at the end`);
  console.log(`machine load while measuring (1 min average): ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}`);
} finally {
  for (const c of children) {
    try {
      c.kill('SIGTERM');
    } catch {
      // already gone
    }
  }
  await app.quit();
  for (const m of modules.reverse()) execFileSync('pactl', ['unload-module', m]);
  rmSync(dir, { recursive: true, force: true });
}

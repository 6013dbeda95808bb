// Idle CPU of the real app per screen, printed: each screen is opened as a user would (clicked through the sidebar
// and the settings tabs with the driver's pointer), left to come to rest, then left alone for 10 s while the CPU
// time of the app's processes is read, to the ns, from each process's CPU clock (every thread it ever had): the
// shell, WebKit's web and network processes and the backend.
// Then the page is reloaded on that screen and measured again with no input at all (nothing woken by a click).
// Coming to rest: at least 3 s, then until the whole tree has stayed within the goal for 3 s in a row, at most 30 s.
// Opening a screen or loading the page ends with a collection by the page's script engine, at a moment its own
// timers choose (2-12 s later): that is the opening's work, not the screen's at rest. How long each screen took to
// come to rest is printed; work that never stops keeps a screen from coming to rest, which is marked, and the
// screen is measured all the same. The goal is at most 3 % of one core in every window on every screen, the whole
// tree together, and at most 0.2 % for the backend alone: judged on each screen's worst window, printed beside the
// median; a screen above it is marked, the run never fails on it.
// QUILLMAR_BENCH_ROUNDS rounds (default 3) over all screens, each printed with the load it ran under (the load
// average and the processor time the machine's other processes used on the measured cores). QUILLMAR_BENCH_CPUS
// (or --cpus=LIST, a taskset list) puts the driver, the app and everything they start on those cores;
// QUILLMAR_BENCH_NICE (or --nice=N) runs them at that priority. Seeded like
// a user's first hour: three voices, six generations, three stories, two captures. Run through
// bench/idle_cpu_bench.sh (private display, PulseAudio and network namespace).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { binDir, launchApp, sleep, waitUntil } from '../tests/e2e/lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS } from '../tests/e2e/lib/backend.mjs';
import { cpuClock, describeLoad, loadMeter, median, pinToBenchCpus, processTree } from './lib/rounds.mjs';

const MEASURE_MS = Number(process.env.QUILLMAR_BENCH_IDLE_MS ?? 10000);
const SETTLE_MS = Number(process.env.QUILLMAR_BENCH_SETTLE_MS ?? 3000);
const SETTLE_MAX_MS = Number(process.env.QUILLMAR_BENCH_SETTLE_MAX_MS ?? 30000);
const QUIET_SECONDS = 3;
const ROUNDS = Math.max(1, Number(process.env.QUILLMAR_BENCH_ROUNDS ?? 3));
// QUILLMAR_BENCH_VERBOSE=1 prints every measurement as it is taken, by process group and busiest threads, with its
// start and end (ms since the epoch, to line up with a per-thread trace).
const VERBOSE = !!process.env.QUILLMAR_BENCH_VERBOSE;
const GOAL_PERCENT = 3;
const BACKEND_GOAL_PERCENT = 0.2;
const pinned = pinToBenchCpus();
const clock = cpuClock(binDir);

// Screens in sidebar order; `link` is what a user clicks, `shown` what tells the screen is drawn, `reload` whether
// the screen survives a reload (a paused player bar does not).
const ALL_SCREENS = [
  { name: 'Generate', link: 'aside nav a[data-nav-id=main]', shown: '[data-testid=generate-box]' },
  { name: 'Generate, player bar paused', link: null, shown: '[data-testid=audio-player]', reload: false },
  { name: 'Stories', link: 'aside nav a[data-nav-id=stories]', shown: 'main' },
  { name: 'Captures', link: 'aside nav a[data-nav-id=captures]', shown: 'main' },
  { name: 'Voices', link: 'aside nav a[data-nav-id=voices]', shown: '[data-testid=voices-tab]' },
  { name: 'Effects', link: 'aside nav a[data-nav-id=effects]', shown: 'main' },
  { name: 'Models', link: 'aside nav a[data-nav-id=models]', shown: 'main' },
  { name: 'Settings: General', link: 'aside nav a[data-nav-id=settings]', shown: 'main' },
  { name: 'Settings: Generation', link: 'a[href="/settings/generation"]', shown: 'main' },
  { name: 'Settings: Captures', link: 'a[href="/settings/captures"]', shown: '[data-testid=pill-preview]' },
  { name: 'Settings: MCP', link: 'a[href="/settings/mcp"]', shown: 'main' },
  { name: 'Settings: GPU', link: 'a[href="/settings/gpu"]', shown: 'main' },
  { name: 'Settings: Logs', link: 'a[href="/settings/logs"]', shown: 'main' },
  { name: 'Settings: Changelog', link: 'a[href="/settings/changelog"]', shown: 'main' },
  { name: 'Settings: About', link: 'a[href="/settings/about"]', shown: 'main' },
];
// QUILLMAR_BENCH_SCREENS="Stories,Settings: Captures" opens and measures only those screens.
const ONLY = (process.env.QUILLMAR_BENCH_SCREENS ?? '').split(',').map((n) => n.trim()).filter(Boolean);
const SCREENS = ONLY.length ? ALL_SCREENS.filter((s) => ONLY.includes(s.name)) : ALL_SCREENS;
if (SCREENS.length === 0) throw new Error(`no screen named ${ONLY.join(', ')}`);

// Audio streams the app has open on the sound server and how many of them play (a running Web Audio output plays
// silence all the time).
function audioStreams() {
  try {
    const text = execFileSync('pactl', ['list', 'sink-inputs'], { encoding: 'utf8' });
    const open = (text.match(/^Sink Input #/gm) ?? []).length;
    const corked = (text.match(/^\s*Corked: yes/gm) ?? []).length;
    return { open, playing: open - corked };
  } catch {
    return { open: NaN, playing: NaN };
  }
}

async function api(path, body, method = body === undefined ? 'GET' : 'POST') {
  const res = await fetch(ADDRESS + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
  return res.json();
}

/** Context switches of every thread of a process so far: each one is a wake-up (or a preemption). */
function switches(pid) {
  let n = 0;
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const status = readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) n += Number(m[1]);
    }
  } catch {
    /* ended meanwhile */
  }
  return n;
}

/**
 * Processor time (ns) each thread of the app's processes has used so far, by "group/thread name/id": what pins a
 * window's excess to a thread (the web process's main thread is script, layout and paint; "HeapHelper" and
 * "Collector Thread" are its garbage collector; "JITWorker" compiles script).
 */
function threadTimes(procs) {
  const out = new Map();
  for (const [pid, p] of procs) {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue; // ended meanwhile
    }
    for (const tid of tasks) {
      try {
        const ns = Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
        const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
        out.set(`${groupOf(p.name)}/${name}/${tid}`, ns);
      } catch {
        /* ended meanwhile */
      }
    }
  }
  return out;
}

/** The threads that used the most between two readings, as "group/thread/id ms" (a thread started meanwhile counts whole). */
function topThreads(before, after, n = 5) {
  return [...after]
    .map(([key, ns]) => [key, ns - (before.get(key) ?? 0)])
    .sort((a, b) => b[1] - a[1])
    .slice(0, n)
    .map(([key, ns]) => `${key} ${(ns / 1e6).toFixed(0)} ms`);
}

/** The app and every process below it, by id: { name, ns } (the processor time each has used so far). */
async function tree(root) {
  const procs = processTree(root);
  const ns = await clock.read(procs.keys());
  const out = new Map();
  [...procs].forEach(([pid, p], i) => {
    if (ns[i] >= 0) out.set(pid, { name: p.name, ns: ns[i] });
  });
  return out;
}

const GROUPS = { quillmar: 'shell', WebKitWebProcess: 'web', WebKitNetworkProcess: 'network', 'quillmar-server': 'backend' };
// The kernel keeps the first 15 characters of a process's name ("WebKitWebProces").
const groupOf = (name) => Object.entries(GROUPS).find(([full]) => full.slice(0, 15) === name)?.[1] ?? 'other';

const backendPid = (procs) => [...procs].find(([, s]) => groupOf(s.name) === 'backend')?.[0];

/**
 * Processor time (ns) used per process group between two readings of the tree: a process started meanwhile
 * counts whole; one that ended meanwhile is not seen.
 */
function usedByGroup(before, after) {
  const used = { shell: 0, web: 0, network: 0, backend: 0, other: 0 };
  for (const [pid, s] of after) {
    const was = before.get(pid);
    used[groupOf(s.name)] += was && was.name === s.name ? s.ns - was.ns : s.ns;
  }
  return used;
}
const sumOf = (used) => Object.values(used).reduce((x, y) => x + y, 0);

/** Percent of one core per process group over `ms`, the whole tree's, and the backend's wake-ups a second. */
async function measure(root, ms) {
  const threadsBefore = threadTimes(processTree(root));
  const before = await tree(root);
  const backend = backendPid(before);
  const woken = backend ? switches(backend) : 0;
  const t0 = performance.now();
  const from = Date.now();
  await sleep(ms);
  const after = await tree(root);
  const seconds = (performance.now() - t0) / 1000;
  const threads = topThreads(threadsBefore, threadTimes(processTree(root)));
  const wakes = backend ? (switches(backend) - woken) / seconds : NaN;
  const used = usedByGroup(before, after);
  for (const k of Object.keys(used)) used[k] = (100 * used[k]) / 1e9 / seconds;
  const whole = sumOf(used);
  return { ...used, whole, wakes, streams: audioStreams().playing, from, to: Date.now(), threads };
}

/**
 * Waits until the screen is at rest: SETTLE_MS, then until the whole tree has used at most the goal in each of
 * QUIET_SECONDS seconds in a row, or SETTLE_MAX_MS in all. Returns the seconds waited and whether it came to rest.
 */
async function comeToRest(root) {
  const t0 = performance.now();
  await sleep(SETTLE_MS);
  let quiet = 0;
  while (quiet < QUIET_SECONDS && performance.now() - t0 < SETTLE_MAX_MS) {
    const before = await tree(root);
    const t = performance.now();
    await sleep(1000);
    const percent = (100 * sumOf(usedByGroup(before, await tree(root)))) / 1e9 / ((performance.now() - t) / 1000);
    quiet = percent <= GOAL_PERCENT ? quiet + 1 : 0;
  }
  return { rest: (performance.now() - t0) / 1000, resting: quiet >= QUIET_SECONDS };
}

/** The screen's figures over MEASURE_MS once it is at rest, with how long that took and whether it came to rest. */
async function measureAtRest(root) {
  const settled = await comeToRest(root);
  return { ...(await measure(root, MEASURE_MS)), ...settled };
}

const shown = (app, css) =>
  waitUntil(() => app.execute('return !!document.querySelector(arguments[0])', css).catch(() => false), {
    timeout: 30000,
    what: css,
  });

async function seed(app) {
  const voices = [];
  for (const name of ['Ada', 'Brook', 'Cyril']) voices.push((await api('/profiles', { name, language: 'en' })).id);
  const generations = [];
  for (let i = 0; i < 6; i++) {
    const text = `Sentence number ${i + 1}, spoken for the idle benchmark.`;
    generations.push((await api('/generate', { profile_id: voices[i % 3], text, language: 'en' })).id);
  }
  await waitUntil(
    async () => (await Promise.all(generations.map((id) => api(`/history/${id}`)))).every((g) => g.status === 'completed'),
    { timeout: 120000, interval: 500, what: 'the six generations' },
  );
  for (let s = 0; s < 3; s++) {
    const story = await api('/stories', { name: `Story ${s + 1}` });
    for (const id of generations.slice(s * 2, s * 2 + 2)) await api(`/stories/${story.id}/items`, { generation_id: id });
  }
  // Captures: a spoken sentence transcribed by the backend; without its speech model there are none.
  const dir = mkdtempSync(join(tmpdir(), 'qm-idle-bench-'));
  let captures = 0;
  try {
    const wav = join(dir, 'take.wav');
    execFileSync('espeak-ng', ['-v', 'en-us', '-w', wav, 'we are going to the park']);
    for (let i = 0; i < 2; i++) {
      const form = new FormData();
      form.append('file', new Blob([readFileSync(wav)], { type: 'audio/wav' }), 'take.wav');
      form.append('source', 'recording');
      const res = await fetch(`${ADDRESS}/captures`, { method: 'POST', body: form });
      if (res.ok) captures++;
      else console.log(`(capture not stored: ${res.status} ${(await res.text()).slice(0, 120)})`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  return { voices: voices.length, generations: generations.length, stories: 3, captures };
}

function printTable(loads, clicked, reloaded) {
  const pad = (v, n) => String(v).padEnd(n);
  const pc = (v) => (Number.isNaN(v) ? '-' : `${v.toFixed(2)} %`).padStart(9);
  const num = (v) => (Number.isNaN(v) ? '-' : v.toFixed(1)).padStart(9);
  const mid = (list, key) => median(list.map((m) => m[key]));
  const worstOf = (list, key) => (list.length ? Math.max(...list.map((m) => m[key])) : NaN);
  // Rounds in which an audio output was playing (silence included) while measured.
  const playing = (list) => (list.length ? `${list.filter((m) => m.streams > 0).length} of ${list.length}` : '-');
  console.log(`\n${loads.length} of ${ROUNDS} rounds, % of one core: the median of the rounds' windows and the worst window`);
  loads.forEach((l, i) => console.log(`  round ${i + 1}: ${describeLoad(l)}`));
  const head = ['whole', 'worst', 'shell', 'web', 'network', 'backend', 'worst', 'wakes/s', 'rest s'].map((h) => h.padStart(9)).join('');
  console.log(
    `${pad('screen (clicked into)', 28)}${head}  |${['reloaded', 'worst', 'backend', 'worst', 'rest s'].map((h) => h.padStart(9)).join('')}` +
      '   audio playing',
  );
  const over = [];
  for (const screen of SCREENS) {
    const c = clicked.get(screen.name);
    const r = reloaded.get(screen.name);
    const all = [...c, ...r];
    // Judged on the worst window, clicked into or reloaded.
    const marks = [];
    if (worstOf(all, 'whole') > GOAL_PERCENT) marks.push(`whole over ${GOAL_PERCENT} %`);
    if (worstOf(all, 'backend') > BACKEND_GOAL_PERCENT) marks.push(`backend over ${BACKEND_GOAL_PERCENT} %`);
    const restless = all.filter((m) => !m.resting).length;
    if (restless) marks.push(`not at rest after ${SETTLE_MAX_MS / 1000} s in ${restless} of ${all.length} windows`);
    if (marks.length) over.push(screen.name);
    const cells = [mid(c, 'whole'), worstOf(c, 'whole'), mid(c, 'shell'), mid(c, 'web'), mid(c, 'network'),
      mid(c, 'backend'), worstOf(c, 'backend')].map(pc).join('');
    const rCells = [mid(r, 'whole'), worstOf(r, 'whole'), mid(r, 'backend'), worstOf(r, 'backend')].map(pc).join('');
    console.log(
      `${pad(screen.name, 28)}${cells}${num(mid(c, 'wakes'))}${num(mid(c, 'rest'))}  |${rCells}${num(mid(r, 'rest'))}` +
        `   ${playing(c)} / ${playing(r)}` +
        (marks.length ? `   ${marks.join(', ')}` : ''),
    );
  }
  // Every window measured so far: a collection later than the rest lands in a single window.
  const windows = [...clicked.values(), ...reloaded.values()].flat().map((m) => m.whole);
  const mean = windows.reduce((x, y) => x + y, 0) / Math.max(1, windows.length);
  console.log(
    `all ${windows.length} windows: mean ${mean.toFixed(2)} %, worst ${Math.max(...windows).toFixed(2)} %, ` +
      `${windows.filter((w) => w > GOAL_PERCENT).length} over ${GOAL_PERCENT} %`,
  );
  console.log(
    over.length
      ? `over the goal: ${over.join('; ')} (goal, in every window: whole tree <= ${GOAL_PERCENT} %, backend <= ${BACKEND_GOAL_PERCENT} %)`
      : `every window of every screen within the goal (whole tree <= ${GOAL_PERCENT} %, backend <= ${BACKEND_GOAL_PERCENT} %)`,
  );
}

/**
 * Every window when verbose; otherwise a window over the goal, as it happens, with the threads that used the most
 * in it: a rare burst does not come back when the screen is measured again, so this is the one chance to see it.
 */
function tell(what, m) {
  if (VERBOSE) console.log(`${what}: ${JSON.stringify(m)}`);
  else if (m.whole > GOAL_PERCENT) console.log(`${what}: ${m.whole.toFixed(2)} % over the goal; busiest threads: ${m.threads.join(', ')}`);
}

const app = await launchApp();
try {
  await shown(app, 'aside nav a[data-nav-id=main]');
  await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
  const seeded = await seed(app);
  console.log(
    `idle CPU per screen, ${MEASURE_MS / 1000} s each once at rest (at least ${SETTLE_MS / 1000} s, at most ` +
      `${SETTLE_MAX_MS / 1000} s); seeded ${seeded.voices} voices, ` +
      `${seeded.generations} generations, ${seeded.stories} stories, ${seeded.captures} captures`,
  );
  // The page as a user has it: loaded afresh with the data, then clicked into (so the audio keep-alive runs).
  await app.navigate('quillmar://localhost/');
  await shown(app, '[data-testid=history-row]');
  await app.click(await app.findElement('aside nav a[data-nav-id=main]'));

  const clicked = new Map(SCREENS.map((s) => [s.name, []]));
  const reloaded = new Map(SCREENS.map((s) => [s.name, []]));
  const loads = [];
  // The driver and the app with everything it started: the processor time the benchmark itself brings.
  const treeNs = async () => sumOf(usedByGroup(new Map(), await tree(app.driver.pid)));
  console.log(pinned.where);
  for (let round = 1; round <= ROUNDS; round++) {
    const meter = loadMeter(pinned.cores);
    const appNs = await treeNs();
    for (const screen of SCREENS) {
      if (screen.link) {
        // A real click: the driver's pointer presses and releases on the link, as a user's does. A settings tab
        // measured on its own is reached through the sidebar's Settings first.
        const settings = 'aside nav a[data-nav-id=settings]';
        if (screen.name.startsWith('Settings: ') && screen.link !== settings &&
            !(await app.execute('return !!document.querySelector(arguments[0])', screen.link))) {
          await app.click(await app.findElement(settings));
        }
        await shown(app, screen.link);
        await app.click(await app.findElement(screen.link));
      } else {
        // A generation loaded in the bar and paused, as it stays after listening.
        await shown(app, '[data-testid=history-row][data-status=completed]');
        await app.click(await app.findElement('[data-testid=history-row][data-status=completed] [data-testid=activity-bars]'));
        const pause = '[data-testid=audio-player] button[aria-label="Pause"]';
        await waitUntil(() => app.execute('return !!document.querySelector(arguments[0])', pause), {
          timeout: 30000,
          what: 'the bar playing',
        });
        await app.click(await app.findElement(pause));
      }
      await shown(app, screen.shown);
      clicked.get(screen.name).push(await measureAtRest(app.pid));
      tell(`round ${round}, ${screen.name}, clicked`, clicked.get(screen.name).at(-1));
      if (screen.reload === false) continue;
      // The same screen reloaded and left without any input: nothing a click wakes is running.
      await app.execute('setTimeout(() => location.reload(), 0); return true');
      await sleep(1000);
      await shown(app, screen.shown);
      reloaded.get(screen.name).push(await measureAtRest(app.pid));
      tell(`round ${round}, ${screen.name}, reloaded`, reloaded.get(screen.name).at(-1));
    }
    loads.push(meter.end((await treeNs()) - appNs));
    // Printed after every round, so an interrupted run still tells what it measured.
    printTable(loads, clicked, reloaded);
  }
} finally {
  await app.quit();
  clock.close();
}

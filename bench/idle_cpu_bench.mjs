// Idle CPU of the real app per screen, printed: each screen is opened as a user would (through the sidebar and
// the settings tabs), left to settle, then left alone for 10 s while the CPU time of the app's processes is read
// from /proc: the shell, WebKit's web and network processes, and the backend beside them. The goal is at most
// 3 % of one core for every screen (shell, web and network process together); a screen above it is marked, the
// run never fails on it. Seeded like a user's first hour: three voices, six generations, three stories, two
// captures. Run through bench/idle_cpu_bench.sh (private display, PulseAudio and network namespace).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchApp, sleep, waitUntil } from '../tests/e2e/lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS } from '../tests/e2e/lib/backend.mjs';

const MEASURE_MS = Number(process.env.QUILLMAR_BENCH_IDLE_MS ?? 10000);
const SETTLE_MS = Number(process.env.QUILLMAR_BENCH_SETTLE_MS ?? 3000);
const GOAL_PERCENT = 3;
const HZ = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// Screens in sidebar order; `link` is what a user clicks, `shown` what tells the screen is drawn.
const SCREENS = [
  { name: 'Generate', link: 'aside nav a[data-nav-id=main]', shown: '[data-testid=generate-box]' },
  { name: 'Generate, player bar paused', link: null, shown: '[data-testid=audio-player]' },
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

async function api(path, body, method = body === undefined ? 'GET' : 'POST') {
  const res = await fetch(ADDRESS + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
  return res.json();
}

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const f = text.slice(close + 2).split(' ');
    return { name: text.slice(text.indexOf('(') + 1, close), ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
  } catch {
    return null;
  }
}

/** The app and every process below it, by id: { name, ticks }. */
function tree(root) {
  const all = new Map();
  for (const e of readdirSync('/proc')) if (/^\d+$/.test(e)) all.set(Number(e), stat(e));
  const out = new Map();
  const add = (pid) => {
    const s = all.get(pid);
    if (!s) return;
    out.set(pid, s);
    for (const [child, cs] of all) if (cs?.ppid === pid) add(child);
  };
  add(root);
  return out;
}

const GROUPS = { quillmar: 'shell', WebKitWebProcess: 'web', WebKitNetworkProcess: 'network', 'quillmar-server': 'backend' };
// The kernel keeps the first 15 characters of a process's name ("WebKitWebProces").
const groupOf = (name) => Object.entries(GROUPS).find(([full]) => full.slice(0, 15) === name)?.[1] ?? 'other';

/** Percent of one core per process group over `ms`. */
async function measure(root, ms) {
  const before = tree(root);
  const t0 = performance.now();
  await sleep(ms);
  const after = tree(root);
  const seconds = (performance.now() - t0) / 1000;
  const used = { shell: 0, web: 0, network: 0, backend: 0, other: 0 };
  for (const [pid, s] of after) {
    const was = before.get(pid);
    const ticks = was && was.name === s.name ? s.ticks - was.ticks : s.ticks;
    used[groupOf(s.name)] += ticks;
  }
  for (const k of Object.keys(used)) used[k] = (100 * used[k]) / HZ / seconds;
  return used;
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

const app = await launchApp();
try {
  await shown(app, 'aside nav a[data-nav-id=main]');
  await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
  const seeded = await seed(app);
  console.log(
    `idle CPU per screen, ${MEASURE_MS / 1000} s each after ${SETTLE_MS / 1000} s to settle; seeded ${seeded.voices} voices, ` +
      `${seeded.generations} generations, ${seeded.stories} stories, ${seeded.captures} captures`,
  );
  // The page as a user has it: loaded afresh with the data, then clicked into (so the audio keep-alive runs).
  await app.navigate('quillmar://localhost/');
  await shown(app, '[data-testid=history-row]');
  await app.click(await app.findElement('aside nav a[data-nav-id=main]'));

  const rows = [];
  for (const screen of SCREENS) {
    if (screen.link) {
      await shown(app, screen.link);
      await app.execute('document.querySelector(arguments[0]).click()', screen.link);
    } else {
      // A generation loaded in the bar and paused, as it stays after listening.
      await shown(app, '[data-testid=history-row][data-status=completed]');
      await app.click(await app.findElement('[data-testid=history-row][data-status=completed] [data-testid=activity-bars]'));
      await waitUntil(
        () => app.execute(`return document.querySelector('[data-testid=audio-player] button[aria-label="Pause"]') ? true : null`),
        { timeout: 30000, what: 'the bar playing' },
      );
      await app.execute(`document.querySelector('[data-testid=audio-player] button[aria-label="Pause"]').click()`);
    }
    await shown(app, screen.shown);
    await sleep(SETTLE_MS);
    const used = await measure(app.pid, MEASURE_MS);
    const own = used.shell + used.web + used.network + used.other;
    rows.push({ screen: screen.name, own, ...used });
  }
  const pad = (s, n) => String(s).padEnd(n);
  const pc = (v) => `${v.toFixed(1)} %`.padStart(8);
  console.log(`${pad('screen', 30)}${'app'.padStart(8)}${'shell'.padStart(8)}${'web'.padStart(8)}${'network'.padStart(8)}${'other'.padStart(8)}${'backend'.padStart(8)}`);
  for (const r of rows) {
    const mark = r.own > GOAL_PERCENT ? `   over the ${GOAL_PERCENT} % goal` : '';
    console.log(`${pad(r.screen, 30)}${pc(r.own)}${pc(r.shell)}${pc(r.web)}${pc(r.network)}${pc(r.other)}${pc(r.backend)}${mark}`);
  }
  const worst = rows.reduce((a, b) => (b.own > a.own ? b : a));
  console.log(`highest: ${worst.screen} ${worst.own.toFixed(1)} % of a core (goal: every screen <= ${GOAL_PERCENT} %)`);
} finally {
  await app.quit();
}

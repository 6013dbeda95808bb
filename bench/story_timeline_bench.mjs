// Frame time of the story track editor while a story plays: 200 clips on 8 tracks, measured in the page as the
// gaps between animation frames over a few seconds of playback (and, for comparison, while idle). Prints the
// median and the 95th percentile; never fails on speed.
//
// Needs the built web interface (npm run build in web/) and quillmar-server (QUILLMAR_BIN_DIR, or build/bin).
// Run: node bench/story_timeline_bench.mjs   (QUILLMAR_CHROMIUM picks the browser, /usr/bin/chromium otherwise;
// QUILLMAR_BENCH_MS sets the length of each measurement; QUILLMAR_BENCH_TRACE=file.json writes a Chromium trace
// of the playing measurement, QUILLMAR_BENCH_LOAF=1 lists its long animation frames with their scripts.)
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { toneWav } from '../web/e2e/tone-wav.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');
const dist = join(root, 'web', 'dist');
const require = createRequire(join(root, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const CLIPS = 200;
const TRACKS = 8;
const CLIP_SECONDS = 4;
const MEASURE_MS = Number(process.env.QUILLMAR_BENCH_MS ?? 5000);
const binDir = process.env.QUILLMAR_BIN_DIR ?? join(root, process.env.QUILLMAR_BUILD_DIR ?? 'build', 'bin');

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.max(0, Math.ceil((p / 100) * xs.length) - 1))];

async function freePort() {
  const srv = createNetServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function serveDist() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };
  const server = createServer((req, res) => {
    let file = normalize(join(dist, decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)));
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, 'index.html');
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, stop: () => new Promise((r) => server.close(r)) };
}

async function startBackend() {
  const bin = join(binDir, 'quillmar-server');
  if (!existsSync(bin)) throw new Error(`quillmar-server not found in ${binDir} (set QUILLMAR_BIN_DIR)`);
  const dataDir = mkdtempSync(join(tmpdir(), 'qm-bench-stories-'));
  const port = await freePort();
  const child = spawn(bin, ['--port', String(port), '--data-dir', dataDir, '--host', '127.0.0.1'], {
    stdio: 'ignore',
    env: { ...process.env, QUILLMAR_MODELS_DIR: join(dataDir, 'models') },
  });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${url}/health`)).ok) break;
    } catch {
      // not listening yet
    }
    if (i > 300 || child.exitCode !== null) throw new Error('quillmar-server did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    url,
    stop: async () => {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

async function api(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body instanceof FormData ? undefined : { 'Content-Type': 'application/json' },
    body: body instanceof FormData ? body : body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
  return res.json();
}

/** A story of CLIPS clips, CLIPS / TRACKS on each track end to end, cycling through one take per track. */
async function buildStory(base) {
  const generations = [];
  for (let t = 0; t < TRACKS; t++) {
    const form = new FormData();
    form.append('file', new Blob([toneWav(CLIP_SECONDS, { hz: 200 + 40 * t, rate: 24000 })], { type: 'audio/wav' }), `track-${t}.wav`);
    generations.push((await api(base, 'POST', '/generate/import', form)).id);
  }
  const story = await api(base, 'POST', '/stories', { name: 'Timeline benchmark' });
  const perTrack = CLIPS / TRACKS;
  for (let k = 0; k < CLIPS; k++) {
    const track = Math.floor(k / perTrack);
    const item = await api(base, 'POST', `/stories/${story.id}/items`, { generation_id: generations[track] });
    await api(base, 'PUT', `/stories/${story.id}/items/${item.id}/move`, {
      start_time_ms: (k % perTrack) * CLIP_SECONDS * 1000,
      track: track - TRACKS / 2,
    });
  }
  return story.id;
}

/** Gaps between animation frames in the page over `ms` milliseconds. */
function frameGaps(page, ms) {
  return page.evaluate(
    (duration) =>
      new Promise((done) => {
        const gaps = [];
        let last = null;
        const end = performance.now() + duration;
        const step = (now) => {
          if (last !== null) gaps.push(now - last);
          last = now;
          if (now < end) requestAnimationFrame(step);
          else done(gaps);
        };
        requestAnimationFrame(step);
      }),
    ms,
  );
}

function report(label, gaps) {
  const fps = (1000 * gaps.length) / gaps.reduce((a, b) => a + b, 0);
  console.log(
    `${label.padEnd(28)} frames ${String(gaps.length).padStart(4)}  median ${pct(gaps, 50).toFixed(2)} ms  ` +
      `p95 ${pct(gaps, 95).toFixed(2)} ms  max ${Math.max(...gaps).toFixed(2)} ms  (${fps.toFixed(1)} fps)`,
  );
}

const backend = await startBackend();
const site = await serveDist();
const browser = await chromium.launch({
  executablePath: process.env.QUILLMAR_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--disable-background-timer-throttling'],
});
try {
  const storyId = await buildStory(backend.url);
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  await page.addInitScript((serverUrl) => {
    localStorage.setItem(
      'quillmar-server',
      JSON.stringify({ state: { serverUrl, isConnected: false, mode: 'local', keepServerRunningOnClose: false, customModelsDir: null }, version: 0 }),
    );
    localStorage.setItem('quillmar:lang', 'en');
  }, backend.url);
  await page.goto(`${site.url}/stories`);
  const editor = page.getByTestId('story-track-editor');
  await editor.waitFor({ timeout: 60_000 });
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="clip-block"]').length === n, CLIPS, { timeout: 60_000 });
  // Let the waveforms and the audio buffers load before measuring.
  await page.waitForTimeout(3000);
  console.log(`story ${storyId}: ${CLIPS} clips on ${TRACKS} tracks, ${(CLIPS / TRACKS) * CLIP_SECONDS} s long`);

  report('idle (not playing)', await frameGaps(page, MEASURE_MS));
  await editor.getByRole('button', { name: 'Play', exact: true }).click();
  await editor.getByRole('button', { name: 'Pause', exact: true }).waitFor();
  const before = await page.getByTestId('editor-time').textContent();
  if (process.env.QUILLMAR_BENCH_TRACE) await browser.startTracing(page, { path: process.env.QUILLMAR_BENCH_TRACE });
  report('playing', await frameGaps(page, MEASURE_MS));
  if (process.env.QUILLMAR_BENCH_LOAF) {
    const loaf = await page.evaluate(() => window.__loaf);
    for (const f of loaf.slice(0, 12))
      console.log(
        `LoAF ${f.duration.toFixed(0)} ms: render ${(f.startTime + f.duration - f.renderStart).toFixed(0)} style/layout ${(f.startTime + f.duration - f.styleAndLayoutStart).toFixed(0)} blocking ${f.blockingDuration.toFixed(0)}`,
        f.scripts.map((x) => `${x.invokerType}:${x.invoker} ${x.duration.toFixed(0)}ms ${x.sourceFunctionName}@${x.sourceURL.split('/').pop()}:${x.sourceCharPosition}`).join(' | '),
      );
  }
  const after = await page.getByTestId('editor-time').textContent();
  if (process.env.QUILLMAR_BENCH_TRACE) await browser.stopTracing();
  console.log(`playhead went from ${before?.split(' / ')[0]} to ${after?.split(' / ')[0]}`);
  await editor.getByRole('button', { name: 'Zoom out' }).click();
  await editor.getByRole('button', { name: 'Zoom out' }).click();
  await editor.getByRole('button', { name: 'Zoom out' }).click();
  report('playing, zoomed out', await frameGaps(page, MEASURE_MS));
} finally {
  await browser.close();
  await site.stop();
  await backend.stop();
}

// The first Play after a page load, in the real app, pressed with X pointer and key events (XTest) as a mouse and a
// keyboard press, and timed from the moment the press was sent to the X server to the first sound of the clip on
// the sound server's output (read from the output's monitor), both on the system's wall clock. Each round reloads
// the page once for each way of pressing, in turn, and each time, once the history is drawn and the user has looked
// at it for a moment, plays a history row:
//   rest      the pointer glides to the row (400 ms, as a hand moves a mouse), rests on it for a moment, and presses;
//   straight  the pointer glides over the page elsewhere, then jumps onto the row and presses at once (the page can
//             fetch nothing ahead);
//   keyboard  the row takes the focus and Enter plays it, with no pointer input at all (the key is the page's first
//             input);
//   first     the pointer's first move over the page lands on the row and presses at once (the press is the page's
//             first input: nothing was woken or fetched before it).
// After the "rest" Play, a second Play in the same page ("again": another row, from its menu, the pointer gliding
// to the menu's Play). Every round prints its figures with the load average and the cores' worth of processor time
// the machine's other processes used during it; each way's minimum, median and maximum over the rounds follow. Then
// the history is filled to fifty rows and the pointer sweeps over fifty of them in about two seconds: the clips the
// page fetched meanwhile are counted. Goal: every first Play sounds within 500 ms of the press, every Play again
// within 250 ms, and a sweep fetches at most two clips.
// Settings: QUILLMAR_BENCH_RELOADS (rounds, default 10); QUILLMAR_BENCH_CORES (the cores the app's processes are held
// to, in taskset's list format; default: any); QUILLMAR_BENCH_VERBOSE=1 prints, for every Play, when the page saw
// the press, when the page's audio output was made and started, when the clip was fetched, decoded and started,
// when the bar came into the page, when its clock first moved, and each stretch the main thread was held (over
// 20 ms) between the press and the clock. Run through bench/first_play_bench.sh (private display, PulseAudio and
// network namespace) on a build with the benchmarks; the run never fails on the goal. How long each reload took to
// draw the voices and the history is printed too.
import { execFileSync } from 'node:child_process';

import { launchApp, sleep, waitUntil, pageUntil as until } from '../tests/e2e/lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, api } from '../tests/e2e/lib/backend.mjs';
import { listenToSink } from '../tests/e2e/lib/sound.mjs';
import { holdToCores, loadAverage, spread, startRound } from './round_load.mjs';
import { startXInput, viewportOrigin } from './x_input.mjs';

const RELOADS = Math.max(1, Number(process.env.QUILLMAR_BENCH_RELOADS ?? 10));
const CORES = process.env.QUILLMAR_BENCH_CORES ?? '';
const VERBOSE = !!process.env.QUILLMAR_BENCH_VERBOSE;
const GOAL_MS = 500;
const AGAIN_GOAL_MS = 250;
// How long the pointer rests on the row before a press, when it does.
const REST_MS = 600;
const SWEEP_ROWS = 50;
const SWEEP_MS = 2000;
// How long the user looks at the page before pressing Play.
const LOOK_MS = 1500;
const SINK = 'spk';

// Notes, in the page, the moments that tell where a first Play's time goes: the press, the audio output's
// making and state changes, the clip ready and the clock first moving.
const WATCH = `
  window.__firstPlay = { marks: [] };
  const mark = (what) => window.__firstPlay.marks.push({ what, at: Date.now() });
  const pressed = (what) => () => {
    window.__firstPlay.pressed ??= Date.now();
    mark(what);
    requestAnimationFrame(() => mark('frame'));
    setTimeout(() => mark('task'), 0);
  };
  window.addEventListener('pointerdown', pressed('page saw the press'), true);
  window.addEventListener('keydown', pressed('page saw the key'), true);
  // Where the main thread was held: a stretch over 20 ms between two turns of a message loop that runs all the time
  // (only when asked for: it wakes the page every few milliseconds).
  window.__firstPlay.held = [];
  if (arguments[0]) {
    const channel = new MessageChannel();
    let turn = performance.now();
    channel.port1.onmessage = () => {
      const now = performance.now();
      if (now - turn > 20) window.__firstPlay.held.push({ at: Date.now() - Math.round(now - turn), ms: Math.round(now - turn) });
      turn = now;
      setTimeout(() => channel.port2.postMessage(0), 4);
    };
    channel.port2.postMessage(0);
  }
  const Native = window.AudioContext;
  window.AudioContext = class extends Native {
    constructor(...args) {
      super(...args);
      mark('output made (' + this.state + ')');
      this.addEventListener('statechange', () => mark('output ' + this.state));
    }
  };
  const wrap = (proto, name, what) => {
    const original = proto[name];
    proto[name] = function (...args) {
      mark(what(this, args));
      const result = original.apply(this, args);
      if (result instanceof Promise) result.then(() => mark(what(this, args) + ' done'), () => {});
      return result;
    };
  };
  wrap(Native.prototype, 'resume', (ctx) => 'resume asked (' + ctx.state + ')');
  wrap(Native.prototype, 'suspend', (ctx) => 'suspend asked (' + ctx.state + ')');
  wrap(BaseAudioContext.prototype, 'decodeAudioData', () => 'decode');
  wrap(BaseAudioContext.prototype, 'createGain', () => 'player made');
  wrap(AudioBufferSourceNode.prototype, 'start', (node) => 'clip started (output ' + node.context.state + ')');
  wrap(window, 'fetch', (_, [url]) => 'fetch ' + String(url).split('/').pop());
  wrap(Response.prototype, 'arrayBuffer', (r) => 'body of ' + r.url.split('/').pop());
  wrap(BaseAudioContext.prototype, 'createBuffer', () => 'samples read into a buffer');
  const bar = new MutationObserver(() => {
    if (document.querySelector('[data-testid=audio-player]')) {
      bar.disconnect();
      mark('bar in the page');
    }
  });
  bar.observe(document.body, { childList: true, subtree: true });
  let last = '';
  window.__quillmarAutomation.watchPlayer((p) => {
    const key = [p.audioId, p.isPlaying, p.duration > 0, p.currentTime > 0].join();
    if (key === last) return;
    last = key;
    if (p.audioId && !p.duration) mark('asked to play');
    if (p.duration > 0 && p.currentTime === 0 && !p.isPlaying) mark('clip ready');
    if (p.isPlaying) mark('playing');
    if (p.currentTime > 0) mark('clock moved');
  });
  return true;`;

/**
 * Where the clip's own sound begins (ms): the first 5 ms of it as loud as the level the sink is listened for (the
 * listener places a sound to 5 ms too).
 * Speech opens with a moment of silence; the delay that is the player's own ends where the clip's first sample
 * comes out, which is the first sound minus this.
 */
async function clipOnsetMs(id, level = 0.01) {
  const wav = Buffer.from(await (await fetch(`${ADDRESS}/audio/${id}`)).arrayBuffer());
  let format, channels, rate, bits, data;
  for (let at = 12; at + 8 <= wav.length; ) {
    const name = wav.toString('ascii', at, at + 4);
    const size = wav.readUInt32LE(at + 4);
    if (name === 'fmt ') {
      format = wav.readUInt16LE(at + 8);
      channels = wav.readUInt16LE(at + 10);
      rate = wav.readUInt32LE(at + 12);
      bits = wav.readUInt16LE(at + 22);
    } else if (name === 'data') data = wav.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size % 2);
  }
  const bytes = bits / 8;
  const frames = Math.floor(data.length / (bytes * channels));
  const sample = (i, ch) => {
    const off = (i * channels + ch) * bytes;
    return format === 3 ? data.readFloatLE(off) : data.readIntLE(off, bytes) / 2 ** (bits - 1);
  };
  const block = Math.round(rate * 0.005);
  for (let start = 0; start + block <= frames; start += block) {
    let sum = 0;
    for (let i = start; i < start + block; i++) {
      let mono = 0;
      for (let ch = 0; ch < channels; ch++) mono += sample(i, ch) / channels;
      sum += mono * mono;
    }
    if (Math.sqrt(sum / block) > level) return Math.round((start / rate) * 1000);
  }
  return 0;
}

const rowCss = (id) => `[data-testid=history-row][data-id="${id}"]`;

/** The middle of the first element matching `css` (scrolled into view when asked), in root coordinates. */
async function spot(ctx, css, { scroll = false } = {}) {
  const r = await ctx.app.execute(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     if (arguments[1]) el.scrollIntoView({ block: 'center' });
     const r = el.getBoundingClientRect();
     return [r.left + r.width / 2, r.top + r.height / 2];`,
    css,
    scroll,
  );
  if (!r) throw new Error(`no ${css}`);
  return [r[0] + ctx.origin.x, r[1] + ctx.origin.y];
}

/** Reloads the page; answers how long it took to draw the voices and the history (ms). */
async function reload(app) {
  const from = await app.execute('window.__reloadMark = true; setTimeout(() => location.reload(), 0); return Date.now()');
  const drawn = await waitUntil(
    () =>
      app
        .execute(`return !window.__reloadMark && document.querySelector('[data-testid=profile-card]') &&
          document.querySelectorAll('[data-testid=history-row][data-status=completed]').length >= 2 ? Date.now() : null`)
        .catch(() => null),
    { timeout: 60000, interval: 20, what: 'the voices and the history after the reload' },
  );
  return drawn - from;
}

async function clipEnded(app) {
  await until(app, 'return !window.__quillmarAutomation.player().isPlaying', 'the clip to end', 30000);
}

/** Plays a row from its menu, as a second Play in the same page; answers the press (X). */
async function playFromMenu(ctx, id) {
  const { app, x } = ctx;
  const menu = `${rowCss(id)} button[aria-haspopup=menu]`;
  await x.move(...(await spot(ctx, menu, { scroll: true })));
  await x.click();
  await until(app, `return [...document.querySelectorAll('[role=menuitem]')].some((m) => m.textContent.trim() === 'Play')`, 'the row menu');
  await app.execute(`[...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent.trim() === 'Play').dataset.benchPlay = '1'; return true`);
  await x.glide(...(await spot(ctx, '[role=menuitem][data-bench-play]')), 200);
  return x.click();
}

// Each way answers the press as the X input helper sent it.
const WAYS = {
  // The row's text area keeps its presses to itself: a press goes to the row's activity bars.
  async rest({ x, origin }, bars) {
    await x.move(origin.x + 5, origin.y + 5);
    await x.glide(...bars, 400);
    await sleep(REST_MS);
    return x.click();
  },
  async straight(ctx, bars) {
    const { x, origin } = ctx;
    await x.move(origin.x + 5, origin.y + 5);
    await x.glide(...(await spot(ctx, 'aside nav a')), 400);
    await x.move(...bars);
    return x.click();
  },
  async keyboard({ app, x }, bars, row) {
    await app.execute('document.querySelector(arguments[0]).focus()', `${row} [role=button]`);
    return x.key('Return');
  },
  async first({ x }, bars) {
    await x.move(...bars);
    return x.click();
  },
};
const FIRST_WAYS = Object.keys(WAYS);

const app = await launchApp();
const listener = listenToSink(SINK);
const x = await startXInput();
try {
  execFileSync('pactl', ['set-default-sink', SINK]);
  await until(app, 'return !!document.querySelector("aside nav a")', 'the frame', 120000);
  await waitUntil(async () => (await fetch(`${ADDRESS}/health`).catch(() => null))?.ok, { timeout: 120000, what: 'the backend' });
  const voice = (await api('/profiles', { name: 'Ada', language: 'en' })).id;
  const generate = async (text) => {
    const { id } = await api('/generate', { profile_id: voice, text, language: 'en' });
    await waitUntil(async () => (await api(`/history/${id}`)).status === 'completed', { timeout: 60000, interval: 200, what: `generation ${id}` });
    return id;
  };
  const ids = [];
  for (const text of ['The first line of the history.', 'The second line of the history.']) ids.push(await generate(text));
  const onsets = {};
  for (const id of ids) onsets[id] = await clipOnsetMs(id);
  // A null sink's monitor that just gained a recording can stay mute for up to two seconds once.
  await sleep(2500);
  const window = await app.windowId();
  const ctx = { app, x, origin: await viewportOrigin(app, x, window) };
  const cores = holdToCores(app.driver.pid, CORES);

  const delay = (heard, from, id) => (heard === null ? { sound: null } : { sound: heard - from, clip: heard - from - onsets[id] });
  const since = (list, from) => list.map((m) => `${m.what} +${Math.round(m.at - from)}`).join(', ');
  const heard = (from) => listener.soundOnset(from, from + 5000);
  // From the page's start of the clip (its first source started after the press) to the clip's first sample on the sink.
  const outputLag = (marks, sound, id, from) => {
    const started = marks.find((m) => m.at >= from - 1 && /^clip started/.test(m.what));
    if (!started || sound === null) return 'no start or no sound to compare';
    return `the clip's first sample sounded ${Math.round(sound - onsets[id] - started.at)} ms after the page started it`;
  };

  /** Reloads the page and plays a row the given way. */
  async function firstPlay(n, way) {
    const reloaded = await reload(app);
    await app.execute(WATCH, VERBOSE);
    await sleep(LOOK_MS);
    const id = ids[n % 2];
    const row = rowCss(id);
    const bars = await spot(ctx, `${row} [data-testid=activity-bars]`, { scroll: true });
    const press = await WAYS[way](ctx, bars, row);
    // The clip may end before the bar is drawn on a loaded machine: its start is what is waited for.
    await until(app, 'return !!window.__firstPlay.marks.find((m) => /^clip started|^clock moved/.test(m.what))', 'the clip to start', 30000).catch(async (e) => {
      const { marks } = await app.execute('return window.__firstPlay');
      const player = await app.execute('return window.__quillmarAutomation.player()');
      throw new Error(`${e.message} (round ${n}, ${way}): ${since(marks, press.sent)}; player ${JSON.stringify(player)}`);
    });
    await sleep(1500);
    const { marks, held } = await app.execute('return window.__firstPlay');
    const sound = heard(press.sent);
    await clipEnded(app);
    if (VERBOSE) {
      const clock = marks.find((m) => m.what === 'clock moved')?.at ?? marks.find((m) => /^clip started/.test(m.what))?.at ?? press.sent;
      const stalls = held.filter((h) => h.at + h.ms >= press.sent - 50 && h.at <= clock);
      console.log(`round ${n} (${way}): sent to the X server, taken in +${Math.round(press.at - press.sent)}, ${since(marks, press.sent)}`);
      console.log(`  ${outputLag(marks, sound, id, press.sent)}`);
      console.log(`  main thread held: ${stalls.map((h) => `+${Math.round(h.at - press.sent)} for ${h.ms}`).join(', ') || 'never over 20 ms'}`);
    }
    return { reloaded, ...delay(sound, press.sent, id) };
  }

  console.log(`first Play: ${RELOADS} rounds, each a reload per way of pressing in turn (X pointer and key events); ${cores};` +
    ` the X server's clock ${x.clock.sameClock ? "is the system's monotonic clock" : `is ${x.clock.offset} ms off the system's`}; load average at the start ${loadAverage()}`);
  console.log(`From the press on Play (sent to the X server) to the first sound on ${SINK}, and to the clip's first sample there (the`);
  console.log(`first sound less the silence the clip opens with: ${ids.map((id) => `${onsets[id]} ms`).join(' and ')}), in ms; goal: sound within ${GOAL_MS} ms,`);
  console.log(`a Play again within ${AGAIN_GOAL_MS} ms every time.`);
  const ways = [...FIRST_WAYS, 'again'];
  console.log(`round  ${ways.map((w) => `${w.padStart(10)}: sound   clip`).join('  ')}   reload drawn (ms)          load  others' cores`);
  const cell = (d, key) => (d.sound === null ? 'never' : `${Math.round(d[key])}`).padStart(7);
  const rows = [];
  for (let n = 1; n <= RELOADS; n++) {
    const load = startRound();
    const r = { n };
    for (const way of FIRST_WAYS) {
      r[way] = await firstPlay(n, way);
      if (way !== 'rest') continue;
      // A second Play in the same page, once the first has ended.
      await sleep(500);
      const againId = ids[(n + 1) % 2];
      const marksFrom = Date.now();
      const press = await playFromMenu(ctx, againId);
      await until(app, 'return window.__quillmarAutomation.player().currentTime > 0', 'the second clock', 30000);
      await sleep(1500);
      r.again = delay(heard(press.sent), press.sent, againId);
      if (VERBOSE) {
        const { marks, held } = await app.execute('return window.__firstPlay');
        const shown = marks.filter((m) => m.at >= marksFrom);
        const started = shown.find((m) => m.at >= press.sent - 1 && /^clip started/.test(m.what))?.at ?? press.sent + 1000;
        const stalls = held.filter((h) => h.at + h.ms >= press.sent - 500 && h.at <= started);
        console.log(`  again: sent to the X server, taken in +${Math.round(press.at - press.sent)}, ${since(shown, press.sent)}`);
        console.log(`  ${outputLag(shown, heard(press.sent), againId, press.sent)}`);
        console.log(`  main thread held: ${stalls.map((h) => `+${Math.round(h.at - press.sent)} for ${h.ms}`).join(', ') || 'never over 20 ms'}`);
      }
      await clipEnded(app);
    }
    Object.assign(r, load.end());
    rows.push(r);
    console.log(`${String(n).padStart(5)}  ${ways.map((w) => `${''.padStart(10)}  ${cell(r[w], 'sound')}${cell(r[w], 'clip')}`).join('  ')}   ` +
      FIRST_WAYS.map((w) => String(r[w].reloaded).padStart(5)).join(' ') + `   ${r.load.toFixed(1).padStart(6)}  ${r.others.toFixed(2).padStart(6)}`);
  }
  const num = (v) => (Number.isFinite(v) ? String(Math.round(v)) : '-');
  for (const w of ways) {
    const goal = w === 'again' ? AGAIN_GOAL_MS : GOAL_MS;
    const sound = spread(rows.map((r) => r[w].sound));
    const clip = spread(rows.map((r) => (r[w].sound === null ? null : r[w].clip)));
    const late = rows.filter((r) => r[w].sound === null || r[w].sound > goal).length;
    console.log(`${w.padEnd(8)}: sound min/median/max ${num(sound.min)}/${num(sound.median)}/${num(sound.max)} ms ` +
      `(clip ${num(clip.min)}/${num(clip.median)}/${num(clip.max)}); ${late === 0 ? 'all' : `${rows.length - late} of ${rows.length}`} within ${goal} ms`);
  }
  const loads = spread(rows.map((r) => r.load));
  const others = spread(rows.map((r) => r.others));
  console.log(`load average over the rounds ${loads.min.toFixed(1)}-${loads.max.toFixed(1)}; other processes used ` +
    `${others.min.toFixed(2)}/${others.median.toFixed(2)}/${others.max.toFixed(2)} cores (min/median/max of the rounds)`);
  console.log(`slowest reload: ${Math.max(...rows.flatMap((r) => FIRST_WAYS.map((w) => r[w].reloaded)))} ms`);

  // The sweep: fifty rows, the pointer passing over each in turn, about 40 ms a row, and coming to rest on the last
  // one. The list shows some ten rows at once: past them, the pointer steps off the list onto the sidebar while
  // the list is scrolled on (its time there is not counted as sweeping).
  const have = (await api('/history?limit=1')).total ?? 0;
  for (let i = have; i < SWEEP_ROWS + 2; i++) await generate(`Line ${i + 1} of a long history, to sweep over.`);
  await reload(app);
  const listed = await until(app, `
    const rows = document.querySelectorAll('[data-testid=history-row][data-status=completed]');
    if (rows.length >= ${SWEEP_ROWS}) return rows.length;
    rows[rows.length - 1].scrollIntoView({ block: 'end' });
    return null;`, `${SWEEP_ROWS} history rows`, 60000);
  await app.execute(`
    window.__clips = [];
    const fetchNative = window.fetch;
    window.fetch = function (url, ...rest) {
      if (String(url).includes('/audio/')) window.__clips.push({ url: String(url), at: Date.now() });
      return fetchNative.call(this, url, ...rest);
    };
    document.querySelector('[data-testid=history-row]').scrollIntoView({ block: 'start' });
    return true;`);
  // A taller window shows more rows at once: fewer stops to scroll the list on.
  await app.request('POST', app.session('/window/rect'), { width: 1200, height: 1080 });
  await until(app, 'return innerHeight > 900', 'the taller window', 10000);
  ctx.origin = await viewportOrigin(app, x, await app.windowId({ width: 1200, height: 1080 }));
  await x.glide(...(await spot(ctx, 'aside nav a')), 200);
  const sweepFrom = Date.now();
  let swept = 0;
  let moving = 0;
  while (swept < SWEEP_ROWS) {
    // The rows the window shows from the next one on, as points on the screen.
    const points = await app.execute(`
      const rows = [...document.querySelectorAll('[data-testid=history-row][data-status=completed] [data-testid=activity-bars]')];
      rows[arguments[0]].scrollIntoView({ block: 'start' });
      const bottom = document.documentElement.clientHeight;
      return rows.slice(arguments[0], arguments[1]).map((r) => r.getBoundingClientRect())
        .filter((r) => r.bottom < bottom - 10)
        .map((r) => [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);`, swept, SWEEP_ROWS);
    const last = swept + points.length >= SWEEP_ROWS;
    const moveFrom = Date.now();
    for (const [px, py] of points) await x.glide(px + ctx.origin.x, py + ctx.origin.y, SWEEP_MS / SWEEP_ROWS);
    // Off the list once past the rows shown (onto the sidebar), where it waits while the list is scrolled on.
    if (!last) await x.glide(ctx.origin.x + 20, points.at(-1)[1] + ctx.origin.y, SWEEP_MS / SWEEP_ROWS);
    moving += Date.now() - moveFrom;
    swept += points.length;
  }
  const sweepMs = Date.now() - sweepFrom;
  await sleep(1500);
  const clips = await app.execute('return window.__clips');
  const fetched = clips.length;
  const fetchedDuring = clips.filter((c) => c.at <= sweepFrom + sweepMs).length;
  console.log(`sweep over ${swept} of ${listed} rows, the pointer moving for ${moving} ms (${sweepMs} ms with the list scrolled on): ${fetchedDuring} clips fetched during the sweep, ` +
    `${fetched} by 1.5 s after it (goal: at most 2)`);
  console.log(`load average at the end: ${loadAverage()}`);
} finally {
  await x.stop();
  await listener.stop();
  await app.quit();
}

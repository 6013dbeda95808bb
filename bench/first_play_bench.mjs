// The first Play after a page load, in the real app: the page is reloaded ten times for each way of pressing, and
// each time, once the history is drawn and the user has looked at it for a moment, a history row is played:
//   rest      the pointer glides to the row (400 ms, as a hand moves a mouse), rests on it for a moment, and presses;
//   straight  the pointer glides over the page elsewhere, then jumps onto the row and presses at once (the page can
//             fetch nothing ahead);
//   keyboard  the row takes the focus and Enter plays it, with no pointer input at all (the key is the page's first
//             input);
//   first     the pointer's first move over the page lands on the row and presses at once (the press is the page's
//             first input: nothing was woken or fetched before it).
// The delay from the press to its first sound on the sound server's output (read from the output's monitor) is
// printed, and after each "rest" Play, a second Play in the same page (another row, from its menu). Then the history
// is filled to fifty rows and the pointer sweeps over fifty of them in about two seconds: the clips the page
// fetched meanwhile are counted. Goal: every first Play sounds within 500 ms of the press, a Play again within 250 ms,
// and a sweep fetches at most two clips. QUILLMAR_BENCH_RELOADS sets the number of reloads of each way (default 10);
// QUILLMAR_BENCH_VERBOSE=1 prints, for every first Play, when the page's audio output was made and started, when
// the clip was fetched, decoded and started, when the bar came into the page, when its clock first moved, and each
// stretch the main thread was held (over 20 ms) between the press and the clock. Run through
// bench/first_play_bench.sh (private display, PulseAudio and network namespace); the run never fails on the goal.
// How long each reload took to draw the voices and the history is printed too.
import { execFileSync } from 'node:child_process';

import { launchApp, sleep, waitUntil, pageUntil as until } from '../tests/e2e/lib/app.mjs';
import { BACKEND_ADDRESS as ADDRESS, api } from '../tests/e2e/lib/backend.mjs';
import { listenToSink } from '../tests/e2e/lib/sound.mjs';

const RELOADS = Math.max(1, Number(process.env.QUILLMAR_BENCH_RELOADS ?? 10));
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
  window.addEventListener('pointerdown', pressed('press'), true);
  window.addEventListener('keydown', pressed('key'), true);
  // Where the main thread was held: a stretch over 20 ms between two turns of a message loop that runs all the time.
  window.__firstPlay.held = [];
  const channel = new MessageChannel();
  let turn = performance.now();
  channel.port1.onmessage = () => {
    const now = performance.now();
    if (now - turn > 20) window.__firstPlay.held.push({ at: Date.now() - Math.round(now - turn), ms: Math.round(now - turn) });
    turn = now;
    if (!window.__firstPlay.done) setTimeout(() => channel.port2.postMessage(0), 4);
  };
  channel.port2.postMessage(0);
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
 * Where the clip's own sound begins (ms): the first 20 ms block as loud as the level the sink is listened for.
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
  const block = Math.round(rate * 0.02);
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
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

/** Runs one WebDriver action sequence of the pointer (or the keyboard) and lets go of its state. */
async function act(app, source) {
  await app.request('POST', app.session('/actions'), { actions: [source] });
  await app.request('DELETE', app.session('/actions'));
}
const mouse = (actions) => ({ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions });
const onto = (elementId, ms = 0) => ({ type: 'pointerMove', duration: ms, origin: { [ELEMENT]: elementId }, x: 0, y: 0 });
const corner = { type: 'pointerMove', duration: 0, origin: 'viewport', x: 5, y: 5 };
const press = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];

/** Moves the pointer from the window's corner onto an element over `ms`, as a user's hand would. */
async function glideTo(app, elementId, ms) {
  await act(app, mouse([corner, onto(elementId, ms)]));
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

/** Plays a row from its menu, as a second Play in the same page; answers the press time. */
async function playFromMenu(app, id) {
  const menu = `${rowCss(id)} button[aria-haspopup=menu]`;
  await app.execute('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', menu);
  await app.click(await app.findElement(menu));
  await until(app, `return [...document.querySelectorAll('[role=menuitem]')].some((m) => m.textContent.trim() === 'Play')`, 'the row menu');
  await app.execute(`[...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent.trim() === 'Play').focus()`);
  await app.execute('window.__firstPlay.pressed = undefined; return true');
  await app.click(await app.findElement('[role=menuitem]:focus'));
  return app.execute('return window.__firstPlay.pressed');
}

const WAYS = {
  // The row's text area keeps its presses to itself: a press goes to the row's activity bars.
  async rest(app, row) {
    const bars = await app.findElement(`${row} [data-testid=activity-bars]`);
    await act(app, mouse([corner, onto(bars, 400), { type: 'pause', duration: REST_MS }, ...press]));
  },
  async straight(app, row) {
    const bars = await app.findElement(`${row} [data-testid=activity-bars]`);
    await act(app, mouse([corner, onto(await app.findElement('aside nav a'), 400), onto(bars), ...press]));
  },
  async keyboard(app, row) {
    await app.execute('document.querySelector(arguments[0]).focus()', `${row} [role=button]`);
    await act(app, { type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: '\uE007' }, { type: 'keyUp', value: '\uE007' }] });
  },
  async first(app, row) {
    const bars = await app.findElement(`${row} [data-testid=activity-bars]`);
    await act(app, mouse([onto(bars), ...press]));
  },
};

const app = await launchApp();
const listener = listenToSink(SINK);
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

  const delay = (heard, from, id) => (heard === null ? { sound: null } : { sound: heard - from, clip: heard - from - onsets[id] });
  const since = (list, from) => list.map((m) => `${m.what} +${m.at - from}`).join(', ');

  /** Reloads the page and plays a row the given way. */
  async function firstPlay(n, way) {
    const reloaded = await reload(app);
    await app.execute(WATCH);
    await sleep(LOOK_MS);
    const id = ids[n % 2];
    const row = rowCss(id);
    await app.execute('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', row);
    await WAYS[way](app, row);
    // The clip may end before the bar is drawn on a loaded machine: its start is what is waited for.
    await until(app, 'return !!window.__firstPlay.marks.find((m) => /^clip started|^clock moved/.test(m.what))', 'the clip to start', 30000).catch(async (e) => {
      const { pressed, marks } = await app.execute('return window.__firstPlay');
      const player = await app.execute('return window.__quillmarAutomation.player()');
      throw new Error(`${e.message} (reload ${n}, ${way}): ${since(marks, pressed ?? 0)}; player ${JSON.stringify(player)}`);
    });
    await sleep(1500);
    const { pressed, marks, held } = await app.execute('window.__firstPlay.done = true; return window.__firstPlay');
    const sound = listener.firstSound(pressed, pressed + 5000);
    await clipEnded(app);
    if (VERBOSE) {
      const clock = marks.find((m) => m.what === 'clock moved')?.at ?? marks.find((m) => /^clip started/.test(m.what))?.at ?? pressed;
      const stalls = held.filter((h) => h.at + h.ms >= pressed - 50 && h.at <= clock);
      console.log(`reload ${n} (${way}): ${since(marks, pressed)}`);
      console.log(`  main thread held: ${stalls.map((h) => `+${h.at - pressed} for ${h.ms}`).join(', ') || 'never over 20 ms'}`);
    }
    return { reloaded, ...delay(sound, pressed, id) };
  }

  const rows = [];
  for (let n = 1; n <= RELOADS; n++) {
    const first = await firstPlay(n, 'rest');
    await sleep(500);
    const again = await playFromMenu(app, ids[(n + 1) % 2]);
    await until(app, 'return window.__quillmarAutomation.player().currentTime > 0', 'the second clock', 30000);
    await sleep(1500);
    const soundAgain = listener.firstSound(again, again + 5000);
    const marksAgain = await app.execute('return window.__firstPlay.marks.filter((m) => m.at >= arguments[0])', again);
    await clipEnded(app);
    rows.push({ n, rest: first, again: delay(soundAgain, again, ids[(n + 1) % 2]) });
    if (VERBOSE) console.log(`  again: ${since(marksAgain, again)}`);
  }
  for (const way of ['straight', 'keyboard', 'first']) for (const r of rows) r[way] = await firstPlay(r.n, way);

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
  await glideTo(app, await app.findElement('aside nav a'), 200);
  const sweepFrom = Date.now();
  let swept = 0;
  let moving = 0;
  while (swept < SWEEP_ROWS) {
    // The rows the window shows from the next one on, as points in the viewport.
    const points = await app.execute(`
      const rows = [...document.querySelectorAll('[data-testid=history-row][data-status=completed] [data-testid=activity-bars]')];
      rows[arguments[0]].scrollIntoView({ block: 'start' });
      const bottom = document.documentElement.clientHeight;
      return rows.slice(arguments[0], arguments[1]).map((r) => r.getBoundingClientRect())
        .filter((r) => r.bottom < bottom - 10)
        .map((r) => ({ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }));`, swept, SWEEP_ROWS);
    // Off the list once past the rows shown (onto the sidebar), where it waits while the list is scrolled on.
    const off = { type: 'pointerMove', duration: SWEEP_MS / SWEEP_ROWS, origin: 'viewport', x: 20, y: points[points.length - 1].y };
    const last = swept + points.length >= SWEEP_ROWS;
    const moveFrom = Date.now();
    await act(app, mouse([
      ...points.map(({ x, y }) => ({ type: 'pointerMove', duration: SWEEP_MS / SWEEP_ROWS, origin: 'viewport', x, y })),
      ...(last ? [] : [off]),
    ]));
    moving += Date.now() - moveFrom;
    swept += points.length;
  }
  const sweepMs = Date.now() - sweepFrom;
  await sleep(1500);
  const clips = await app.execute('return window.__clips');
  const fetched = clips.length;
  const fetchedDuring = clips.filter((c) => c.at <= sweepFrom + sweepMs).length;

  const cell = (d, key) => (d.sound === null ? 'never' : `${d[key]}`).padStart(7);
  console.log(`From the press on Play to the first sound on ${SINK}, and to the clip's first sample there (the first sound`);
  console.log(`less the silence the clip opens with: ${ids.map((id) => `${onsets[id]} ms`).join(' and ')}), in ms; goal: sound within ${GOAL_MS} ms,`);
  console.log(`a Play again within ${AGAIN_GOAL_MS} ms. First Play after a reload by each way of pressing: rest (the pointer rests`);
  console.log(`on the row first), straight (comes straight to it and presses), keyboard (Enter, the first input), first (the`);
  console.log('pointer\'s first move lands on the row and presses).');
  const ways = ['rest', 'straight', 'keyboard', 'first', 'again'];
  console.log(`reload  ${ways.map((w) => `${w.padStart(10)}: sound   clip`).join('  ')}   reload drawn`);
  for (const r of rows) {
    console.log(`${String(r.n).padStart(6)}  ${ways.map((w) => `${''.padStart(10)}  ${cell(r[w], 'sound')}${cell(r[w], 'clip')}`).join('  ')}   ` +
      ['rest', 'straight', 'keyboard', 'first'].map((w) => String(r[w].reloaded).padStart(5)).join(' '));
  }
  const worst = (key, part) => Math.max(...rows.map((r) => (r[key].sound === null ? Infinity : r[key][part])));
  const late = (key, goal) => rows.filter((r) => r[key].sound === null || r[key].sound > goal).length;
  for (const w of ways) {
    const goal = w === 'again' ? AGAIN_GOAL_MS : GOAL_MS;
    const sounds = rows.map((r) => r[w].sound).filter((v) => v !== null).sort((a, b) => a - b);
    console.log(`${w.padEnd(8)}: sound median ${sounds[Math.floor(sounds.length / 2)]} ms, slowest ${worst(w, 'sound')} ms ` +
      `(clip ${worst(w, 'clip')} ms); ${late(w, goal) === 0 ? 'all' : `${rows.length - late(w, goal)} of ${rows.length}`} within ${goal} ms`);
  }
  console.log(`slowest reload: ${Math.max(...rows.flatMap((r) => ['rest', 'straight', 'keyboard', 'first'].map((w) => r[w].reloaded)))} ms`);
  console.log(`sweep over ${swept} of ${listed} rows, the pointer moving for ${moving} ms (${sweepMs} ms with the list scrolled on): ${fetchedDuring} clips fetched during the sweep, ` +
    `${fetched} by 1.5 s after it (goal: at most 2)`);
} finally {
  await listener.stop();
  await app.quit();
}

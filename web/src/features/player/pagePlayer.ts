import { apiClient } from '@/lib/api/client';
import type { Generation } from '@/lib/api/types';
import { holdAudioOutput, sharedAudioOutput, warmAudioOutput } from '@/lib/audio/output';
import { nextClip, usePlayerStore } from '@/stores/playerStore';
import { decodeAhead, decodedAlready, type DecodedClip } from './decodeClip';
import { DecodedAudioPlayer } from './decodedAudioPlayer';

/**
 * The first Play after a page load: the page takes some hundred milliseconds to draw the player bar (and longer on a
 * loaded machine), and a clip that waited for the bar, or for the page to lay itself out for it, sounded only then.
 * So a Play from a history row plays on the page's one player, which the view plays through too: it starts at the
 * press when the clip is decoded already (the pointer rested on its row a moment before), else as soon as it is,
 * and only then is the bar drawn; the view, once made, takes over the clip as it plays. Other audio handed to the
 * player (autoplay after a generation, a preview) waits for the bar as before: a screen may show no bar (a story's
 * timeline takes its place).
 */

/** The longest clip fetched ahead of a Play that may not come (s): a long one would hold much memory. */
export const AHEAD_LONGEST_S = 60;

let player: DecodedAudioPlayer | null = null;

/** The page's one player on its audio output, kept from one opening of the bar to the next. */
export function pagePlayer(output: AudioContext): DecodedAudioPlayer {
  return (player ??= new DecodedAudioPlayer(output));
}

/**
 * Starts `clip` when the store still asks for `url` to play and nothing plays on the page's player; the autoplay
 * asked for is served then, and the bar's view, which would start the clip once it has loaded it, does not.
 */
function startAhead(url: string, clip: DecodedClip, output: AudioContext) {
  const store = usePlayerStore.getState();
  if (store.audioUrl !== url || !store.shouldAutoPlay) return;
  const media = pagePlayer(output);
  if (!media.paused) return;
  start(media, url, clip);
  store.clearAutoPlayFlag();
}

function start(media: DecodedAudioPlayer, url: string, clip: DecodedClip) {
  media.prepare(url, clip.buffer);
  media.src = url;
  media.currentTime = 0;
  media.volume = usePlayerStore.getState().volume;
  media.muted = false;
  // The output stays awake until this play ends, whoever pauses it.
  media.once('pause', holdAudioOutput());
  void media.play();
}

// A generation's audio stays at its address when its default take changes: what the address stood for.
const takeOf = (g: Generation) => `${g.duration} ${g.versions?.find((v) => v.is_default)?.id ?? ''}`;

// The audio of the generation whose row was played last: the store's subscriber leaves its start to playRow.
let hinted: string | null = null;

/**
 * How long the pointer (or the focus) stays on a row before its clip is fetched ahead: a pointer on its way
 * elsewhere passes a row in a few tens of milliseconds, and each clip fetched is a decode of up to a minute of audio.
 */
export const REST_MS = 120;

// The row the pointer or the focus rests on, until its clip is asked for.
let resting: { id: string; timer: ReturnType<typeof setTimeout> } | null = null;

function stopResting() {
  if (resting) clearTimeout(resting.timer);
  resting = null;
}

/** Fetches and decodes a short clip of a completed generation now, through the page's output. */
function fetchAhead(g: Generation) {
  if (g.status !== 'completed' || !g.duration || g.duration > AHEAD_LONGEST_S) return;
  // The output's first start runs at the pointer's first move over the page (AudioKeepAlive); this may come first.
  warmAudioOutput();
  const output = sharedAudioOutput();
  // A clip fetched ahead before this one and still on its way is cancelled (decodeAhead).
  if (output) decodeAhead(apiClient.getAudioUrl(g.id), output, takeOf(g), { wanted: false });
}

/** The pointer or the focus came to a generation's row: once it has rested there a moment, its clip is fetched. */
function hint(g: Generation) {
  if (resting?.id === g.id) return;
  stopResting();
  resting = { id: g.id, timer: setTimeout(() => ((resting = null), fetchAhead(g)), REST_MS) };
}

/** The pointer or the focus left the row before it rested there: nothing is fetched for it. */
function leave(g: Generation) {
  if (resting?.id === g.id) stopResting();
}

/**
 * The row's menu opened: its clip is fetched now. The pointer rests on no row meanwhile: the focus moves into the
 * menu and from item to item (each move a leave and a hint of the row), so a rest would start over until the press
 * on Play, which then waited for the clip's fetch and decoding (a hundred milliseconds and more on a loaded machine).
 */
function menu(g: Generation) {
  stopResting();
  fetchAhead(g);
}

// A row's Play whose clip has not been handed to the store yet; `drop` lets go of it (a later Play came).
let pending: { drop: () => void } | null = null;

/**
 * How long a Play waits for its clip before the bar is drawn to show it loading: drawing it holds the main thread,
 * and the clip with it, so it comes only once the clip is late already.
 */
export const BAR_LOADING_AFTER_MS = 600;
/** How long a started clip may take to move the output's clock before the bar is drawn all the same. */
export const BAR_AFTER_START_MS = 250;
const CLOCK_CHECK_MS = 10;

/**
 * A Play from a generation's row. The clip starts first and the store hears of it after (`open`), since the store
 * opens the bar and the page then lays itself out again, which holds the main thread for some hundred milliseconds
 * (more on a loaded machine): a clip decoded ahead starts at the press, one not yet decoded as soon as it is, and
 * the bar follows once the output's clock moves (an output that wakes needs the main thread for a few turns). A
 * clip that plays already, or a page without an audio output, is left to the bar (open with autoplay).
 */
function playRow(g: Generation, open: (autoPlay: boolean) => void) {
  stopResting();
  const url = apiClient.getAudioUrl(g.id);
  hinted = url;
  const output = sharedAudioOutput();
  const media = output ? pagePlayer(output) : null;
  // A Play before the last one's bar was drawn: the last one's clip, started or not, gives way.
  if (pending) {
    pending.drop();
    if (media && !media.paused) media.pause();
  }
  if (!output || !media || !media.paused) return open(true);
  const owner = usePlayerStore.getState().audioUrl;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const entry = {
    drop: () => {
      clearTimeout(timer);
      if (pending === entry) pending = null;
    },
  };
  pending = entry;
  const handOver = (autoPlay: boolean) => {
    if (pending !== entry) return;
    entry.drop();
    open(autoPlay);
  };
  const startNow = (clip: DecodedClip) => {
    clearTimeout(timer);
    start(media, url, clip);
    const from = output.currentTime;
    const began = Date.now();
    const check = () => {
      const moved = output.currentTime > from;
      if (!moved && Date.now() - began < BAR_AFTER_START_MS) {
        timer = setTimeout(check, CLOCK_CHECK_MS);
        return;
      }
      handOver(false);
      // The store, handed a new clip, holds it as not playing; a bar already drawn heard its start before that.
      if (moved && !media.paused && usePlayerStore.getState().audioUrl === url) usePlayerStore.getState().setIsPlaying(true);
    };
    timer = setTimeout(check, 0);
  };
  const ready = decodedAlready(url, takeOf(g));
  if (ready) return startNow(ready);
  // A clip that takes long to come shows the bar loading it; the bar then starts it (startAhead) when it comes.
  timer = setTimeout(() => handOver(true), BAR_LOADING_AFTER_MS);
  decodeAhead(url, output, takeOf(g)).then(
    (clip) => {
      if (pending !== entry) return;
      // Other audio handed to the player meanwhile has it now.
      if (usePlayerStore.getState().audioUrl !== owner || !media.paused) return entry.drop();
      startNow(clip);
    },
    // The bar reports what failed, as it fetches the clip again.
    () => handOver(true),
  );
}

let following = false;

/**
 * From now on, every clip handed to the player is fetched and decoded at once (for the bar), a row's clip is
 * fetched ahead while the pointer rests on the row, and a Play from a row starts its clip before the bar is drawn.
 */
export function followPlayerStore() {
  if (following) return;
  following = true;
  nextClip.hint = hint;
  nextClip.leave = leave;
  nextClip.menu = menu;
  nextClip.play = playRow;
  usePlayerStore.subscribe((now, before) => {
    const url = now.audioUrl;
    if (!url || url === before.audioUrl) return;
    const output = sharedAudioOutput();
    if (!output) return;
    if (url !== hinted) {
      decodeAhead(url, output);
      return;
    }
    // A row's Play handed over with autoplay still asked for: its clip was not in yet (see playRow).
    if (!now.shouldAutoPlay) return;
    const ready = decodedAlready(url);
    if (ready) startAhead(url, ready, output);
    // A failure is the bar's to report, when it takes the clip.
    else decodeAhead(url, output).then((clip) => startAhead(url, clip, output), () => {});
  });
}

/** Forgets the page's player (tests only: each starts with a page that has none). */
export function forgetPagePlayerForTests() {
  player = null;
  hinted = null;
  stopResting();
  pending?.drop();
}

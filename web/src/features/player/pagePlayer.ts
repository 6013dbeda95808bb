import { apiClient } from '@/lib/api/client';
import type { Generation } from '@/lib/api/types';
import { holdAudioOutput, sharedAudioOutput, warmAudioOutput } from '@/lib/audio/output';
import { nextClip, usePlayerStore } from '@/stores/playerStore';
import { decodeAhead, decodedAlready, type DecodedClip } from './decodeClip';
import { DecodedAudioPlayer } from './decodedAudioPlayer';

/**
 * The first Play after a page load: the page takes some hundred milliseconds to draw the player bar (and longer on a
 * loaded machine), and a clip that waited for the bar's view sounded only then. So a Play from a history row plays
 * on the page's one player, which the view plays through too: it starts at the press when the clip is decoded
 * already (the pointer came over its row a moment before), else as soon as it is, and the view, once made, takes
 * over the clip as it plays. Other audio handed to the player (autoplay after a generation, a preview) waits for the
 * bar as before: a screen may show no bar (a story's timeline takes its place).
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
  media.prepare(url, clip.buffer);
  media.src = url;
  media.currentTime = 0;
  media.volume = store.volume;
  media.muted = false;
  store.clearAutoPlayFlag();
  // The output stays awake until this play ends, whoever pauses it.
  media.once('pause', holdAudioOutput());
  void media.play();
}

// A generation's audio stays at its address when its default take changes: what the address stood for.
const takeOf = (g: Generation) => `${g.duration} ${g.versions?.find((v) => v.is_default)?.id ?? ''}`;

// The audio of the generation whose row the page was told of last: a Play of it comes from that row.
let hinted: string | null = null;

/** A generation the user may play next: a short one is fetched and decoded now, through the page's output. */
function hint(g: Generation) {
  if (g.status !== 'completed') return;
  hinted = apiClient.getAudioUrl(g.id);
  if (!g.duration || g.duration > AHEAD_LONGEST_S) return;
  // The output's first start runs at the pointer's first move over the page (AudioKeepAlive); this may come first.
  warmAudioOutput();
  const output = sharedAudioOutput();
  if (output) decodeAhead(hinted, output, takeOf(g));
}

let following = false;

/**
 * From now on, every clip handed to the player is fetched and decoded at once (for the bar), and one played from
 * its row starts as soon as it is decoded.
 */
export function followPlayerStore() {
  if (following) return;
  following = true;
  nextClip.hint = hint;
  usePlayerStore.subscribe((now, before) => {
    const url = now.audioUrl;
    if (!url || url === before.audioUrl) return;
    const output = sharedAudioOutput();
    if (!output) return;
    if (url !== hinted) {
      decodeAhead(url, output);
      return;
    }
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
}

import WebAudioPlayer from 'wavesurfer.js/dist/webaudio.js';
import { clipOf, type DecodedClip } from './decodeClip';

/** The player's fields this subclass sets (private in the library's types). */
interface PlayerFields {
  currentSrc: string;
  buffer: AudioBuffer | null;
  _duration: number | undefined;
}

/**
 * WaveSurfer's Web Audio player, handed the audio already decoded. Given an address alone, WaveSurfer fetches it
 * twice and decodes it twice, the second time through a new audio context of its own: in WebKitGTK every new
 * context builds and starts an output pipeline on the sound server, which held up a Play by a few hundred
 * milliseconds and the page with it. The bar fetches and decodes once through the page's output (decodeClip) and
 * gives the view the samples as its peaks.
 */
export class DecodedAudioPlayer extends WebAudioPlayer {
  private prepared: { url: string; buffer: AudioBuffer } | null = null;

  /** The next source set to `url` plays `buffer` instead of fetching it. */
  prepare(url: string, buffer: AudioBuffer) {
    this.prepared = { url, buffer };
  }

  /** The audio it holds, as a view draws it; null while it holds none. */
  get clip(): DecodedClip | null {
    const { buffer } = this as unknown as PlayerFields;
    return buffer ? clipOf(buffer) : null;
  }

  override get src(): string {
    return super.src;
  }

  override set src(value: string) {
    const prepared = this.prepared;
    if (!value || prepared?.url !== value) {
      super.src = value;
      return;
    }
    this.prepared = null;
    const fields = this as unknown as PlayerFields;
    fields.currentSrc = value;
    fields._duration = undefined;
    fields.buffer = prepared.buffer;
    this.emit('loadedmetadata');
    this.emit('canplay');
  }
}

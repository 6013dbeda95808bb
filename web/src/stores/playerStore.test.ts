// @vitest-environment node
import { beforeEach, describe, expect, it } from 'vitest';
import { usePlayerStore } from './playerStore';

const s = () => usePlayerStore.getState();

beforeEach(() => {
  s().setVolume(1);
  s().reset();
});

describe('player store', () => {
  it.each([
    { call: 'setAudio' as const, autoPlay: false },
    { call: 'setAudioWithAutoPlay' as const, autoPlay: true },
  ])('$call loads the audio from the start and clears the requests', ({ call, autoPlay }) => {
    usePlayerStore.setState({ isPlaying: true, currentTime: 12, shouldRestart: true, shouldAutoPlay: !autoPlay });
    s()[call]('http://x/audio/g1', 'g1', '', undefined);
    expect(s()).toMatchObject({
      audioUrl: 'http://x/audio/g1',
      audioId: 'g1',
      profileId: null,
      title: null,
      isPlaying: false,
      currentTime: 0,
      shouldRestart: false,
      shouldAutoPlay: autoPlay,
    });
  });

  it.each([
    { url: 'http://x/audio/g2', duration: 0 },
    { url: 'http://x/audio/g1', duration: 7.5 },
  ])('the length is unknown until a new address is loaded ($url)', ({ url, duration }) => {
    s().setAudio('http://x/audio/g1', 'g1');
    s().setDuration(7.5);
    s().setAudioWithAutoPlay(url, 'g');
    expect(s().duration).toBe(duration);
  });

  it('reset empties everything but keeps the volume', () => {
    s().setAudioWithAutoPlay('u', 'id', 'p', 't');
    s().setVolume(0.3);
    s().toggleLoop();
    s().setDuration(5);
    s().setOnFinish(() => {});
    s().reset();
    expect(s()).toMatchObject({
      audioUrl: null,
      audioId: null,
      isLooping: false,
      duration: 0,
      onFinish: null,
      shouldAutoPlay: false,
      volume: 0.3,
    });
  });

  it('toggles the loop and raises and clears the restart and autoplay flags', () => {
    s().toggleLoop();
    expect(s().isLooping).toBe(true);
    s().toggleLoop();
    expect(s().isLooping).toBe(false);
    s().restartCurrentAudio();
    expect(s().shouldRestart).toBe(true);
    s().clearRestartFlag();
    expect(s().shouldRestart).toBe(false);
    s().setAudioWithAutoPlay('u');
    s().clearAutoPlayFlag();
    expect(s().shouldAutoPlay).toBe(false);
  });
});

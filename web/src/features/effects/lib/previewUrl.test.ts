import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { usePlayerStore } from '@/stores/playerStore';
import { releaseWhenPlayerDone } from './previewUrl';

describe('releasing a preview URL', () => {
  const revoke = vi.fn();
  const original = URL.revokeObjectURL;
  beforeEach(() => {
    revoke.mockReset();
    URL.revokeObjectURL = revoke;
    usePlayerStore.getState().reset();
  });
  afterEach(() => {
    usePlayerStore.getState().reset();
    URL.revokeObjectURL = original;
  });

  it('releases at once what the player is not playing', () => {
    usePlayerStore.getState().setAudio('blob:other');
    releaseWhenPlayerDone('blob:old');
    expect(revoke).toHaveBeenCalledWith('blob:old');
  });

  it('keeps the URL the player still plays until it moves on, then releases it once', () => {
    usePlayerStore.getState().setAudioWithAutoPlay('blob:a', 'preview-1', null, 'Effects Preview');
    releaseWhenPlayerDone('blob:a');
    usePlayerStore.getState().setIsPlaying(true);
    usePlayerStore.getState().setCurrentTime(1.5);
    expect(revoke).not.toHaveBeenCalled();
    usePlayerStore.getState().setAudioWithAutoPlay('blob:b', 'preview-2', null, 'Effects Preview');
    expect(revoke).toHaveBeenCalledTimes(1);
    expect(revoke).toHaveBeenCalledWith('blob:a');
    usePlayerStore.getState().reset();
    expect(revoke).toHaveBeenCalledTimes(1);
  });

  it('a player emptied after the screen is left releases it too', () => {
    usePlayerStore.getState().setAudio('blob:a');
    releaseWhenPlayerDone('blob:a');
    usePlayerStore.getState().reset();
    expect(revoke).toHaveBeenCalledWith('blob:a');
  });
});

// Element.animate and getAnimations for jsdom, which has no animations: every animation started is recorded with
// its keyframes and timing, and play, pause, cancel and currentTime keep the state a real one would.

export class FakeAnimation {
  playState: AnimationPlayState = 'running';
  currentTime: number | null = 0;
  readonly id: string;
  timing: Record<string, unknown>;
  readonly effect = {
    setKeyframes: (keyframes: Keyframe[]) => {
      this.keyframes = keyframes;
    },
    updateTiming: (timing: Record<string, unknown>) => {
      this.timing = { ...this.timing, ...timing };
    },
  };

  constructor(
    readonly target: Element,
    public keyframes: Keyframe[],
    { id = '', ...timing }: KeyframeAnimationOptions,
  ) {
    this.id = id;
    this.timing = timing;
  }

  pause() {
    this.playState = 'paused';
  }
  play() {
    this.playState = 'running';
  }
  cancel() {
    this.playState = 'idle';
    this.currentTime = null;
  }
}

/** Installs the fakes until `restore`; `started` lists every animation started since, cancelled ones too. */
export function installFakeAnimations() {
  const started: FakeAnimation[] = [];
  const proto = Element.prototype as unknown as Record<'animate' | 'getAnimations', unknown>;
  const before = { animate: proto.animate, getAnimations: proto.getAnimations };
  proto.animate = function (this: Element, keyframes: Keyframe[], options: KeyframeAnimationOptions) {
    const animation = new FakeAnimation(this, keyframes, options);
    started.push(animation);
    return animation;
  };
  proto.getAnimations = function (this: Element) {
    return started.filter((a) => a.target === this && a.playState !== 'idle');
  };
  return {
    started,
    restore() {
      proto.animate = before.animate;
      proto.getAnimations = before.getAnimations;
    },
  };
}

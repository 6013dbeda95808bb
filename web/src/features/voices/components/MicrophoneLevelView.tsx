import { useEffect, useRef } from 'react';

const BAR_COLOUR = '#b39a3d';
const BARS = 48;
// Drawn by the processor (no GPU), each redraw repaints the dialog under the bars: a few a second still show the
// level, and leave the dialog's frames to what is typed into its fields.
const SOFTWARE_FRAME_MS = 100;

/** A live level view of a microphone stream: its wave as bars, redrawn every animation frame. */
export function MicrophoneLevelView({ stream }: { stream: MediaStream }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const target = canvas.current?.getContext('2d');
    if (!target || typeof AudioContext === 'undefined') return;
    const context = new AudioContext();
    const analyser = context.createAnalyser();
    analyser.fftSize = 256;
    const source = context.createMediaStreamSource(stream);
    source.connect(analyser);
    const wave = new Uint8Array(analyser.fftSize);
    const every = document.documentElement.classList.contains('software-drawing') ? SOFTWARE_FRAME_MS : 0;
    let frame = 0;
    let drawn = -Infinity;
    const draw = (now = performance.now()) => {
      if (now - drawn < every) {
        frame = requestAnimationFrame(draw);
        return;
      }
      drawn = now;
      analyser.getByteTimeDomainData(wave);
      const { width, height } = target.canvas;
      target.clearRect(0, 0, width, height);
      target.fillStyle = BAR_COLOUR;
      const step = Math.floor(wave.length / BARS);
      const barWidth = width / BARS;
      for (let i = 0; i < BARS; i++) {
        const level = Math.abs(wave[i * step] - 128) / 128;
        const bar = Math.max(2, level * height);
        target.fillRect(i * barWidth + 1, (height - bar) / 2, barWidth - 2, bar);
      }
      frame = requestAnimationFrame(draw);
    };
    draw();
    return () => {
      cancelAnimationFrame(frame);
      source.disconnect();
      void context.close().catch(() => undefined);
    };
  }, [stream]);
  return <canvas ref={canvas} width={500} height={150} className="pointer-events-none absolute inset-0 h-full w-full opacity-30" aria-hidden />;
}

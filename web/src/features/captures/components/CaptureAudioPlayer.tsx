import { Loader2, Pause, Play } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import WaveSurfer from 'wavesurfer.js';
import { formatDurationMs } from '../lib/captureFormat';

const themeColour = (variable: string) => {
  const value = getComputedStyle(document.documentElement).getPropertyValue(variable).trim();
  return value ? `hsl(${value})` : undefined;
};

/** The capture's audio as a waveform with a play button and its time. */
export function CaptureAudioPlayer({ audioUrl, fallbackDurationMs }: { audioUrl: string; fallbackDurationMs?: number | null }) {
  const container = useRef<HTMLDivElement>(null);
  const wave = useRef<WaveSurfer | null>(null);
  const [playing, setPlaying] = useState(false);
  const [loading, setLoading] = useState(true);
  const [duration, setDuration] = useState(0);
  const [position, setPosition] = useState(0);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!container.current) return;
    const ws = WaveSurfer.create({
      container: container.current,
      height: 40,
      waveColor: themeColour('--muted-foreground'),
      progressColor: themeColour('--accent'),
      cursorWidth: 0,
      barWidth: 2,
      barRadius: 2,
      barGap: 2,
      normalize: true,
      interact: true,
      dragToSeek: true,
    });
    wave.current = ws;
    ws.on('ready', () => {
      setDuration(ws.getDuration());
      setLoading(false);
      setError(null);
    });
    ws.on('play', () => setPlaying(true));
    ws.on('pause', () => setPlaying(false));
    ws.on('finish', () => {
      setPlaying(false);
      setPosition(ws.getDuration());
    });
    ws.on('timeupdate', (t) => setPosition(t));
    ws.on('seeking', (t) => setPosition(t));
    ws.on('error', (e) => {
      setError(String(e));
      setLoading(false);
    });
    return () => {
      ws.destroy();
      wave.current = null;
    };
  }, []);

  useEffect(() => {
    const ws = wave.current;
    if (!ws) return;
    setLoading(true);
    setError(null);
    setPosition(0);
    setDuration(0);
    setPlaying(false);
    if (ws.isPlaying()) ws.pause();
    ws.setTime(0);
    ws.load(audioUrl).catch((e: unknown) => {
      setError(String(e));
      setLoading(false);
    });
  }, [audioUrl]);

  const time =
    error !== null
      ? '—'
      : duration > 0
        ? formatDurationMs((playing || position > 0 ? position : duration) * 1000)
        : formatDurationMs(fallbackDurationMs);

  return (
    // Kept clear of toasts as a whole: the time beside the waveform tells where a click on it seeks to.
    <div className="flex items-center gap-3" data-testid="capture-audio-player" data-toast-clear>
      <button
        type="button"
        aria-label={playing ? 'Pause' : 'Play'}
        disabled={loading || error !== null}
        onClick={() => {
          const ws = wave.current;
          if (!ws) return;
          if (ws.isPlaying()) ws.pause();
          else ws.play().catch((e: unknown) => setError(String(e)));
        }}
        className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full border border-input hover:bg-muted disabled:opacity-50"
      >
        {loading ? <Loader2 className="h-4 w-4 animate-spin" /> : playing ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
      </button>
      <div ref={container} className="h-10 min-w-0 flex-1" data-seekable />
      <span className="w-12 shrink-0 text-right text-xs tabular-nums text-muted-foreground">{time}</span>
    </div>
  );
}

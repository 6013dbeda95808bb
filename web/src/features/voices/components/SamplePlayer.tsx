import { Pause, Play, Square } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { Slider } from '@/components/ui/slider';
import { formatDuration } from '@/lib/audio/duration';

/** A small inline player for one stored sample. */
export function SamplePlayer({ audioUrl }: { audioUrl: string }) {
  const { t } = useTranslation();
  const audio = useRef<HTMLAudioElement | null>(null);
  const [ready, setReady] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [current, setCurrent] = useState(0);
  const [duration, setDuration] = useState(0);

  useEffect(() => {
    const element = new Audio();
    element.preload = 'metadata';
    audio.current = element;
    setReady(false);
    setPlaying(false);
    setCurrent(0);
    setDuration(0);
    const onMeta = () => {
      setDuration(Number.isFinite(element.duration) ? element.duration : 0);
      setReady(true);
    };
    const onTime = () => setCurrent(element.currentTime);
    const onEnded = () => {
      element.currentTime = 0;
      setCurrent(0);
      setPlaying(false);
    };
    element.addEventListener('loadedmetadata', onMeta);
    element.addEventListener('timeupdate', onTime);
    element.addEventListener('ended', onEnded);
    element.src = audioUrl;
    return () => {
      element.pause();
      element.removeEventListener('loadedmetadata', onMeta);
      element.removeEventListener('timeupdate', onTime);
      element.removeEventListener('ended', onEnded);
      element.removeAttribute('src');
      element.load();
      audio.current = null;
    };
  }, [audioUrl]);

  const toggle = () => {
    const element = audio.current;
    if (!element) return;
    if (playing) {
      element.pause();
      setPlaying(false);
    } else {
      void element.play().then(() => setPlaying(true), () => setPlaying(false));
    }
  };

  const stop = () => {
    const element = audio.current;
    if (!element) return;
    element.pause();
    element.currentTime = 0;
    setCurrent(0);
    setPlaying(false);
  };

  const position = duration > 0 ? (current / duration) * 100 : 0;
  return (
    <div className="flex items-center gap-2" data-testid="sample-player">
      <Button type="button" size="icon" variant="ghost" className="h-7 w-7" disabled={!ready} onClick={toggle} aria-label={playing ? t('sampleList.player.pause') : t('sampleList.player.play')}>
        {playing ? <Pause className="h-3.5 w-3.5" /> : <Play className="h-3.5 w-3.5" />}
      </Button>
      <Slider
        className="flex-1"
        min={0}
        max={100}
        step={0.1}
        value={[position]}
        aria-label={t('sampleList.player.position')}
        aria-valuetext={t('sampleList.player.positionValue', { current: formatDuration(current), total: formatDuration(duration) })}
        onValueChange={([value]) => {
          if (!audio.current || duration === 0) return;
          audio.current.currentTime = (value / 100) * duration;
          setCurrent(audio.current.currentTime);
        }}
      />
      <span className="font-mono text-xs text-muted-foreground">
        {formatDuration(current)} / {formatDuration(duration)}
      </span>
      <Button type="button" size="icon" variant="ghost" className="h-7 w-7" onClick={stop} aria-label={t('sampleList.player.stopAria')} title={t('sampleList.player.stop')}>
        <Square className="h-3.5 w-3.5" />
      </Button>
    </div>
  );
}

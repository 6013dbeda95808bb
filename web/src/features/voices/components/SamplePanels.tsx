import { Mic, MonitorSpeaker, Pause, Play, Square, Upload } from 'lucide-react';
import { useEffect, useRef, useState, type DragEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { formatDuration } from '@/lib/audio/duration';
import { cn } from '@/lib/utils';
import { MicrophoneLevelView } from './MicrophoneLevelView';

const SAMPLE_LIMIT_SECONDS = 30;

interface FinishedProps {
  file: File;
  title: string;
  isPlaying: boolean;
  onPlayPause: () => void;
  onTranscribe: () => void;
  isTranscribing: boolean;
  transcribeDisabled?: boolean;
  playDisabled?: boolean;
  children?: ReactNode;
}

function FinishedSample({ file, title, isPlaying, onPlayPause, onTranscribe, isTranscribing, transcribeDisabled, playDisabled, children }: FinishedProps) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col items-center gap-3 text-center" data-testid="sample-finished">
      <p className="font-medium">{title}</p>
      <p className="max-w-full truncate text-sm text-muted-foreground">{t('audioSample.fileLabel', { name: file.name })}</p>
      <div className="flex flex-wrap justify-center gap-2">
        <Button type="button" size="sm" variant="outline" onClick={onPlayPause} disabled={playDisabled}>
          {isPlaying ? <Pause /> : <Play />}
          {isPlaying ? t('audioSample.pause') : t('audioSample.play')}
        </Button>
        <Button type="button" size="sm" variant="outline" onClick={onTranscribe} disabled={isTranscribing || transcribeDisabled}>
          {isTranscribing ? t('audioSample.transcribing') : t('audioSample.transcribe')}
        </Button>
        {children}
      </div>
    </div>
  );
}

const panel = 'relative flex min-h-[180px] flex-col items-center justify-center gap-3 overflow-hidden rounded-xl border-2 border-dashed p-6';

export interface UploadPanelProps {
  file: File | null;
  onFileChange: (file: File | null) => void;
  onTranscribe: () => void;
  onPlayPause: () => void;
  isPlaying: boolean;
  isValidating?: boolean;
  isTranscribing?: boolean;
  isDisabled?: boolean;
  fieldName?: string;
}

export function AudioSampleUpload({ file, onFileChange, onTranscribe, onPlayPause, isPlaying, isValidating, isTranscribing, isDisabled, fieldName = 'sampleFile' }: UploadPanelProps) {
  const { t } = useTranslation();
  const input = useRef<HTMLInputElement>(null);
  const [dragging, setDragging] = useState(false);

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setDragging(false);
    const dropped = event.dataTransfer.files?.[0];
    if (dropped && dropped.type.startsWith('audio/')) onFileChange(dropped);
  };

  const hidden = (
    <input
      ref={input}
      type="file"
      accept="audio/*"
      name={fieldName}
      className="hidden"
      data-testid="sample-file-input"
      onChange={(e) => {
        const picked = e.target.files?.[0];
        if (picked) onFileChange(picked);
      }}
    />
  );

  if (file) {
    return (
      <div className={panel}>
        {hidden}
        <FinishedSample
          file={file}
          title={t('audioSample.fileUploaded')}
          isPlaying={isPlaying}
          onPlayPause={onPlayPause}
          playDisabled={isValidating}
          onTranscribe={onTranscribe}
          isTranscribing={!!isTranscribing}
          transcribeDisabled={isValidating || isDisabled}
        >
          <Button
            type="button"
            size="sm"
            variant="ghost"
            onClick={() => {
              onFileChange(null);
              if (input.current) input.current.value = '';
            }}
          >
            {t('audioSample.remove')}
          </Button>
        </FinishedSample>
      </div>
    );
  }
  return (
    <div
      role="button"
      tabIndex={0}
      className={cn(panel, 'cursor-pointer transition-colors hover:border-primary/50', dragging && 'border-primary bg-primary/5')}
      onClick={() => input.current?.click()}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          input.current?.click();
        }
      }}
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={onDrop}
    >
      {hidden}
      <Button type="button" variant="outline" tabIndex={-1}>
        <Upload />
        {t('audioSample.chooseFile')}
      </Button>
      <p className="text-center text-sm text-muted-foreground">{t('audioSample.uploadHint')}</p>
    </div>
  );
}

export interface TakePanelProps {
  file: File | null;
  isRecording: boolean;
  duration: number;
  onStart: () => void;
  onStop: () => void;
  onCancel: () => void;
  onTranscribe: () => void;
  onPlayPause: () => void;
  isPlaying: boolean;
  isTranscribing?: boolean;
}

/** A second microphone stream for the level view only; closed again when the panel goes. */
function useLevelStream() {
  const [stream, setStream] = useState<MediaStream | null>(null);
  useEffect(() => {
    let live = true;
    let opened: MediaStream | null = null;
    navigator.mediaDevices
      ?.getUserMedia({ audio: true, video: false })
      .then((s) => {
        opened = s;
        if (live) setStream(s);
        else s.getTracks().forEach((track) => track.stop());
      })
      .catch((err) => {
        console.log('Could not access microphone for visualization:', err);
      });
    return () => {
      live = false;
      opened?.getTracks().forEach((track) => track.stop());
    };
  }, []);
  return stream;
}

function Remaining({ duration }: { duration: number }) {
  const { t } = useTranslation();
  return (
    <p className="text-xs text-muted-foreground" data-testid="take-remaining">
      {t('audioSample.remaining', { time: formatDuration(Math.max(0, SAMPLE_LIMIT_SECONDS - duration)) })}
    </p>
  );
}

export function AudioSampleRecording(props: TakePanelProps) {
  const { t } = useTranslation();
  const level = useLevelStream();
  const { file, isRecording, duration } = props;
  if (file && !isRecording) {
    return (
      <div className={panel}>
        <FinishedSample file={file} title={t('audioSample.recordingComplete')} isPlaying={props.isPlaying} onPlayPause={props.onPlayPause} onTranscribe={props.onTranscribe} isTranscribing={!!props.isTranscribing}>
          <Button type="button" size="sm" variant="ghost" onClick={props.onCancel}>
            {t('audioSample.recordAgain')}
          </Button>
        </FinishedSample>
      </div>
    );
  }
  return (
    <div className={panel}>
      {level && <MicrophoneLevelView stream={level} />}
      {isRecording ? (
        <div className="relative flex flex-col items-center gap-2">
          <div className="flex items-center gap-2 font-mono text-lg">
            <span className="h-3 w-3 animate-pulse rounded-full bg-destructive" />
            <span data-testid="take-elapsed">{formatDuration(duration)}</span>
          </div>
          <Button type="button" variant="destructive" onClick={props.onStop}>
            <Square />
            {t('audioSample.stopRecording')}
          </Button>
          <Remaining duration={duration} />
        </div>
      ) : (
        <div className="relative flex flex-col items-center gap-2">
          <Button type="button" onClick={props.onStart}>
            <Mic />
            {t('audioSample.startRecording')}
          </Button>
          <p className="text-center text-sm text-muted-foreground">{t('audioSample.recordHint')}</p>
        </div>
      )}
    </div>
  );
}

export function AudioSampleSystem(props: TakePanelProps) {
  const { t } = useTranslation();
  const { file, isRecording, duration } = props;
  if (file && !isRecording) {
    return (
      <div className={panel}>
        <FinishedSample file={file} title={t('audioSample.captureComplete')} isPlaying={props.isPlaying} onPlayPause={props.onPlayPause} onTranscribe={props.onTranscribe} isTranscribing={!!props.isTranscribing}>
          <Button type="button" size="sm" variant="ghost" onClick={props.onCancel}>
            {t('audioSample.captureAgain')}
          </Button>
        </FinishedSample>
      </div>
    );
  }
  return (
    <div className={panel}>
      {isRecording ? (
        <div className="flex flex-col items-center gap-2">
          <div className="flex items-center gap-2 font-mono text-lg">
            <span className="h-3 w-3 animate-pulse rounded-full bg-red-500" />
            <span>{formatDuration(duration)}</span>
          </div>
          <Button type="button" variant="destructive" onClick={props.onStop}>
            <Square />
            {t('audioSample.stopCapture')}
          </Button>
          <Remaining duration={duration} />
        </div>
      ) : (
        <div className="flex flex-col items-center gap-2">
          <Button type="button" onClick={props.onStart}>
            <MonitorSpeaker />
            {t('audioSample.startCapture')}
          </Button>
          <p className="text-center text-sm text-muted-foreground">{t('audioSample.systemHint')}</p>
        </div>
      )}
    </div>
  );
}

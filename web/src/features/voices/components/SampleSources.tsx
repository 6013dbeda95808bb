import { useCallback, useEffect, useRef } from 'react';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '@/components/ui/tabs';
import { toast } from '@/hooks/use-toast';
import { useAudioRecorder, recordingFile } from '@/hooks/useAudioRecorder';
import { recordedFile } from '@/lib/audio/duration';
import { usePlatform } from '@/platform';
import { useAudioPreview } from '../hooks/useAudioPreview';
import { useSystemAudioCapture } from '../hooks/useSystemAudioCapture';
import { AudioSampleRecording, AudioSampleSystem, AudioSampleUpload } from './SamplePanels';

export type SampleMode = 'upload' | 'record' | 'system';

/** Takes of a sample stop by themselves one second before the 30 s that a sample may last. */
export const TAKE_LIMIT_SECONDS = 29;

export interface TakeToasts {
  recorded: [string, string];
  captured: [string, string];
  recordingError: string;
  captureError: string;
}

/** The microphone, the system capture and the preview that the sample tabs of one dialog share. */
export function useSampleTakes(onFile: (file: File) => void, toasts: TakeToasts) {
  // In the app the shell records, as for dictation: the web view's microphone takes up to a second to start.
  const recorder = useAudioRecorder({
    maxDurationSeconds: TAKE_LIMIT_SECONDS,
    onRecordingComplete: (blob, seconds) => {
      onFile(recordingFile(blob, seconds));
      toast({ title: toasts.recorded[0], description: toasts.recorded[1] });
    },
  });
  const capture = useSystemAudioCapture({
    maxDurationSeconds: TAKE_LIMIT_SECONDS,
    onRecordingComplete: (blob, seconds) => {
      onFile(recordedFile(blob, `system-audio-${Date.now()}.wav`, blob.type || 'audio/wav', seconds));
      toast({ title: toasts.captured[0], description: toasts.captured[1] });
    },
  });
  const preview = useAudioPreview();

  useEffect(() => {
    if (recorder.error) toast({ title: toasts.recordingError, description: recorder.error, variant: 'destructive' });
    // Only a new error is shown, not a change of the texts.
  }, [recorder.error]);
  useEffect(() => {
    if (capture.error) toast({ title: toasts.captureError, description: capture.error, variant: 'destructive' });
  }, [capture.error]);

  const latest = useRef({ recorder, capture, preview });
  latest.current = { recorder, capture, preview };

  /** Closing the dialog: a running take ends without a result and the preview is released. */
  const cancelAll = useCallback(() => {
    const { recorder: r, capture: c, preview: p } = latest.current;
    if (r.isRecording) r.cancelRecording();
    if (c.isRecording) void c.cancelRecording();
    p.cleanup();
  }, []);

  return { recorder, capture, preview, cancelAll };
}

export type SampleTakes = ReturnType<typeof useSampleTakes>;

interface SampleSourceTabsProps {
  takes: SampleTakes;
  mode: SampleMode;
  onModeChange: (mode: SampleMode) => void;
  /** Cancels the takes of the current tab, so a tab switch does not. */
  cancelOnSwitch: boolean;
  file: File | null;
  onFileChange: (file: File | null) => void;
  onTranscribe: () => void;
  isTranscribing: boolean;
  isValidating: boolean;
  transcribeDisabled: boolean;
  labels: { upload: string; record: string; system: string };
}

export function SampleSourceTabs({
  takes,
  mode,
  onModeChange,
  cancelOnSwitch,
  file,
  onFileChange,
  onTranscribe,
  isTranscribing,
  isValidating,
  transcribeDisabled,
  labels,
}: SampleSourceTabsProps) {
  const { metadata } = usePlatform();
  const { recorder, capture, preview } = takes;
  const systemTab = metadata.isNativeShell && capture.isSupported;

  const switchTo = (next: string) => {
    if (cancelOnSwitch) {
      if (mode === 'record' && next !== 'record' && recorder.isRecording) recorder.cancelRecording();
      if (mode === 'system' && next !== 'system' && capture.isRecording) void capture.cancelRecording();
    }
    onModeChange(next as SampleMode);
  };

  const again = (cancel: () => void) => () => {
    cancel();
    onFileChange(null);
    preview.cleanup();
  };

  return (
    <Tabs value={mode} onValueChange={switchTo}>
      <TabsList className={systemTab ? 'grid w-full grid-cols-3' : 'grid w-full grid-cols-2'}>
        <TabsTrigger value="upload">{labels.upload}</TabsTrigger>
        <TabsTrigger value="record">{labels.record}</TabsTrigger>
        {systemTab && <TabsTrigger value="system">{labels.system}</TabsTrigger>}
      </TabsList>
      <TabsContent value="upload">
        <AudioSampleUpload
          file={file}
          onFileChange={onFileChange}
          onTranscribe={onTranscribe}
          onPlayPause={() => preview.playPause(file)}
          isPlaying={preview.isPlaying}
          isValidating={isValidating}
          isTranscribing={isTranscribing}
          isDisabled={transcribeDisabled}
        />
      </TabsContent>
      <TabsContent value="record">
        <AudioSampleRecording
          file={file}
          isRecording={recorder.isRecording}
          duration={recorder.duration}
          onStart={() => void recorder.startRecording()}
          onStop={recorder.stopRecording}
          onCancel={again(recorder.cancelRecording)}
          onTranscribe={onTranscribe}
          onPlayPause={() => preview.playPause(file)}
          isPlaying={preview.isPlaying}
          isTranscribing={isTranscribing}
        />
      </TabsContent>
      {systemTab && (
        <TabsContent value="system">
          <AudioSampleSystem
            file={file}
            isRecording={capture.isRecording}
            duration={capture.duration}
            onStart={() => void capture.startRecording()}
            onStop={() => void capture.stopRecording()}
            onCancel={again(() => void capture.cancelRecording())}
            onTranscribe={onTranscribe}
            onPlayPause={() => preview.playPause(file)}
            isPlaying={preview.isPlaying}
            isTranscribing={isTranscribing}
          />
        </TabsContent>
      )}
    </Tabs>
  );
}


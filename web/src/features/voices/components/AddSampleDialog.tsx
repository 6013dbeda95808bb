import { zodResolver } from '@hookform/resolvers/zod';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { useForm } from 'react-hook-form';
import { z } from 'zod';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Textarea } from '@/components/ui/input';
import { toast } from '@/hooks/use-toast';
import { formatDuration } from '@/lib/audio/duration';
import { prepareSampleFile } from '@/lib/audio/wav';
import { apiClient } from '@/lib/api/client';
import { invalidateAfter, profileQuery } from '@/lib/query';
import { MAX_SAMPLE_SECONDS, checkSample } from '../lib/sampleCheck';
import { SampleSourceTabs, useSampleTakes, type SampleMode } from './SampleSources';

// This dialog's texts are English in every interface language.
const schema = z.object({
  file: z
    .instanceof(File, { message: 'Please select an audio file' })
    .nullable()
    .superRefine((f, ctx) => {
      if (f === null) ctx.addIssue({ code: 'custom', message: 'Please select an audio file' });
    }),
  referenceText: z.string().min(1, 'Reference text is required').max(1000, 'Reference text must be less than 1000 characters'),
});
type Values = z.input<typeof schema>;

const tooLongText = (seconds: number) =>
  `Audio is too long (${formatDuration(seconds)}). Maximum duration is ${formatDuration(MAX_SAMPLE_SECONDS)}.`;

export function AddSampleDialog({ profileId, open, onOpenChange }: { profileId: string; open: boolean; onOpenChange: (open: boolean) => void }) {
  const queryClient = useQueryClient();
  const language = useQuery(profileQuery(profileId)).data?.language;
  const form = useForm<Values, unknown, Values>({ resolver: zodResolver(schema), defaultValues: { file: null, referenceText: '' } });
  const { register, handleSubmit, setValue, getValues, watch, reset, setError, clearErrors, formState } = form;
  const [mode, setMode] = useState<SampleMode>('upload');
  const [validating, setValidating] = useState(false);
  const [tooLong, setTooLong] = useState(false);
  const [transcribing, setTranscribing] = useState(false);
  const file = watch('file');

  const setFile = (next: File | null) => setValue('file', next, { shouldValidate: next !== null });
  const takes = useSampleTakes(setFile, {
    recorded: ['Recording complete', 'Audio has been recorded successfully.'],
    captured: ['System audio captured', 'Audio has been captured successfully.'],
    recordingError: 'Recording error',
    captureError: 'System audio capture error',
  });

  // The same 30 s rule as creating a profile, checked as soon as a file is set.
  useEffect(() => {
    let live = true;
    setTooLong(false);
    if (!file) return;
    setValidating(true);
    void checkSample(file).then((check) => {
      if (!live) return;
      setValidating(false);
      if (check.kind === 'tooLong') {
        setTooLong(true);
        setError('file', { message: tooLongText(check.seconds) });
      } else if (check.kind === 'failed' && !check.recorded) {
        setError('file', { message: 'Failed to validate audio file. Please try a different file.' });
      } else clearErrors('file');
    });
    return () => {
      live = false;
    };
  }, [file, setError, clearErrors]);

  const upload = useMutation({
    mutationFn: async (values: Values) => {
      const sample = values.file as File;
      const check = await checkSample(sample);
      if (check.kind === 'tooLong') throw new Error(tooLongText(check.seconds));
      if (check.kind === 'failed') throw new Error(check.message || 'Failed to validate audio file. Please try a different file.');
      return apiClient.addProfileSample(profileId, await prepareSampleFile(sample), values.referenceText);
    },
    onSuccess: () => invalidateAfter.sampleAdded(queryClient, profileId),
  });

  const close = () => {
    takes.cancelAll();
    reset({ file: null, referenceText: '' });
    setMode('upload');
    onOpenChange(false);
  };

  const transcribe = async () => {
    const current = getValues('file');
    if (!current) {
      toast({ title: 'No file selected', description: 'Please select an audio file first.', variant: 'destructive' });
      return;
    }
    setTranscribing(true);
    try {
      const { text } = await apiClient.transcribeAudio(current, language);
      setValue('referenceText', text, { shouldValidate: true });
    } catch (error) {
      toast({ title: 'Transcription failed', description: error instanceof Error && error.message ? error.message : 'Failed to transcribe audio', variant: 'destructive' });
    } finally {
      setTranscribing(false);
    }
  };

  const submit = (values: Values) =>
    upload.mutate(values, {
      onSuccess: () => {
        toast({ title: 'Sample added', description: 'Audio sample has been added successfully.' });
        close();
      },
      onError: (error) => toast({ title: 'Error', description: error.message || 'Failed to add sample', variant: 'destructive' }),
    });

  return (
    <Dialog open={open} onOpenChange={(next) => (next ? onOpenChange(true) : close())}>
      <DialogContent className="max-w-lg" data-testid="add-sample-dialog">
        <DialogHeader>
          <DialogTitle>Add Audio Sample</DialogTitle>
          <DialogDescription>Upload an audio file and provide the reference text that matches the audio.</DialogDescription>
        </DialogHeader>
        <form id="add-sample-form" className="flex flex-col gap-4" onSubmit={(event) => {
            // The dialog sits inside the profile form in React's tree, where a submit would bubble on to that form.
            event.stopPropagation();
            void handleSubmit(submit)(event);
          }}
          noValidate
        >
          <SampleSourceTabs
            takes={takes}
            mode={mode}
            onModeChange={setMode}
            cancelOnSwitch={false}
            file={file}
            onFileChange={setFile}
            onTranscribe={() => void transcribe()}
            isTranscribing={transcribing}
            isValidating={validating}
            transcribeDisabled={tooLong}
            labels={{ upload: 'Upload', record: 'Record', system: 'System Audio' }}
          />
          {formState.errors.file && <p className="text-sm text-destructive">{formState.errors.file.message}</p>}
          <div className="flex flex-col gap-2">
            <label htmlFor="add-sample-text" className="text-sm font-medium">
              Reference Text
            </label>
            <Textarea id="add-sample-text" placeholder="Enter the exact text spoken in the audio..." {...register('referenceText')} />
            {formState.errors.referenceText && <p className="text-sm text-destructive">{formState.errors.referenceText.message}</p>}
          </div>
        </form>
        <DialogFooter>
          <Button type="button" variant="outline" onClick={close}>
            Cancel
          </Button>
          <Button type="submit" form="add-sample-form" disabled={upload.isPending}>
            {upload.isPending ? 'Uploading...' : 'Add Sample'}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

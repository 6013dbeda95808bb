import { useMutation, useQuery } from '@tanstack/react-query';
import { Check, ChevronDown, Square, Volume2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  Button,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from '@/components/ui';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import type { Capture, GenerationRequest, VoiceProfile } from '@/lib/api/types';
import { profilesQuery, useCaptureSettings } from '@/lib/query';
import { cn } from '@/lib/utils';
import { usePlatform } from '@/platform';
import { useGenerationStore } from '@/stores/generationStore';
import { usePlayerStore } from '@/stores/playerStore';
import { PillBars } from '@/components/pill/PillBars';
import { bestTranscript } from '../lib/captureFormat';

/** Reads the capture's transcript aloud in one of the user's voices, through the generation tracking. */
export function PlayAsButton({ capture }: { capture: Capture }) {
  const { t } = useTranslation();
  const platform = usePlatform();
  const { settings, update } = useCaptureSettings();
  const profiles = useQuery(profilesQuery()).data ?? [];
  const [generationId, setGenerationId] = useState<string | null>(null);
  const pending = useGenerationStore((s) => (generationId ? s.pendingGenerationIds.has(generationId) : false));
  const playing = usePlayerStore((s) => generationId !== null && s.audioId === generationId && s.isPlaying);
  const voice =
    profiles.find((p) => p.id === settings?.default_playback_voice_id) ?? profiles[0] ?? null;

  const generate = useMutation({
    mutationFn: async (profile: VoiceProfile) => {
      const text = bestTranscript(capture);
      if (!text.trim()) throw new Error(t('captures.noTranscriptError'));
      const request: GenerationRequest = {
        profile_id: profile.id,
        text,
        language: (capture.language || profile.language) as string,
      };
      if (!request.language) delete (request as Partial<GenerationRequest>).language;
      if (profile.default_engine) request.engine = profile.default_engine;
      return apiClient.generateSpeech(request);
    },
    onSuccess: (generation) => {
      setGenerationId(generation.id);
      useGenerationStore.getState().addPendingGeneration(generation.id);
    },
    onError: (e) =>
      toast({ title: t('captures.toast.playAsFailed'), description: e instanceof Error ? e.message : String(e), variant: 'destructive' }),
  });

  const mode = generate.isPending || pending ? 'generating' : playing ? 'playing' : 'idle';

  const playAs = (profile: VoiceProfile | null) => {
    if (!profile) {
      toast({ title: t('captures.toast.noVoice'), description: t('captures.toast.noVoiceDescription'), variant: 'destructive' });
      return;
    }
    generate.mutate(profile);
  };

  const onMain = () => {
    if (mode === 'playing') {
      // The player may also be sending this audio to output devices; Stop ends both.
      usePlayerStore.getState().setIsPlaying(false);
      platform.audio.stopPlayback();
      return;
    }
    playAs(voice);
  };

  const tint = mode !== 'idle' && 'border-accent text-accent';
  return (
    <div className="inline-flex min-w-0 max-w-full">
      {/* A long voice name is shortened inside the button, which never grows past its row. */}
      <Button
        variant="outline"
        size="sm"
        className={cn('min-w-0 shrink rounded-r-none', tint)}
        title={voice ? t('captures.actions.playAs', { name: voice.name }) : undefined}
        disabled={!voice || generate.isPending}
        onClick={onMain}
        data-testid="play-as"
      >
        {mode === 'generating' ? (
          <>
            <PillBars mode="generating" />
            {t('captures.actions.playAsGenerating')}
          </>
        ) : mode === 'playing' ? (
          <>
            <Square />
            <span className="truncate">{voice ? t('captures.actions.playAsStop', { name: voice.name }) : t('captures.actions.playAsStopFallback')}</span>
          </>
        ) : (
          <>
            <Volume2 />
            <span className="truncate">{voice ? t('captures.actions.playAs', { name: voice.name }) : t('captures.actions.playAsFallback')}</span>
          </>
        )}
      </Button>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button
            variant="outline"
            size="sm"
            className={cn('rounded-l-none border-l-0 px-2', tint)}
            disabled={profiles.length === 0}
            aria-label={t('captures.actions.playAsDropdownLabel')}
          >
            <ChevronDown />
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="start" className="w-64">
          <DropdownMenuLabel>{t('captures.actions.playAsDropdownLabel')}</DropdownMenuLabel>
          <DropdownMenuSeparator />
          {profiles.map((p) => (
            <DropdownMenuItem
              key={p.id}
              onSelect={() => {
                if (p.id !== voice?.id) update({ default_playback_voice_id: p.id });
                playAs(p);
              }}
            >
              <div className="min-w-0 flex-1">
                <div className="truncate">{p.name}</div>
                <div className="truncate text-xs text-muted-foreground">{p.description || p.language.toUpperCase()}</div>
              </div>
              {p.id === voice?.id && <Check className="h-4 w-4" />}
            </DropdownMenuItem>
          ))}
        </DropdownMenuContent>
      </DropdownMenu>
    </div>
  );
}

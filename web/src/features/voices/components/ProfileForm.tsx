import { zodResolver } from '@hookform/resolvers/zod';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { Mic, X } from 'lucide-react';
import { Suspense, lazy, useEffect, useMemo, useRef, useState } from 'react';
import { Controller, useForm } from 'react-hook-form';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input, Textarea } from '@/components/ui/input';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { toast } from '@/hooks/use-toast';
import { formatDuration } from '@/lib/audio/duration';
import { prepareSampleFile } from '@/lib/audio/wav';
import { apiClient } from '@/lib/api/client';
import type { EffectStep, VoiceProfile } from '@/lib/api/types';
import { ALL_LANGUAGE_OPTIONS, LANGUAGE_CODES } from '@/lib/engines';
import { invalidateAfter, presetVoicesQuery, profileQuery } from '@/lib/query';
import { cn } from '@/lib/utils';
import { useUIStore } from '@/stores/uiStore';
import { buildDraft, draftSampleFile, draftWorthKeeping, isProfileDraft } from '../lib/draft';
import {
  AVATAR_MAX_BYTES,
  DEFAULTS,
  NO_PREFERENCE,
  buildSchema,
  defaultEngineChoices,
  errorText,
  type FormValues,
} from '../lib/profileFormModel';
import { MAX_SAMPLE_SECONDS, checkSample } from '../lib/sampleCheck';
import { BuiltinVoicePicker, PresetVoiceCard } from './ProfileFormParts';
import { SampleList } from './SampleList';
import { SampleSourceTabs, useSampleTakes, type SampleMode } from './SampleSources';

// The editor brings the drag-and-drop library; it is only needed once a profile is edited.
const EffectsChainEditor = lazy(() =>
  import('@/components/effects/EffectsChainEditor').then((m) => ({ default: m.EffectsChainEditor })),
);

const MAX_TEXT = formatDuration(MAX_SAMPLE_SECONDS);

// Each text field is laid out on its own: a keystroke lays out the field, not the dialog's two scrolling columns
// around it, which cost a frame several times what the keystroke does. Its size comes from its classes (a fixed
// height, or the text areas' minimum, which their two rows never exceed), not from its text, as before.
const FIELD_ALONE = '[contain:size_layout]';

export function ProfileForm() {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const open = useUIStore((s) => s.profileDialogOpen);
  const editingId = useUIStore((s) => s.editingProfileId);
  const rawDraft = useUIStore((s) => s.profileFormDraft);
  const draft = isProfileDraft(rawDraft) ? rawDraft : null;
  const editing = !!editingId;
  const profile = useQuery(profileQuery(editingId, queryClient)).data as VoiceProfile | undefined;

  const schema = useMemo(() => buildSchema(t), [t]);
  const form = useForm<FormValues>({ resolver: zodResolver(schema), defaultValues: DEFAULTS, mode: 'onSubmit' });
  const { register, control, handleSubmit, reset, setValue, setError, clearErrors, watch, getValues, getFieldState, formState } = form;

  const [source, setSource] = useState<'clone' | 'builtin'>('clone');
  const [sampleMode, setSampleMode] = useState<SampleMode>('record');
  const [builtinEngine, setBuiltinEngine] = useState<string>('kokoro');
  const [builtinVoice, setBuiltinVoice] = useState<string | null>(null);
  const [defaultEngine, setDefaultEngine] = useState<string | null>(null);
  const [effectsChain, setEffectsChain] = useState<EffectStep[]>([]);
  const [effectsChanged, setEffectsChanged] = useState(false);
  const [avatarPreview, setAvatarPreview] = useState<string | null>(null);
  const [measured, setMeasured] = useState<number | null>(null);
  const [validating, setValidating] = useState(false);
  const [transcribing, setTranscribing] = useState(false);
  const [saving, setSaving] = useState(false);
  const avatarInput = useRef<HTMLInputElement>(null);
  const loadedProfile = useRef<string | null>(null);

  // Whether the user changed the form, read when needed rather than through the form state: reading that would
  // draw the whole dialog again when the first key makes the form differ (and when the text is typed away).
  const edited = () => (Object.keys(DEFAULTS) as (keyof FormValues)[]).some((name) => getFieldState(name).isDirty);
  const sampleFile = watch('sampleFile');
  const avatarFile = watch('avatarFile');
  const isPresetProfile = editing && profile?.voice_type === 'preset';
  const isClone = editing ? !isPresetProfile : source === 'clone';
  const engineChoices = defaultEngineChoices(isClone);

  const presetEngine = editing ? (profile?.preset_engine ?? '') : builtinEngine;
  const presets = useQuery(presetVoicesQuery(presetEngine, open && ((!editing && source === 'builtin') || !!isPresetProfile)));
  const presetVoices = presets.data?.voices ?? [];

  const setSample = (file: File | null) => setValue('sampleFile', file, { shouldDirty: true });
  const takes = useSampleTakes(setSample, {
    recorded: [t('profileForm.toast.recordingComplete'), t('profileForm.toast.recordingCompleteDescription')],
    captured: [t('profileForm.toast.systemAudioCaptured'), t('profileForm.toast.systemAudioCapturedDescription')],
    recordingError: t('profileForm.toast.recordingError'),
    captureError: t('profileForm.toast.systemAudioError'),
  });

  // Loading the form: from the edited profile, else from a draft, else the defaults while closed.
  // A refetch of the same profile (its sample count after a sample was added, say) keeps the user's edits.
  useEffect(() => {
    if (editing && profile) {
      if (loadedProfile.current === profile.id && edited()) return;
      loadedProfile.current = profile.id;
      reset({
        ...DEFAULTS,
        name: profile.name,
        description: profile.description ?? '',
        language: profile.language,
        personality: profile.personality ?? '',
      });
      if (!effectsChanged) setEffectsChain(profile.effects_chain ?? []);
      setDefaultEngine(profile.default_engine ?? null);
      return;
    }
    loadedProfile.current = null;
    if (!editing && open && draft) {
      reset({
        ...DEFAULTS,
        name: draft.name,
        description: draft.description,
        language: draft.language,
        personality: draft.personality ?? '',
        referenceText: draft.referenceText,
        sampleFile: draftSampleFile(draft),
      });
      setSampleMode(draft.sampleMode);
      return;
    }
    if (!open) {
      reset(DEFAULTS);
      setSampleMode('record');
      setAvatarPreview(null);
      setEffectsChanged(false);
    }
    // Only these three decide what the form shows.
  }, [profile, draft, open]); // eslint-disable-line

  // Choices that the engine or the preset list no longer offer fall back to none.
  useEffect(() => {
    if (defaultEngine && !engineChoices.some((o) => o.value === defaultEngine)) setDefaultEngine(null);
  }, [defaultEngine, engineChoices]);
  useEffect(() => {
    if (builtinVoice && presets.data && !presetVoices.some((v) => v.voice_id === builtinVoice)) setBuiltinVoice(null);
  }, [builtinVoice, presets.data, presetVoices]);

  // A sample is measured as soon as it is set.
  useEffect(() => {
    let live = true;
    if (!sampleFile) {
      setMeasured(null);
      clearErrors('sampleFile');
      return;
    }
    setValidating(true);
    void checkSample(sampleFile).then((check) => {
      if (!live) return;
      if (check.kind === 'failed') {
        setMeasured(null);
        if (check.recorded) clearErrors('sampleFile');
        else setError('sampleFile', { message: t('profileForm.validation.audioFailed') });
      } else {
        setMeasured(check.seconds);
        if (check.kind === 'tooLong') {
          setError('sampleFile', {
            message: t('profileForm.validation.audioTooLong', { duration: formatDuration(check.seconds), max: MAX_TEXT }),
          });
        } else clearErrors('sampleFile');
      }
      setValidating(false);
    });
    return () => {
      live = false;
    };
  }, [sampleFile, clearErrors, setError, t]);

  // The avatar preview: the picked file, else the stored image of the edited profile.
  useEffect(() => {
    if (avatarFile) {
      const url = URL.createObjectURL(avatarFile);
      setAvatarPreview(url);
      return () => URL.revokeObjectURL(url);
    }
    setAvatarPreview(editing && profile?.avatar_path ? apiClient.getAvatarUrl(profile.id) : null);
  }, [avatarFile, editing, profile?.avatar_path, profile?.id]);

  const removeAvatar = useMutation({ mutationFn: (id: string) => apiClient.deleteAvatar(id) });

  const pickAvatar = (file: File | undefined) => {
    if (!file) return;
    if (!file.type.startsWith('image/')) {
      toast({ title: t('profileForm.toast.invalidFile'), description: t('profileForm.toast.invalidImageFormat'), variant: 'destructive' });
      return;
    }
    if (file.size > AVATAR_MAX_BYTES) {
      toast({ title: t('profileForm.toast.fileTooLarge'), description: t('profileForm.toast.imageTooLargeDescription'), variant: 'destructive' });
      return;
    }
    setValue('avatarFile', file, { shouldDirty: true });
  };

  const onRemoveAvatar = async () => {
    if (editing && profile?.avatar_path) {
      try {
        await removeAvatar.mutateAsync(profile.id);
        await invalidateAfter.profileEdit(queryClient, profile.id);
        toast({ title: t('profileForm.toast.avatarRemoved'), description: t('profileForm.toast.avatarRemovedDescription') });
      } catch (error) {
        toast({ title: t('profileForm.toast.avatarRemoveFailed'), description: errorText(error) || t('common.unknownError'), variant: 'destructive' });
      }
    }
    setValue('avatarFile', null);
    setAvatarPreview(null);
    if (avatarInput.current) avatarInput.current.value = '';
  };

  const transcribe = async () => {
    const file = getValues('sampleFile');
    if (!file) {
      toast({ title: t('profileForm.toast.noFile'), description: t('profileForm.toast.noFileDescription'), variant: 'destructive' });
      return;
    }
    setTranscribing(true);
    try {
      const { text } = await apiClient.transcribeAudio(file, getValues('language'));
      setValue('referenceText', text, { shouldValidate: true, shouldDirty: true });
    } catch (error) {
      toast({ title: t('profileForm.toast.transcribeFailed'), description: errorText(error) || t('profileForm.toast.transcribeFailedFallback'), variant: 'destructive' });
    } finally {
      setTranscribing(false);
    }
  };

  const uploadAvatar = async (id: string, file: File | null, failTitle: string, failFallback: string) => {
    if (!file) return;
    try {
      await apiClient.uploadAvatar(id, file);
    } catch (error) {
      toast({ title: failTitle, description: errorText(error) || failFallback, variant: 'destructive' });
    }
  };

  const finishSave = () => {
    const ui = useUIStore.getState();
    ui.setProfileFormDraft(null);
    reset(DEFAULTS);
    setEffectsChanged(false);
    ui.setEditingProfileId(null);
    takes.cancelAll();
    ui.setProfileDialogOpen(false);
  };

  const save = async (values: FormValues) => {
    setSaving(true);
    try {
      if (editing && editingId) {
        await apiClient.updateProfile(editingId, {
          name: values.name,
          description: values.description,
          language: values.language,
          default_engine: defaultEngine,
          personality: values.personality,
        });
        await uploadAvatar(editingId, values.avatarFile, t('profileForm.toast.avatarUploadFailed'), t('profileForm.toast.avatarUploadFailedFallback'));
        if (effectsChanged) {
          try {
            await apiClient.updateProfileEffects(editingId, effectsChain.length > 0 ? effectsChain : null);
          } catch (error) {
            toast({ title: t('profileForm.toast.effectsUpdateFailed'), description: errorText(error) || t('profileForm.toast.effectsUpdateFailedFallback'), variant: 'destructive' });
            await invalidateAfter.profileEdit(queryClient, editingId);
            return;
          }
        }
        await invalidateAfter.profileEdit(queryClient, editingId);
        toast({ title: t('profileForm.toast.voiceUpdated'), description: t('profileForm.toast.voiceUpdatedDescription', { name: values.name }) });
        finishSave();
        return;
      }

      if (source === 'builtin') {
        if (!builtinVoice) {
          toast({ title: t('profileForm.toast.noVoiceSelected'), description: t('profileForm.toast.noVoiceSelectedDescription'), variant: 'destructive' });
          return;
        }
        const created = await apiClient.createProfile({
          name: values.name,
          description: values.description,
          language: values.language,
          voice_type: 'preset',
          preset_engine: builtinEngine,
          preset_voice_id: builtinVoice,
          default_engine: builtinEngine,
          personality: values.personality,
        });
        await uploadAvatar(created.id, values.avatarFile, t('profileForm.toast.avatarUploadFailed'), t('profileForm.toast.avatarUploadFailedFallback'));
        await invalidateAfter.profileListChange(queryClient);
        toast({ title: t('profileForm.toast.profileCreated'), description: t('profileForm.toast.profileCreatedBuiltin', { name: values.name }) });
        finishSave();
        return;
      }

      const sample = values.sampleFile;
      if (!sample) {
        setError('sampleFile', { message: t('profileForm.validation.sampleRequired') });
        toast({ title: t('profileForm.toast.sampleRequired'), description: t('profileForm.toast.sampleRequiredDescription'), variant: 'destructive' });
        return;
      }
      const check = await checkSample(sample);
      if (check.kind === 'tooLong') {
        const duration = formatDuration(check.seconds);
        setError('sampleFile', { message: t('profileForm.validation.audioTooLong', { duration, max: MAX_TEXT }) });
        toast({ title: t('profileForm.toast.invalidAudio'), description: t('profileForm.toast.invalidAudioDescription', { duration, max: MAX_TEXT }), variant: 'destructive' });
        return;
      }
      if (check.kind === 'failed') {
        setError('sampleFile', { message: t('profileForm.validation.audioFailed') });
        toast({ title: t('profileForm.toast.validationError'), description: check.message || t('profileForm.validation.audioFailed'), variant: 'destructive' });
        return;
      }
      const created = await apiClient.createProfile({
        name: values.name,
        description: values.description,
        language: values.language,
        default_engine: defaultEngine ?? undefined,
        personality: values.personality,
      });
      try {
        await apiClient.addProfileSample(created.id, await prepareSampleFile(sample), values.referenceText);
      } catch (uploadError) {
        let rolledBack = false;
        try {
          await apiClient.deleteProfile(created.id);
          rolledBack = true;
        } catch (rollbackError) {
          toast({ title: t('profileForm.toast.rollbackFailed'), description: errorText(rollbackError) || t('profileForm.toast.rollbackFailedDescription'), variant: 'destructive' });
        }
        await invalidateAfter.profileListChange(queryClient);
        const reason = errorText(uploadError);
        const description = reason
          ? rolledBack
            ? `${reason} ${t('profileForm.toast.profileRolledBack')}`
            : reason
          : t(rolledBack ? 'profileForm.toast.sampleFailedRolledBack' : 'profileForm.toast.sampleFailedDescription');
        toast({ title: t('profileForm.toast.sampleFailed'), description, variant: 'destructive' });
        return;
      }
      await uploadAvatar(created.id, values.avatarFile, 'Avatar upload failed', 'Failed to upload avatar');
      await invalidateAfter.profileListChange(queryClient);
      toast({ title: t('profileForm.toast.profileCreated'), description: t('profileForm.toast.profileCreatedSample', { name: values.name }) });
      finishSave();
    } catch (error) {
      toast({ title: t('common.error'), description: errorText(error) || t('profileForm.toast.saveFailed'), variant: 'destructive' });
    } finally {
      setSaving(false);
    }
  };

  const close = () => {
    const ui = useUIStore.getState();
    if (!editing) {
      const fields = getValues();
      if (draftWorthKeeping(fields)) {
        const mode = sampleMode;
        void buildDraft(fields, mode).then((next) => useUIStore.getState().setProfileFormDraft(next as unknown as Record<string, unknown>));
      }
    }
    ui.setEditingProfileId(null);
    takes.cancelAll();
    ui.setProfileDialogOpen(false);
  };

  const discardDraft = () => {
    useUIStore.getState().setProfileFormDraft(null);
    reset(DEFAULTS);
    setSampleMode('record');
  };

  const errors = formState.errors;
  const preset = presetVoices.find((v) => v.voice_id === profile?.preset_voice_id);
  const engineSelectDisabled = (!editing && source === 'builtin') || isPresetProfile;

  return (
    <Dialog open={open} onOpenChange={(next) => !next && close()}>
      <DialogContent className="flex max-h-[85vh] w-full max-w-[64rem] flex-col gap-4" data-testid="profile-dialog">
        <DialogHeader>
          <div className="flex items-center gap-3">
            <DialogTitle>{editing ? t('profileForm.editTitle') : t('profileForm.createTitle')}</DialogTitle>
            {!editing && draft && (
              <span className="flex items-center gap-2 text-xs text-muted-foreground">
                {t('profileForm.draftRestored')}
                <Button type="button" size="sm" variant="ghost" className="h-6 px-2 text-xs" onClick={discardDraft}>
                  {t('profileForm.discard')}
                </Button>
              </span>
            )}
          </div>
          <DialogDescription>{editing ? t('profileForm.editDescription') : t('profileForm.createDescription')}</DialogDescription>
        </DialogHeader>
        <form
          id="profile-form"
          // One row that takes the room left between header and buttons: each column scrolls inside it.
          className="grid min-h-0 flex-1 gap-6 overflow-y-auto md:grid-cols-2 md:grid-rows-[minmax(0,1fr)] md:overflow-hidden" onSubmit={handleSubmit(save)} noValidate>
          <div className="flex min-h-0 flex-col gap-4 overflow-y-auto pr-1">
            {!editing && (
              <div className="grid grid-cols-2 gap-1 rounded-lg bg-muted p-1" role="radiogroup">
                {(['clone', 'builtin'] as const).map((s) => (
                  <button
                    key={s}
                    type="button"
                    role="radio"
                    aria-checked={source === s}
                    className={cn('rounded-md px-3 py-1.5 text-sm', source === s ? 'bg-background shadow' : 'text-muted-foreground')}
                    onClick={() => setSource(s)}
                  >
                    {t(`profileForm.source.${s}`)}
                  </button>
                ))}
              </div>
            )}
            {!editing && source === 'builtin' && (
              <BuiltinVoicePicker
                engine={builtinEngine}
                onEngineChange={setBuiltinEngine}
                voices={presetVoices}
                chosen={builtinVoice}
                onChoose={(voice) => {
                  setBuiltinVoice(voice.voice_id);
                  if (voice.language && LANGUAGE_CODES.includes(voice.language)) setValue('language', voice.language);
                }}
              />
            )}
            {!editing && source === 'clone' && (
              <>
                <SampleSourceTabs
                  takes={takes}
                  mode={sampleMode}
                  onModeChange={setSampleMode}
                  cancelOnSwitch
                  file={sampleFile}
                  onFileChange={setSample}
                  onTranscribe={() => void transcribe()}
                  isTranscribing={transcribing}
                  isValidating={validating}
                  transcribeDisabled={measured !== null && measured > MAX_SAMPLE_SECONDS}
                  labels={{ upload: t('profileForm.sampleTabs.upload'), record: t('profileForm.sampleTabs.record'), system: t('profileForm.sampleTabs.system') }}
                />
                {errors.sampleFile && <p className="text-sm text-destructive">{errors.sampleFile.message}</p>}
                <div className="flex flex-col gap-2">
                  <label htmlFor="profile-reference-text" className="text-sm font-medium">
                    {t('profileForm.fields.referenceText')}
                  </label>
                  <Textarea id="profile-reference-text" className={FIELD_ALONE} placeholder={t('profileForm.fields.referenceTextPlaceholder')} {...register('referenceText')} />
                  {errors.referenceText && <p className="text-sm text-destructive">{errors.referenceText.message}</p>}
                </div>
              </>
            )}
            {editing && isPresetProfile && profile && <PresetVoiceCard profile={profile} preset={preset} />}
            {editing && !isPresetProfile && editingId && <SampleList profileId={editingId} />}
          </div>

          <div className="flex min-h-0 flex-col gap-4 overflow-y-auto pr-1">
            <div className="flex items-center gap-3">
              <div className="group relative h-24 w-24 overflow-hidden rounded-full border bg-muted">
                {avatarPreview ? (
                  <img src={avatarPreview} alt={t('profileForm.avatar.alt')} className="h-full w-full object-cover" />
                ) : (
                  <Mic className="absolute inset-0 m-auto h-8 w-8 text-muted-foreground" />
                )}
                <button
                  type="button"
                  aria-label={t('profileForm.avatar.alt')}
                  className="absolute inset-0 bg-black/40 opacity-0 transition-opacity group-hover:opacity-100"
                  onClick={() => avatarInput.current?.click()}
                />
              </div>
              {(avatarPreview || (editing && profile?.avatar_path)) && (
                <Button type="button" size="icon" variant="ghost" aria-label={t('audioSample.remove')} onClick={() => void onRemoveAvatar()}>
                  <X />
                </Button>
              )}
              <input
                ref={avatarInput}
                type="file"
                accept="image/png,image/jpeg,image/webp"
                className="hidden"
                data-testid="avatar-input"
                onChange={(e) => pickAvatar(e.target.files?.[0])}
              />
            </div>
            <div className="flex flex-col gap-2">
              <label htmlFor="profile-name" className="text-sm font-medium">
                {t('profileForm.fields.name')}
              </label>
              <Input id="profile-name" className={FIELD_ALONE} placeholder={t('profileForm.fields.namePlaceholder')} {...register('name')} />
              {errors.name && <p className="text-sm text-destructive">{errors.name.message}</p>}
            </div>
            <div className="flex flex-col gap-2">
              <label htmlFor="profile-description" className="text-sm font-medium">
                {t('profileForm.fields.descriptionLabel')}
              </label>
              <Textarea id="profile-description" className={FIELD_ALONE} placeholder={t('profileForm.fields.descriptionPlaceholder')} {...register('description')} />
              {errors.description && <p className="text-sm text-destructive">{errors.description.message}</p>}
            </div>
            <div className="flex flex-col gap-2">
              <label htmlFor="profile-personality" className="text-sm font-medium">
                {t('profileForm.fields.personalityLabel')}
              </label>
              <Textarea id="profile-personality" className={FIELD_ALONE} placeholder={t('profileForm.fields.personalityPlaceholder')} {...register('personality')} />
              <p className="text-xs text-muted-foreground">{t('profileForm.fields.personalityHint')}</p>
              {errors.personality && <p className="text-sm text-destructive">{errors.personality.message}</p>}
            </div>
            <div className="flex flex-col gap-2">
              <label className="text-sm font-medium">{t('profileForm.fields.language')}</label>
              <Controller
                control={control}
                name="language"
                render={({ field }) => (
                  <Select value={field.value} onValueChange={field.onChange}>
                    <SelectTrigger aria-label={t('profileForm.fields.language')}>
                      <SelectValue />
                    </SelectTrigger>
                    <SelectContent>
                      {ALL_LANGUAGE_OPTIONS.map((l) => (
                        <SelectItem key={l.value} value={l.value}>
                          {l.label}
                        </SelectItem>
                      ))}
                    </SelectContent>
                  </Select>
                )}
              />
            </div>
            <div className="flex flex-col gap-2">
              <label className="text-sm font-medium">{t('profileForm.fields.defaultEngine')}</label>
              <Select value={defaultEngine ?? NO_PREFERENCE} onValueChange={(v) => setDefaultEngine(v === NO_PREFERENCE ? null : v)} disabled={engineSelectDisabled}>
                <SelectTrigger aria-label={t('profileForm.fields.defaultEngine')}>
                  <SelectValue />
                </SelectTrigger>
                <SelectContent>
                  <SelectItem value={NO_PREFERENCE}>{t('profileForm.fields.noPreference')}</SelectItem>
                  {engineChoices.map((e) => (
                    <SelectItem key={e.value} value={e.value}>
                      {e.label}
                    </SelectItem>
                  ))}
                </SelectContent>
              </Select>
              <p className="text-xs text-muted-foreground">{t('profileForm.fields.defaultEngineHint')}</p>
            </div>
            {editing && (
              <div className="flex flex-col gap-2">
                <label className="text-sm font-medium">{t('profileForm.fields.defaultEffects')}</label>
                <p className="text-xs text-muted-foreground">{t('profileForm.fields.defaultEffectsHint')}</p>
                <Suspense fallback={null}>
                  <EffectsChainEditor
                    value={effectsChain}
                    onChange={(chain) => {
                      setEffectsChain(chain);
                      setEffectsChanged(true);
                    }}
                    compact
                  />
                </Suspense>
              </div>
            )}
          </div>
        </form>
        <DialogFooter>
          <Button type="button" variant="outline" onClick={close}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" form="profile-form" disabled={saving}>
            {saving ? t('profileForm.actions.saving') : editing ? t('profileForm.actions.saveChanges') : t('profileForm.actions.createProfile')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Camera, Mic, X } from 'lucide-react';
import { Suspense, lazy, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/input';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import type { EffectStep } from '@/lib/api/types';
import { ALL_LANGUAGE_OPTIONS } from '@/lib/engines';
import { invalidateAfter, profileQuery } from '@/lib/query';
import { useServerStore } from '@/stores/serverStore';
import { avatarProblem } from '../lib/voicesTab';
import { SampleList } from './SampleList';

// The editor brings the drag-and-drop library; load it with the first inspector, not with the page.
const EffectsChainEditor = lazy(() =>
  import('@/components/effects/EffectsChainEditor').then((m) => ({ default: m.EffectsChainEditor })),
);

interface Form {
  name: string;
  description: string;
  language: string;
}

/** Edits the selected voice's name, description, language, picture and default effects, and lists its samples. */
export function VoiceInspector({ profileId }: { profileId: string }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const serverUrl = useServerStore((s) => s.serverUrl);
  const profile = useQuery(profileQuery(profileId, client));
  const [form, setForm] = useState<Form | null>(null);
  const [dirty, setDirty] = useState(false);
  const [chain, setChain] = useState<EffectStep[]>([]);
  const [chainChanged, setChainChanged] = useState(false);
  const [saving, setSaving] = useState(false);
  const [picture, setPicture] = useState<string | null>(null);
  const [avatarVersion, setAvatarVersion] = useState(0);
  const fileInput = useRef<HTMLInputElement>(null);

  // A refetch of the voice must not throw away what the user is typing.
  useEffect(() => {
    if (!profile.data || dirty) return;
    setForm({ name: profile.data.name, description: profile.data.description ?? '', language: profile.data.language });
  }, [profile.data, dirty]);
  useEffect(() => {
    if (!profile.data || chainChanged) return;
    setChain(profile.data.effects_chain ?? []);
  }, [profile.data, chainChanged]);

  useEffect(() => () => {
    if (picture) URL.revokeObjectURL(picture);
  }, [picture]);

  if (!profile.data || !form) return <p className="text-sm text-muted-foreground">{t('voiceInspector.loading')}</p>;
  const p = profile.data;

  const edit = (patch: Partial<Form>) => {
    setForm({ ...form, ...patch });
    setDirty(true);
  };

  const nameError = !form.name.trim()
    ? t('profileForm.validation.nameRequired')
    : form.name.length > 100
      ? t('screens.voices.nameTooLong', { max: 100 })
      : null;
  const descriptionError = form.description.length > 500 ? t('screens.voices.descriptionTooLong', { max: 500 }) : null;

  const chooseAvatar = async (file: File | undefined) => {
    if (!file) return;
    const problem = avatarProblem(file);
    if (problem === 'type') {
      toast({ title: t('profileForm.toast.invalidFile'), description: t('voiceInspector.toast.invalidImageFormat'), variant: 'destructive' });
      return;
    }
    if (problem === 'size') {
      toast({ title: t('profileForm.toast.fileTooLarge'), description: t('profileForm.toast.imageTooLargeDescription'), variant: 'destructive' });
      return;
    }
    try {
      await apiClient.uploadAvatar(p.id, file);
      setPicture(URL.createObjectURL(file));
      setAvatarVersion((v) => v + 1);
      void invalidateAfter.profileEdit(client, p.id);
      toast({ title: t('voiceInspector.toast.avatarUpdated') });
    } catch (e) {
      toast({
        title: t('profileForm.toast.avatarUploadFailed'),
        description: (e instanceof Error && e.message) || t('common.unknownError'),
        variant: 'destructive',
      });
    }
  };

  const removeAvatar = async () => {
    try {
      if (p.avatar_path) {
        await apiClient.deleteAvatar(p.id);
        void invalidateAfter.profileEdit(client, p.id);
        toast({ title: t('profileForm.toast.avatarRemoved') });
      }
    } catch (e) {
      toast({
        title: t('profileForm.toast.avatarRemoveFailed'),
        description: (e instanceof Error && e.message) || t('common.unknownError'),
        variant: 'destructive',
      });
    } finally {
      setPicture(null);
      setAvatarVersion((v) => v + 1);
      if (fileInput.current) fileInput.current.value = '';
    }
  };

  const save = async () => {
    if (nameError || descriptionError) return;
    setSaving(true);
    try {
      try {
        await apiClient.updateProfile(p.id, { name: form.name, description: form.description || null, language: form.language });
      } catch (e) {
        toast({
          title: t('common.error'),
          description: (e instanceof Error && e.message) || t('profileForm.toast.saveFailed'),
          variant: 'destructive',
        });
        return;
      }
      setDirty(false);
      if (chainChanged) {
        try {
          await apiClient.updateProfileEffects(p.id, chain.length > 0 ? chain : null);
          setChainChanged(false);
        } catch (e) {
          toast({
            title: t('profileForm.toast.effectsUpdateFailed'),
            description: (e instanceof Error && e.message) || t('profileForm.toast.effectsUpdateFailedFallback'),
            variant: 'destructive',
          });
          return;
        }
      }
      toast({ title: t('profileForm.toast.voiceUpdated'), description: t('voiceInspector.toast.savedDescription', { name: form.name }) });
    } finally {
      void invalidateAfter.profileEdit(client, p.id);
      setSaving(false);
    }
  };

  const shownPicture = picture ?? (p.avatar_path ? `${serverUrl}/profiles/${encodeURIComponent(p.id)}/avatar?v=${avatarVersion}` : null);

  return (
    <div className="space-y-4" data-testid="voice-inspector">
      <div className="group relative mx-auto h-20 w-20">
        {shownPicture ? (
          <img src={shownPicture} alt={t('voicesTab.avatarAlt', { name: p.name })} className="h-20 w-20 rounded-full object-cover" />
        ) : (
          <span className="flex h-20 w-20 items-center justify-center rounded-full bg-muted">
            <Mic className="h-8 w-8 text-muted-foreground" />
          </span>
        )}
        <button
          type="button"
          aria-label={t('screens.voices.changeAvatar')}
          className="absolute inset-0 flex items-center justify-center rounded-full bg-black/40 opacity-0 transition-opacity group-hover:opacity-100"
          onClick={() => fileInput.current?.click()}
        >
          <Camera className="h-5 w-5 text-white" />
        </button>
        {shownPicture && (
          <button
            type="button"
            aria-label={t('screens.voices.removeAvatar')}
            className="absolute -right-1 -top-1 rounded-full border bg-background p-0.5"
            onClick={() => void removeAvatar()}
          >
            <X className="h-3 w-3" />
          </button>
        )}
        <input
          ref={fileInput}
          type="file"
          accept="image/png,image/jpeg,image/webp"
          className="hidden"
          onChange={(e) => void chooseAvatar(e.target.files?.[0])}
        />
      </div>
      <label className="block space-y-1 text-sm">
        <span className="font-medium">{t('profileForm.fields.name')}</span>
        <Input value={form.name} onChange={(e) => edit({ name: e.target.value })} aria-invalid={!!nameError} />
        {nameError && <span className="text-xs text-destructive">{nameError}</span>}
      </label>
      <label className="block space-y-1 text-sm">
        <span className="font-medium">{t('voiceInspector.fields.description')}</span>
        <textarea
          value={form.description}
          onChange={(e) => edit({ description: e.target.value })}
          className="block min-h-20 w-full rounded-md border bg-transparent px-3 py-2 text-sm outline-none"
        />
        {descriptionError && <span className="text-xs text-destructive">{descriptionError}</span>}
      </label>
      <div className="space-y-1 text-sm">
        <span className="font-medium">{t('profileForm.fields.language')}</span>
        <Select value={form.language} onValueChange={(language) => edit({ language })}>
          <SelectTrigger aria-label={t('profileForm.fields.language')}>
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            {ALL_LANGUAGE_OPTIONS.map((o) => (
              <SelectItem key={o.value} value={o.value}>
                {o.label}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
      </div>
      <div className="space-y-1 text-sm">
        <span className="font-medium">{t('profileForm.fields.defaultEffects')}</span>
        <p className="text-xs text-muted-foreground">{t('voiceInspector.defaultEffectsHint')}</p>
        <Suspense fallback={null}>
          <EffectsChainEditor
            value={chain}
            onChange={(next) => {
              setChain(next);
              setChainChanged(true);
            }}
            compact
          />
        </Suspense>
      </div>
      {(dirty || chainChanged) && (
        <Button className="w-full" disabled={saving || !!nameError || !!descriptionError} onClick={() => void save()}>
          {saving ? t('profileForm.actions.saving') : t('profileForm.actions.saveChanges')}
        </Button>
      )}
      <SampleList profileId={p.id} />
    </div>
  );
}

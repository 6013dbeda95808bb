import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Loader2, Play, Wand2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { EffectsChainEditor, presetTexts } from '@/components/effects/EffectsChainEditor';
import { Button } from '@/components/ui/button';
import { Input, Textarea } from '@/components/ui/input';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import type { EffectPreset, Generation } from '@/lib/api/types';
import { effectPresetQuery, effectPresetsQuery, historyQuery, invalidateAfter } from '@/lib/query';
import { usePlayerStore } from '@/stores/playerStore';
import { releaseWhenPlayerDone } from '../lib/previewUrl';
import { useEffectsEditorStore } from '../stores/effectsEditorStore';
import { GenerationPicker } from './GenerationPicker';
import { SaveAsDialog } from './SaveAsDialog';

type T = ReturnType<typeof useTranslation>['t'];

const messageOf = (t: T, e: unknown) => (e instanceof Error && e.message) || t('common.unknownError');

/** The preview's generation: the one picked, else the newest one once it has finished. */
function usePreviewGeneration() {
  const [picked, setPicked] = useState<Generation | null>(null);
  const newest = useQuery(historyQuery({ limit: 1 }));
  const first = newest.data?.items[0];
  useEffect(() => {
    if (!picked && first?.status === 'completed') setPicked(first);
  }, [picked, first]);
  return [picked, setPicked] as const;
}

/** The object URL of the last preview, given back once the player has stopped using it. */
function usePreviewUrl() {
  const current = useRef<string | null>(null);
  useEffect(
    () => () => {
      if (current.current) releaseWhenPlayerDone(current.current);
      current.current = null;
    },
    [],
  );
  return (blob: Blob) => {
    const previous = current.current;
    const url = URL.createObjectURL(blob);
    current.current = url;
    usePlayerStore.getState().setAudioWithAutoPlay(url, `preview-${Date.now()}`, null, 'Effects Preview');
    if (previous) releaseWhenPlayerDone(previous);
  };
}

/** Creates, edits, copies, deletes and previews the chosen preset's chain. */
export function PresetDetail() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const { selectedPresetId, isCreatingNew, workingChain, setWorkingChain, setSelectedPresetId } =
    useEffectsEditorStore();
  const list = useQuery(effectPresetsQuery());
  const record = useQuery(effectPresetQuery(isCreatingNew ? null : selectedPresetId));
  const preset: EffectPreset | null = selectedPresetId
    ? (record.data ?? list.data?.find((p) => p.id === selectedPresetId) ?? null)
    : null;

  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [saveAsOpen, setSaveAsOpen] = useState(false);
  const [previewing, setPreviewing] = useState(false);
  const [generation, setGeneration] = usePreviewGeneration();
  const showPreview = usePreviewUrl();

  // The fields follow the preset's stored record; a new preset starts with both empty.
  const loadedName = record.data?.name;
  const loadedDescription = record.data?.description;
  useEffect(() => {
    if (isCreatingNew) {
      setName('');
      setDescription('');
    } else if (record.data) {
      setName(loadedName ?? '');
      setDescription(loadedDescription ?? '');
    }
  }, [isCreatingNew, selectedPresetId, record.data, loadedName, loadedDescription]);

  const created = async (fresh: EffectPreset) => {
    await invalidateAfter.effectPresets(client);
    setSelectedPresetId(fresh.id);
    setWorkingChain(fresh.effects_chain ?? workingChain);
    toast({ title: t('effects.toast.saved'), description: t('effects.toast.createdDescription', { name: fresh.name }) });
  };

  const saveFailed = (e: unknown) =>
    toast({ title: t('effects.toast.saveFailed'), description: messageOf(t, e), variant: 'destructive' });

  const create = async (presetName: string, presetDescription: string, after?: () => void) => {
    if (presetName.trim() === '') {
      toast({ title: t('effects.toast.nameRequired'), variant: 'destructive' });
      return;
    }
    setSaving(true);
    try {
      const fresh = await apiClient.createEffectPreset({ name: presetName, description: presetDescription, effects_chain: workingChain });
      after?.();
      await created(fresh);
    } catch (e) {
      saveFailed(e);
    } finally {
      setSaving(false);
    }
  };

  const update = async () => {
    if (!preset || name.trim() === '') return;
    setSaving(true);
    try {
      await apiClient.updateEffectPreset(preset.id, { name, description, effects_chain: workingChain });
      await invalidateAfter.effectPresetEdit(client, preset.id);
      toast({ title: t('effects.toast.updated') });
    } catch (e) {
      saveFailed(e);
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!preset) return;
    setDeleting(true);
    try {
      await apiClient.deleteEffectPreset(preset.id);
      await invalidateAfter.effectPresets(client);
      setSelectedPresetId(null);
      setWorkingChain([]);
      toast({ title: t('effects.toast.deleted') });
    } catch (e) {
      toast({ title: t('effects.toast.deleteFailed'), description: messageOf(t, e), variant: 'destructive' });
    } finally {
      setDeleting(false);
    }
  };

  const preview = async () => {
    if (!generation || workingChain.length === 0) return;
    setPreviewing(true);
    try {
      showPreview(await apiClient.previewEffects(generation.id, workingChain));
    } catch (e) {
      toast({ title: t('effects.toast.previewFailed'), description: messageOf(t, e), variant: 'destructive' });
    } finally {
      setPreviewing(false);
    }
  };

  if (!isCreatingNew && !preset) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 text-muted-foreground" data-testid="effects-placeholder">
        <Wand2 className="h-10 w-10 opacity-40" />
        <p className="text-sm">{t('effects.placeholder')}</p>
      </div>
    );
  }

  const builtin = !isCreatingNew && !!preset?.is_builtin;
  const shown = preset ? presetTexts(t, preset) : null;
  const title = isCreatingNew ? t('effects.detail.newTitle') : builtin ? shown!.name : t('effects.detail.editTitle');
  const emptyChain = workingChain.length === 0;

  return (
    <div className="flex h-full min-h-0 flex-col overflow-y-auto py-6" data-testid="effects-detail">
      <div className="mb-4 flex items-start justify-between gap-4">
        <div className="min-w-0">
          <h2 className="truncate text-xl font-semibold">{title}</h2>
          {builtin && shown?.description && <p className="mt-1 text-sm text-muted-foreground">{shown.description}</p>}
        </div>
        <div className="flex shrink-0 gap-2">
          {isCreatingNew && (
            <Button disabled={saving || emptyChain} onClick={() => void create(name, description)}>
              {saving ? t('effects.detail.saving') : t('effects.detail.savePreset')}
            </Button>
          )}
          {builtin && (
            <Button disabled={saving} onClick={() => setSaveAsOpen(true)}>
              {saving ? t('effects.detail.saving') : t('effects.detail.saveAsCustom')}
            </Button>
          )}
          {!isCreatingNew && !builtin && (
            <>
              <Button variant="ghost" className="text-destructive hover:text-destructive" disabled={deleting} onClick={() => void remove()}>
                {deleting ? t('effects.detail.deleting') : t('common.delete')}
              </Button>
              <Button disabled={saving || emptyChain} onClick={() => void update()}>
                {saving ? t('effects.detail.saving') : t('common.save')}
              </Button>
            </>
          )}
        </div>
      </div>

      {!builtin && (
        <div className="mb-4 space-y-3">
          <div className="space-y-1">
            <label htmlFor="effects-preset-name" className="text-sm font-medium">
              {t('effects.fields.name')}
            </label>
            <Input id="effects-preset-name" value={name} placeholder={t('effects.fields.namePlaceholder')} onChange={(e) => setName(e.target.value)} />
          </div>
          <div className="space-y-1">
            <label htmlFor="effects-preset-description" className="text-sm font-medium">
              {t('effects.fields.description')}
            </label>
            <Textarea
              id="effects-preset-description"
              className="min-h-[60px]"
              value={description}
              placeholder={t('effects.fields.descriptionPlaceholder')}
              onChange={(e) => setDescription(e.target.value)}
            />
          </div>
        </div>
      )}

      <EffectsChainEditor value={workingChain} onChange={setWorkingChain} showPresets={false} />

      <div className="my-5 h-px bg-border" />

      <div className="space-y-2" data-testid="effects-preview">
        <div className="text-sm font-medium">{t('effects.preview.label')}</div>
        <div className="flex gap-2">
          <div className="min-w-0 flex-1">
            <GenerationPicker value={generation} onChange={setGeneration} />
          </div>
          <Button variant="outline" disabled={!generation || emptyChain || previewing} onClick={() => void preview()}>
            {previewing ? <Loader2 className="animate-spin" /> : <Play />}
            {previewing ? t('effects.preview.processing') : t('effects.preview.button')}
          </Button>
        </div>
        <p className="text-xs text-muted-foreground">{t('effects.preview.hint')}</p>
      </div>

      {builtin && preset && (
        <SaveAsDialog
          open={saveAsOpen}
          initialName={t('effects.saveAs.suggestedName', { name: shown!.name })}
          initialDescription={preset.description ?? ''}
          saving={saving}
          onCancel={() => setSaveAsOpen(false)}
          onConfirm={(n, d) => void create(n, d, () => setSaveAsOpen(false))}
        />
      )}
    </div>
  );
}

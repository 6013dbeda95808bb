import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import type { EffectStep, Generation } from '@/lib/api/types';
import { effectPresetsQuery, invalidateAfter } from '@/lib/query';
import { usePlayerStore } from '@/stores/playerStore';
import { defaultSourceVersion, hasEffects } from '../historyLogic';

/** Makes a new take of a generation with an effects chain; the new take becomes the one played. */
export function ApplyEffectsDialog({ generation, onClose }: { generation: Generation | null; onClose: () => void }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const presets = useQuery({ ...effectPresetsQuery(), enabled: !!generation });
  const versions = generation?.versions ?? [];
  const [source, setSource] = useState<string | undefined>();
  const [presetId, setPresetId] = useState<string | undefined>();
  const [applying, setApplying] = useState(false);

  useEffect(() => {
    setSource(defaultSourceVersion(generation?.versions ?? []));
    setPresetId(undefined);
  }, [generation]);

  const chain: EffectStep[] = presets.data?.find((p) => p.id === presetId)?.effects_chain ?? [];

  const apply = async () => {
    if (!generation || chain.length === 0) return;
    setApplying(true);
    try {
      const version = await apiClient.applyEffectsToGeneration(generation.id, {
        effects_chain: chain,
        ...(source ? { source_version_id: source } : {}),
      });
      void invalidateAfter.history(client);
      const player = usePlayerStore.getState();
      if (player.audioId === generation.id) {
        player.setAudioWithAutoPlay(apiClient.getVersionAudioUrl(version.id), generation.id, generation.profile_id, generation.text.slice(0, 50));
      }
      onClose();
      toast({ title: 'Effects applied', description: 'A new version has been created.' });
    } catch (e) {
      toast({ title: 'Failed to apply effects', description: (e instanceof Error && e.message) || 'Unknown error', variant: 'destructive' });
    } finally {
      setApplying(false);
    }
  };

  return (
    <Dialog open={!!generation} onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>{t('history.effectsDialog.title')}</DialogTitle>
          <DialogDescription>{t('history.effectsDialog.body')}</DialogDescription>
        </DialogHeader>
        {versions.length > 1 && (
          <div className="space-y-1">
            <label className="text-sm font-medium">{t('history.effectsDialog.sourceLabel')}</label>
            <Select value={source} onValueChange={setSource}>
              <SelectTrigger aria-label={t('history.effectsDialog.sourceLabel')}>
                <SelectValue placeholder={t('history.effectsDialog.sourcePlaceholder')} />
              </SelectTrigger>
              <SelectContent>
                {versions.map((v) => (
                  <SelectItem key={v.id} value={v.id}>
                    {v.label}
                    {hasEffects(v) ? ` (${v.effects_chain!.map((s) => s.type).join(' + ')})` : ''}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          </div>
        )}
        <div className="max-h-80 space-y-1 overflow-y-auto" role="radiogroup" aria-label="Effects">
          {(presets.data ?? []).map((p) => (
            <label key={p.id} className="flex cursor-pointer items-center gap-2 rounded px-2 py-1.5 text-sm hover:bg-muted">
              <input type="radio" name="effects-preset" checked={presetId === p.id} onChange={() => setPresetId(p.id)} />
              <span className="font-medium">{p.name}</span>
              <span className="text-xs text-muted-foreground">{p.effects_chain.map((s) => s.type).join(' → ')}</span>
            </label>
          ))}
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button disabled={applying || chain.length === 0} onClick={() => void apply()}>
            {applying ? t('history.effectsDialog.applying') : t('history.effectsDialog.apply')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

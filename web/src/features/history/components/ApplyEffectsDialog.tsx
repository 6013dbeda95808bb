import { useQueryClient } from '@tanstack/react-query';
import { Suspense, lazy, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import type { EffectStep, Generation } from '@/lib/api/types';
import { invalidateAfter } from '@/lib/query';
import { usePlayerStore } from '@/stores/playerStore';
import { defaultSourceVersion, hasEffects } from '../historyLogic';

// The editor brings the drag-and-drop library; most visits to the list never open this dialog.
const EffectsChainEditor = lazy(() =>
  import('@/components/effects/EffectsChainEditor').then((m) => ({ default: m.EffectsChainEditor })),
);

/** Makes a new take of a generation with an effects chain; the new take becomes the one played. */
export function ApplyEffectsDialog({ generation, onClose }: { generation: Generation | null; onClose: () => void }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const versions = generation?.versions ?? [];
  const [source, setSource] = useState<string | undefined>();
  const [chain, setChain] = useState<EffectStep[]>([]);
  const [applying, setApplying] = useState(false);

  useEffect(() => {
    setSource(defaultSourceVersion(generation?.versions ?? []));
    setChain([]);
  }, [generation]);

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
        <div className="max-h-80 overflow-y-auto pr-1">
          <Suspense fallback={null}>
            <EffectsChainEditor value={chain} onChange={setChain} />
          </Suspense>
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

import { useQuery } from '@tanstack/react-query';
import { Loader2, Plus, Wand2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { presetTexts } from '@/components/effects/EffectsChainEditor';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import type { EffectPreset } from '@/lib/api/types';
import { effectPresetsQuery } from '@/lib/query';
import { cn } from '@/lib/utils';
import { enabledTypes, splitPresets } from '../lib/presets';
import { useEffectsEditorStore } from '../stores/effectsEditorStore';

function SectionLabel({ children }: { children: string }) {
  return <h2 className="mb-2 px-1 text-[11px] font-semibold uppercase tracking-wider text-muted-foreground">{children}</h2>;
}

function PresetCard({ preset, selected, onSelect }: { preset: EffectPreset; selected: boolean; onSelect: () => void }) {
  const { t } = useTranslation();
  const shown = presetTexts(t, preset);
  const types = enabledTypes(preset.effects_chain);
  return (
    <button
      type="button"
      onClick={onSelect}
      aria-pressed={selected}
      data-testid="effect-preset-card"
      className={cn(
        'flex h-[88px] w-full flex-col justify-between rounded-lg border px-3 py-2 text-left transition-colors hover:bg-muted/50',
        selected && 'border-accent/50 bg-accent/10 hover:bg-accent/10',
      )}
    >
      <span className="flex w-full items-center gap-2">
        <Wand2 className="h-4 w-4 shrink-0 text-muted-foreground" />
        <span className="truncate text-sm font-medium">{shown.name}</span>
        {preset.is_builtin && (
          <Badge variant="outline" className="ml-auto shrink-0 px-1.5 py-0 text-[10px] font-normal">
            {t('effects.badge.builtin')}
          </Badge>
        )}
      </span>
      <span className="w-full truncate text-xs text-muted-foreground">{shown.description || t('effects.noDescription')}</span>
      <span className="flex w-full gap-1 truncate text-[11px] text-muted-foreground">
        <span className="shrink-0">{t('effects.effectCount', { count: preset.effects_chain.length })}</span>
        {types && <span className="truncate">· {types}</span>}
      </span>
    </button>
  );
}

/** The presets to pick from: built-ins, the user's own, and the unsaved new one while it is being made. */
export function PresetList() {
  const { t } = useTranslation();
  const presets = useQuery(effectPresetsQuery());
  const { selectedPresetId, isCreatingNew, setSelectedPresetId, setWorkingChain, setIsCreatingNew } = useEffectsEditorStore();
  const { builtin, custom } = splitPresets(presets.data);

  const choose = (preset: EffectPreset) => {
    setSelectedPresetId(preset.id);
    setWorkingChain(preset.effects_chain);
  };

  const section = (label: string, items: EffectPreset[]) =>
    items.length > 0 && (
      <section>
        <SectionLabel>{label}</SectionLabel>
        <div className="space-y-2">
          {items.map((p) => (
            <PresetCard key={p.id} preset={p} selected={!isCreatingNew && p.id === selectedPresetId} onSelect={() => choose(p)} />
          ))}
        </div>
      </section>
    );

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex items-center justify-between gap-2 pb-4 pt-6">
        <h1 className="truncate text-2xl font-bold">{t('effects.title')}</h1>
        <Button
          size="sm"
          onClick={() => {
            setIsCreatingNew(true);
            setWorkingChain([]);
          }}
        >
          <Plus />
          {t('effects.newPreset')}
        </Button>
      </div>
      <div className="min-h-0 flex-1 space-y-5 overflow-y-auto pb-6 pr-1" data-testid="effect-preset-list">
        {presets.isLoading ? (
          <div className="flex justify-center py-8">
            <Loader2 className="h-5 w-5 animate-spin text-muted-foreground" />
          </div>
        ) : (
          <>
            {isCreatingNew && (
              <section>
                <SectionLabel>{t('effects.sections.new')}</SectionLabel>
                <div className="rounded-lg border border-dashed border-accent/60 bg-accent/10 px-3 py-3">
                  <div className="text-sm font-medium">{t('effects.unsaved.title')}</div>
                  <div className="text-xs text-muted-foreground">{t('effects.unsaved.hint')}</div>
                </div>
              </section>
            )}
            {section(t('effects.sections.builtin'), builtin)}
            {section(t('effects.sections.custom'), custom)}
          </>
        )}
      </div>
    </div>
  );
}

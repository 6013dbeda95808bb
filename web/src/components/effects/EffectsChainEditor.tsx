import {
  DndContext,
  KeyboardSensor,
  PointerSensor,
  closestCenter,
  useSensor,
  useSensors,
  type DragEndEvent,
} from '@dnd-kit/core';
import { SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { useQuery } from '@tanstack/react-query';
import { ChevronDown, ChevronRight, GripVertical, Plus, Power, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { Slider } from '@/components/ui/slider';
import type { AvailableEffect, EffectPreset, EffectStep } from '@/lib/api/types';
import { availableEffectsQuery, effectPresetsQuery } from '@/lib/query';
import { cn } from '@/lib/utils';
import { fitKeys, formatParam, moveItem, newStep, nextStepKey } from '@/lib/effects/chain';

export interface EffectsChainEditorProps {
  value: EffectStep[];
  onChange: (chain: EffectStep[]) => void;
  /** Smaller text, for the profile dialog and the voice inspector. */
  compact?: boolean;
  /** The preset loader and the Clear button. */
  showPresets?: boolean;
}

type T = ReturnType<typeof useTranslation>['t'];

const typeLabel = (t: T, type: string, effect?: AvailableEffect) =>
  t(`effects.types.${type}.label`, { defaultValue: effect?.label ?? type });

/** A built-in preset's shown name and description, falling back to what the server stores. */
export function presetTexts(t: T, preset: EffectPreset) {
  if (!preset.is_builtin) return { name: preset.name, description: preset.description ?? '' };
  return {
    name: t(`effects.builtinPresets.${preset.name}.name`, { defaultValue: preset.name }),
    description: t(`effects.builtinPresets.${preset.name}.description`, { defaultValue: preset.description ?? '' }),
  };
}

interface StepRowProps {
  id: string;
  step: EffectStep;
  effect?: AvailableEffect;
  expanded: boolean;
  compact: boolean;
  onToggleExpand: () => void;
  onToggleEnabled: () => void;
  onRemove: () => void;
  onParam: (name: string, value: number) => void;
}

function StepRow({ id, step, effect, expanded, compact, onToggleExpand, onToggleEnabled, onRemove, onParam }: StepRowProps) {
  const { t } = useTranslation();
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({ id });
  const label = typeLabel(t, step.type, effect);
  return (
    <div
      ref={setNodeRef}
      style={{ transform: CSS.Transform.toString(transform), transition }}
      className={cn(
        'rounded-lg border bg-card',
        !step.enabled && 'border-border/50 bg-muted/40',
        isDragging && 'relative z-10 opacity-80 shadow-lg',
      )}
      data-testid="effect-step"
    >
      <div className={cn('flex items-center gap-1 px-2 py-1.5', compact ? 'text-xs' : 'text-sm')}>
        <Button type="button" variant="ghost" size="icon" className="h-6 w-6" aria-expanded={expanded} aria-label={label} onClick={onToggleExpand}>
          {expanded ? <ChevronDown className="h-3.5 w-3.5" /> : <ChevronRight className="h-3.5 w-3.5" />}
        </Button>
        <button
          type="button"
          ref={setActivatorNodeRef}
          className="cursor-grab touch-none text-muted-foreground"
          aria-label={`${label}: drag to reorder`}
          {...attributes}
          {...listeners}
        >
          <GripVertical className="h-3.5 w-3.5" />
        </button>
        <span className={cn('flex-1 truncate font-medium', !step.enabled && 'text-muted-foreground')}>{label}</span>
        <Button
          type="button"
          variant="ghost"
          size="icon"
          className="h-6 w-6"
          title={step.enabled ? t('effects.chain.disable') : t('effects.chain.enable')}
          aria-label={step.enabled ? t('effects.chain.disable') : t('effects.chain.enable')}
          aria-pressed={step.enabled}
          onClick={onToggleEnabled}
        >
          <Power className={cn('h-3.5 w-3.5', step.enabled ? 'text-primary' : 'text-muted-foreground')} />
        </Button>
        <Button type="button" variant="ghost" size="icon" className="h-6 w-6" title={t('effects.chain.remove')} aria-label={t('effects.chain.remove')} onClick={onRemove}>
          <Trash2 className="h-3.5 w-3.5" />
        </Button>
      </div>
      {expanded && effect && (
        <div className="flex flex-col gap-3 border-t px-3 py-2">
          {Object.entries(effect.params).map(([name, def]) => {
            const value = step.params[name] ?? def.default;
            const paramLabel = t(`effects.types.${step.type}.params.${name}`, { defaultValue: def.description });
            return (
              <div key={name} className="flex flex-col gap-1.5">
                <div className={cn('flex justify-between', compact ? 'text-[11px]' : 'text-xs')}>
                  <span className="text-muted-foreground">{paramLabel}</span>
                  <span className="font-mono">{formatParam(value, def.step)}</span>
                </div>
                <Slider min={def.min} max={def.max} step={def.step} value={[value]} aria-label={paramLabel} onValueChange={([v]) => onParam(name, v)} />
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

export function EffectsChainEditor({ value, onChange, compact = false, showPresets = true }: EffectsChainEditorProps) {
  const { t } = useTranslation();
  const catalogue = useQuery(availableEffectsQuery());
  const presets = useQuery({ ...effectPresetsQuery(), enabled: showPresets });
  const effects = catalogue.data?.effects ?? [];
  const byType = new Map(effects.map((e) => [e.type, e]));

  const [keys, setKeys] = useState<string[]>(() => fitKeys([], value.length));
  const [expanded, setExpanded] = useState<string | null>(null);
  // Keys of a change made here are set together with it; only outside changes refit them.
  const ownChange = useRef(false);
  useEffect(() => {
    if (ownChange.current) {
      ownChange.current = false;
      return;
    }
    setKeys((current) => fitKeys(current, value.length));
  }, [value]);

  const commit = (chain: EffectStep[], nextKeys: string[]) => {
    ownChange.current = true;
    setKeys(nextKeys);
    onChange(chain);
  };

  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 5 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );

  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (!over || active.id === over.id) return;
    const from = keys.indexOf(String(active.id));
    const to = keys.indexOf(String(over.id));
    if (from < 0 || to < 0) return;
    commit(moveItem(value, from, to), moveItem(keys, from, to));
  };

  const add = (type: string) => {
    const effect = byType.get(type);
    if (!effect) return;
    const key = nextStepKey();
    commit([...value, newStep(effect)], [...keys, key]);
    setExpanded(key);
  };

  const remove = (index: number) => {
    if (expanded === keys[index]) setExpanded(null);
    commit(
      value.filter((_, i) => i !== index),
      keys.filter((_, i) => i !== index),
    );
  };

  const update = (index: number, step: EffectStep) => commit(value.map((s, i) => (i === index ? step : s)), keys);

  const loadPreset = (id: string) => {
    const preset = presets.data?.find((p) => p.id === id);
    if (!preset) return;
    setExpanded(null);
    commit(preset.effects_chain, preset.effects_chain.map(nextStepKey));
  };

  const shownKeys = keys.length === value.length ? keys : fitKeys(keys, value.length);

  return (
    <div className={cn('flex flex-col gap-2', compact && 'text-xs')} data-testid="effects-chain-editor">
      {showPresets && (
        <div className="flex gap-2">
          <Select value="" onValueChange={loadPreset}>
            <SelectTrigger className="flex-1" aria-label={t('effects.chain.loadPreset')}>
              <SelectValue placeholder={t('effects.chain.loadPreset')} />
            </SelectTrigger>
            <SelectContent>
              {(presets.data ?? []).map((preset) => {
                const shown = presetTexts(t, preset);
                return (
                  <SelectItem key={preset.id} value={preset.id}>
                    {shown.name}
                    {shown.description && <span className="text-muted-foreground"> - {shown.description}</span>}
                  </SelectItem>
                );
              })}
            </SelectContent>
          </Select>
          {value.length > 0 && (
            <Button
              type="button"
              size="sm"
              variant="ghost"
              onClick={() => {
                setExpanded(null);
                commit([], []);
              }}
            >
              {t('effects.chain.clear')}
            </Button>
          )}
        </div>
      )}
      <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
        <SortableContext items={shownKeys} strategy={verticalListSortingStrategy}>
          {value.map((step, index) => (
            <StepRow
              key={shownKeys[index]}
              id={shownKeys[index]}
              step={step}
              effect={byType.get(step.type)}
              expanded={expanded === shownKeys[index]}
              compact={compact}
              onToggleExpand={() => setExpanded(expanded === shownKeys[index] ? null : shownKeys[index])}
              onToggleEnabled={() => update(index, { ...step, enabled: !step.enabled })}
              onRemove={() => remove(index)}
              onParam={(name, v) => update(index, { ...step, params: { ...step.params, [name]: v } })}
            />
          ))}
        </SortableContext>
      </DndContext>
      {catalogue.data && (
        <Select value="" onValueChange={add}>
          <SelectTrigger className="border-dashed" aria-label={t('effects.chain.addEffect')}>
            {/* The trigger clamps its direct span to one line, which would stack the icon above the text. */}
            <span className="!flex items-center gap-2 text-muted-foreground">
              <Plus className="h-3.5 w-3.5" />
              <SelectValue placeholder={t('effects.chain.addEffect')} />
            </span>
          </SelectTrigger>
          <SelectContent>
            {effects.map((effect) => (
              <SelectItem key={effect.type} value={effect.type}>
                {typeLabel(t, effect.type, effect)}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
      )}
    </div>
  );
}

import { usePlayerStore } from '@/stores/playerStore';
import { cn } from '@/lib/utils';
import { PresetDetail } from './PresetDetail';
import { PresetList } from './PresetList';

/** Effect presets: the list on the left, the chosen or new preset on the right. */
export function EffectsPage() {
  const playerOpen = usePlayerStore((s) => s.audioUrl !== null);
  return (
    <div className={cn('flex h-full min-h-0 gap-8', playerOpen && 'pb-28')} data-testid="effects-page">
      <div className="w-full max-w-[360px] shrink-0 basis-[360px]">
        <PresetList />
      </div>
      <div className="min-w-0 flex-1">
        <PresetDetail />
      </div>
    </div>
  );
}

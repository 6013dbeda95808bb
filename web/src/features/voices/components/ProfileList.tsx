import { useQuery } from '@tanstack/react-query';
import { Sparkles } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { Card } from '@/components/ui/card';
import { profilesQuery } from '@/lib/query';
import { useUIStore } from '@/stores/uiStore';
import { orderBySupport } from '../lib/profiles';
import { ProfileCard } from './ProfileCard';
import { ProfileForm } from './ProfileForm';

const SCROLL_MARGIN_PX = 180;
const SCROLL_MARGIN_MS = 500;

/** Brings the selected card into view in the next frame, with room above it for the pinned header. */
function useScrollSelectedIntoView(cards: Map<string, HTMLDivElement>) {
  const selectedProfileId = useUIStore((s) => s.selectedProfileId);
  const selectedEngine = useUIStore((s) => s.selectedEngine);
  useEffect(() => {
    if (!selectedProfileId) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      const card = cards.get(selectedProfileId);
      if (!card) return;
      card.style.scrollMarginTop = `${SCROLL_MARGIN_PX}px`;
      card.scrollIntoView?.({ behavior: 'smooth', block: 'nearest' });
      timer = setTimeout(() => (card.style.scrollMarginTop = ''), SCROLL_MARGIN_MS);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
    };
  }, [cards, selectedProfileId, selectedEngine]);
}

export function ProfileList() {
  const { t } = useTranslation();
  const profiles = useQuery(profilesQuery());
  const selectedEngine = useUIStore((s) => s.selectedEngine);
  const cards = useRef(new Map<string, HTMLDivElement>()).current;
  useScrollSelectedIntoView(cards);

  const openCreate = () => useUIStore.getState().setProfileDialogOpen(true);

  let content = null;
  if (profiles.isError) {
    content = <p className="text-sm text-destructive">{t('profiles.list.errorLoading', { message: profiles.error.message })}</p>;
  } else if (profiles.data && profiles.data.length === 0) {
    content = (
      <Card className="flex flex-col items-center gap-4 p-8 text-center" data-testid="profiles-empty">
        <p className="text-sm text-muted-foreground">{t('profiles.list.empty')}</p>
        <Button onClick={openCreate}>
          <Sparkles />
          {t('profiles.list.createVoice')}
        </Button>
      </Card>
    );
  } else if (profiles.data) {
    const ordered = orderBySupport(profiles.data, selectedEngine);
    content = (
      <>
        <div className="flex gap-3 overflow-x-auto pb-2 lg:grid lg:grid-cols-3 lg:overflow-visible lg:pb-[max(150px,var(--generate-box-space,150px))] [&>*]:w-[200px] [&>*]:shrink-0 lg:[&>*]:w-auto">
          {ordered.map(({ profile, supported }) => (
            <ProfileCard
              key={profile.id}
              profile={profile}
              disabled={!supported}
              ref={(node) => {
                if (node) cards.set(profile.id, node);
                else cards.delete(profile.id);
              }}
            />
          ))}
        </div>
        {ordered.some((m) => !m.supported) && (
          <p className="mt-2 text-xs text-muted-foreground">{t('profiles.list.unsupportedNote')}</p>
        )}
      </>
    );
  }

  return (
    <div data-testid="profile-list">
      {content}
      <ProfileForm />
    </div>
  );
}

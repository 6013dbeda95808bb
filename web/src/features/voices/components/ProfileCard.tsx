import { useMutation, useQueryClient } from '@tanstack/react-query';
import { Download, Pencil, Sparkles, Trash2, Wand2 } from 'lucide-react';
import { forwardRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { ConfirmDeleteDialog } from '@/components/ui/confirm-delete-dialog';
import { apiClient } from '@/lib/api/client';
import type { VoiceProfile } from '@/lib/api/types';
import { invalidateAfter } from '@/lib/query';
import { cn } from '@/lib/utils';
import { usePlatform } from '@/platform';
import { useUIStore } from '@/stores/uiStore';
import { PROFILE_ARCHIVE_FILTER, hasText, presetEngineBadge, profileArchiveName } from '../lib/profiles';

interface ProfileCardProps {
  profile: VoiceProfile;
  /** Not usable with the chosen engine: dimmed, but still selectable. */
  disabled?: boolean;
}

export const ProfileCard = forwardRef<HTMLDivElement, ProfileCardProps>(function ProfileCard({ profile, disabled = false }, ref) {
  const { t } = useTranslation();
  const { filesystem } = usePlatform();
  const queryClient = useQueryClient();
  const selected = useUIStore((s) => s.selectedProfileId === profile.id);
  const [confirmDelete, setConfirmDelete] = useState(false);

  const deleteProfile = useMutation({
    mutationFn: () => apiClient.deleteProfile(profile.id),
    onSuccess: () => invalidateAfter.profileListChange(queryClient),
  });

  const choose = () => {
    const { setSelectedProfileId } = useUIStore.getState();
    if (disabled && selected) {
      // Selecting the same id again on the next tick lets everything that follows the selection run once
      // more, so the generate box switches to an engine this profile supports.
      setSelectedProfileId(null);
      setTimeout(() => useUIStore.getState().setSelectedProfileId(profile.id), 0);
      return;
    }
    setSelectedProfileId(selected ? null : profile.id);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      choose();
    }
  };

  const stop = (action: () => void) => (event: MouseEvent) => {
    event.stopPropagation();
    action();
  };

  const exportArchive = async () => {
    try {
      const archive = await apiClient.exportProfile(profile.id);
      const { name } = await apiClient.getProfile(profile.id);
      await filesystem.saveFile(profileArchiveName(name), archive, [PROFILE_ARCHIVE_FILTER]);
    } catch (error) {
      // Export reports nothing to the user; the log keeps the reason.
      console.error('Profile export failed:', error);
    }
  };

  const edit = () => {
    const ui = useUIStore.getState();
    ui.setEditingProfileId(profile.id);
    ui.setProfileDialogOpen(true);
  };

  const label = t(selected ? 'profiles.card.selectLabelSelected' : 'profiles.card.selectLabel', {
    name: profile.name,
    language: profile.language,
  });

  return (
    <>
      <div
        ref={ref}
        role="button"
        tabIndex={0}
        aria-label={label}
        aria-pressed={selected}
        data-testid="profile-card"
        data-profile-id={profile.id}
        onClick={choose}
        onKeyDown={onKeyDown}
        className={cn(
          'group flex h-[162px] cursor-pointer flex-col rounded-xl border bg-card p-4 text-left transition-all',
          'hover:border-primary/50 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring',
          selected && 'border-primary ring-1 ring-primary',
          disabled && 'opacity-40',
        )}
      >
        <div className="min-h-0 flex-1 overflow-hidden">
          <h3 className="truncate font-semibold">{profile.name}</h3>
          <p className="line-clamp-2 text-sm text-muted-foreground">
            {hasText(profile.description) ? profile.description : t('profiles.card.noDescription')}
          </p>
        </div>
        {/* A narrow card puts its buttons on a line of their own rather than pushing them out of the card. */}
        <div className="flex flex-wrap items-center justify-end gap-x-1.5 gap-y-1">
          <div className="mr-auto flex min-w-0 flex-wrap items-center gap-1.5">
            <Badge variant="outline">{profile.language}</Badge>
            {profile.voice_type === 'preset' && profile.preset_engine && (
              <Badge variant="secondary">{presetEngineBadge(profile.preset_engine)}</Badge>
            )}
            {profile.voice_type === 'designed' && <Badge variant="secondary">{t('profiles.card.designed')}</Badge>}
            {profile.effects_chain && profile.effects_chain.length > 0 && (
              <Wand2 className="h-3.5 w-3.5 text-muted-foreground" aria-hidden data-testid="effects-mark" />
            )}
            {hasText(profile.personality) && (
              <Sparkles className="h-3.5 w-3.5 text-muted-foreground" aria-hidden data-testid="personality-mark" />
            )}
          </div>
          <div className="flex shrink-0 gap-0.5">
            <Button variant="ghost" size="icon" className="h-7 w-7" aria-label={t('profiles.card.export')} title={t('profiles.card.export')} onClick={stop(() => void exportArchive())}>
              <Download className="h-3.5 w-3.5" />
            </Button>
            <Button variant="ghost" size="icon" className="h-7 w-7" aria-label={t('profiles.card.edit')} title={t('profiles.card.edit')} onClick={stop(edit)}>
              <Pencil className="h-3.5 w-3.5" />
            </Button>
            <Button variant="ghost" size="icon" className="h-7 w-7" aria-label={t('profiles.card.delete')} title={t('profiles.card.delete')} onClick={stop(() => setConfirmDelete(true))}>
              <Trash2 className="h-3.5 w-3.5" />
            </Button>
          </div>
        </div>
      </div>
      <ConfirmDeleteDialog
        open={confirmDelete}
        onOpenChange={setConfirmDelete}
        title={t('profiles.deleteDialog.title')}
        description={t('profiles.deleteDialog.body', { name: profile.name })}
        pending={deleteProfile.isPending}
        pendingLabel={t('profiles.deleteDialog.deleting')}
        onConfirm={() => {
          setConfirmDelete(false);
          deleteProfile.mutate();
        }}
      />
    </>
  );
});

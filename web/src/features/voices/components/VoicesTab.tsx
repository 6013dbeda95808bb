import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Mic, Plus, Search } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/input';
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from '@/components/ui/tooltip';
import { apiClient } from '@/lib/api/client';
import type { AudioChannel, VoiceProfile } from '@/lib/api/types';
import { allProfileChannelsQuery, channelsQuery, invalidateAfter, profilesQuery } from '@/lib/query';
import { cn } from '@/lib/utils';
import { useServerStore } from '@/stores/serverStore';
import { useUIStore } from '@/stores/uiStore';
import { enabledEffects, filterVoices, voiceToSelect } from '../lib/voicesTab';
import { MultiSelect } from './MultiSelect';
import { ProfileForm } from './ProfileForm';
import { VoiceInspector } from './VoiceInspector';

function Avatar({ profile }: { profile: VoiceProfile }) {
  const { t } = useTranslation();
  const serverUrl = useServerStore((s) => s.serverUrl);
  const [failed, setFailed] = useState(false);
  if (!profile.avatar_path || failed) {
    return (
      <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-muted">
        <Mic className="h-4 w-4 text-muted-foreground" />
      </span>
    );
  }
  return (
    <img
      src={`${serverUrl}/profiles/${encodeURIComponent(profile.id)}/avatar`}
      alt={t('voicesTab.avatarAlt', { name: profile.name })}
      className="h-8 w-8 shrink-0 rounded-full object-cover"
      onError={() => setFailed(true)}
    />
  );
}

function VoiceRow({
  profile,
  selected,
  onSelect,
  channelIds,
  channels,
  onChannelsChange,
}: {
  profile: VoiceProfile;
  selected: boolean;
  onSelect: () => void;
  channelIds: string[];
  channels: AudioChannel[];
  onChannelsChange: (ids: string[]) => void;
}) {
  const { t } = useTranslation();
  const effects = enabledEffects(profile.effects_chain);
  return (
    <tr
      className={cn('cursor-pointer border-b hover:bg-muted/50', selected && 'bg-muted')}
      onClick={onSelect}
      aria-selected={selected}
      data-testid="voice-row"
    >
      <td className="max-w-0 py-2 pr-2">
        <div className="flex items-center gap-2">
          <Avatar profile={profile} />
          <div className="min-w-0">
            <div className="truncate text-sm font-medium">{profile.name}</div>
            {profile.description && <div className="truncate text-xs text-muted-foreground">{profile.description}</div>}
          </div>
        </div>
      </td>
      <td className="text-xs">{profile.language}</td>
      <td className="text-xs">{profile.generation_count}</td>
      <td className="text-xs">{profile.sample_count}</td>
      <td className="text-xs">
        {effects.length > 0 ? (
          <Tooltip>
            <TooltipTrigger asChild>
              <span>{effects.length}</span>
            </TooltipTrigger>
            <TooltipContent>{effects.map((s) => s.type).join(' → ')}</TooltipContent>
          </Tooltip>
        ) : (
          '—'
        )}
      </td>
      <td className="max-w-0 pr-2" onClick={(e) => e.stopPropagation()}>
        <MultiSelect
          options={channels.map((c) => ({
            value: c.id,
            label: c.is_default ? t('voicesTab.channelDefaultLabel', { name: c.name }) : c.name,
          }))}
          selected={channelIds}
          onChange={onChannelsChange}
          placeholder={t('voicesTab.selectChannels')}
        />
      </td>
      <td className="w-4" />
    </tr>
  );
}

// The table lays itself out from these widths, but never narrower than a heading: a heading is one word in most
// languages, so a column too narrow for it would cut it off, and wrapping cannot help. Body cells hold
// no width of their own (`max-w-0`), so a long name or channel list is cut short instead of widening its column.
// Where the pane is narrower than all headings together, the table scrolls sideways in its pane.
const COLUMNS = [
  // The floor leaves room for the avatar and the first letters of a name.
  { key: 'name', className: 'w-[30%] min-w-[6rem]' },
  { key: 'language', className: 'w-[10%]' },
  { key: 'generations', className: 'w-[10%]' },
  { key: 'samples', className: 'w-[8%]' },
  { key: 'effects', className: 'w-[8%]' },
  { key: 'channels', className: 'w-[24%]' },
] as const;

/** All voices in a searchable table with their output channels, and the selected one in an inspector. */
export function VoicesTab() {
  const { t } = useTranslation();
  const client = useQueryClient();
  const [search, setSearch] = useState('');
  const selected = useUIStore((s) => s.selectedVoiceId);
  const setSelected = useUIStore((s) => s.setSelectedVoiceId);
  const setProfileDialogOpen = useUIStore((s) => s.setProfileDialogOpen);
  const profiles = useQuery(profilesQuery());
  const links = useQuery(allProfileChannelsQuery(profiles.data?.map((p) => p.id)));
  const channels = useQuery(channelsQuery());

  useEffect(() => {
    const next = voiceToSelect(profiles.data, selected);
    if (next !== selected) setSelected(next);
  }, [profiles.data, selected, setSelected]);

  const changeChannels = async (profileId: string, ids: string[]) => {
    try {
      await apiClient.setProfileChannels(profileId, ids);
      void invalidateAfter.profileChannels(client);
    } catch (error) {
      console.error('Failed to update channels:', error);
    }
  };

  const shown = filterVoices(profiles.data ?? [], search);

  return (
    <TooltipProvider delayDuration={300}>
      {/* Beside each other in a wide window; in a narrow one the table has the width for its columns and the
          inspector follows under it, the two scrolling as one page. */}
      <div className="flex h-full min-h-0 flex-col gap-6 overflow-y-auto lg:flex-row lg:overflow-visible" data-testid="voices-tab">
        <div className="flex min-w-0 shrink-0 flex-col lg:min-h-0 lg:flex-1 lg:shrink">
          {/* In a narrow pane the search and the button go under the title. */}
          <div className="flex flex-wrap items-center justify-between gap-x-4 gap-y-2 pb-4">
            <h1 className="text-2xl font-bold">{t('voicesTab.title')}</h1>
            <div className="flex min-w-0 items-center gap-2">
              <div className="relative w-64 min-w-0 shrink">
                <Search className="absolute left-2 top-2.5 h-4 w-4 text-muted-foreground" />
                <Input
                  value={search}
                  onChange={(e) => setSearch(e.target.value)}
                  placeholder={t('voicesTab.searchPlaceholder')}
                  className="h-9 w-full pl-8"
                />
              </div>
              <Button className="shrink-0" onClick={() => setProfileDialogOpen(true)}>
                <Plus />
                {t('voicesTab.newVoice')}
              </Button>
            </div>
          </div>
          {profiles.isLoading ? (
            <p className="text-sm text-muted-foreground">{t('voicesTab.loading')}</p>
          ) : (
            <div className="overflow-x-auto lg:min-h-0 lg:flex-1 lg:overflow-auto">
              <table className="w-full text-left">
                <thead className="text-xs text-muted-foreground">
                  <tr className="border-b">
                    {COLUMNS.map((c) => (
                      <th key={c.key} className={cn('whitespace-nowrap py-2 pr-2', c.className)}>
                        {t(`voicesTab.columns.${c.key}`)}
                      </th>
                    ))}
                    <th className="w-4" />
                  </tr>
                </thead>
                <tbody>
                  {shown.map((p) => (
                    <VoiceRow
                      key={p.id}
                      profile={p}
                      selected={p.id === selected}
                      onSelect={() => setSelected(p.id)}
                      channelIds={links.data?.[p.id] ?? []}
                      channels={channels.data ?? []}
                      onChannelsChange={(ids) => void changeChannels(p.id, ids)}
                    />
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </div>
        {selected && (
          <aside className="w-full shrink-0 pb-6 lg:w-[340px] lg:overflow-y-auto lg:pb-0">
            <VoiceInspector key={selected} profileId={selected} />
          </aside>
        )}
      </div>
      <ProfileForm />
    </TooltipProvider>
  );
}

import { Outlet, useLocation } from 'react-router';
import { TOAST_ROOM_VAR } from '@/components/ui/toastRoom';
import { useActiveTaskWatcher } from '@/features/generation/hooks/useActiveTaskWatcher';
import { useGenerationStatusWatcher } from '@/features/generation/hooks/useGenerationStatusWatcher';
import { useDockedStory } from '@/features/stories/hooks/useDockedStory';
import { useServerChanges } from '@/lib/query';
import { usePlayerStore } from '@/stores/playerStore';
import { AppFrame } from './AppFrame';
import { DeferredAudioPlayer, DeferredStoryTrackEditor, DeferredToaster } from './deferred';
import { DownloadTrackers } from './DownloadTracker';
import { Sidebar } from './Sidebar';
import { usePlayerBarRoom } from './usePlayerBarRoom';

export function RootLayout() {
  // First, so that its stream is open before any generation's stream can take the free connections.
  useServerChanges();
  useGenerationStatusWatcher();
  const downloads = useActiveTaskWatcher();
  const playerOpen = usePlayerStore((s) => !!s.audioUrl);
  const { pathname } = useLocation();
  const docked = useDockedStory(pathname === '/stories');
  // The docked timeline takes the bar's place and its screen makes room for it itself.
  const playerRoom = usePlayerBarRoom(playerOpen && !docked);
  const bottom = docked ? (
    <DeferredStoryTrackEditor storyId={docked.storyId} items={docked.items} />
  ) : (
    <DeferredAudioPlayer open={playerOpen} />
  );
  return (
    <AppFrame bottom={bottom}>
      <div className="flex min-h-0 flex-1">
        <Sidebar bottomRoom={playerRoom} />
        <main className="ml-20 min-w-0 flex-1" style={{ paddingBottom: playerRoom, paddingTop: `var(${TOAST_ROOM_VAR}, 0px)` }} data-testid="page-area">
          <div className="mx-auto h-full max-w-[1800px] px-8">
            <Outlet />
          </div>
        </main>
      </div>
      <DownloadTrackers downloads={downloads} />
      <DeferredToaster playerOpen={playerOpen} screen={pathname} />
    </AppFrame>
  );
}

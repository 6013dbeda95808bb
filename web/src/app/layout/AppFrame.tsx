import type { ReactNode } from 'react';
import { topPadding } from '../boot/bootLogic';
import { AudioKeepAlive } from '@/features/player/components/AudioKeepAlive';
import { DragRegion } from './DragRegion';

export function AppFrame({ children, bottom }: { children: ReactNode; bottom?: ReactNode }) {
  return (
    <div
      className="flex h-full flex-col overflow-hidden bg-background"
      style={{ paddingTop: topPadding(navigator.userAgent) }}
    >
      <DragRegion />
      <AudioKeepAlive />
      {children}
      {bottom}
    </div>
  );
}

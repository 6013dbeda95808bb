import { AudioLines, Box, Captions, Mic, Settings, Volume2, Wand2, type LucideIcon } from 'lucide-react';

export interface NavItem {
  id: string;
  path: string;
  icon: LucideIcon;
  labelKey: string;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { id: 'main', path: '/', icon: Volume2, labelKey: 'nav.generate' },
  { id: 'stories', path: '/stories', icon: AudioLines, labelKey: 'nav.stories' },
  { id: 'captures', path: '/captures', icon: Captions, labelKey: 'nav.captures' },
  { id: 'voices', path: '/voices', icon: Mic, labelKey: 'nav.voices' },
  { id: 'effects', path: '/effects', icon: Wand2, labelKey: 'nav.effects' },
  { id: 'models', path: '/models', icon: Box, labelKey: 'nav.models' },
  { id: 'settings', path: '/settings', icon: Settings, labelKey: 'nav.settings' },
];

/** "/" is active only on itself; every other entry also on the paths below it. */
export function isNavItemActive(itemPath: string, pathname: string): boolean {
  return itemPath === '/' ? pathname === '/' : pathname.startsWith(itemPath);
}

/** The accent ring fades down the list. */
export function activeRingOpacity(index: number): number {
  return Math.max(0.08, Math.round((0.5 - 0.07 * index) * 100) / 100);
}

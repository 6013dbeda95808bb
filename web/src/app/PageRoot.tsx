import { AppBoot } from './boot/AppBoot';
import { lazyScreen } from './lazyScreen';
import { AppRouter } from './router';
import { useThemeFollower } from './useThemeFollower';

export function isDictateView(search: string = window.location.search): boolean {
  return new URLSearchParams(search).get('view') === 'dictate';
}

const dictateView = lazyScreen(() => import('@/features/dictate/components/DictateView'), (m) => m.DictateView);

export function PageRoot() {
  useThemeFollower();
  // The pill window loads the same page; like every screen its view is a chunk fetched when shown.
  if (isDictateView()) return dictateView;
  return (
    <AppBoot>
      <AppRouter />
    </AppBoot>
  );
}

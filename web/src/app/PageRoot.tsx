import { Suspense, lazy, useEffect } from 'react';
import { AppBoot } from './boot/AppBoot';
import { lazyScreen } from './lazyScreen';
import { useThemeFollower } from './useThemeFollower';

export function isDictateView(search: string = window.location.search): boolean {
  return new URLSearchParams(search).get('view') === 'dictate';
}

const dictateView = lazyScreen(() => import('@/features/dictate/components/DictateView'), (m) => m.DictateView);

// The frame (the router, its layouts and the sidebar) is a chunk of its own: the boot screen is drawn without it,
// and it is fetched once that screen has been painted, while the backend starts.
const loadFrame = () => import('./router');
const AppRouter = lazy(() => loadFrame().then((m) => ({ default: m.AppRouter })));

export function PageRoot() {
  useThemeFollower();
  const dictate = isDictateView();
  useEffect(() => {
    if (dictate) return;
    const frame = requestAnimationFrame(() => setTimeout(() => void loadFrame()));
    return () => cancelAnimationFrame(frame);
  }, [dictate]);
  // The pill window loads the same page; like every screen its view is a chunk fetched when shown.
  if (dictate) return dictateView;
  return (
    <AppBoot>
      <Suspense fallback={<div className="h-full" data-testid="screen-loading" />}>
        <AppRouter />
      </Suspense>
    </AppBoot>
  );
}

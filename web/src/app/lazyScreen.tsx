import { Suspense, lazy, type ComponentType } from 'react';

/**
 * A route's screen as a chunk of its own, fetched the first time the route is shown, so the first
 * paint downloads only the frame. Every screen goes through here:
 *
 *   { path: 'voices', element: lazyScreen(() => import('@/features/voices/components/VoicesPage'), (m) => m.VoicesPage) }
 *
 * Keep the `import()` inside the arrow: a static import of the same module anywhere in the frame
 * would pull the screen back into the start-up script.
 */
export function lazyScreen<M>(load: () => Promise<M>, pick: (module: M) => ComponentType) {
  const Screen = lazy(async () => ({ default: pick(await load()) }));
  return (
    <Suspense fallback={<div className="h-full" data-testid="screen-loading" />}>
      <Screen />
    </Suspense>
  );
}

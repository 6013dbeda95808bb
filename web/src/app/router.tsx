import { useMemo } from 'react';
import { RouterProvider, createBrowserRouter, redirect, type RouteObject } from 'react-router';
import { RootLayout } from './layout/RootLayout';
import { SettingsLayout } from './layout/SettingsLayout';
import { lazyScreen } from './lazyScreen';

// Screens are loaded on demand (see lazyScreen): import a screen here only through lazyScreen.

export const routes: RouteObject[] = [
  {
    path: '/',
    element: <RootLayout />,
    children: [
      { index: true, element: lazyScreen(() => import('@/app/MainPage'), (m) => m.MainPage) },
      { path: 'stories', element: lazyScreen(() => import('@/app/StoriesPage'), (m) => m.StoriesPage) },
      {
        path: 'captures',
        element: lazyScreen(() => import('@/features/captures/components/CapturesPage'), (m) => m.CapturesPage),
      },
      { path: 'voices', element: lazyScreen(() => import('@/features/voices/components/VoicesTab'), (m) => m.VoicesTab) },
      { path: 'effects', element: lazyScreen(() => import('@/features/effects/components/EffectsPage'), (m) => m.EffectsPage) },
      {
        path: 'models',
        element: lazyScreen(() => import('@/features/models/components/ModelManagement'), (m) => m.ModelManagement),
      },
      {
        path: 'settings',
        element: <SettingsLayout />,
        children: [
          { index: true, element: lazyScreen(() => import('@/app/settings/GeneralTab'), (m) => m.GeneralTab) },
          {
            path: 'generation',
            element: lazyScreen(() => import('@/features/settings/components/GenerationSettingsPage'), (m) => m.GenerationSettingsPage),
          },
          {
            path: 'captures',
            element: lazyScreen(() => import('@/features/captures/components/CaptureSettingsTab'), (m) => m.CaptureSettingsTab),
          },
          { path: 'mcp', element: lazyScreen(() => import('@/features/settings/components/McpSettings'), (m) => m.McpSettings) },
          { path: 'gpu', element: lazyScreen(() => import('@/features/settings/components/GpuSettings'), (m) => m.GpuSettings) },
          { path: 'logs', element: lazyScreen(() => import('@/features/settings/components/LogsPage'), (m) => m.LogsPage) },
          {
            path: 'changelog',
            element: lazyScreen(() => import('@/features/updates/components/ChangelogPage'), (m) => m.ChangelogPage),
          },
          { path: 'about', element: lazyScreen(() => import('@/features/settings/components/AboutPage'), (m) => m.AboutPage) },
        ],
      },
      { path: 'server', loader: () => redirect('/settings') },
      // The start address is rewritten before the router reads it (see mainPageAddress); this only catches a later
      // visit, and as a loader redirect it gives way to any navigation that follows.
      { path: 'index.html', loader: () => redirect('/') },
      // The app window has no address bar: a path without a page keeps the frame, so the sidebar still leads out.
      { path: '*', element: null },
    ],
  },
];

/**
 * The shell opens the page as "/index.html", which is the main page. Answers the address to show instead
 * ("/" with the same query and fragment), or null when the page was opened elsewhere.
 */
export function mainPageAddress({ pathname, search, hash }: Pick<Location, 'pathname' | 'search' | 'hash'>): string | null {
  return pathname === '/index.html' ? `/${search}${hash}` : null;
}

export function AppRouter() {
  const router = useMemo(() => {
    // Rewritten before the router exists: a redirect rendered by the first route would land after the frame is on
    // screen, and so replace a route opened in that moment with "/".
    const start = mainPageAddress(window.location);
    if (start !== null) window.history.replaceState(window.history.state, '', start);
    return createBrowserRouter(routes);
  }, []);
  return <RouterProvider router={router} />;
}

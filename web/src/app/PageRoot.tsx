import { DictateView } from '@/features/dictate/components/DictateView';
import { AppBoot } from './boot/AppBoot';
import { AppRouter } from './router';
import { useThemeFollower } from './useThemeFollower';

export function isDictateView(search: string = window.location.search): boolean {
  return new URLSearchParams(search).get('view') === 'dictate';
}

export function PageRoot() {
  useThemeFollower();
  if (isDictateView()) return <DictateView />;
  return (
    <AppBoot>
      <AppRouter />
    </AppBoot>
  );
}

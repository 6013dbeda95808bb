import { useEffect } from 'react';
import { applyTheme, watchSystemTheme } from '@/lib/theme';
import { useUIStore } from '@/stores/uiStore';

export function useThemeFollower() {
  const theme = useUIStore((s) => s.theme);
  useEffect(() => {
    applyTheme(theme);
    if (theme !== 'system') return;
    return watchSystemTheme((dark) => document.documentElement.classList.toggle('dark', dark));
  }, [theme]);
}

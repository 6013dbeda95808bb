import { QueryClientProvider } from '@tanstack/react-query';
import './index.css';
import { i18nReady } from '@/lib/i18n';
import { PageRoot } from '@/app/PageRoot';
import { mountPage } from '@/app/mountPage';
import { exposeForAutomation } from '@/app/automationHandle';
import { queryClient } from '@/lib/query/queryClient';
import { PlatformProvider, createPlatform } from '@/platform';
import '@/stores/uiStore';

// Drawn without a GPU, every animation frame is a repaint on the processor: the shell says so, and the styles then
// hold the endless decorations still (index.css).
if ((window as { __QUILLMAR_SOFTWARE_DRAWING__?: boolean }).__QUILLMAR_SOFTWARE_DRAWING__)
  document.documentElement.classList.add('software-drawing');

const platform = createPlatform();
exposeForAutomation();

// The start language's texts arrive before the first render, so no screen shows a key or a flash of English.
// No StrictMode: its doubled effects would issue the boot's start_server twice.
void i18nReady.then(() =>
  mountPage(
    document.getElementById('root')!,
    <QueryClientProvider client={queryClient}>
      <PlatformProvider platform={platform}>
        <PageRoot />
      </PlatformProvider>
    </QueryClientProvider>,
  ),
);

import { Outlet } from 'react-router';
import { Toaster } from '@/components/ui/toaster';
import { AppFrame } from './AppFrame';
import { Sidebar } from './Sidebar';

export function RootLayout() {
  return (
    <AppFrame>
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <main className="ml-20 min-w-0 flex-1">
          <div className="mx-auto h-full max-w-[1800px] px-8">
            <Outlet />
          </div>
        </main>
      </div>
      <Toaster />
    </AppFrame>
  );
}

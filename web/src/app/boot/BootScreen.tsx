import logo from '@/assets/quillmar-logo.png';
import { Button } from '@/components/ui/button';
import { ShimmerText } from '@/components/ui/shimmer-text';
import { DragRegion } from '@/app/layout/DragRegion';
import { topPadding } from './bootLogic';

export function BootScreen({
  message,
  error,
  onRetry,
}: {
  message: string;
  error: string | null;
  onRetry: () => void;
}) {
  return (
    <div
      className="flex h-full w-full flex-col items-center justify-center bg-background"
      style={{ paddingTop: topPadding(navigator.userAgent) }}
      data-testid="boot-screen"
    >
      <DragRegion />
      <div className="relative mb-8 h-48 w-48">
        <div className="absolute inset-0 rounded-full bg-accent opacity-20 blur-3xl" />
        <img src={logo} alt="Quillmar" className="relative h-48 w-48 animate-boot-logo-in" />
      </div>
      {error ? (
        <div className="flex max-w-lg flex-col items-center gap-3 text-center">
          <h2 className="text-xl font-semibold text-destructive">Server startup failed</h2>
          <p className="text-sm text-muted-foreground">{error}</p>
          <Button onClick={onRetry}>Retry</Button>
        </div>
      ) : (
        <div key={message} className="animate-boot-fade-in">
          <ShimmerText
            text={message}
            speed={2}
            color="hsl(var(--muted-foreground))"
            shineColor="hsl(var(--foreground))"
            className="text-lg font-medium"
          />
        </div>
      )}
    </div>
  );
}

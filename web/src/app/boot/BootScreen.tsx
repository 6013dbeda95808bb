import logo from '@/assets/quillmar-logo.png';
import { Button } from '@/components/ui/button';
import { ShimmerText } from '@/components/ui/shimmer-text';
import { DragRegion } from '@/app/layout/DragRegion';
import { topPadding } from './bootLogic';

/**
 * The glow behind the logo: the logo's circle (12 rem, 96 px from the centre to the edge) in the accent colour at
 * 20 % opacity, blurred by 64 px. Painted as the radial gradient that blur makes of it, its opacity every 16 px
 * from the centre (bootGlow.test.ts works it out from the blur), rather than through the blur filter itself: the
 * web view ran that filter again over the whole glow on every frame the shimmering message under it was drawn.
 */
export const GLOW_RADIUS_PX = 96;
export const GLOW_BLUR_PX = 64;
export const GLOW_STOPS: readonly (readonly [px: number, opacity: number])[] = [
  [0, 0.1351], [16, 0.1328], [32, 0.1262], [48, 0.1158], [64, 0.1024], [80, 0.0872], [96, 0.0713], [112, 0.0559],
  [128, 0.0419], [144, 0.03], [160, 0.0204], [176, 0.0133], [192, 0.0082], [208, 0.0048], [224, 0.0026],
  [240, 0.0014], [256, 0.0007], [272, 0],
];
const GLOW_REACH_PX = GLOW_STOPS[GLOW_STOPS.length - 1][0];
const glowStyle = {
  inset: `${GLOW_RADIUS_PX - GLOW_REACH_PX}px`,
  backgroundImage: `radial-gradient(circle ${GLOW_REACH_PX}px at center, ${GLOW_STOPS.map(
    ([px, opacity]) => `hsl(var(--accent) / ${opacity}) ${px}px`,
  ).join(', ')})`,
};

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
        <div className="pointer-events-none absolute" style={glowStyle} />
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

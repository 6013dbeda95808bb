import { startWindowDrag } from '@/platform/windowDrag';

export function DragRegion() {
  if (navigator.userAgent.includes('Windows')) return null;
  return (
    <div
      data-quillmar-drag-region
      className="fixed inset-x-0 top-0 h-12"
      style={{ zIndex: 9999 }}
      aria-hidden
      onMouseDown={(e) => {
        if (e.button === 0 && e.detail === 1) startWindowDrag();
      }}
    />
  );
}

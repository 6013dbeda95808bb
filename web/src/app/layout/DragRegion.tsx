export function DragRegion() {
  if (navigator.userAgent.includes('Windows')) return null;
  return (
    <div
      data-quillmar-drag-region
      className="fixed inset-x-0 top-0 h-12"
      style={{ zIndex: 9999 }}
      aria-hidden
    />
  );
}

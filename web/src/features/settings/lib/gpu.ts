import type { HealthStatus } from '@/lib/api/types';

const NAMED_KINDS = ['CUDA', 'ROCm', 'MPS', 'Metal', 'XPU', 'DirectML'];

export interface Accelerator {
  hasGpu: boolean;
  kind: string;
  device: string;
  /** The build variant to show beside the kind ("CUDA"), when it is not the CPU build. */
  variant: string | null;
  vramMb: number | null;
}

/** "CUDA (NVIDIA GeForce RTX 4090)" → kind CUDA, device NVIDIA GeForce RTX 4090. */
export function describeAccelerator(health: HealthStatus): Accelerator {
  const type = health.gpu_type ?? '';
  const hasGpu = health.gpu_available === true && type.length > 0;
  const kind = type.replace(/\s*\([^()]*\)\s*$/, '').trim();
  const m = /^(\S+)\s*\((.+)\)$/.exec(type.trim());
  const device = m && NAMED_KINDS.includes(m[1]) ? m[2] : type;
  const variant = health.backend_variant && health.backend_variant !== 'cpu' ? health.backend_variant.toUpperCase() : null;
  const vramMb = health.vram_used_mb !== undefined && health.vram_used_mb > 0 ? health.vram_used_mb : null;
  return { hasGpu, kind, device, variant, vramMb };
}

/** Which CUDA rows apply. The section is hidden while another kind of GPU does the work. */
export function cudaView(
  health: HealthStatus,
  status: { available?: boolean; downloading?: boolean; build_available?: boolean } | undefined,
) {
  const { hasGpu } = describeAccelerator(health);
  const cudaActive = health.backend_variant === 'cuda';
  const otherGpu = hasGpu && !cudaActive && !(health.gpu_type ?? '').includes('CUDA');
  return {
    showSection: !otherGpu,
    cudaActive,
    available: status?.available === true,
    downloading: status?.downloading === true,
    // A backend that says no GPU build exists for this machine gets no download offered, which could only fail.
    noBuild: status?.build_available === false,
  };
}

// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { HealthStatus } from '@/lib/api/types';
import { cudaView, describeAccelerator } from './gpu';

const health = (over: Partial<HealthStatus>): HealthStatus => ({ status: 'healthy', model_loaded: false, gpu_available: false, ...over });

describe('accelerator card', () => {
  it.each([
    [{ gpu_available: true, gpu_type: 'CUDA (NVIDIA GeForce RTX 4090)', backend_variant: 'cuda', vram_used_mb: 1234.6 }, true, 'CUDA', 'NVIDIA GeForce RTX 4090', 'CUDA', 1234.6],
    [{ gpu_available: true, gpu_type: 'MPS' }, true, 'MPS', 'MPS', null, null],
    [{ gpu_available: true, gpu_type: 'Vulkan (Some Card)' }, true, 'Vulkan', 'Vulkan (Some Card)', null, null],
    [{ gpu_available: false, gpu_type: 'CUDA (x)', backend_variant: 'cpu' }, false, 'CUDA', 'x', null, null],
    [{ gpu_available: true, gpu_type: '' }, false, '', '', null, null],
  ] as const)('%j', (over, hasGpu, kind, device, variant, vram) => {
    expect(describeAccelerator(health(over))).toEqual({ hasGpu, kind, device, variant, vramMb: vram });
  });

  it('the CUDA section hides only for another kind of GPU', () => {
    expect(cudaView(health({ gpu_available: true, gpu_type: 'MPS' }), {}).showSection).toBe(false);
    expect(cudaView(health({ gpu_available: true, gpu_type: 'CUDA (RTX)' }), {}).showSection).toBe(true);
    expect(cudaView(health({}), {}).showSection).toBe(true);
    expect(cudaView(health({ gpu_available: true, gpu_type: 'ROCm (x)', backend_variant: 'cuda' }), { available: true })).toEqual({
      showSection: true,
      cudaActive: true,
      available: true,
      downloading: false,
      noBuild: false,
    });
  });

  it('offers no download when the backend says no GPU build exists', () => {
    expect(cudaView(health({}), { available: false, build_available: false }).noBuild).toBe(true);
    // A backend that does not say keeps the download on offer.
    expect(cudaView(health({}), { available: false }).noBuild).toBe(false);
  });
});

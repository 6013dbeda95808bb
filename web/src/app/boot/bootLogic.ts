import type { HealthStatus } from '@/lib/api/types';

export const HEALTH_POLL_INTERVAL_MS = 2000;
export const HEALTH_POLL_DEADLINE_MS = 120_000;
export const STARTUP_MESSAGE_INTERVAL_MS = 3000;
export const POLL_TIMEOUT_MESSAGE =
  'Could not connect to a Quillmar server within 2 minutes. Please check that the server is running and try again.';

export const STARTUP_MESSAGES = [
  'Warming up tensors...',
  'Calibrating synthesizer engine...',
  'Initializing voice models...',
  'Loading neural networks...',
  'Preparing audio pipelines...',
  'Optimizing waveform generators...',
  'Tuning frequency analyzers...',
  'Building voice embeddings...',
  'Configuring text-to-speech cores...',
  'Syncing audio buffers...',
  'Establishing model connections...',
  'Preprocessing training data...',
  'Validating voice samples...',
  'Compiling inference engines...',
  'Mapping phoneme sequences...',
  'Aligning prosody parameters...',
  'Activating speech synthesis...',
  'Fine-tuning acoustic models...',
  'Preparing voice cloning matrices...',
  'Initializing Qwen TTS framework...',
] as const;

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

/** Deliberately broad: any text holding "port" counts, so a server we did not start is looked for. */
export function isPortInUseError(error: unknown): boolean {
  const text = errorMessage(error);
  return ['already in use', 'port', 'EADDRINUSE', 'address already in use'].some((needle) => text.includes(needle));
}

export function isBackendHealth(answer: unknown): answer is HealthStatus {
  if (answer === null || typeof answer !== 'object') return false;
  const a = answer as Record<string, unknown>;
  return a.status === 'healthy' && typeof a.model_loaded === 'boolean' && typeof a.gpu_available === 'boolean';
}

export function topPadding(userAgent: string): string {
  return userAgent.includes('Windows') ? '2rem' : '3rem';
}

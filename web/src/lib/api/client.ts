import { useServerStore } from '@/stores/serverStore';
import { errorFromResponse } from './errors';
import type * as T from './types';

/** One path segment; ids come from the server or the user and may hold "/", "?" or blanks. */
const seg = (value: string | number) => encodeURIComponent(String(value));

function jsonBody(value: unknown): string {
  return JSON.stringify(value);
}

export class ApiClient {
  getBaseUrl(): string {
    return useServerStore.getState().serverUrl;
  }

  private url(path: string): string {
    return this.getBaseUrl() + path;
  }

  async request<R = unknown>(path: string, options: RequestInit = {}): Promise<R> {
    const headers = new Headers(options.headers);
    if (!headers.has('Content-Type')) headers.set('Content-Type', 'application/json');
    const response = await fetch(this.url(path), { ...options, headers });
    if (!response.ok) throw await errorFromResponse(response);
    return (await response.json()) as R;
  }

  private post<R>(path: string, body?: unknown): Promise<R> {
    return this.request<R>(path, { method: 'POST', body: body === undefined ? undefined : jsonBody(body) });
  }

  private put<R>(path: string, body?: unknown): Promise<R> {
    return this.request<R>(path, { method: 'PUT', body: body === undefined ? undefined : jsonBody(body) });
  }

  private del<R>(path: string): Promise<R> {
    return this.request<R>(path, { method: 'DELETE' });
  }

  private async multipart<R>(path: string, form: FormData): Promise<R> {
    const response = await fetch(this.url(path), { method: 'POST', body: form });
    if (!response.ok) throw await errorFromResponse(response);
    return (await response.json()) as R;
  }

  private async download(path: string, init: RequestInit = {}): Promise<Blob> {
    const response = await fetch(this.url(path), init);
    if (!response.ok) throw await errorFromResponse(response);
    return response.blob();
  }

  // Health
  getHealth(): Promise<T.HealthStatus> {
    return this.request('/health');
  }

  // Voice profiles
  createProfile(data: T.ProfileCreate): Promise<T.VoiceProfile> {
    return this.post('/profiles', profileBody(data));
  }
  listProfiles(): Promise<T.VoiceProfile[]> {
    return this.request('/profiles');
  }
  getProfile(id: string): Promise<T.VoiceProfile> {
    return this.request(`/profiles/${seg(id)}`);
  }
  listPresetVoices(engine: string): Promise<{ voices: T.PresetVoice[] }> {
    return this.request(`/profiles/presets/${seg(engine)}`);
  }
  updateProfile(id: string, data: T.ProfileUpdate): Promise<T.VoiceProfile> {
    return this.put(`/profiles/${seg(id)}`, profileUpdateBody(data));
  }
  deleteProfile(id: string): Promise<unknown> {
    return this.del(`/profiles/${seg(id)}`);
  }
  composeWithPersonality(id: string): Promise<{ text: string }> {
    return this.post(`/profiles/${seg(id)}/compose`);
  }
  addProfileSample(id: string, file: Blob, referenceText: string): Promise<T.ProfileSample> {
    const form = new FormData();
    form.append('file', file);
    form.append('reference_text', referenceText);
    return this.multipart(`/profiles/${seg(id)}/samples`, form);
  }
  listProfileSamples(id: string): Promise<T.ProfileSample[]> {
    return this.request(`/profiles/${seg(id)}/samples`);
  }
  deleteProfileSample(sampleId: string): Promise<unknown> {
    return this.del(`/profiles/samples/${seg(sampleId)}`);
  }
  updateProfileSample(sampleId: string, referenceText: string): Promise<T.ProfileSample> {
    return this.put(`/profiles/samples/${seg(sampleId)}`, { reference_text: referenceText });
  }
  exportProfile(id: string): Promise<Blob> {
    return this.download(`/profiles/${seg(id)}/export`);
  }
  importProfile(file: Blob): Promise<T.VoiceProfile> {
    const form = new FormData();
    form.append('file', file);
    return this.multipart('/profiles/import', form);
  }
  uploadAvatar(id: string, file: Blob): Promise<T.VoiceProfile> {
    const form = new FormData();
    form.append('file', file);
    return this.multipart(`/profiles/${seg(id)}/avatar`, form);
  }
  deleteAvatar(id: string): Promise<unknown> {
    return this.del(`/profiles/${seg(id)}/avatar`);
  }
  updateProfileEffects(id: string, effectsChain: T.EffectStep[] | null): Promise<T.VoiceProfile> {
    return this.put(`/profiles/${seg(id)}/effects`, { effects_chain: effectsChain });
  }
  /** The version changes after an upload or removal, so the web view never shows a cached old picture. */
  getAvatarUrl(id: string, version?: number | string): string {
    const url = this.url(`/profiles/${seg(id)}/avatar`);
    return version === undefined ? url : `${url}?v=${encodeURIComponent(String(version))}`;
  }

  // Generation
  generateSpeech(data: T.GenerationRequest): Promise<T.Generation> {
    return this.post('/generate', data);
  }
  retryGeneration(id: string): Promise<T.Generation> {
    return this.post(`/generate/${seg(id)}/retry`);
  }
  cancelGeneration(id: string): Promise<{ message: string }> {
    return this.post(`/generate/${seg(id)}/cancel`);
  }
  regenerateGeneration(id: string): Promise<T.Generation> {
    return this.post(`/generate/${seg(id)}/regenerate`);
  }
  async importAudio(file: Blob): Promise<T.Generation> {
    const form = new FormData();
    form.append('file', file);
    const response = await fetch(this.url('/generate/import'), { method: 'POST', body: form });
    if (!response.ok) {
      let text: string;
      try {
        text = (await response.text()) || `HTTP ${response.status}`;
      } catch {
        text = response.statusText;
      }
      throw new Error(text);
    }
    return (await response.json()) as T.Generation;
  }
  getGenerationStatusUrl(id: string): string {
    return this.url(`/generate/${seg(id)}/status`);
  }
  getAudioUrl(generationId: string): string {
    return this.url(`/audio/${seg(generationId)}`);
  }
  getSampleUrl(sampleId: string): string {
    return this.url(`/samples/${seg(sampleId)}`);
  }

  // History
  toggleFavorite(id: string): Promise<unknown> {
    return this.post(`/history/${seg(id)}/favorite`);
  }
  listHistory(query: T.HistoryQuery = {}): Promise<T.HistoryList> {
    const params = new URLSearchParams();
    if (query.profile_id) params.set('profile_id', query.profile_id);
    if (query.search) params.set('search', query.search);
    if (query.limit) params.set('limit', String(query.limit));
    if (query.offset) params.set('offset', String(query.offset));
    const qs = params.toString();
    return this.request(qs ? `/history?${qs}` : '/history');
  }
  getGeneration(id: string): Promise<T.Generation> {
    return this.request(`/history/${seg(id)}`);
  }
  deleteGeneration(id: string): Promise<unknown> {
    return this.del(`/history/${seg(id)}`);
  }
  clearFailedGenerations(): Promise<{ deleted: number }> {
    return this.del('/history/failed');
  }
  exportGeneration(id: string): Promise<Blob> {
    return this.download(`/history/${seg(id)}/export`);
  }
  exportGenerationAudio(id: string): Promise<Blob> {
    return this.download(`/history/${seg(id)}/export-audio`);
  }
  importGeneration(file: Blob): Promise<{ message: string }> {
    const form = new FormData();
    form.append('file', file);
    return this.multipart('/history/import', form);
  }

  // Versions of a generation
  listGenerationVersions(id: string): Promise<T.GenerationVersion[]> {
    return this.request(`/generations/${seg(id)}/versions`);
  }
  applyEffectsToGeneration(id: string, data: T.ApplyEffectsRequest): Promise<T.GenerationVersion> {
    return this.post(`/generations/${seg(id)}/versions/apply-effects`, {
      effects_chain: data.effects_chain,
      source_version_id: data.source_version_id,
      set_as_default: true,
    });
  }
  setDefaultVersion(id: string, versionId: string): Promise<unknown> {
    return this.put(`/generations/${seg(id)}/versions/${seg(versionId)}/set-default`);
  }
  deleteGenerationVersion(id: string, versionId: string): Promise<unknown> {
    return this.del(`/generations/${seg(id)}/versions/${seg(versionId)}`);
  }
  getVersionAudioUrl(versionId: string): string {
    return this.url(`/audio/version/${seg(versionId)}`);
  }

  // Transcription and captures
  transcribeAudio(file: Blob, language?: string, model?: string): Promise<{ text: string }> {
    const form = new FormData();
    form.append('file', file);
    if (language) form.append('language', language);
    if (model) form.append('model', model);
    return this.multipart('/transcribe', form);
  }
  listCaptures(limit = 50, offset = 0): Promise<T.CaptureList> {
    return this.request(`/captures?limit=${limit}&offset=${offset}`);
  }
  getCapture(id: string): Promise<T.Capture> {
    return this.request(`/captures/${seg(id)}`);
  }
  createCapture(file: Blob, options: T.CreateCaptureOptions = {}): Promise<T.Capture> {
    const form = new FormData();
    form.append('file', file);
    form.append('source', options.source ?? 'file');
    if (options.language) form.append('language', options.language);
    if (options.stt_model) form.append('stt_model', options.stt_model);
    if (options.transcription) form.append('transcription', options.transcription);
    if (options.recorded_at !== undefined) form.append('recorded_at', String(Math.round(options.recorded_at)));
    if (options.take_id) form.append('take_id', options.take_id);
    return this.multipart('/captures', form);
  }
  /** Opens a transcription of a take that is still being recorded. */
  openTranscriptionSession(): Promise<T.TranscriptionSession> {
    return this.post('/transcribe/sessions', {});
  }
  /** The take's next 16-bit samples; `offset` counts the samples sent before. */
  appendTranscriptionAudio(id: string, offset: number, pcm: Int16Array): Promise<{ samples: number }> {
    const form = new FormData();
    form.append('audio', new Blob([pcm.slice().buffer], { type: 'application/octet-stream' }), 'audio.pcm');
    form.append('offset', String(offset));
    return this.multipart(`/transcribe/sessions/${seg(id)}/audio`, form);
  }
  closeTranscriptionSession(id: string): Promise<unknown> {
    return this.del(`/transcribe/sessions/${seg(id)}`);
  }
  deleteCapture(id: string): Promise<unknown> {
    return this.del(`/captures/${seg(id)}`);
  }
  refineCapture(id: string, options: Record<string, unknown> = {}): Promise<T.Capture> {
    return this.post(`/captures/${seg(id)}/refine`, options);
  }
  retranscribeCapture(id: string, options: Record<string, unknown> = {}): Promise<T.Capture> {
    return this.post(`/captures/${seg(id)}/retranscribe`, options);
  }
  getCaptureAudioUrl(id: string): string {
    return this.url(`/captures/${seg(id)}/audio`);
  }
  getCaptureReadiness(): Promise<T.CaptureReadiness> {
    return this.request('/capture/readiness');
  }

  // Settings kept by the backend
  getCaptureSettings(): Promise<T.CaptureSettings> {
    return this.request('/settings/captures');
  }
  updateCaptureSettings(patch: Partial<T.CaptureSettings>): Promise<T.CaptureSettings> {
    return this.put('/settings/captures', patch);
  }
  getGenerationSettings(): Promise<T.GenerationSettings> {
    return this.request('/settings/generation');
  }
  updateGenerationSettings(patch: Partial<T.GenerationSettings>): Promise<T.GenerationSettings> {
    return this.put('/settings/generation', patch);
  }

  // MCP bindings
  listMCPBindings(): Promise<{ items: T.McpBinding[] }> {
    return this.request('/mcp/bindings');
  }
  upsertMCPBinding(binding: T.McpBindingInput): Promise<T.McpBinding> {
    return this.put('/mcp/bindings', binding);
  }
  deleteMCPBinding(clientId: string): Promise<unknown> {
    return this.del(`/mcp/bindings/${seg(clientId)}`);
  }

  // Models and tasks
  getModelStatus(): Promise<T.ModelStatusList> {
    return this.request('/models/status');
  }
  getModelsCacheDir(): Promise<{ path: string }> {
    return this.request('/models/cache-dir');
  }
  migrateModels(destination: string): Promise<{ moved: number }> {
    return this.post('/models/migrate', { destination });
  }
  getMigrationProgressUrl(): string {
    return this.url('/models/migrate/progress');
  }
  getModelProgressUrl(modelName: string): string {
    return this.url(`/models/progress/${seg(modelName)}`);
  }
  async triggerModelDownload(modelName: string): Promise<unknown> {
    console.log('[API] triggerModelDownload called for:', modelName, 'at', new Date().toISOString());
    const answer = await this.post('/models/download', { model_name: modelName });
    console.log('[API] triggerModelDownload response:', answer);
    return answer;
  }
  deleteModel(modelName: string): Promise<unknown> {
    return this.del(`/models/${seg(modelName)}`);
  }
  unloadModel(modelName: string): Promise<unknown> {
    return this.post(`/models/${seg(modelName)}/unload`);
  }
  cancelDownload(modelName: string): Promise<unknown> {
    return this.post('/models/download/cancel', { model_name: modelName });
  }
  getActiveTasks(): Promise<T.ActiveTasks> {
    return this.request('/tasks/active');
  }
  clearAllTasks(): Promise<unknown> {
    return this.post('/tasks/clear');
  }

  // Output channels
  listChannels(): Promise<T.AudioChannel[]> {
    return this.request('/channels');
  }
  createChannel(data: Partial<Omit<T.AudioChannel, 'id'>>): Promise<T.AudioChannel> {
    return this.post('/channels', data);
  }
  updateChannel(id: string, data: Partial<Omit<T.AudioChannel, 'id'>>): Promise<T.AudioChannel> {
    return this.put(`/channels/${seg(id)}`, data);
  }
  deleteChannel(id: string): Promise<unknown> {
    return this.del(`/channels/${seg(id)}`);
  }
  getChannelVoices(id: string): Promise<{ profile_ids: string[] }> {
    return this.request(`/channels/${seg(id)}/voices`);
  }
  setChannelVoices(id: string, profileIds: string[]): Promise<unknown> {
    return this.put(`/channels/${seg(id)}/voices`, { profile_ids: profileIds });
  }
  getProfileChannels(id: string): Promise<{ channel_ids: string[] }> {
    return this.request(`/profiles/${seg(id)}/channels`);
  }
  setProfileChannels(id: string, channelIds: string[]): Promise<unknown> {
    return this.put(`/profiles/${seg(id)}/channels`, { channel_ids: channelIds });
  }

  // GPU backend
  getCudaStatus(): Promise<T.CudaStatus> {
    return this.request('/backend/cuda-status');
  }
  async downloadCudaBackend(): Promise<unknown> {
    try {
      return await this.post('/backend/download-cuda');
    } catch (e) {
      // A second click after a finished download is not a failure.
      if (e instanceof Error && e.message.includes('already downloaded')) return undefined;
      throw e;
    }
  }
  deleteCudaBackend(): Promise<unknown> {
    return this.del('/backend/cuda');
  }
  getCudaProgressUrl(): string {
    return this.url('/backend/cuda-progress');
  }

  // Stories
  /** Every story, or only those with a clip of the generation. */
  listStories(generationId?: string): Promise<T.Story[]> {
    return this.request(generationId ? `/stories?generation_id=${encodeURIComponent(generationId)}` : '/stories');
  }
  createStory(data: T.StoryInput): Promise<T.Story> {
    return this.post('/stories', storyBody(data));
  }
  getStory(id: string): Promise<T.Story> {
    return this.request(`/stories/${seg(id)}`);
  }
  updateStory(id: string, data: T.StoryInput): Promise<T.Story> {
    return this.put(`/stories/${seg(id)}`, storyBody(data));
  }
  deleteStory(id: string): Promise<unknown> {
    return this.del(`/stories/${seg(id)}`);
  }
  addStoryItem(id: string, generationId: string): Promise<T.StoryItem> {
    return this.post(`/stories/${seg(id)}/items`, { generation_id: generationId });
  }
  removeStoryItem(id: string, itemId: string): Promise<unknown> {
    return this.del(`/stories/${seg(id)}/items/${seg(itemId)}`);
  }
  updateStoryItemTimes(id: string, options: Record<string, unknown>): Promise<unknown> {
    return this.put(`/stories/${seg(id)}/items/times`, options);
  }
  reorderStoryItems(id: string, generationIds: string[]): Promise<unknown> {
    return this.put(`/stories/${seg(id)}/items/reorder`, { generation_ids: generationIds });
  }
  moveStoryItem(id: string, itemId: string, startTimeMs: number, track: number): Promise<unknown> {
    return this.put(`/stories/${seg(id)}/items/${seg(itemId)}/move`, { start_time_ms: startTimeMs, track });
  }
  trimStoryItem(id: string, itemId: string, trimStartMs: number, trimEndMs: number): Promise<unknown> {
    return this.put(`/stories/${seg(id)}/items/${seg(itemId)}/trim`, {
      trim_start_ms: trimStartMs,
      trim_end_ms: trimEndMs,
    });
  }
  updateStoryItemVolume(id: string, itemId: string, volume: number): Promise<unknown> {
    return this.put(`/stories/${seg(id)}/items/${seg(itemId)}/volume`, { volume });
  }
  splitStoryItem(id: string, itemId: string, splitTimeMs: number): Promise<unknown> {
    return this.post(`/stories/${seg(id)}/items/${seg(itemId)}/split`, { split_time_ms: splitTimeMs });
  }
  duplicateStoryItem(id: string, itemId: string): Promise<unknown> {
    return this.post(`/stories/${seg(id)}/items/${seg(itemId)}/duplicate`);
  }
  setStoryItemVersion(id: string, itemId: string, versionId: string | null): Promise<unknown> {
    return this.put(`/stories/${seg(id)}/items/${seg(itemId)}/version`, { version_id: versionId });
  }
  exportStoryAudio(id: string): Promise<Blob> {
    return this.download(`/stories/${seg(id)}/export-audio`);
  }

  // Effects
  getAvailableEffects(): Promise<{ effects: T.AvailableEffect[] }> {
    return this.request('/effects/available');
  }
  listEffectPresets(): Promise<T.EffectPreset[]> {
    return this.request('/effects/presets');
  }
  createEffectPreset(data: T.EffectPresetInput): Promise<T.EffectPreset> {
    return this.post('/effects/presets', presetBody(data));
  }
  updateEffectPreset(id: string, data: T.EffectPresetInput): Promise<T.EffectPreset> {
    return this.put(`/effects/presets/${seg(id)}`, presetBody(data));
  }
  deleteEffectPreset(id: string): Promise<unknown> {
    return this.del(`/effects/presets/${seg(id)}`);
  }
  previewEffects(generationId: string, effectsChain: T.EffectStep[]): Promise<Blob> {
    return this.download(`/effects/preview/${seg(generationId)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: jsonBody({ effects_chain: effectsChain }),
    });
  }
}

function nonEmpty(value: string | null | undefined): string | undefined {
  return value ? value : undefined;
}

function profileBody(data: T.ProfileCreate | T.ProfileUpdate): Record<string, unknown> {
  const body: Record<string, unknown> = {
    name: data.name,
    description: data.description,
    language: data.language,
    default_engine: nonEmpty(data.default_engine),
    personality: nonEmpty(data.personality?.trim()),
  };
  if ('voice_type' in data && data.voice_type === 'preset') {
    body.voice_type = 'preset';
    body.preset_engine = data.preset_engine;
    body.preset_voice_id = data.preset_voice_id;
    body.default_engine = data.preset_engine;
  }
  return body;
}

/** Blank or null clears the stored value, so it is sent as null; a member left undefined is left out and stays as stored. */
function cleared(value: string | null | undefined): string | null | undefined {
  if (value === undefined) return undefined;
  const trimmed = value?.trim();
  return trimmed ? trimmed : null;
}

function profileUpdateBody(data: T.ProfileUpdate): Record<string, unknown> {
  return {
    name: data.name,
    description: cleared(data.description),
    language: data.language,
    default_engine: cleared(data.default_engine),
    personality: cleared(data.personality),
  };
}

function storyBody(data: T.StoryInput): Record<string, unknown> {
  return { name: data.name.trim(), description: nonEmpty(data.description?.trim()) };
}

function presetBody(data: T.EffectPresetInput): Record<string, unknown> {
  return {
    name: data.name.trim(),
    description: nonEmpty(data.description?.trim()),
    effects_chain: data.effects_chain,
  };
}

export const apiClient = new ApiClient();

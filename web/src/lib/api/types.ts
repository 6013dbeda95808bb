// Records of the backend as the interface reads and writes them. Fields the screens never touch are
// left out; the server may send more.

export interface HealthStatus {
  status: string;
  model_loaded: boolean;
  gpu_available: boolean;
  gpu_type?: string;
  backend_variant?: 'cpu' | 'cuda' | string;
  vram_used_mb?: number;
}

export interface FilesystemHealth {
  directories: { path: string; [key: string]: unknown }[];
}

export interface EffectStep {
  type: string;
  enabled: boolean;
  params: Record<string, number>;
}

export type VoiceType = 'cloned' | 'preset' | 'designed';

export interface VoiceProfile {
  id: string;
  name: string;
  description: string | null;
  language: string;
  voice_type?: VoiceType | string;
  preset_engine?: string;
  preset_voice_id?: string;
  default_engine?: string;
  personality?: string;
  avatar_path: string | null;
  effects_chain: EffectStep[] | null;
  generation_count: number;
  sample_count: number;
}

export interface ProfileCreate {
  name: string;
  description?: string | null;
  language: string;
  default_engine?: string;
  personality?: string;
  voice_type?: 'preset';
  preset_engine?: string;
  preset_voice_id?: string;
}

/** A member set to null or a blank text clears the stored value; an undefined one leaves it as it is. */
export interface ProfileUpdate {
  name: string;
  description?: string | null;
  language: string;
  default_engine?: string | null;
  personality?: string | null;
}

export interface PresetVoice {
  voice_id: string;
  name: string;
  gender: string;
  language: string;
}

export interface ProfileSample {
  id: string;
  profile_id: string;
  reference_text: string;
}

export interface AudioChannel {
  id: string;
  name: string;
  device_ids: string[];
  is_default: boolean;
}

export interface GenerationRequest {
  profile_id: string;
  text: string;
  language: string;
  seed?: number;
  model_size?: string;
  engine?: string;
  instruct?: string;
  personality?: boolean;
  max_chunk_chars?: number;
  crossfade_ms?: number;
  normalize?: boolean;
  effects_chain?: EffectStep[];
}

export interface GenerationVersion {
  id: string;
  label: string;
  is_default: boolean;
  effects_chain?: EffectStep[];
  source_version_id?: string;
}

export type GenerationStatus = 'loading_model' | 'generating' | 'completed' | 'failed' | string;

export interface Generation {
  id: string;
  profile_id: string;
  profile_name: string;
  text: string;
  language: string;
  engine: string;
  model_size: string;
  duration?: number;
  status: GenerationStatus;
  is_favorited: boolean;
  created_at: string;
  versions?: GenerationVersion[];
}

export interface GenerationStatusEvent {
  status: GenerationStatus | 'not_found';
  duration?: number;
  source?: string;
  error?: string;
}

export interface HistoryQuery {
  profile_id?: string;
  search?: string;
  limit?: number;
  offset?: number;
}

export interface HistoryList {
  items: Generation[];
  total: number;
}

export interface ApplyEffectsRequest {
  effects_chain: EffectStep[];
  source_version_id?: string;
}

export interface AvailableEffectParam {
  default: number;
  min: number;
  max: number;
  step: number;
  description: string;
}

export interface AvailableEffect {
  type: string;
  label: string;
  params: Record<string, AvailableEffectParam>;
}

export interface EffectPreset {
  id: string;
  name: string;
  description?: string | null;
  effects_chain: EffectStep[];
  is_builtin: boolean;
}

export interface EffectPresetInput {
  name: string;
  description?: string;
  effects_chain: EffectStep[];
}

export interface StoryItem {
  id: string;
  generation_id: string;
  version_id: string | null;
  start_time_ms: number;
  track: number;
  trim_start_ms?: number;
  trim_end_ms?: number;
  volume: number;
  duration: number;
  profile_id: string;
  profile_name: string;
  language: string;
  /** For imported audio the text is its title. */
  text: string;
  /** "import" marks audio imported from a file. */
  engine?: string;
  /** The generation's takes; the clip plays `version_id`, or the default take when that is null. */
  versions?: GenerationVersion[];
}

export interface Story {
  id: string;
  name: string;
  description?: string;
  item_count: number;
  updated_at: string;
  items?: StoryItem[];
}

export interface StoryInput {
  name: string;
  description?: string;
}

export type CaptureSource = 'dictation' | 'recording' | 'file';

export interface Capture {
  id: string;
  source: CaptureSource | string;
  transcript_raw: string;
  transcript_refined: string | null;
  language: string | null;
  stt_model: string | null;
  llm_model: string | null;
  duration_ms: number | null;
  created_at: string;
  auto_refine?: boolean;
  allow_auto_paste?: boolean;
  /** Set when the take's words could not be had; its audio is kept all the same. */
  transcription_error?: TranscriptionError | null;
}

/** Why a capture has no words: no recognition for its language, the recogniser busy, or failing. */
export interface TranscriptionError {
  kind: 'language' | 'busy' | 'failed' | string;
  detail: string;
}

export interface CaptureList {
  items: Capture[];
  total: number;
}

export interface CreateCaptureOptions {
  source?: CaptureSource;
  language?: string;
  stt_model?: string;
  /** A transcription session that heard the take while it was recorded (the backend checks it matches). */
  transcription?: string;
  /** When the take was spoken (ms since the epoch): the capture is dated so. */
  recorded_at?: number;
  /** The take's own id, made once per take: the backend stores a take sent again with the same id only once. */
  take_id?: string;
}

export interface TranscriptionSession {
  id: string;
  sample_rate: number;
}

export interface ReadinessModel {
  ready: boolean;
  model_name: string;
  display_name: string;
  size_mb: number | null;
}

export interface CaptureReadiness {
  stt: ReadinessModel;
  llm: ReadinessModel;
}

export interface CaptureSettings {
  hotkey_enabled: boolean;
  chord_push_to_talk_keys: string[];
  chord_toggle_to_talk_keys: string[];
  allow_auto_paste: boolean;
  stt_model: string;
  language: string;
  auto_refine: boolean;
  llm_model: string;
  smart_cleanup: boolean;
  self_correction: boolean;
  preserve_technical: boolean;
  default_playback_voice_id: string | null;
}

export interface GenerationSettings {
  max_chunk_chars: number;
  crossfade_ms: number;
  normalize_audio: boolean;
  autoplay_on_generate: boolean;
}

export interface McpBinding {
  client_id: string;
  label: string | null;
  profile_id: string | null;
  last_seen_at: string | null;
}

export interface McpBindingInput {
  client_id: string;
  label: string | null;
  profile_id: string | null;
}

export interface ModelStatus {
  model_name: string;
  display_name: string;
  downloaded: boolean;
  downloading: boolean;
  loaded: boolean;
  size_mb?: number;
  hf_repo_id?: string;
}

export interface ModelStatusList {
  models: ModelStatus[];
}

export interface ActiveDownload {
  model_name: string;
  status: 'downloading' | 'error' | string;
  progress?: number;
  current?: number;
  total?: number;
  filename?: string;
  error?: string;
  started_at: string;
}

export interface ActiveGeneration {
  task_id: string;
  generation_id?: string;
  [key: string]: unknown;
}

export interface ActiveTasks {
  downloads: ActiveDownload[];
  generations: ActiveGeneration[];
}

export interface ProgressEvent {
  current: number;
  total: number;
  progress: number;
  status: 'downloading' | 'extracting' | 'complete' | 'error' | string;
  filename?: string;
  error?: string;
}

export interface HubModelInfo {
  pipeline_tag?: string;
  library_name?: string;
  author?: string;
  downloads?: number;
  likes?: number;
  tags?: string[];
  cardData?: { license?: string; language?: string[] };
}

export interface CudaStatus {
  available?: boolean;
  downloading?: boolean;
  /** False when no GPU build of the backend exists for this machine at all. */
  build_available?: boolean;
  message?: string;
}

#include "flite_speech.h"

#include <flite/flite.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

extern "C" {
cst_voice* register_cmu_us_slt(const char* voxdir);
cst_voice* register_cmu_us_rms(const char* voxdir);
cst_voice* register_cmu_us_awb(const char* voxdir);
cst_voice* register_cmu_us_kal16(const char* voxdir);
cst_voice* register_cmu_us_kal(const char* voxdir);
}

namespace qm::flite {

namespace {

// The registers and paces below were measured with voice::median_f0 and voice::syllable_rate on the voices'
// own speech (a test checks that they still hold), so a speaker's sample compares with them like for like.
const std::vector<VoiceInfo> kVoices = {
    {"slt", "female", 166.0, 5.1, true},
    {"rms", "male", 102.0, 4.4, false},
    {"awb", "male", 131.0, 5.1, true},
    {"kal16", "male", 90.0, 5.0, true},
    {"kal", "male", 90.0, 5.0, true},
};

struct Loaded {
  cst_voice* voice = nullptr;
  bool diphone = false;  // kal voices take an absolute target pitch; the others scale their predicted F0
  float f0_mean = 0, f0_stddev = 0, stretch = 1;
};

// flite keeps its settings on the shared voice objects, so one synthesis runs at a time.
std::mutex g_mutex;
std::atomic<bool> g_initialised{false};
std::map<std::string, Loaded> g_voices;

void initialise_locked() {
  if (g_initialised) return;
  flite_init();
  auto add = [](const std::string& name, cst_voice* v, bool diphone) {
    if (!v) throw std::runtime_error("flite voice " + name + " could not be registered");
    Loaded l;
    l.voice = v;
    l.diphone = diphone;
    l.f0_mean = flite_get_param_float(v->features, "int_f0_target_mean", 100.0f);
    l.f0_stddev = flite_get_param_float(v->features, "int_f0_target_stddev", 12.0f);
    l.stretch = flite_get_param_float(v->features, "duration_stretch", 1.0f);
    g_voices[name] = l;
  };
  add("slt", register_cmu_us_slt(nullptr), false);
  add("rms", register_cmu_us_rms(nullptr), false);
  add("awb", register_cmu_us_awb(nullptr), false);
  add("kal16", register_cmu_us_kal16(nullptr), true);
  add("kal", register_cmu_us_kal(nullptr), true);
  g_initialised = true;
}

struct StreamState {
  const std::function<bool()>* cancelled = nullptr;
  bool stopped = false;
};

// Called while a voice produces audio: the only moment a long piece can be stopped part-way.
int on_stream(const cst_wave*, int, int, int, cst_audio_streaming_info* asi) {
  auto* state = static_cast<StreamState*>(asi->userdata);
  if (state && state->cancelled && *state->cancelled && (*state->cancelled)()) {
    state->stopped = true;
    return CST_AUDIO_STREAM_STOP;
  }
  return CST_AUDIO_STREAM_CONT;
}

}  // namespace

const std::vector<VoiceInfo>& voices() { return kVoices; }

const VoiceInfo* find_voice(const std::string& name) {
  for (const auto& v : kVoices)
    if (v.name == name) return &v;
  return nullptr;
}

void initialise() {
  std::lock_guard lock(g_mutex);
  initialise_locked();
}

bool initialised() { return g_initialised; }

AudioBuffer speak(const std::string& text, const Settings& settings, const std::function<bool()>& cancelled) {
  std::lock_guard lock(g_mutex);
  initialise_locked();
  auto it = g_voices.find(settings.voice);
  if (it == g_voices.end()) it = g_voices.find("rms");
  Loaded& l = it->second;
  cst_features* f = l.voice->features;
  double pitch = std::clamp(settings.pitch, 0.5, 2.0);
  double pace = std::clamp(settings.pace, 0.5, 2.0);
  if (l.diphone) {
    flite_feat_set_float(f, "int_f0_target_mean", static_cast<float>(l.f0_mean * pitch));
    flite_feat_set_float(f, "int_f0_target_stddev", static_cast<float>(l.f0_stddev * pitch));
  } else {
    flite_feat_set_float(f, "f0_shift", static_cast<float>(pitch));
  }
  flite_feat_set_float(f, "duration_stretch", static_cast<float>(l.stretch / pace));

  StreamState state{&cancelled, false};
  cst_audio_streaming_info* asi = new_audio_streaming_info();
  asi->asc = on_stream;
  asi->userdata = &state;
  // The voice's features own the streaming info from here and free it when it is removed.
  flite_feat_set(f, "streaming_info", audio_streaming_info_val(asi));
  cst_wave* wave = flite_text_to_wave(text.c_str(), l.voice);
  flite_feat_remove(f, "streaming_info");

  AudioBuffer out;
  if (wave) {
    out.sample_rate = wave->sample_rate;
    out.channels = 1;
    out.samples.reserve(static_cast<size_t>(std::max(wave->num_samples, 0)));
    for (int i = 0; i < wave->num_samples; ++i) out.samples.push_back(static_cast<float>(wave->samples[i]) / 32768.0f);
    delete_wave(wave);
  }
  if (state.stopped || (cancelled && cancelled())) throw Cancelled{};
  if (out.sample_rate <= 0) throw std::runtime_error("flite produced no audio");
  return out;
}

}  // namespace qm::flite

#include "speech_recognizer.h"

#ifdef QUILLMAR_HAVE_POCKETSPHINX
#include <pocketsphinx.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace qm {

namespace fs = std::filesystem;

bool AcousticModelFiles::complete() const {
  std::error_code ec;
  return fs::is_directory(hmm_dir, ec) && fs::is_regular_file(language_model, ec) && fs::is_regular_file(dictionary, ec);
}

AcousticModelFiles acoustic_model_files(const fs::path& dir) {
  return {dir / "en-us", dir / "en-us.lm.bin", dir / "cmudict-en-us.dict"};
}

fs::path system_speech_model_dir() {
  if (const char* env = std::getenv("QUILLMAR_PS_MODEL_DIR"); env && *env) return env;
#ifdef QUILLMAR_SPHINX_MODEL_DIR
  return QUILLMAR_SPHINX_MODEL_DIR;
#else
  return "/usr/share/pocketsphinx/model/en-us";
#endif
}

SpeechRecognizer::~SpeechRecognizer() { free_locked(); }

#ifdef QUILLMAR_HAVE_POCKETSPHINX

void SpeechRecognizer::free_locked() {
  if (decoder_) ps_free(decoder_);
  decoder_ = nullptr;
  loaded_key_.clear();
}

void SpeechRecognizer::load_locked(const std::string& key, const fs::path& model_dir) {
  free_locked();
  AcousticModelFiles files = acoustic_model_files(model_dir);
  if (!files.complete()) throw RecognizerError("Speech model files are missing in " + model_dir.string());
  std::string hmm = files.hmm_dir.string(), lm = files.language_model.string(), dict = files.dictionary.string();
  // The decoder's chatter goes to /dev/null: the server's output is the user's log.
  // Dither: recordings with stretches of exact digital silence (synthetic or gated audio) otherwise throw the
  // feature extraction off badly; a fixed seed keeps results repeatable.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-logfn", "/dev/null", "-dither", "yes", "-seed", "1", nullptr);
  if (!config) throw RecognizerError("Speech model configuration failed for " + model_dir.string());
  decoder_ = ps_init(config);
  cmd_ln_free_r(config);
  if (!decoder_) throw RecognizerError("Speech model could not be loaded from " + model_dir.string());
  loaded_key_ = key;
}

std::string SpeechRecognizer::transcribe(const std::string& key, const fs::path& model_dir,
                                         const std::vector<float>& samples) {
  std::lock_guard lock(mu_);
  if (!decoder_ || loaded_key_ != key) load_locked(key, model_dir);
  // A little silence around the take gives the decoder's level tracking a start and the last word an end.
  constexpr size_t kPad = kRecognizerSampleRate * 3 / 10;
  std::vector<int16_t> pcm(kPad, 0);
  pcm.reserve(samples.size() + 2 * kPad);
  for (float s : samples) pcm.push_back(static_cast<int16_t>(std::lrint(std::clamp(s, -1.0f, 1.0f) * 32767.0f)));
  pcm.insert(pcm.end(), kPad, 0);
  if (ps_start_utt(decoder_) < 0) throw RecognizerError("Speech recognition could not start");
  // Fed in slices, as a live stream would be; the decoder's noise and level tracking is tuned for that.
  constexpr size_t kSlice = 2048;
  for (size_t off = 0; off < pcm.size(); off += kSlice) {
    size_t n = std::min(kSlice, pcm.size() - off);
    if (ps_process_raw(decoder_, pcm.data() + off, n, FALSE, FALSE) < 0) {
      ps_end_utt(decoder_);
      throw RecognizerError("Speech recognition failed while decoding");
    }
  }
  ps_end_utt(decoder_);
  int32 score = 0;
  const char* hyp = ps_get_hyp(decoder_, &score);
  return hyp ? std::string(hyp) : std::string();
}

#else
// Built without pocketsphinx: transcription reports itself unavailable instead of inventing text.
void SpeechRecognizer::free_locked() {
  decoder_ = nullptr;
  loaded_key_.clear();
}
void SpeechRecognizer::load_locked(const std::string&, const fs::path&) {
  throw RecognizerError("This build of quillmar-server has no speech recognition (pocketsphinx missing)");
}
std::string SpeechRecognizer::transcribe(const std::string& key, const fs::path& model_dir, const std::vector<float>&) {
  std::lock_guard lock(mu_);
  load_locked(key, model_dir);
  return {};
}
#endif

std::optional<std::string> SpeechRecognizer::loaded() const {
  std::lock_guard lock(mu_);
  if (!decoder_) return std::nullopt;
  return loaded_key_;
}

bool SpeechRecognizer::unload(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!decoder_ || loaded_key_ != key) return false;
  free_locked();
  return true;
}

}  // namespace qm

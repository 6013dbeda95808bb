// English speech recognition with pocketsphinx. One decoder is kept in memory between requests (loading the
// language model takes about a second); requests are serialised because a decoder is not thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct ps_decoder_s;

namespace qm {

struct RecognizerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The acoustic model folder, language model and dictionary inside a model folder laid out like the Debian
// package's "en-us" folder.
struct AcousticModelFiles {
  std::filesystem::path hmm_dir;
  std::filesystem::path language_model;
  std::filesystem::path dictionary;
  bool complete() const;
};
AcousticModelFiles acoustic_model_files(const std::filesystem::path& model_dir);

// The system's English model folder: QUILLMAR_PS_MODEL_DIR when set, else the Debian package's folder.
std::filesystem::path system_speech_model_dir();

constexpr int kRecognizerSampleRate = 16000;

class SpeechRecognizer {
 public:
  SpeechRecognizer() = default;
  ~SpeechRecognizer();
  SpeechRecognizer(const SpeechRecognizer&) = delete;
  SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

  // Transcribes 16 kHz mono samples in [-1, 1]. `key` names the model (kept for status reports); the decoder
  // is (re)loaded from `model_dir` when nothing or another model is loaded. Throws RecognizerError.
  std::string transcribe(const std::string& key, const std::filesystem::path& model_dir, const std::vector<float>& samples);

  // Name of the loaded model, if any.
  std::optional<std::string> loaded() const;
  // Frees the decoder; returns false when nothing was loaded (or another model than `key`).
  bool unload(const std::string& key);

 private:
  void load_locked(const std::string& key, const std::filesystem::path& model_dir);
  void free_locked();

  mutable std::mutex mu_;
  ps_decoder_s* decoder_ = nullptr;
  std::string loaded_key_;
};

}  // namespace qm

// State shared by the captures, transcription, models, tasks and GPU routes of one server: the models folder,
// the recogniser, the refinement word list, the GPU build download. Created when the routes are registered
// and dropped at shutdown, after every request has finished.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio_io.h"
#include "model_store.h"
#include "progress_hub.h"
#include "server.h"
#include "speech_recognizer.h"
#include "text_refine.h"

namespace qm {

struct SpeechServices {
  explicit SpeechServices(ServerContext& ctx);
  ~SpeechServices();

  ServerContext& ctx;
  ModelStore models;
  SpeechRecognizer recognizer;

  // The folder a transcription model is read from: its installed copy, else the machine's own model data.
  std::filesystem::path transcription_model_dir(const std::string& model_name) const;

  // The refinement word list of a model, loaded once; null when the model is not installed.
  std::shared_ptr<const Vocabulary> vocabulary(const std::string& model_name);
  std::optional<std::string> vocabulary_loaded() const;
  bool unload_vocabulary(const std::string& model_name);

  // True when `model_name` is held in memory by an engine.
  bool loaded(const std::string& model_name) const;
  // Lets go of a model in every engine; false when none held it.
  bool unload(const std::string& model_name);

  // GPU build download (only ever simulated here; see gpu_backend_routes.cpp).
  ProgressChannel cuda_progress;
  std::atomic<bool> cuda_downloading{false};
  std::thread cuda_thread;

 private:
  mutable std::mutex vocab_mu_;
  std::string vocab_name_;
  std::shared_ptr<const Vocabulary> vocab_;
};

// The services of this server; created on first use.
SpeechServices& speech_services(ServerContext& ctx);

// Decodes an uploaded audio file. HttpError 400 with a clear detail for anything that is not audio this
// server can read (the texts "Could not decode" and "empty or corrupt" are what the dictation pill looks for).
AudioBuffer decode_upload(const std::string& bytes);

// The transcription language for a requested code ("auto", "en", empty → "en"); only English is installed,
// so any other language is refused with HttpError 400 rather than transcribed as if it were English.
std::string transcription_language(const std::optional<std::string>& requested);

// The short transcription model setting ("turbo") for "turbo" or "whisper-turbo"; HttpError 422 otherwise.
std::string transcription_model_setting(const std::string& value);

// Recognises the speech in `audio` (any rate and channel count) with the given transcription model setting.
std::string transcribe(SpeechServices& services, const AudioBuffer& audio, const std::string& stt_setting);

}  // namespace qm

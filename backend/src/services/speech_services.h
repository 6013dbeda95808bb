// State shared by the captures, transcription, models, tasks and GPU routes of one server: the models folder,
// the recogniser, the refinement word list, the GPU build download. Created when the routes are registered
// and dropped at shutdown, after every request has finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio_io.h"
#include "http_edge.h"
#include "model_store.h"
#include "progress_hub.h"
#include "server.h"
#include "speech_recognizer.h"
#include "text_refine.h"

namespace qm {

// A take transcribed while it is being recorded: the samples received so far (16 kHz mono) and the decoder they
// have been fed to. Only ever a head start: the capture made from the take's file uses it when the file's samples
// begin with these, and transcribes the file as usual otherwise.
struct TranscriptionSession {
  std::mutex mu;
  std::string model;
  std::unique_ptr<RecognitionStream> stream;  // null once decoding failed; the samples are still kept
  std::vector<std::int16_t> samples;
  std::chrono::steady_clock::time_point touched;
};

class TranscriptionSessions {
 public:
  // A session left alone this long is dropped, giving its decoder back.
  static constexpr std::chrono::seconds kIdleLimit{60};
  // Sessions held at once; opening one more drops the least recently used. Each holds a decoder, and the
  // recogniser keeps one free for everything else.
  static constexpr std::size_t kMaxSessions = SpeechRecognizer::kMaxDecoders - 1;
  // The longest take a session takes, in samples.
  static constexpr std::size_t kMaxSamples = std::size_t{kRecognizerSampleRate} * 60 * 60;

  std::string add(std::shared_ptr<TranscriptionSession> session);
  std::shared_ptr<TranscriptionSession> find(const std::string& id);
  // Removes the session and answers it (null when unknown).
  std::shared_ptr<TranscriptionSession> take(const std::string& id);

 private:
  void sweep_locked(std::chrono::steady_clock::time_point now);
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TranscriptionSession>> sessions_;
};

// Recognitions that decode and run at once, and how many more may wait for a place. Each decoded recording can
// hold several times its file's size, and every caller holds a worker while it runs or waits, so both are bounded;
// callers beyond the queue are refused as busy rather than left to pile up.
class RecognitionQueue {
 public:
  RecognitionQueue(int running, int waiting);
  using Place = std::unique_ptr<RecognitionQueue, void (*)(RecognitionQueue*)>;
  // Waits for a place (released when the Place goes); HttpError 503 when the queue is full.
  Place enter();
  int waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const int max_running_, max_waiting_;
  int running_ = 0, waiting_ = 0;
};

struct SpeechServices {
  explicit SpeechServices(ServerContext& ctx);
  ~SpeechServices();

  ServerContext& ctx;
  ModelStore models;
  SpeechRecognizer recognizer;
  TranscriptionSessions sessions;  // after the recogniser: dropped first, giving their decoders back
  RecognitionQueue recognitions{kRunningRecognitions, kQueuedRecognitions};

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
// The same, decoded straight to what the recogniser takes (mono at its rate) when only the words are wanted: see
// decode_mono_at. The file variant reads a file named by a caller on this machine as it decodes it.
AudioBuffer decode_upload_for_recognition(const std::string& bytes);
AudioBuffer decode_file_for_recognition(const std::filesystem::path& file);

// The transcription language for a requested code ("auto", "en", empty → "en"); only English is installed,
// so any other language is refused with HttpError 400 rather than transcribed as if it were English.
std::string transcription_language(const std::optional<std::string>& requested);

// The short transcription model setting ("turbo") for "turbo" or "whisper-turbo"; HttpError 422 otherwise.
std::string transcription_model_setting(const std::string& value);

// Recognises the speech in `audio` (any rate and channel count) with the given transcription model setting.
// With a session whose samples are the beginning of the audio, only the rest is decoded. Callers hold a place of
// `services.recognitions` from before the audio is decoded until it is dropped.
std::string transcribe(SpeechServices& services, const AudioBuffer& audio, const std::string& stt_setting,
                       const std::shared_ptr<TranscriptionSession>& session = nullptr);

// Opens a session for the transcription model setting, with a decoder when one can be had.
std::string open_transcription_session(SpeechServices& services, const std::string& stt_setting);
// Adds 16-bit samples at `offset` (the count received so far, else HttpError 409) and decodes them.
std::size_t append_transcription_audio(SpeechServices& services, const std::string& id, long long offset,
                                       const std::string& pcm_bytes);

}  // namespace qm

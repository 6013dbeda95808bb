// State shared by the captures, transcription, models, tasks and GPU routes of one server: the models folder,
// the recogniser, the refinement word list, the GPU build download. Created when the routes are registered
// and dropped at shutdown, after every request has finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "audio_io.h"
#include "http_edge.h"
#include "model_store.h"
#include "named_file.h"
#include "progress_hub.h"
#include "server.h"
#include "speech_recognizer.h"
#include "text_refine.h"
#include "transcription_sessions.h"

namespace qm {

// Recognitions that decode and run at once, and how many more may wait for a place. Each decoded recording can
// hold several times its file's size, and every caller holds a worker while it runs or waits, so both are bounded;
// recordings beyond the queue are refused as busy rather than left to pile up. A place that comes free goes to a
// dictated take waiting, if any (the user waits for its words to be pasted), else to the shortest recording
// waiting, so a long recording never holds up a short one for longer than the recognitions already running. A
// dictated take is not refused for a full queue: one that finds it full takes the place of the longest recording
// waiting, which is refused, or waits after the takes when only takes wait. Every caller, running or waiting, also
// holds one of the server's workers that may wait (HeldWorkers): a take that finds none left takes that of the
// longest recording waiting, and is refused as busy only when none waits. Takes come from people dictating, one at
// a time each, so the takes waiting stay few and are never refused then; a burst of them is refused beyond the
// bound, before it holds every worker.
struct RecognitionTicket {
  bool dictation = false;
  std::uint64_t bytes = 0;  // the size of the audio file
};

class RecognitionQueue {
 public:
  using Ticket = RecognitionTicket;
  // `holds`: the server's bound on workers that wait, which every caller counts against; none, no such bound.
  RecognitionQueue(int running, int waiting, HeldWorkers* holds = nullptr);
  using Place = std::unique_ptr<RecognitionQueue, void (*)(RecognitionQueue*)>;
  // Waits for a place (released when the Place goes); HttpError 503 (with Retry-After) for a recording when the
  // queue is full, and for anyone when no worker may wait. Throws RecognitionStopped when `stop` is asked to stop
  // while it waits.
  Place enter(Ticket ticket = {}, std::stop_token stop = {});
  // The worker's hold alone, for a take decoded on a decoder of its own (a session's, one kept for takes), which
  // needs no place among the recognitions but holds its worker all the same: counted in the bound as a caller
  // here is (a take takes the hold of the largest recording waiting when the bound is reached), released when the
  // Hold goes. HttpError 503 (held_workers_busy) when none is to be had.
  using Hold = Place;
  Hold hold_worker(Ticket ticket);
  int waiting() const;

 private:
  struct Waiter {
    Ticket ticket;
    std::uint64_t order;
    bool granted = false, refused = false;
    bool holds_worker = true;  // false once its hold went to the take that took its place
    // Whether this one goes before `o`.
    bool before(const Waiter& o) const {
      if (ticket.dictation != o.ticket.dictation) return ticket.dictation;
      if (ticket.bytes != o.ticket.bytes) return ticket.bytes < o.ticket.bytes;
      return order < o.order;
    }
  };
  void leave();
  void grant_locked();
  bool refuse_last_recording_locked(bool take_its_hold);
  bool take_hold();
  void give_hold();
  [[noreturn]] void refuse_locked() const;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  const int max_running_, max_waiting_;
  HeldWorkers* const holds_;
  int running_ = 0;
  std::uint64_t next_order_ = 0;
  std::vector<Waiter*> waiting_;
};

// What a recognition for one request is told to stop by: its client's leaving (nobody waits for the words any
// more), or the server's stopping. Made on the worker serving the request, before the work starts.
class ClientStop {
 public:
  explicit ClientStop(ServerContext& ctx);
  ClientStop(const ClientStop&) = delete;
  ClientStop& operator=(const ClientStop&) = delete;
  std::stop_token token() const { return source_->get_token(); }
  // Whether the client has left (rather than the server stopping).
  bool client_left() const { return *left_; }

 private:
  std::shared_ptr<std::stop_source> source_ = std::make_shared<std::stop_source>();
  std::shared_ptr<std::atomic<bool>> left_ = std::make_shared<std::atomic<bool>>(false);
  std::stop_callback<std::function<void()>> on_server_stop_;
};

struct SpeechServices {
  explicit SpeechServices(ServerContext& ctx);
  ~SpeechServices();

  ServerContext& ctx;
  ModelStore models;
  // Batch work (files, captures of recordings, agents' transcriptions) decodes on `recognizer`, with a place of
  // `recognitions`; takes being dictated have decoders of their own, so an agent's long work never holds one up.
  // One take decoder stays loaded between takes, so that dictation starts at once; every other decoder goes once
  // it has sat idle a little while (batch work can wait the second a load takes).
  SpeechRecognizer recognizer{SpeechRecognizer::kMaxDecoders, IdleDecoders{.kept = 0}};
  SpeechRecognizer take_recognizer{static_cast<int>(TranscriptionSessions::Limits{}.max_sessions),
                                   IdleDecoders{.kept = 1}};
  TranscriptionSessions sessions;  // after the recognisers: dropped first, giving their decoders back
  RecognitionQueue recognitions{kRunningRecognitions, kQueuedRecognitions, &ctx.held_workers};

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

// Stores an uploaded recording as a 16-bit WAV at `file` (see write_wav_file_from: never held whole). HttpError 400
// with a clear detail for anything that is not audio this server can read (the texts "Could not decode" and "empty
// or corrupt" are what the dictation pill looks for).
StoredWav store_upload_wav(const std::filesystem::path& upload, const std::filesystem::path& file);
// The same, decoded straight to what the recogniser takes (mono at its rate) when only the words are wanted: see
// decode_mono_at. From bytes (audio sent inline), or from a file (an upload, or a file named by a caller on this
// machine).
AudioBuffer decode_upload_for_recognition(const std::string& bytes);
AudioBuffer decode_file_for_recognition(const std::filesystem::path& file);
// A file a client named (named_file.h), read through the descriptor its check opened, never by its path again.
AudioBuffer decode_file_for_recognition(const NamedFile& file, const std::string& name);

// The transcription language for a requested code ("auto", "en", empty → "en"); only English is installed,
// so any other language is refused with HttpError 400 rather than transcribed as if it were English.
std::string transcription_language(const std::optional<std::string>& requested);

// The short transcription model setting ("turbo") for "turbo" or "whisper-turbo"; HttpError 422 otherwise.
std::string transcription_model_setting(const std::string& value);

// Recognises the speech in `audio` (any rate and channel count) with the given transcription model setting.
// Callers hold a place of `services.recognitions` from before the audio is decoded until it is dropped. Throws
// RecognitionStopped once `stop` is asked to stop.
std::string transcribe(SpeechServices& services, const AudioBuffer& audio, const std::string& stt_setting,
                       std::stop_token stop = {});

// A capture's take and its text. With `session_id`, the session that heard the take as it was recorded (taken
// first, so that nothing drops it while this waits) leaves only the take's end to decode when the file begins
// with what it heard. Otherwise a dictation decodes on a decoder kept for takes when one is free, and anything
// else waits for a place of `services.recognitions` as /transcribe does. `decode` reads the upload once the
// decoder or the place is held, into `audio`, which keeps the take when its words cannot be had (the error is
// thrown after it was read). Returns the words.
// `upload_bytes` is the file's size (its turn in the queue); `stop` as for transcribe.
std::string transcribe_take(SpeechServices& services, AudioBuffer& audio, const std::function<AudioBuffer()>& decode,
                            const std::string& stt_setting, const std::optional<std::string>& session_id,
                            bool dictation, std::uint64_t upload_bytes = 0, std::stop_token stop = {});

// What a session route answers when every session place is held by a take still going: 503 with Retry-After
// and {"detail": "..."}.
constexpr int kSessionsBusyStatus = 503;
constexpr const char* kSessionsBusyRetryAfterSeconds = kHeldWorkersRetryAfterSeconds;

// Opens a session for the transcription model setting, with a decoder of its own. Throws SessionsBusy.
std::string open_transcription_session(SpeechServices& services, const std::string& stt_setting);

}  // namespace qm

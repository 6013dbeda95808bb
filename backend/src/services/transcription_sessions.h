// Takes transcribed while they are being recorded. Each session owns a decoder of the recogniser kept for takes
// (never one of the decoders batch transcriptions wait for) and a thread that feeds it the samples as they come
// in, so adding audio never waits for decoding, and a capture made from the take has only its last moments left
// to decode. A few sessions run side by side; one left alone is dropped by a timer, giving its decoder back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "speech_recognizer.h"

namespace qm {

// A take transcribed while it is recorded: the samples received so far (16 kHz mono) and the decoder they are fed
// to. Only ever a head start: the capture made from the take's file uses it when the file's samples begin with
// these, and transcribes the file as usual otherwise.
class TranscriptionSession {
 public:
  // The decoder may be null (the session then only keeps the samples).
  TranscriptionSession(std::string model, std::unique_ptr<RecognitionStream> stream);
  ~TranscriptionSession();
  TranscriptionSession(const TranscriptionSession&) = delete;
  TranscriptionSession& operator=(const TranscriptionSession&) = delete;

  const std::string& model() const { return model_; }

  // Adds 16-bit little-endian samples at `offset` (the count received so far, else HttpError 409) and answers
  // the count received; they are decoded in the background. HttpError 404 once the session has ended, 400 for half
  // a sample, 413 past `max_samples`.
  std::size_t append(long long offset, const std::string& pcm_bytes, std::size_t max_samples);

  // Ends the session. When its samples begin `pcm`, waits for them to be decoded, decodes the rest of `pcm` and
  // answers the text; otherwise (or when decoding failed) answers nothing. The decoder goes back either way.
  // Throws RecognitionStopped once `stop` is asked to stop (its client left): a session that fell behind would
  // otherwise be decoded to its end for nobody.
  std::optional<std::string> finish(const std::vector<std::int16_t>& pcm, std::stop_token stop = {});

  // Ends the session without a text: later appends are refused, and the decoder goes back once the slice being
  // decoded is done.
  void close();

  std::chrono::steady_clock::time_point touched() const;
  std::size_t samples() const;
  std::size_t decoded() const;

 private:
  void decode_loop();
  void stop_locked(std::unique_lock<std::mutex>& lock);

  const std::string model_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<std::int16_t> samples_;
  std::size_t decoded_ = 0;    // samples fed to the decoder
  bool feeding_ = false;       // the thread is feeding the decoder (outside the lock)
  bool sealed_ = false;        // no more audio: the capture is being made
  bool ended_ = false;         // no more audio, and the thread stops
  std::unique_ptr<RecognitionStream> stream_;  // null once decoding failed or the session ended
  std::chrono::steady_clock::time_point touched_;
  std::thread worker_;         // last: started once everything above exists
};

// Refused because every session place is in use by a take that is still going.
struct SessionsBusy : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TranscriptionSessionLimits {
  std::size_t max_sessions = 3;
  // A session nobody has added audio to for this long is dropped by the timer.
  std::chrono::milliseconds idle_limit{8000};
  // When every place is taken, a new session takes the place of the one left alone longest if it has been
  // quiet this long; a take being recorded sends audio several times a second.
  std::chrono::milliseconds evict_after{2000};
  // How long opening waits for a decoder given back by a session that is ending.
  std::chrono::milliseconds decoder_wait{1500};
  // The longest take a session takes, in samples (an hour).
  std::size_t max_samples = std::size_t{kRecognizerSampleRate} * 60 * 60;
};

class TranscriptionSessions {
 public:
  using Limits = TranscriptionSessionLimits;
  // Opens a decoder for a model, waiting at most the given time; null when none came free.
  using DecoderSource =
      std::function<std::unique_ptr<RecognitionStream>(const std::string& model, std::chrono::milliseconds wait)>;

  explicit TranscriptionSessions(Limits limits = {});
  // Stops the timer and ends every session.
  ~TranscriptionSessions();
  TranscriptionSessions(const TranscriptionSessions&) = delete;
  TranscriptionSessions& operator=(const TranscriptionSessions&) = delete;

  // Opens a session with a decoder from `source`. Throws SessionsBusy when every place is held by a take still
  // going or no decoder came free in time; whatever `source` throws goes through.
  std::string open(const std::string& model, const DecoderSource& source);
  // Adds samples to a session (see TranscriptionSession::append); HttpError 404 when there is none.
  std::size_t append(const std::string& id, long long offset, const std::string& pcm_bytes);
  // Removes the session and answers it (null when unknown).
  std::shared_ptr<TranscriptionSession> take(const std::string& id);
  // Removes and ends the session; false when unknown.
  bool close(const std::string& id);

  std::size_t size() const;
  const Limits& limits() const { return limits_; }

 private:
  void reap_loop();
  // Removes the sessions idle past the limit; they are ended by the caller, outside the lock.
  std::vector<std::shared_ptr<TranscriptionSession>> take_idle_locked(std::chrono::steady_clock::time_point now);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;  // rung when stopping and when a first session opens
  bool stopping_ = false;
  std::size_t opening_ = 0;  // places held by opens still waiting for their decoder
  std::map<std::string, std::shared_ptr<TranscriptionSession>> sessions_;
  std::thread reaper_;  // last: started once everything above exists
};

}  // namespace qm

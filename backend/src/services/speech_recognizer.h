// English speech recognition with pocketsphinx. Decoders are kept in memory between requests (loading the
// language model takes about a second); each is used by one utterance at a time, and a second one is loaded only
// while the first is busy (a dictation being decoded as it is spoken, say).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ps_decoder_s;

namespace qm {

struct RecognizerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The recognition was stopped before its end (its stop token was asked to stop): nobody waits for its text.
struct RecognitionStopped : RecognizerError {
  RecognitionStopped() : RecognizerError("Speech recognition was stopped before its end") {}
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
// A decoder that heard more than this (two minutes) is freed once its utterance is over: see give_back.
constexpr std::size_t kSpentDecoderSamples = std::size_t{kRecognizerSampleRate} * 120;

// A float sample in [-1, 1] as the 16-bit value the recogniser hears: the inverse of reading a 16-bit file, so a
// 16-bit take sent as samples and the same take sent as a WAV file are heard alike.
std::int16_t recognizer_sample(float s);

// The text without the words this recogniser never gives, whatever it heard: slurs, which a wrong guess of an
// acoustically close phrase would otherwise put into the user's document. A short list of clear cases, matched as
// whole words in any letter case.
std::string without_withheld_words(std::string_view text);

class SpeechRecognizer;

// One utterance on a decoder of its own, fed piece by piece (16 kHz mono) while the audio is still coming in, so
// that little is left to do once it ends. However the audio is cut into pieces, the text is the one a whole
// transcription of the same samples gives.
class RecognitionStream {
 public:
  ~RecognitionStream();
  RecognitionStream(const RecognitionStream&) = delete;
  RecognitionStream& operator=(const RecognitionStream&) = delete;

  // From now on, feed() and finish() look at `stop` before each slice of the decoding and once more before the
  // utterance ends, and throw RecognitionStopped once it is asked to stop (a client that left, the server
  // stopping); the stream then takes nothing more. Its decoder serves the next stream whenever it stopped.
  void stop_on(std::stop_token stop) {
    stop_when([stop = std::move(stop)] { return stop.stop_requested(); });
  }
  // The same with a question of the caller's own, asked at those points: true once the stream is to stop.
  void stop_when(std::function<bool()> asked) { stop_asked_ = std::move(asked); }

  // Throws RecognizerError; a stream that failed once stays failed.
  void feed(const std::int16_t* samples, std::size_t count);
  // Decodes what is left and answers the text; the stream takes no more audio after it. Throws RecognizerError.
  std::string finish();

  // Samples given to the decoder so far (the silence around the take included); read from any thread.
  std::size_t decoded() const { return decoded_; }

 private:
  friend class SpeechRecognizer;
  RecognitionStream(SpeechRecognizer& owner, ps_decoder_s* decoder, std::uint64_t generation);
  void process(const std::int16_t* samples, std::size_t count);
  void take(const std::int16_t* samples, std::size_t count);
  void check_stop();

  SpeechRecognizer& owner_;
  ps_decoder_s* decoder_;
  std::uint64_t generation_;
  std::vector<std::int16_t> pending_;
  std::uint32_t dither_ = 0;
  std::function<bool()> stop_asked_;
  std::atomic<std::size_t> decoded_{0};
  bool failed_ = false;
  bool stopped_ = false;
  bool finished_ = false;
};

// How long decoders a recogniser no longer uses are kept. A decoder holds about 100 MB: one that a burst of work
// loaded beside the others would otherwise stay for the life of the server, which sits in the background all day.
struct IdleDecoders {
  // Kept however long they sit idle (the last given back): a recognition that finds one starts at once, one that
  // does not loads one first (about a second).
  int kept = 0;
  // Beyond those, each is freed once it has been idle this long.
  std::chrono::milliseconds after{10'000};
};

class SpeechRecognizer {
 public:
  // At most this many decoders of one model exist at a time, by default.
  static constexpr int kMaxDecoders = 2;

  explicit SpeechRecognizer(int max_decoders = kMaxDecoders, IdleDecoders idle = {});
  ~SpeechRecognizer();
  SpeechRecognizer(const SpeechRecognizer&) = delete;
  SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

  // Transcribes 16 kHz mono samples in [-1, 1]. `key` names the model (kept for status reports); a decoder is
  // (re)loaded from `model_dir` when nothing or another model is loaded. Throws RecognizerError.
  std::string transcribe(const std::string& key, const std::filesystem::path& model_dir, const std::vector<float>& samples);

  // A decoder for one utterance fed piece by piece; it goes back to the recogniser when the stream is dropped.
  // Waits while every decoder is busy. Throws RecognizerError.
  std::unique_ptr<RecognitionStream> open(const std::string& key, const std::filesystem::path& model_dir);
  // The same, waiting at most `wait` for a decoder to come back; null when none did.
  std::unique_ptr<RecognitionStream> try_open(const std::string& key, const std::filesystem::path& model_dir,
                                              std::chrono::milliseconds wait);

  // Name of the loaded model, if any.
  std::optional<std::string> loaded() const;
  // Frees the decoders (those in use once they come back); returns false when nothing was loaded (or another
  // model than `key`).
  bool unload(const std::string& key);

  int max_decoders() const { return max_decoders_; }
  // Decoders loaded and not in use right now.
  int idle() const;

  // Frees the idle decoders beyond those kept that have been idle for the rule's time at `now`; answers how many
  // went. The recogniser does this by itself as they come due; `now` may lie ahead, to see what will go.
  int free_idle_decoders(std::chrono::steady_clock::time_point now);
  // Called (on the recogniser's own thread) after idle decoders were freed, e.g. to hand the freed memory back to
  // the system. Set before the recogniser is used.
  void on_freed(std::function<void()> freed) { on_freed_ = std::move(freed); }

 private:
  friend class RecognitionStream;
  std::unique_ptr<RecognitionStream> open_until(const std::string& key, const std::filesystem::path& model_dir,
                                                std::optional<std::chrono::steady_clock::time_point> deadline);
  // `spent`: the decoder heard a long utterance (its search tables grew with it and stay that size), or its
  // utterance could not be ended; it is freed rather than kept (the next recognition loads one again, about a
  // second).
  void give_back(ps_decoder_s* decoder, std::uint64_t generation, bool spent);
  void free_idle_locked();
  void free_idle_when_due();

  struct Idle {
    ps_decoder_s* decoder;
    std::chrono::steady_clock::time_point since;
  };

  const int max_decoders_;
  const IdleDecoders idle_rule_;
  std::function<void()> on_freed_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::condition_variable idle_changed_;  // wakes the thread that frees idle decoders
  bool ending_ = false;
  std::vector<Idle> idle_;        // oldest first; the last given back is taken first
  int in_use_ = 0;                // decoders handed out or being loaded
  std::uint64_t generation_ = 0;  // bumped whenever the loaded model changes or is unloaded
  std::string loaded_key_;
  std::thread freeing_;  // last: started once the rest is set up
};

}  // namespace qm

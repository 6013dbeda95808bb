#include "speech_recognizer.h"

#ifdef QUILLMAR_HAVE_POCKETSPHINX
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "ascii_text.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// A little silence around the take gives the decoder's level tracking a start and the last word an end.
constexpr std::size_t kPad = kRecognizerSampleRate * 3 / 10;
// The decoder is fed in slices of this size counted from the start of the utterance, whatever pieces the audio
// arrives in, so that a take decoded as it is spoken and the same take decoded whole give the same text.
constexpr std::size_t kSlice = 2048;
constexpr std::uint32_t kDitherSeed = 0x9E3779B9u;

// Kept short on purpose: only words whose every ordinary use is a slur (or, like the first group, is one in a
// transcript far more often than the word's other senses), so that nothing a user means to say is lost.
constexpr std::array<std::string_view, 19> kWithheldWords = {
    "retard", "retarded", "retards",                       //
    "nigger", "niggers", "nigga", "niggas",                //
    "fag", "fags", "faggot", "faggots",                    //
    "kike", "kikes", "spic", "spics", "gook", "gooks",     //
    "jap", "japs",
};

bool withheld(std::string_view word) {
  // An alternative pronunciation's marker ("word(2)") names the same word.
  if (const auto paren = word.find('('); paren != std::string_view::npos) word = word.substr(0, paren);
  return std::find(kWithheldWords.begin(), kWithheldWords.end(), lower(word)) != kWithheldWords.end();
}

#ifdef QUILLMAR_HAVE_POCKETSPHINX
// Where the live cepstral mean starts in every utterance: a mean typical of speech at an ordinary recording level.
// The decoder would otherwise carry the mean of the previous take over, and the same audio would not give the same
// text twice.
constexpr std::array<mfcc_t, 13> kCepstralMeanStart = {41.3f, 1.75f, -2.9f, 6.4f, -4.8f, -0.7f, -1.4f,
                                                       -5.5f, 0.0f,  -3.1f, 3.0f,  -1.3f, -1.6f};
constexpr const char* kCepstralMeanStartText = "41.3,1.75,-2.9,6.4,-4.8,-0.7,-1.4,-5.5,0,-3.1,3,-1.3,-1.6";
// The start mean weighs as this many frames (2 s) of the take's own speech. The decoder's live mean only moves once
// 800 frames have passed, counting the start mean as 500 of them, so a take of a few seconds was normalised with the
// start mean alone and a quiet or loud microphone lost words (at a quarter of the usual level, one take in five; at
// an eighth, most). Lighter than this, the first syllables' own mean throws the start of the take off.
constexpr int kCepstralMeanStartFrames = 200;

// Sets the mean that the next frames are normalised with to the running mean of what the take has given so far
// (silence left out by the decoder counts for nothing), the start mean included with its weight.
void follow_cepstral_mean(ps_decoder_t* decoder) {
  feat_t* feat = ps_get_feat(decoder);
  if (!feat || !feat->cmn_struct || feat->cmn_struct->nframe <= 0) return;
  cmn_t* cmn = feat->cmn_struct;
  for (int32 i = 0; i < cmn->veclen; ++i) cmn->cmn_mean[i] = cmn->sum[i] / static_cast<mfcc_t>(cmn->nframe);
}
#endif

}  // namespace

std::string without_withheld_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find(' ', start), text.size());
    const std::string_view word = text.substr(start, end - start);
    if (!withheld(word)) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    pos = end;
  }
  return out;
}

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

std::int16_t recognizer_sample(float s) {
  const long v = std::lrint(static_cast<double>(std::clamp(s, -1.0f, 1.0f)) * 32768.0);
  return static_cast<std::int16_t>(std::clamp(v, -32768L, 32767L));
}

SpeechRecognizer::SpeechRecognizer(int max_decoders, IdleDecoders idle)
    : max_decoders_(max_decoders), idle_rule_(idle), freeing_([this] { free_idle_when_due(); }) {}

SpeechRecognizer::~SpeechRecognizer() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  idle_changed_.notify_all();
  freeing_.join();
  std::lock_guard lock(mu_);
  free_idle_locked();
}

#ifdef QUILLMAR_HAVE_POCKETSPHINX

namespace {

ps_decoder_t* load_decoder(const fs::path& model_dir) {
  AcousticModelFiles files = acoustic_model_files(model_dir);
  if (!files.complete()) throw RecognizerError("Speech model files are missing in " + model_dir.string());
  std::string hmm = files.hmm_dir.string(), lm = files.language_model.string(), dict = files.dictionary.string();
  // The decoder's chatter goes to /dev/null: the server's output is the user's log. Its own dither draws from a
  // random generator shared by the whole process, so the same audio would not give the same text twice: the
  // stream adds a dither of its own (see take). The flat-lexicon second pass runs over the whole utterance after
  // it ends, which would put most of a take's decoding after the user stopped speaking.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-logfn", "/dev/null", "-dither", "no", "-fwdflat", "no", "-cmn",
                                 "live", "-cmninit", kCepstralMeanStartText, nullptr);
  if (!config) throw RecognizerError("Speech model configuration failed for " + model_dir.string());
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);
  if (!decoder) throw RecognizerError("Speech model could not be loaded from " + model_dir.string());
  return decoder;
}

void free_decoder(ps_decoder_t* decoder) { ps_free(decoder); }

}  // namespace

RecognitionStream::RecognitionStream(SpeechRecognizer& owner, ps_decoder_s* decoder, std::uint64_t generation)
    : owner_(owner), decoder_(decoder), generation_(generation), dither_(kDitherSeed) {
  // Nothing of the previous utterance carries over: noise and silence tracking start again, and so does the mean.
  ps_start_stream(decoder_);
  if (feat_t* feat = ps_get_feat(decoder_); feat && feat->cmn_struct) {
    cmn_t* cmn = feat->cmn_struct;
    cmn_live_set(cmn, kCepstralMeanStart.data());
    for (std::size_t i = 0; i < kCepstralMeanStart.size() && i < static_cast<std::size_t>(cmn->veclen); ++i)
      cmn->sum[i] = kCepstralMeanStart[i] * kCepstralMeanStartFrames;
    cmn->nframe = kCepstralMeanStartFrames;
  }
  if (ps_start_utt(decoder_) < 0) {
    failed_ = true;
    return;
  }
  pending_.reserve(kPad + kSlice);
  const std::vector<std::int16_t> pad(kPad, 0);
  take(pad.data(), pad.size());
}

RecognitionStream::~RecognitionStream() {
  // A stopped utterance is ended all the same (the decoder's state is whole between slices), so that its decoder
  // can start the next one. A decoder whose utterance did not start, failed or would not end is in a state nobody
  // knows: freed, not kept, or every later start on it would fail (the idle one last given back is taken first).
  bool whole = !failed_ || stopped_;
  if (whole && !finished_) whole = ps_end_utt(decoder_) >= 0;
  owner_.give_back(decoder_, generation_, !whole || decoded_ > kSpentDecoderSamples);
}

void RecognitionStream::process(const std::int16_t* samples, std::size_t count) {
  check_stop();
  decoded_ += count;
  if (ps_process_raw(decoder_, samples, count, FALSE, FALSE) < 0) {
    failed_ = true;
    throw RecognizerError("Speech recognition failed while decoding");
  }
  // Every slice ends at the same place of the take however its audio arrived, so the mean moves at the same frames
  // and the same audio still gives the same text.
  follow_cepstral_mean(decoder_);
}

#else

namespace {
[[noreturn]] ps_decoder_s* load_decoder(const fs::path&) {
  throw RecognizerError("This build of quillmar-server has no speech recognition (pocketsphinx missing)");
}
void free_decoder(ps_decoder_s*) {}
}  // namespace

RecognitionStream::RecognitionStream(SpeechRecognizer& owner, ps_decoder_s* decoder, std::uint64_t generation)
    : owner_(owner), decoder_(decoder), generation_(generation) {}
RecognitionStream::~RecognitionStream() { owner_.give_back(decoder_, generation_, false); }
void RecognitionStream::process(const std::int16_t*, std::size_t) { check_stop(); }

#endif

// A dither from a generator of the stream's own restarted with every utterance: stretches of exact digital silence
// (synthetic or gated audio) otherwise throw the feature extraction off badly. Its shape is the decoder's own
// dither (one step up, a quarter of the time): a symmetric one of a step either way lost words of clear speech.
void RecognitionStream::take(const std::int16_t* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    dither_ ^= dither_ << 13;
    dither_ ^= dither_ >> 17;
    dither_ ^= dither_ << 5;
    const int v = samples[i] + (dither_ % 4 == 0 ? 1 : 0);
    pending_.push_back(static_cast<std::int16_t>(std::clamp(v, -32768, 32767)));
  }
}

// Looked at before every slice (about an eighth of a second of audio, a few milliseconds of work), so a stopped
// recognition ends at once whatever the length of its audio.
void RecognitionStream::check_stop() {
  if (!stop_asked_ || !stop_asked_()) return;
  failed_ = stopped_ = true;
  throw RecognitionStopped();
}

void RecognitionStream::feed(const std::int16_t* samples, std::size_t count) {
  if (failed_) throw RecognizerError("Speech recognition failed while decoding");
  if (finished_) throw RecognizerError("Speech recognition has already ended for this audio");
  // A slice at a time: a long recording is never copied whole.
  while (count > 0) {
    const std::size_t n = std::min(count, kSlice);
    take(samples, n);
    samples += n;
    count -= n;
    const std::size_t whole = pending_.size() / kSlice * kSlice;
    for (std::size_t off = 0; off < whole; off += kSlice) process(pending_.data() + off, kSlice);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  }
}

std::string RecognitionStream::finish() {
  if (failed_) throw RecognizerError("Speech recognition failed while decoding");
  if (finished_) throw RecognizerError("Speech recognition has already ended for this audio");
  const std::vector<std::int16_t> pad(kPad, 0);
  take(pad.data(), pad.size());
  for (std::size_t off = 0; off < pending_.size(); off += kSlice)
    process(pending_.data() + off, std::min(kSlice, pending_.size() - off));
  pending_.clear();
#ifdef QUILLMAR_HAVE_POCKETSPHINX
  // Finished only once the utterance is ended here: a stop before that leaves it to the destructor to end.
  check_stop();
  finished_ = true;
  if (ps_end_utt(decoder_) < 0) {
    failed_ = true;
    throw RecognizerError("Speech recognition failed while decoding");
  }
  int32 score = 0;
  const char* hyp = ps_get_hyp(decoder_, &score);
  return hyp ? without_withheld_words(hyp) : std::string();
#else
  finished_ = true;
  return {};
#endif
}

std::unique_ptr<RecognitionStream> SpeechRecognizer::open(const std::string& key, const fs::path& model_dir) {
  return open_until(key, model_dir, std::nullopt);
}

std::unique_ptr<RecognitionStream> SpeechRecognizer::try_open(const std::string& key, const fs::path& model_dir,
                                                              std::chrono::milliseconds wait) {
  return open_until(key, model_dir, std::chrono::steady_clock::now() + wait);
}

std::unique_ptr<RecognitionStream> SpeechRecognizer::open_until(
    const std::string& key, const fs::path& model_dir, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  if (loaded_key_ != key) {
    free_idle_locked();
    loaded_key_ = key;
    ++generation_;
  }
  ps_decoder_s* decoder = nullptr;
  for (;;) {
    if (!idle_.empty()) {
      decoder = idle_.back().decoder;
      idle_.pop_back();
      ++in_use_;
      break;
    }
    if (in_use_ < max_decoders_) {
      // Loading takes about a second: the lock is not held meanwhile.
      ++in_use_;
      lock.unlock();
      try {
        decoder = load_decoder(model_dir);
      } catch (...) {
        lock.lock();
        --in_use_;
        returned_.notify_all();
        throw;
      }
      lock.lock();
      break;
    }
    if (!deadline)
      returned_.wait(lock);
    else if (returned_.wait_until(lock, *deadline) == std::cv_status::timeout && idle_.empty() &&
             in_use_ >= max_decoders_)
      return nullptr;
  }
  const std::uint64_t generation = generation_;
  lock.unlock();
  std::unique_ptr<RecognitionStream> stream(new RecognitionStream(*this, decoder, generation));
  if (stream->failed_) throw RecognizerError("Speech recognition could not start");
  return stream;
}

std::string SpeechRecognizer::transcribe(const std::string& key, const fs::path& model_dir,
                                         const std::vector<float>& samples) {
  auto stream = open(key, model_dir);
  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), recognizer_sample);
  stream->feed(pcm.data(), pcm.size());
  return stream->finish();
}

void SpeechRecognizer::give_back(ps_decoder_s* decoder, std::uint64_t generation, bool spent) {
  std::unique_lock lock(mu_);
  if (!spent && generation == generation_ && !loaded_key_.empty()) {
    idle_.push_back({decoder, std::chrono::steady_clock::now()});
    --in_use_;
    returned_.notify_all();
    idle_changed_.notify_all();
    return;
  }
  // Freed outside the lock: a decoder of a long utterance takes a while to free, and others may be opening.
  lock.unlock();
  free_decoder(decoder);
  lock.lock();
  --in_use_;
  returned_.notify_all();
}

void SpeechRecognizer::free_idle_locked() {
  for (const Idle& d : idle_) free_decoder(d.decoder);
  idle_.clear();
}

int SpeechRecognizer::idle() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

int SpeechRecognizer::free_idle_decoders(std::chrono::steady_clock::time_point now) {
  std::vector<ps_decoder_s*> due;
  {
    std::lock_guard lock(mu_);
    const auto kept = static_cast<std::size_t>(std::max(idle_rule_.kept, 0));
    while (idle_.size() > kept && idle_.front().since + idle_rule_.after <= now) {
      due.push_back(idle_.front().decoder);
      idle_.erase(idle_.begin());
    }
  }
  // Outside the lock, as give_back frees: others may be opening meanwhile.
  for (ps_decoder_s* d : due) free_decoder(d);
  if (!due.empty() && on_freed_) on_freed_();
  return static_cast<int>(due.size());
}

void SpeechRecognizer::free_idle_when_due() {
  const auto kept = static_cast<std::size_t>(std::max(idle_rule_.kept, 0));
  std::unique_lock lock(mu_);
  while (!ending_) {
    if (idle_.size() <= kept) {
      idle_changed_.wait(lock);
      continue;
    }
    // The oldest idle one is the first to come due; one taken meanwhile moves the time on.
    const auto due = idle_.front().since + idle_rule_.after;
    if (std::chrono::steady_clock::now() < due) {
      idle_changed_.wait_until(lock, due);
      continue;
    }
    lock.unlock();
    free_idle_decoders(std::chrono::steady_clock::now());
    lock.lock();
  }
}

std::optional<std::string> SpeechRecognizer::loaded() const {
  std::lock_guard lock(mu_);
  if (loaded_key_.empty() || (idle_.empty() && in_use_ == 0)) return std::nullopt;
  return loaded_key_;
}

bool SpeechRecognizer::unload(const std::string& key) {
  std::lock_guard lock(mu_);
  if (loaded_key_.empty() || loaded_key_ != key || (idle_.empty() && in_use_ == 0)) return false;
  free_idle_locked();
  loaded_key_.clear();
  ++generation_;
  return true;
}

}  // namespace qm

#include "speech_services.h"

#include <algorithm>
#include <map>

#include "ascii_text.h"
#include "ids_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

std::mutex g_registry_mu;
std::map<ServerContext*, std::unique_ptr<SpeechServices>> g_registry;

bool starts_with_bytes(const std::string& s, std::initializer_list<unsigned char> prefix, size_t offset = 0) {
  if (s.size() < offset + prefix.size()) return false;
  size_t i = offset;
  for (unsigned char c : prefix)
    if (static_cast<unsigned char>(s[i++]) != c) return false;
  return true;
}

}  // namespace

SpeechServices::SpeechServices(ServerContext& c) : ctx(c), models(c.models_folder) {
  models.on_model_gone([this](const std::string& name) { unload(name); });
  // Screens showing the models (and whether dictation is ready) follow the change stream instead of polling.
  models.on_change([&c] { c.changes.note_kinds({"models"}); });
  // A freed decoder's memory lies in the allocator's arenas until they are trimmed.
  recognizer.on_freed([&c] { c.request_trim(); });
  take_recognizer.on_freed([&c] { c.request_trim(); });
}

SpeechServices::~SpeechServices() {
  if (cuda_thread.joinable()) cuda_thread.join();
}

SpeechServices& speech_services(ServerContext& ctx) {
  std::lock_guard lock(g_registry_mu);
  auto& slot = g_registry[&ctx];
  if (!slot) {
    slot = std::make_unique<SpeechServices>(ctx);
    // Shutdown hooks run once every request has finished, so nothing uses the services any more.
    ctx.on_shutdown([&ctx] {
      std::unique_ptr<SpeechServices> doomed;
      {
        std::lock_guard l(g_registry_mu);
        auto it = g_registry.find(&ctx);
        if (it == g_registry.end()) return;
        doomed = std::move(it->second);
        g_registry.erase(it);
      }
    });
  }
  return *slot;
}

std::filesystem::path SpeechServices::transcription_model_dir(const std::string& model_name) const {
  std::filesystem::path installed = models.model_dir(model_name);
  if (acoustic_model_files(installed).complete()) return installed;
  return system_speech_model_dir();
}

std::shared_ptr<const Vocabulary> SpeechServices::vocabulary(const std::string& model_name) {
  std::lock_guard lock(vocab_mu_);
  if (vocab_ && vocab_name_ == model_name) return vocab_;
  std::filesystem::path file = models.model_dir(model_name) / "vocabulary.dict";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return nullptr;
  auto words = std::make_shared<Vocabulary>(load_vocabulary(file.string()));
  if (words->empty()) return nullptr;
  vocab_ = words;
  vocab_name_ = model_name;
  return vocab_;
}

std::optional<std::string> SpeechServices::vocabulary_loaded() const {
  std::lock_guard lock(vocab_mu_);
  if (!vocab_) return std::nullopt;
  return vocab_name_;
}

bool SpeechServices::unload_vocabulary(const std::string& model_name) {
  std::lock_guard lock(vocab_mu_);
  if (!vocab_ || vocab_name_ != model_name) return false;
  vocab_.reset();
  vocab_name_.clear();
  return true;
}

bool SpeechServices::loaded(const std::string& model_name) const {
  return recognizer.loaded() == model_name || take_recognizer.loaded() == model_name ||
         vocabulary_loaded() == model_name;
}

bool SpeechServices::unload(const std::string& model_name) {
  bool a = recognizer.unload(model_name);
  bool b = take_recognizer.unload(model_name);
  bool c = unload_vocabulary(model_name);
  return a || b || c;
}

namespace {

constexpr const char* kWebmRefusal =
    "Unsupported audio format: WebM/Matroska recordings cannot be read here; send WAV, FLAC, OGG (Vorbis or Opus) or "
    "MP3";

bool is_webm(const std::string& head) { return starts_with_bytes(head, {0x1A, 0x45, 0xDF, 0xA3}); }

// What `decode` reads, its failures turned into the answers for them.
template <typename Decode>
auto decode_or_refuse(Decode&& decode) {
  try {
    return decode();
  } catch (const AudioLimitError& e) {
    throw HttpError(400, e.what());
  } catch (const AudioError& e) {
    throw HttpError(400, std::string("Could not decode audio: ") + e.what());
  }
}

template <typename Decode>
AudioBuffer decode_checked(Decode&& decode) {
  AudioBuffer audio = decode_or_refuse(decode);
  if (audio.empty() || audio.frames() == 0 || audio.sample_rate <= 0) throw HttpError(400, "Audio file is empty or corrupt");
  return audio;
}

}  // namespace

AudioBuffer decode_upload_for_recognition(const std::string& bytes) {
  if (bytes.empty()) throw HttpError(400, "Audio file is empty or corrupt");
  if (is_webm(bytes)) throw HttpError(400, kWebmRefusal);
  return decode_checked([&] { return decode_mono_at(bytes, kRecognizerSampleRate, kTranscriptionUploadLimits); });
}

namespace {

// Refuses a WebM recording before the decoder reads it: browser recorders produce WebM (Matroska) when they cannot
// give WAV, and no decoder for it is installed here. Peeked without blocking: whatever is not a regular file by now
// is refused by the decoder.
void refuse_webm_at(int fd) {
  struct stat st {};
  std::string head(4, '\0');
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, head.data(), 4, 0) == 4 && is_webm(head))
    throw HttpError(400, kWebmRefusal);
}

void refuse_webm(const std::filesystem::path& file) {
  if (int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
    try {
      refuse_webm_at(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  }
}

}  // namespace

StoredWav store_upload_wav(const std::filesystem::path& upload, const std::filesystem::path& file) {
  refuse_webm(upload);
  return decode_or_refuse([&] { return write_wav_file_from(upload, file, kTranscriptionUploadLimits); });
}

AudioBuffer decode_file_for_recognition(const std::filesystem::path& file) {
  refuse_webm(file);
  return decode_checked([&] { return decode_file_mono_at(file, kRecognizerSampleRate, kTranscriptionUploadLimits); });
}

AudioBuffer decode_file_for_recognition(const NamedFile& file, const std::string& name) {
  refuse_webm_at(file.fd());
  return decode_checked([&] {
    return decode_descriptor_mono_at(file.fd(), name, kRecognizerSampleRate, kTranscriptionUploadLimits);
  });
}

RecognitionQueue::RecognitionQueue(int running, int waiting, HeldWorkers* holds)
    : max_running_(running), max_waiting_(waiting), holds_(holds) {}

int RecognitionQueue::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiting_.size());
}

void RecognitionQueue::refuse_locked() const {
  throw held_workers_busy();
}

bool RecognitionQueue::take_hold() { return !holds_ || holds_->try_take(); }

void RecognitionQueue::give_hold() {
  if (holds_) holds_->give_back();
}

// Hands the places that are free to the waiters that go first.
void RecognitionQueue::grant_locked() {
  bool any = false;
  while (running_ < max_running_ && !waiting_.empty()) {
    auto first = std::min_element(waiting_.begin(), waiting_.end(),
                                  [](const Waiter* a, const Waiter* b) { return a->before(*b); });
    (*first)->granted = true;
    waiting_.erase(first);
    ++running_;
    any = true;
  }
  if (any) cv_.notify_all();
}

// Refuses the recording waiting that would go last, if one waits (none does when only takes wait); with
// `take_its_hold`, its worker's hold passes to the caller.
bool RecognitionQueue::refuse_last_recording_locked(bool take_its_hold) {
  if (waiting_.empty()) return false;
  auto last = std::max_element(waiting_.begin(), waiting_.end(),
                               [](const Waiter* a, const Waiter* b) { return a->before(*b); });
  if ((*last)->ticket.dictation) return false;
  (*last)->refused = true;
  (*last)->holds_worker = !take_its_hold;
  waiting_.erase(last);
  cv_.notify_all();
  return true;
}

void RecognitionQueue::leave() {
  std::lock_guard lock(mu_);
  --running_;
  give_hold();
  grant_locked();
}

RecognitionQueue::Hold RecognitionQueue::hold_worker(Ticket ticket) {
  std::lock_guard lock(mu_);
  if (!take_hold() && !(ticket.dictation && refuse_last_recording_locked(true))) throw held_workers_busy();
  return Hold(this, [](RecognitionQueue* q) {
    std::lock_guard held(q->mu_);
    q->give_hold();
  });
}

RecognitionQueue::Place RecognitionQueue::enter(Ticket ticket, std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto place = [this] { return Place(this, [](RecognitionQueue* q) { q->leave(); }); };
  // From here until its place goes, the caller holds its worker: one of those that may wait, or none at all.
  bool took_a_place = false;
  if (!take_hold()) {
    if (!ticket.dictation || !(took_a_place = refuse_last_recording_locked(true)))
      throw held_workers_busy();
  }
  if (running_ < max_running_ && waiting_.empty()) {
    ++running_;
    return place();
  }
  if (!took_a_place && static_cast<int>(waiting_.size()) >= max_waiting_) {
    if (!ticket.dictation) {
      give_hold();
      refuse_locked();
    }
    // With only takes waiting, this one waits after them.
    refuse_last_recording_locked(false);
  }
  Waiter me{ticket, next_order_++};
  waiting_.push_back(&me);
  if (!cv_.wait(lock, stop, [&] { return me.granted || me.refused; })) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
    give_hold();
    throw RecognitionStopped();
  }
  if (me.refused) {
    if (me.holds_worker) give_hold();
    refuse_locked();
  }
  return place();
}

ClientStop::ClientStop(ServerContext& ctx)
    : on_server_stop_(ctx.stopping.token(), [source = source_] { source->request_stop(); }) {
  watch_client_gone([source = source_, left = left_] {
    *left = true;
    source->request_stop();
  });
}

std::string transcription_language(const std::optional<std::string>& requested) {
  const std::string lang = lower(requested.value_or(""));
  if (lang.empty() || lang == "auto" || lang == "en" || lang.rfind("en-", 0) == 0 || lang == "english") return "en";
  throw HttpError(400, "Transcription in '" + requested.value_or("") +
                           "' is not available: only the English speech model is installed on this server");
}

std::string transcription_model_setting(const std::string& value) {
  std::string v = lower(value);
  if (v.rfind("whisper-", 0) == 0) v = v.substr(8);
  static const char* known[] = {"base", "small", "medium", "large", "turbo"};
  for (const char* k : known)
    if (v == k) return v;
  throw HttpError(422, "Unknown transcription model '" + value + "' (use base, small, medium, large or turbo)");
}

namespace {

// What the recogniser takes: a mixdown when there are several channels, a copy at its rate when the rate differs;
// mono audio at that rate is read as it is (`converted` stays empty, the answer is `audio` itself).
const AudioBuffer& recognizer_audio(const AudioBuffer& audio, AudioBuffer& converted) {
  if (audio.channels == 1 && audio.sample_rate == kRecognizerSampleRate) return audio;
  converted = audio.channels != 1 ? to_mono(audio) : AudioBuffer();
  const AudioBuffer& single = audio.channels != 1 ? converted : audio;
  if (single.sample_rate != kRecognizerSampleRate) converted = resample(single, kRecognizerSampleRate);
  return converted;
}

// Feeds the samples a block at a time, so that no copy of a long recording is made whole. A stop goes through
// as it is; other failures are the server's.
std::string decode_all(SpeechServices& services, std::unique_ptr<RecognitionStream> stream, const float* samples,
                       std::size_t count, std::stop_token stop) {
  constexpr std::size_t kBlock = std::size_t{kRecognizerSampleRate} * 2;
  std::string text;
  try {
    stream->stop_on(std::move(stop));
    std::vector<std::int16_t> block;
    for (std::size_t at = 0; at < count; at += kBlock) {
      const std::size_t n = std::min(kBlock, count - at);
      block.resize(n);
      std::transform(samples + at, samples + at + n, block.begin(), recognizer_sample);
      stream->feed(block.data(), n);
    }
    text = stream->finish();
  } catch (const RecognitionStopped&) {
    stream.reset();
    services.ctx.request_trim();
    throw;
  } catch (const RecognizerError& e) {
    throw HttpError(500, std::string("Transcription failed: ") + e.what());
  }
  // What a long recording's decoding took is given back to the system (the decoder of one may be freed as well).
  stream.reset();
  services.ctx.request_trim();
  return text;
}

std::unique_ptr<RecognitionStream> open_stream(SpeechRecognizer& recognizer, SpeechServices& services,
                                               const std::string& model, std::optional<std::chrono::milliseconds> wait) {
  try {
    const auto dir = services.transcription_model_dir(model);
    return wait ? recognizer.try_open(model, dir, *wait) : recognizer.open(model, dir);
  } catch (const RecognizerError& e) {
    throw HttpError(500, std::string("Transcription failed: ") + e.what());
  }
}

}  // namespace

std::string transcribe(SpeechServices& services, const AudioBuffer& audio, const std::string& stt_setting,
                       std::stop_token stop) {
  const std::string model = transcription_model_name(stt_setting);
  AudioBuffer converted;
  const AudioBuffer& input = recognizer_audio(audio, converted);
  return decode_all(services, open_stream(services.recognizer, services, model, std::nullopt), input.samples.data(),
                    input.samples.size(), std::move(stop));
}

std::string transcribe_take(SpeechServices& services, AudioBuffer& audio, const std::function<AudioBuffer()>& decode,
                            const std::string& stt_setting, const std::optional<std::string>& session_id,
                            bool dictation, std::uint64_t upload_bytes, std::stop_token stop) {
  const std::string model = transcription_model_name(stt_setting);
  std::shared_ptr<TranscriptionSession> session = session_id ? services.sessions.take(*session_id) : nullptr;
  const RecognitionTicket ticket{.dictation = dictation, .bytes = upload_bytes};
  // Whatever decodes it, the take holds its worker from here: counted in the bound like every caller that waits.
  RecognitionQueue::Place place(nullptr, [](RecognitionQueue*) {});
  RecognitionQueue::Hold hold(nullptr, [](RecognitionQueue*) {});
  std::unique_ptr<RecognitionStream> stream;
  // A decoder kept for takes, when one is free right now; else a place among the other recognitions.
  auto hold_decoder = [&] {
    if (dictation) stream = open_stream(services.take_recognizer, services, model, std::chrono::milliseconds(0));
    if (stream && !hold) hold = services.recognitions.hold_worker(ticket);
    if (!stream) {
      hold.reset();  // the place holds the worker now
      place = services.recognitions.enter(ticket, stop);
    }
  };
  if (session) hold = services.recognitions.hold_worker(ticket);
  else hold_decoder();
  audio = decode();
  AudioBuffer converted;
  const AudioBuffer& input = recognizer_audio(audio, converted);
  if (session) {
    std::vector<std::int16_t> pcm(input.samples.size());
    std::transform(input.samples.begin(), input.samples.end(), pcm.begin(), recognizer_sample);
    std::optional<std::string> text = session->model() == model ? session->finish(pcm, stop) : std::nullopt;
    session.reset();
    if (text) return std::move(*text);
    hold_decoder();
  }
  if (!stream) stream = open_stream(services.recognizer, services, model, std::nullopt);
  return decode_all(services, std::move(stream), input.samples.data(), input.samples.size(), std::move(stop));
}

std::string open_transcription_session(SpeechServices& services, const std::string& stt_setting) {
  return services.sessions.open(
      transcription_model_name(stt_setting), [&services](const std::string& model, std::chrono::milliseconds wait) {
        return open_stream(services.take_recognizer, services, model, wait);
      });
}

}  // namespace qm

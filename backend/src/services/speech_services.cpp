#include "speech_services.h"

#include <algorithm>
#include <cctype>
#include <map>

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
  return recognizer.loaded() == model_name || vocabulary_loaded() == model_name;
}

bool SpeechServices::unload(const std::string& model_name) {
  bool a = recognizer.unload(model_name);
  bool b = unload_vocabulary(model_name);
  return a || b;
}

namespace {

constexpr const char* kWebmRefusal =
    "Unsupported audio format: WebM/Matroska recordings cannot be read here; send WAV, FLAC, OGG (Vorbis or Opus) or "
    "MP3";

bool is_webm(const std::string& head) { return starts_with_bytes(head, {0x1A, 0x45, 0xDF, 0xA3}); }

template <typename Decode>
AudioBuffer decode_checked(Decode&& decode) {
  AudioBuffer audio;
  try {
    audio = decode();
  } catch (const AudioLimitError& e) {
    throw HttpError(400, e.what());
  } catch (const AudioError& e) {
    throw HttpError(400, std::string("Could not decode audio: ") + e.what());
  }
  if (audio.empty() || audio.frames() == 0 || audio.sample_rate <= 0) throw HttpError(400, "Audio file is empty or corrupt");
  return audio;
}

}  // namespace

AudioBuffer decode_upload(const std::string& bytes) {
  if (bytes.empty()) throw HttpError(400, "Audio file is empty or corrupt");
  // Browser recorders produce WebM (Matroska) when they cannot give WAV; no decoder for it is installed here.
  if (is_webm(bytes)) throw HttpError(400, kWebmRefusal);
  return decode_checked([&] { return decode_audio(bytes, kTranscriptionUploadLimits); });
}

AudioBuffer decode_upload_for_recognition(const std::string& bytes) {
  if (bytes.empty()) throw HttpError(400, "Audio file is empty or corrupt");
  if (is_webm(bytes)) throw HttpError(400, kWebmRefusal);
  return decode_checked([&] { return decode_mono_at(bytes, kRecognizerSampleRate, kTranscriptionUploadLimits); });
}

AudioBuffer decode_file_for_recognition(const std::filesystem::path& file) {
  // Peeked without blocking: whatever is not a regular file by now is refused by the decoder.
  if (int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
    struct stat st {};
    std::string head(4, '\0');
    bool webm = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, head.data(), 4, 0) == 4 && is_webm(head);
    ::close(fd);
    if (webm) throw HttpError(400, kWebmRefusal);
  }
  return decode_checked([&] { return decode_file_mono_at(file, kRecognizerSampleRate, kTranscriptionUploadLimits); });
}

RecognitionQueue::RecognitionQueue(int running, int waiting) : max_running_(running), max_waiting_(waiting) {}

int RecognitionQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

RecognitionQueue::Place RecognitionQueue::enter() {
  std::unique_lock lock(mu_);
  if (running_ >= max_running_) {
    if (waiting_ >= max_waiting_)
      throw HttpError(503, "The server is busy transcribing (" + std::to_string(running_ + waiting_) +
                               " transcriptions running or waiting); try again in a moment");
    ++waiting_;
    cv_.wait(lock, [&] { return running_ < max_running_; });
    --waiting_;
  }
  ++running_;
  return Place(this, [](RecognitionQueue* q) {
    {
      std::lock_guard l(q->mu_);
      --q->running_;
    }
    q->cv_.notify_one();
  });
}

std::string transcription_language(const std::optional<std::string>& requested) {
  std::string lang = requested.value_or("");
  std::transform(lang.begin(), lang.end(), lang.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lang.empty() || lang == "auto" || lang == "en" || lang.rfind("en-", 0) == 0 || lang == "english") return "en";
  throw HttpError(400, "Transcription in '" + requested.value_or("") +
                           "' is not available: only the English speech model is installed on this server");
}

std::string transcription_model_setting(const std::string& value) {
  std::string v = value;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v.rfind("whisper-", 0) == 0) v = v.substr(8);
  static const char* known[] = {"base", "small", "medium", "large", "turbo"};
  for (const char* k : known)
    if (v == k) return v;
  throw HttpError(422, "Unknown transcription model '" + value + "' (use base, small, medium, large or turbo)");
}

std::string TranscriptionSessions::add(std::shared_ptr<TranscriptionSession> session) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  sweep_locked(now);
  while (sessions_.size() >= kMaxSessions && !sessions_.empty()) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second->touched < oldest->second->touched) oldest = it;
    sessions_.erase(oldest);
  }
  session->touched = now;
  std::string id = new_id();
  sessions_[id] = std::move(session);
  return id;
}

std::shared_ptr<TranscriptionSession> TranscriptionSessions::find(const std::string& id) {
  std::lock_guard lock(mu_);
  sweep_locked(std::chrono::steady_clock::now());
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<TranscriptionSession> TranscriptionSessions::take(const std::string& id) {
  std::lock_guard lock(mu_);
  sweep_locked(std::chrono::steady_clock::now());
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

// `touched` is written under the session's own lock by the request that feeds it; a session in use is not idle,
// and a stale reading only delays the sweep.
void TranscriptionSessions::sweep_locked(std::chrono::steady_clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    std::unique_lock busy(it->second->mu, std::try_to_lock);
    if (busy && now - it->second->touched > kIdleLimit)
      it = sessions_.erase(it);
    else
      ++it;
  }
}

namespace {

std::vector<std::int16_t> recognizer_input(const AudioBuffer& audio) {
  // Only what the recogniser needs is made: a mixdown when there are several channels, a copy at its rate when the
  // rate differs; mono audio at that rate is read as it is.
  std::optional<AudioBuffer> mono;
  if (audio.channels != 1) mono = to_mono(audio);
  const AudioBuffer& single = mono ? *mono : audio;
  std::optional<AudioBuffer> converted;
  if (single.sample_rate != kRecognizerSampleRate) {
    converted = resample(single, kRecognizerSampleRate);
    mono.reset();
  }
  const AudioBuffer& input = converted ? *converted : single;
  std::vector<std::int16_t> pcm(input.samples.size());
  std::transform(input.samples.begin(), input.samples.end(), pcm.begin(), recognizer_sample);
  return pcm;
}

// The session's text when its samples begin the take; nothing when the take has to be decoded anew.
std::optional<std::string> finish_session(TranscriptionSession& session, const std::string& model,
                                          const std::vector<std::int16_t>& pcm) {
  std::lock_guard lock(session.mu);
  // The decoder goes back whatever happens: the session ends here.
  std::unique_ptr<RecognitionStream> stream = std::move(session.stream);
  if (!stream || session.model != model || session.samples.size() > pcm.size() ||
      !std::equal(session.samples.begin(), session.samples.end(), pcm.begin()))
    return std::nullopt;
  try {
    stream->feed(pcm.data() + session.samples.size(), pcm.size() - session.samples.size());
    return stream->finish();
  } catch (const RecognizerError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string transcribe(SpeechServices& services, const AudioBuffer& audio, const std::string& stt_setting,
                       const std::shared_ptr<TranscriptionSession>& session) {
  std::vector<std::int16_t> pcm = recognizer_input(audio);
  std::string model = transcription_model_name(stt_setting);
  if (session) {
    if (auto text = finish_session(*session, model, pcm)) return *text;
  }
  try {
    auto stream = services.recognizer.open(model, services.transcription_model_dir(model));
    stream->feed(pcm.data(), pcm.size());
    return stream->finish();
  } catch (const RecognizerError& e) {
    throw HttpError(500, std::string("Transcription failed: ") + e.what());
  }
}

std::string open_transcription_session(SpeechServices& services, const std::string& stt_setting) {
  auto session = std::make_shared<TranscriptionSession>();
  session->model = transcription_model_name(stt_setting);
  try {
    session->stream = services.recognizer.open(session->model, services.transcription_model_dir(session->model));
  } catch (const RecognizerError& e) {
    throw HttpError(500, std::string("Transcription failed: ") + e.what());
  }
  return services.sessions.add(std::move(session));
}

std::size_t append_transcription_audio(SpeechServices& services, const std::string& id, long long offset,
                                       const std::string& pcm_bytes) {
  auto session = services.sessions.find(id);
  if (!session) throw HttpError(404, "Transcription session not found");
  if (pcm_bytes.size() % 2 != 0) throw HttpError(400, "Audio must be whole 16-bit samples");
  std::lock_guard lock(session->mu);
  session->touched = std::chrono::steady_clock::now();
  if (offset < 0 || static_cast<std::size_t>(offset) != session->samples.size())
    throw HttpError(409, "Audio offset " + std::to_string(offset) + " does not follow the " +
                             std::to_string(session->samples.size()) + " samples received");
  const std::size_t count = pcm_bytes.size() / 2;
  if (session->samples.size() + count > TranscriptionSessions::kMaxSamples)
    throw HttpError(413, "The take is longer than a transcription session takes");
  const std::size_t at = session->samples.size();
  session->samples.resize(at + count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto lo = static_cast<unsigned char>(pcm_bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(pcm_bytes[2 * i + 1]);
    session->samples[at + i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  if (session->stream) {
    try {
      session->stream->feed(session->samples.data() + at, count);
    } catch (const RecognizerError&) {
      // The capture made from the take decodes its file instead.
      session->stream.reset();
    }
  }
  return session->samples.size();
}

}  // namespace qm

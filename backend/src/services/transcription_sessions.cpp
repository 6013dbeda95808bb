#include "transcription_sessions.h"

#include <algorithm>

#include "http_wire.h"
#include "ids_time.h"

namespace qm {

namespace {

// The decoder is fed at most this much at a time (half a second of audio, a tenth of a second or so to decode),
// so ending a session never waits long for the slice in hand.
constexpr std::size_t kFeedSlice = kRecognizerSampleRate / 2;
// How often the timer looks for sessions left alone while there are any; with none it sleeps until one opens.
constexpr std::chrono::milliseconds kReapEvery{500};

using Clock = std::chrono::steady_clock;

}  // namespace

TranscriptionSession::TranscriptionSession(std::string model, std::unique_ptr<RecognitionStream> stream)
    : model_(std::move(model)), stream_(std::move(stream)), touched_(Clock::now()) {
  if (stream_) worker_ = std::thread([this] { decode_loop(); });
}

TranscriptionSession::~TranscriptionSession() {
  close();
  if (worker_.joinable()) worker_.join();
}

std::size_t TranscriptionSession::append(long long offset, const std::string& pcm_bytes, std::size_t max_samples) {
  if (pcm_bytes.size() % 2 != 0) throw HttpError(400, "Audio must be whole 16-bit samples");
  const std::size_t count = pcm_bytes.size() / 2;
  std::vector<std::int16_t> piece(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto lo = static_cast<unsigned char>(pcm_bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(pcm_bytes[2 * i + 1]);
    piece[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  std::lock_guard lock(mu_);
  if (ended_ || sealed_) throw HttpError(404, "Transcription session not found");
  touched_ = Clock::now();
  if (offset < 0 || static_cast<std::size_t>(offset) != samples_.size())
    throw HttpError(409, "Audio offset " + std::to_string(offset) + " does not follow the " +
                             std::to_string(samples_.size()) + " samples received");
  if (samples_.size() + count > max_samples) throw HttpError(413, "The take is longer than a transcription session takes");
  samples_.insert(samples_.end(), piece.begin(), piece.end());
  if (count > 0) changed_.notify_all();
  return samples_.size();
}

// The samples are copied out a slice at a time: appends may grow (and move) the vector while the decoder works.
void TranscriptionSession::decode_loop() {
  std::unique_lock lock(mu_);
  std::vector<std::int16_t> slice;
  slice.reserve(kFeedSlice);
  for (;;) {
    changed_.wait(lock, [&] { return ended_ || (stream_ && decoded_ < samples_.size()); });
    if (ended_) return;
    const std::size_t n = std::min(kFeedSlice, samples_.size() - decoded_);
    const auto from = samples_.begin() + static_cast<std::ptrdiff_t>(decoded_);
    slice.assign(from, from + static_cast<std::ptrdiff_t>(n));
    feeding_ = true;
    lock.unlock();
    bool failed = false;
    try {
      stream_->feed(slice.data(), n);
    } catch (const RecognizerError&) {
      failed = true;
    }
    lock.lock();
    feeding_ = false;
    decoded_ += n;
    // The capture made from the take decodes its file instead.
    if (failed) stream_.reset();
    changed_.notify_all();
  }
}

void TranscriptionSession::stop_locked(std::unique_lock<std::mutex>& lock) {
  ended_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !feeding_; });
}

std::optional<std::string> TranscriptionSession::finish(const std::vector<std::int16_t>& pcm, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (ended_) return std::nullopt;
  sealed_ = true;
  const bool begins = stream_ && samples_.size() <= pcm.size() && std::equal(samples_.begin(), samples_.end(), pcm.begin());
  bool stopped = false;
  if (begins)
    stopped = !changed_.wait(lock, stop, [&] { return !stream_ || (!feeding_ && decoded_ == samples_.size()); });
  // Stopped while the background slice is decoded: it ends with that slice, and its decoder goes back.
  stop_locked(lock);
  std::unique_ptr<RecognitionStream> stream = std::move(stream_);
  const std::size_t heard = samples_.size();
  lock.unlock();
  if (stopped) throw RecognitionStopped();
  if (!begins || !stream) return std::nullopt;
  try {
    stream->stop_on(std::move(stop));
    stream->feed(pcm.data() + heard, pcm.size() - heard);
    return stream->finish();
  } catch (const RecognitionStopped&) {
    throw;
  } catch (const RecognizerError&) {
    return std::nullopt;
  }
}

void TranscriptionSession::close() {
  std::unique_ptr<RecognitionStream> stream;
  {
    std::unique_lock lock(mu_);
    stop_locked(lock);
    stream = std::move(stream_);
  }
  // The decoder goes back to the recogniser here, outside the session's lock.
}

Clock::time_point TranscriptionSession::touched() const {
  std::lock_guard lock(mu_);
  return touched_;
}

std::size_t TranscriptionSession::samples() const {
  std::lock_guard lock(mu_);
  return samples_.size();
}

std::size_t TranscriptionSession::decoded() const {
  std::lock_guard lock(mu_);
  return decoded_;
}

TranscriptionSessions::TranscriptionSessions(Limits limits) : limits_(limits) {
  reaper_ = std::thread([this] { reap_loop(); });
}

TranscriptionSessions::~TranscriptionSessions() {
  std::map<std::string, std::shared_ptr<TranscriptionSession>> doomed;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    doomed.swap(sessions_);
  }
  stop_cv_.notify_all();
  reaper_.join();
  for (auto& [id, session] : doomed) session->close();
}

std::string TranscriptionSessions::open(const std::string& model, const DecoderSource& source) {
  std::shared_ptr<TranscriptionSession> evicted;
  {
    std::lock_guard lock(mu_);
    if (sessions_.size() + opening_ >= limits_.max_sessions) {
      // The place of the session left alone longest, when that one is no longer being fed.
      auto oldest = sessions_.end();
      Clock::time_point oldest_touch{};
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        const auto t = it->second->touched();
        if (oldest == sessions_.end() || t < oldest_touch) {
          oldest = it;
          oldest_touch = t;
        }
      }
      if (oldest == sessions_.end() || Clock::now() - oldest_touch < limits_.evict_after)
        throw SessionsBusy("Dictation is busy: " + std::to_string(limits_.max_sessions) +
                           " takes are being transcribed as they are recorded; try again in a moment");
      evicted = std::move(oldest->second);
      sessions_.erase(oldest);
    }
    ++opening_;
  }
  // Ended outside the lock: its decoder comes back once the slice in hand is decoded.
  if (evicted) evicted->close();
  evicted.reset();

  // The place counted while opening is given back when opening fails, or in the same step that the session takes
  // its place in the map: counted in both for a moment, it made a take opened beside it be told the server is busy.
  struct Release {
    TranscriptionSessions& owner;
    bool placed = false;
    ~Release() {
      if (placed) return;
      std::lock_guard lock(owner.mu_);
      --owner.opening_;
    }
  } release{*this};
  std::unique_ptr<RecognitionStream> stream = source(model, limits_.decoder_wait);
  if (!stream) throw SessionsBusy("Dictation is busy: no speech decoder came free; try again in a moment");
  auto session = std::make_shared<TranscriptionSession>(model, std::move(stream));
  std::string id = new_id();
  bool first;
  {
    std::lock_guard lock(mu_);
    first = sessions_.empty();
    sessions_[id] = std::move(session);
    --opening_;
    release.placed = true;
  }
  if (first) stop_cv_.notify_all();  // the timer sleeps while there is no session
  return id;
}

std::size_t TranscriptionSessions::append(const std::string& id, long long offset, const std::string& pcm_bytes) {
  std::shared_ptr<TranscriptionSession> session;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) session = it->second;
  }
  if (!session) throw HttpError(404, "Transcription session not found");
  return session->append(offset, pcm_bytes, limits_.max_samples);
}

std::shared_ptr<TranscriptionSession> TranscriptionSessions::take(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

bool TranscriptionSessions::close(const std::string& id) {
  auto session = take(id);
  if (!session) return false;
  session->close();
  return true;
}

std::size_t TranscriptionSessions::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::vector<std::shared_ptr<TranscriptionSession>> TranscriptionSessions::take_idle_locked(Clock::time_point now) {
  std::vector<std::shared_ptr<TranscriptionSession>> idle;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second->touched() > limits_.idle_limit) {
      idle.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return idle;
}

// Sessions are removed under the lock and ended outside it: ending one waits for its decoding thread, and a
// request may still hold it (its appends are refused from then on).
void TranscriptionSessions::reap_loop() {
  const auto every = std::min<std::chrono::milliseconds>(kReapEvery, limits_.idle_limit / 4 + std::chrono::milliseconds(1));
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // No session, nothing to time: asleep until one opens (a dictation app at rest opens none for hours).
    stop_cv_.wait(lock, [&] { return stopping_ || !sessions_.empty(); });
    if (stopping_) break;
    stop_cv_.wait_for(lock, every, [&] { return stopping_; });
    if (stopping_) break;
    auto idle = take_idle_locked(Clock::now());
    if (idle.empty()) continue;
    lock.unlock();
    for (auto& session : idle) session->close();
    idle.clear();
    lock.lock();
  }
}

}  // namespace qm

/*
 * Keeps named microphone takes in one shared map. begin_take puts a fresh take in the name's slot
 * and opens the device, the device's callbacks append samples under the take's own lock, and
 * read_take swaps them out. A stream is moved out under that lock and destroyed only after the
 * lock is released. The recording flag is set before the device opens, so an end that arrives
 * mid-open can be told apart from a running take.
 */
#include "audio/microphone_take.h"

#include <thread>
#include <utility>

namespace quillmar::microphone {
namespace {

// Copies the pointer out under the map lock, so the take stays alive even if it is replaced
// afterwards.
std::shared_ptr<Take> find(MicrophoneState& state, const std::string& name) {
  std::lock_guard lock(state.mu);
  auto it = state.takes.find(name);
  return it == state.takes.end() ? nullptr : it->second;
}

// Closes the device outside every lock of the take: closing waits for the device's thread, which may be waiting
// for the take's lock to hand over samples.
void close_device(Take& take) {
  std::unique_ptr<platform::MicrophoneStream> stream;
  {
    std::lock_guard lock(take.mu);
    stream = std::move(take.stream);
    take.recording = false;
  }
  stream.reset();
}

// A take whose reader has gone (its page was reloaded or closed) must not keep the microphone open.
void watch_reader(std::weak_ptr<Take> weak, std::chrono::milliseconds limit) {
  for (;;) {
    // Checks four times per limit, so an unread take closes within about one and a quarter limits;
    // with a 2000 ms limit the checks come every 500 ms.
    std::this_thread::sleep_for(limit / 4);
    auto take = weak.lock();
    if (!take) return;
    {
      std::lock_guard lock(take->mu);
      if (!take->stream) return;
      if (std::chrono::steady_clock::now() - take->last_read < limit) continue;
    }
    close_device(*take);
    return;
  }
}

}  // namespace

std::shared_ptr<MicrophoneState> new_microphone_state() { return std::make_shared<MicrophoneState>(); }

Result<void> begin_take(MicrophoneState& state, platform::AudioHost& host, const std::string& name,
                        std::uint32_t sample_rate, std::optional<std::chrono::milliseconds> reader_limit) {
  auto take = std::make_shared<Take>();
  take->sample_rate = sample_rate;
  std::shared_ptr<Take> earlier;
  {
    std::lock_guard lock(state.mu);
    auto& slot = state.takes[name];
    // The slot now holds the new take; the earlier one is closed only after the map lock is
    // released.
    earlier = std::exchange(slot, take);
  }
  if (earlier) close_device(*earlier);

  std::weak_ptr<Take> weak = take;
  platform::MicrophoneCallbacks callbacks;
  // The callbacks hold only weak pointers, so the device never keeps its own take alive.
  callbacks.on_samples = [weak](const std::int16_t* samples, std::size_t count) {
    auto t = weak.lock();
    if (!t) return;
    std::lock_guard lock(t->mu);
    t->samples.insert(t->samples.end(), samples, samples + count);
    t->total += count;
  };
  callbacks.on_failed = [weak](const std::string& error) {
    auto t = weak.lock();
    if (!t) return;
    std::lock_guard lock(t->mu);
    if (!t->recording) return;  // ended on purpose: not a failure
    t->recording = false;
    t->error = error;
  };
  {
    std::lock_guard lock(take->mu);
    // Set before opening so that an end_take or a replacement during the open, which clears it, is
    // seen at the check below.
    take->recording = true;
  }
  auto stream = host.open_default_microphone(sample_rate, std::move(callbacks));
  std::unique_lock lock(take->mu);
  if (!stream) {
    take->recording = false;
    take->error = stream.message();
    return stream.error();
  }
  take->last_read = std::chrono::steady_clock::now();
  if (take->recording) {
    take->stream = std::move(*stream);
    lock.unlock();
    // The detached watcher holds only a weak pointer and stops once the take is gone or closed.
    if (reader_limit) std::thread(watch_reader, weak, *reader_limit).detach();
    return {};
  }
  // Ended (or replaced) while the device was opening: it closes again at once.
  lock.unlock();
  (*stream).reset();
  return {};
}

bool take_recording(MicrophoneState& state, const std::string& name) {
  auto take = find(state, name);
  if (!take) return false;
  std::lock_guard lock(take->mu);
  return take->recording;
}

TakeStage take_stage(MicrophoneState& state, const std::string& name) {
  auto take = find(state, name);
  if (!take) return TakeStage::None;
  std::lock_guard lock(take->mu);
  if (take->recording) return TakeStage::Recording;
  // An ended take counts as Read once every sample has been swapped out, and as Unread while any
  // remain.
  return take->samples.empty() ? TakeStage::Read : TakeStage::Unread;
}

void end_take(MicrophoneState& state, const std::string& name, std::chrono::milliseconds tail) {
  auto take = find(state, name);
  if (!take) return;
  {
    std::lock_guard lock(take->mu);
    // No stream means the device is still opening or already closed; clearing the flag here makes
    // begin_take close a device that is still opening.
    if (!take->stream) {
      take->recording = false;
      return;
    }
  }
  if (tail.count() > 0) std::this_thread::sleep_for(tail);
  close_device(*take);
}

Result<TakePiece> read_take(MicrophoneState& state, const std::string& name) {
  auto take = find(state, name);
  if (!take) return Error{"No microphone take is recording."};
  TakePiece piece;
  std::lock_guard lock(take->mu);
  // Swapping hands over every sample since the previous read and leaves the take's buffer empty.
  piece.samples.swap(take->samples);
  take->last_read = std::chrono::steady_clock::now();
  piece.sample_rate = take->sample_rate;
  piece.total = take->total;
  piece.recording = take->recording;
  piece.error = take->error;
  return piece;
}

}  // namespace quillmar::microphone

/*
 * Lists output devices with ids derived from their names, and plays a decoded WAV clip on the
 * requested devices one after another. For each device, play_to_device resamples and remaps the
 * clip to the device's default configuration. It then hands the clip to a stream whose real-time
 * callback copies samples out of a PlayShared, and it polls that shared position until the clip is
 * consumed, a stop is seen or the device stalls. Stops work through a shared generation counter:
 * stop_all_playback advances it, and each playback holds a StopToken with the value it expects, so
 * any later advance silences that playback.
 */
#include "audio/audio_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/args.h"
#include "audio/decode.h"
#include "audio/device_id.h"

namespace quillmar::audio_output {
namespace {

using platform::SampleFormat;

void log(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The prepared list of one device is held in memory as floats: refuse sizes that cannot sensibly be held
// (a file claiming 1 Hz played on a 48 kHz device grows 48000 times).
constexpr std::uint64_t kMaxPreparedSamples = 1ull << 30;

// Returned both when the stream reports an error and when it stalls, so both cases give the caller
// the same message.
constexpr const char* kDeviceStoppedText = "Failed to play stream: the device stopped taking samples";

// Ids as a list in the debug form: ["a", "b"], quotes, backslashes and control characters escaped.
std::string debug_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The separator goes before every id but the first, so an empty list gives "[]".
    if (i) out += ", ";
    out += app::quoted(ids[i]);
  }
  return out + "]";
}

// What the stream's thread and the waiting thread share for one device's playback.
struct PlayShared {
  std::mutex mu;                   // guards samples (read once by the waiting thread for its length)
  std::vector<float> samples;      // play_buffer: complete before the stream starts
  // Counts samples, not frames: on a stereo device it advances by two for each frame.
  std::atomic<std::uint64_t> position{0};  // play_position: only the stream's thread writes it
  std::atomic<bool> failed{false};         // the device layer gave the stream up (a removed device)
};

// The silent value of each slot type; unsigned 16-bit puts zero at the middle of its range, 32768.
template <class T>
T silence();
template <>
float silence<float>() { return 0.0f; }
template <>
std::int16_t silence<std::int16_t>() { return 0; }
template <>
std::uint16_t silence<std::uint16_t>() { return 32768; }

// Floats pass through unchanged, so values outside -1..1 reach a float device unclipped.
template <class T>
T convert(float s);
template <>
float convert<float>(float s) { return s; }
template <>
std::int16_t convert<std::int16_t>(float s) { return to_i16_sample(s); }
template <>
std::uint16_t convert<std::uint16_t>(float s) { return to_u16_sample(s); }

// Runs on the device's real-time thread: no allocation, one lock that only the single length read contends.
template <class T>
void fill_output_buffer(T* slots, std::size_t count, PlayShared& shared, const StopToken& stop) {
  // After a stop the whole buffer is filled with silence and position is left where it was.
  if (stop.stopped()) {
    std::fill(slots, slots + count, silence<T>());
    return;
  }
  std::uint64_t index = shared.position.load(std::memory_order_relaxed);
  // The lock is held across the copy; the only other holder is play_to_device's single length read
  // after the stream starts.
  std::lock_guard lock(shared.mu);
  const std::uint64_t end = shared.samples.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Past the end the slots get silence and index stops advancing, so position rests at end. E.g.
    // with 100 samples left and count 256, 100 are copied, 156 are silent, and position ends at
    // end.
    if (index < end) slots[i] = convert<T>(shared.samples[index++]);
    else slots[i] = silence<T>();
  }
  shared.position.store(index, std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<AudioOutputState> new_audio_output_state() { return std::make_shared<AudioOutputState>(); }

nlohmann::json to_json(const std::vector<OutputDeviceInfo>& devices) {
  auto out = nlohmann::json::array();
  for (const auto& d : devices) out.push_back({{"id", d.id}, {"name", d.name}, {"is_default", d.is_default}});
  return out;
}

Result<std::vector<OutputDeviceInfo>> list_output_devices(platform::AudioHost& host, platform::TextService& text) {
  auto devices = host.output_devices();
  if (!devices) return Error{"Failed to enumerate output devices: " + devices.message()};
  // Without a default device, every entry keeps is_default false.
  auto default_device = host.default_output_device();
  std::vector<OutputDeviceInfo> out;
  for (const auto& device : *devices) {
    auto name = device->name();
    // One device whose name cannot be read fails the whole listing.
    if (!name) return Error{"Failed to get device name: " + name.message()};
    OutputDeviceInfo info{device_id_for_name(text, *name), *name, false};
    if (default_device) {
      auto default_name = default_device->name();
      // The default flag compares names, so every device sharing the default's name is marked. An
      // unreadable default name compares as the empty string.
      info.is_default = (default_name ? *default_name : std::string()) == *name;
    }
    out.push_back(std::move(info));
  }
  return out;
}

// A device whose name cannot be read is never matched. Ids come from device_id_for_name, as in the
// listing, so an id from list_output_devices selects the same device.
platform::OutputDevicePtr match_output_device(platform::OutputDevicePtr device, platform::TextService& text,
                                              const std::vector<std::string>& requested_ids) {
  auto name = device->name();
  if (!name) return nullptr;
  const std::string id = device_id_for_name(text, *name);
  log("Found device: " + *name + " (id: " + id + ")");
  for (const auto& wanted : requested_ids) {
    if (wanted == id) {
      log("  -> Matched! Will play to this device");
      return device;
    }
  }
  return nullptr;
}

void stop_all_playback(AudioOutputState& state) {
  log("stop_all_playback: Setting stop flag");
  // Every StopToken holding the old value now reports stopped, and a playback that begins later
  // loads the new value.
  state.stop_generation->fetch_add(1);
  log("stop_all_playback: Stop flag set - active streams will output silence");
}

// Output frame j copies input frame floor(j / ratio). E.g. 44100 to 48000 Hz gives a ratio of
// about 1.088: 1000 input frames become 1088, and output frame 10 takes input frame 9. A trailing
// partial input frame is dropped, and channels and from_rate must be nonzero (play_to_device
// checks both).
std::vector<float> resample_nearest(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t from_rate,
                                    std::uint32_t to_rate) {
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  const std::size_t in_frames = samples.size() / channels;
  const auto out_frames = static_cast<std::size_t>(static_cast<double>(in_frames) * ratio);
  std::vector<float> out(out_frames * channels, 0.0f);
  for (std::size_t j = 0; j < out_frames; ++j) {
    const auto s = static_cast<std::size_t>(static_cast<double>(j) / ratio);
    // Guards against floating-point rounding that lands past the last input frame; such a frame
    // keeps its zero fill.
    if (s >= in_frames) continue;  // stays silent
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(s * channels), channels,
                out.begin() + static_cast<std::ptrdiff_t>(j * channels));
  }
  return out;
}

// E.g. mono to stereo copies each sample into both slots, and 6 channels to 2 keeps the first two
// of each frame. from_channels must be nonzero.
std::vector<float> map_channels(const std::vector<float>& samples, std::uint16_t from_channels,
                                std::uint16_t to_channels) {
  // Equal counts return an unchanged copy.
  if (from_channels == to_channels) return samples;
  const std::size_t frames = samples.size() / from_channels;
  std::vector<float> out;
  out.reserve(frames * to_channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::uint16_t c = 0; c < to_channels; ++c)
      out.push_back(samples[f * from_channels + std::min<std::size_t>(c, from_channels - 1u)]);
  return out;
}

// NaN becomes 0. The clamp maps 1.0 to 32767 and -1.0 to -32767, and the cast truncates toward
// zero, so 0.5 gives 16383.
std::int16_t to_i16_sample(float s) {
  if (std::isnan(s)) return 0;
  const float v = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);
}

std::uint16_t to_u16_sample(float s) {
  if (std::isnan(s)) return 0;
  const float v = std::clamp((s + 1.0f) * 32767.5f, 0.0f, 65535.0f);
  return static_cast<std::uint16_t>(v);
}

Result<void> play_to_device(platform::OutputDevice& device, std::vector<float> samples, std::uint32_t sample_rate,
                            std::uint16_t channels, const StopToken& stop, const PlaybackTimings& timings) {
  auto name = device.name();
  log("play_to_device: Starting playback to device: " + (name ? *name : std::string("unknown")));
  log("play_to_device: Input - " + std::to_string(samples.size()) + " samples, " + std::to_string(sample_rate) +
      "Hz, " + std::to_string(channels) + " channels");
  // The device keeps its default configuration; the clip is converted to match it.
  auto config = device.default_output_config();
  if (!config) return Error{"Failed to get default config: " + config.message()};
  log("play_to_device: Device config - " + std::to_string(config->sample_rate) + "Hz, " +
      std::to_string(config->channels) + " channels, format: " + platform::sample_format_name(config->format));
  // Zero rates or channel counts cannot be prepared (both divide); the decoder never yields them.
  if (sample_rate == 0 || channels == 0 || config->sample_rate == 0 || config->channels == 0)
    return Error{"Failed to get default config: zero sample rate or channel count"};

  const double ratio = static_cast<double>(config->sample_rate) / sample_rate;
  // Checked before any conversion, as frames × ratio × the larger channel count, which covers both
  // the resampled clip and the mapped one. E.g. a 1 Hz mono clip of 30000 frames on a 48 kHz
  // stereo device gives 30000 × 48000 × 2 = 2.88e9, above 2^30 ≈ 1.07e9, so it is refused.
  const double prepared = static_cast<double>(samples.size() / channels) * ratio *
                          std::max(channels, config->channels);
  if (prepared > static_cast<double>(kMaxPreparedSamples))
    return Error{"Failed to build stream: the clip is too long to prepare for this device"};

  if (config->sample_rate == sample_rate) {
    log("play_to_device: No resampling needed");
  } else {
    log("play_to_device: Resampling from " + std::to_string(sample_rate) + "Hz to " +
        std::to_string(config->sample_rate) + "Hz");
    const std::size_t before = samples.size();
    samples = resample_nearest(samples, channels, sample_rate, config->sample_rate);
    log("play_to_device: Resampled " + std::to_string(before) + " samples to " + std::to_string(samples.size()) +
        " samples");
  }
  log("play_to_device: Interleaving channels from " + std::to_string(channels) + " to " +
      std::to_string(config->channels) + " channels");
  // Owned jointly by this function and both stream callbacks, so it stays alive for as long as the
  // stream may still call them.
  auto shared = std::make_shared<PlayShared>();
  shared->samples = map_channels(samples, channels, config->channels);
  // Frees the intermediate copy; from here on only shared->samples holds the clip.
  samples = {};
  log("play_to_device: Interleaved to " + std::to_string(shared->samples.size()) + " samples");

  platform::FillCallback fill;
  // Each supported format gets a callback built for its slot type; any other format fails before a
  // stream is built.
  switch (config->format) {
    case SampleFormat::F32:
      fill = [shared, stop](void* slots, std::size_t n) { fill_output_buffer(static_cast<float*>(slots), n, *shared, stop); };
      break;
    case SampleFormat::I16:
      fill = [shared, stop](void* slots, std::size_t n) {
        fill_output_buffer(static_cast<std::int16_t*>(slots), n, *shared, stop);
      };
      break;
    case SampleFormat::U16:
      fill = [shared, stop](void* slots, std::size_t n) {
        fill_output_buffer(static_cast<std::uint16_t*>(slots), n, *shared, stop);
      };
      break;
    default:
      return Error{"Unsupported sample format"};
  }
  // The error callback only logs and marks the stream failed; the waiting loop below turns that
  // mark into an error.
  auto stream = device.build_output_stream(*config, std::move(fill), [shared](const std::string& error) {
    log("Playback error: " + error);
    shared->failed.store(true, std::memory_order_relaxed);
  });
  if (!stream) return Error{"Failed to build stream: " + stream.message()};

  log("play_to_device: Starting stream playback...");
  if (auto played = (*stream)->play(); !played) {
    log("play_to_device: Failed to play stream: " + played.message());
    stream->reset();
    return Error{"Failed to play stream: " + played.message()};
  }
  log("play_to_device: Stream started successfully");
  // The length is read once, under the lock, after the stream has started; the callback only reads
  // samples, so the length stays fixed.
  std::uint64_t end;
  {
    std::lock_guard lock(shared->mu);
    end = shared->samples.size();
  }

  // The clock restarts whenever position moves, so only stall_limit without progress ends
  // playback. With the defaults, the loop polls every 10 ms and gives up after 5000 ms of no
  // movement.
  std::uint64_t last_position = 0;
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    const std::uint64_t position = shared->position.load(std::memory_order_relaxed);
    // A stop ends the loop with success, not an error, and the drain below is skipped.
    if (position >= end || stop.stopped()) break;
    const auto now = std::chrono::steady_clock::now();
    if (position != last_position) {
      last_position = position;
      last_progress = now;
    }
    // A failed stream never asks for samples again: waiting out the stall limit would only delay the same answer.
    if (shared->failed.load(std::memory_order_relaxed) || now - last_progress >= timings.stall_limit) {
      stream->reset();
      return Error{std::string(kDeviceStoppedText)};
    }
    std::this_thread::sleep_for(timings.poll);
  }
  // The last samples handed over are still in the device's buffer: let them play out unless stopped, in which
  // case closing the stream drops them and the device falls silent at once.
  if (!stop.stopped()) (*stream)->drain([&stop] { return stop.stopped(); }, timings.drain_limit);
  stream->reset();
  log("play_to_device: Function completed successfully");
  return {};
}

Result<void> play_audio_to_devices(AudioOutputState& state, platform::AudioHost& host, platform::TextService& text,
                                   const std::vector<std::uint8_t>& audio_data,
                                   const std::vector<std::string>& device_ids, const PlaybackTimings& timings) {
  // Taken before anything else: a stop that arrives while the clip is being decoded ends this playback.
  const std::uint64_t begun_at = state.stop_generation->load();

  log("play_audio_to_devices called with " + std::to_string(audio_data.size()) + " bytes, " +
      std::to_string(device_ids.size()) + " device IDs");
  log("Requested device IDs: " + debug_list(device_ids));
  log("Decoding audio data...");
  // Decoded once; play_to_device takes its samples by value, so each device gets its own copy.
  auto decoded = decode_wav(audio_data);
  if (!decoded) return decoded.error();
  log("Audio decoded: " + std::to_string(decoded->samples.size()) + " samples, " +
      std::to_string(decoded->sample_rate) + "Hz, " + std::to_string(decoded->channels) + " channels");

  log("Enumerating output devices...");
  auto devices = host.output_devices();
  if (!devices) return Error{"Failed to enumerate devices: " + devices.message()};
  std::vector<platform::OutputDevicePtr> selected;
  for (auto& device : *devices)
    if (auto kept = match_output_device(device, text, device_ids)) selected.push_back(std::move(kept));
  // Returning here comes before the exchange below, so earlier playbacks keep playing.
  if (selected.empty()) {
    log("ERROR: No matching devices found");
    return Error{"No matching devices found"};
  }
  log("Playing to " + std::to_string(selected.size()) + " device(s)");

  // This playback's own stop of whatever played before it. When a stop came in since it began, the exchange
  // fails and this playback stays stopped: the stop is never erased.
  log("stop_all_playback: Setting stop flag");
  std::uint64_t expected = begun_at;
  StopToken token{state.stop_generation, begun_at};
  // E.g. with begun_at 4: if the generation is still 4 it becomes 5, earlier playbacks stop and
  // the token expects 5. If a stop already made it 5, the exchange fails, token.mine stays 4 and
  // the token reports stopped at once.
  if (state.stop_generation->compare_exchange_strong(expected, begun_at + 1)) token.mine = begun_at + 1;
  log("stop_all_playback: Stop flag set - active streams will output silence");

  const std::size_t count = selected.size();
  // Each device blocks until it is done. The first failure returns, and the devices after it are
  // not tried.
  for (std::size_t i = 0; i < count; ++i) {
    auto name = selected[i]->name();
    const std::string shown = name ? *name : std::string("unknown");
    log("Playing to device " + std::to_string(i + 1) + "/" + std::to_string(count) + ": " + shown);
    // Once stopped, each remaining device still builds and starts a stream, which fills silence
    // and returns at the first loop check.
    auto played = play_to_device(*selected[i], decoded->samples, decoded->sample_rate, decoded->channels, token, timings);
    if (!played) return Error{"Failed to play to device " + shown + ": " + played.message()};
    log("Successfully started playback on device: " + shown);
  }
  log("play_audio_to_devices completed successfully");
  return {};
}

}  // namespace quillmar::audio_output

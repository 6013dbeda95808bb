#include "audio_io.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace qm {

namespace {

struct MemoryFile {
  const std::string* in = nullptr;
  std::string* out = nullptr;
  sf_count_t pos = 0;

  sf_count_t size() const { return static_cast<sf_count_t>(in ? in->size() : out->size()); }
};

sf_count_t vio_get_filelen(void* user) { return static_cast<MemoryFile*>(user)->size(); }

sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  sf_count_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size() : 0;
  sf_count_t next = base + offset;
  if (next < 0) return -1;
  f->pos = next;
  return f->pos;
}

sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  if (!f->in) return 0;
  sf_count_t avail = std::max<sf_count_t>(0, f->size() - f->pos);
  sf_count_t n = std::min(count, avail);
  if (n > 0) std::memcpy(ptr, f->in->data() + f->pos, static_cast<size_t>(n));
  f->pos += n;
  return n;
}

sf_count_t vio_write(const void* ptr, sf_count_t count, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  if (!f->out) return 0;
  size_t end = static_cast<size_t>(f->pos + count);
  if (f->out->size() < end) f->out->resize(end);
  std::memcpy(f->out->data() + f->pos, ptr, static_cast<size_t>(count));
  f->pos += count;
  return count;
}

sf_count_t vio_tell(void* user) { return static_cast<MemoryFile*>(user)->pos; }

SF_VIRTUAL_IO virtual_io() {
  SF_VIRTUAL_IO io{};
  io.get_filelen = vio_get_filelen;
  io.seek = vio_seek;
  io.read = vio_read;
  io.write = vio_write;
  io.tell = vio_tell;
  return io;
}

std::string read_whole_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw AudioError("cannot open " + file.filename().string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double sinc(double x) {
  if (std::abs(x) < 1e-9) return 1.0;
  return std::sin(M_PI * x) / (M_PI * x);
}

}  // namespace

namespace {

std::string seconds_text(double seconds) {
  std::ostringstream ss;
  ss.setf(std::ios::fixed);
  ss.precision(seconds < 10 ? 1 : 0);
  ss << seconds << " s";
  return ss.str();
}

[[noreturn]] void too_long(double seconds, const AudioLimits& limits) {
  throw AudioLimitError("Audio is too long: " + (seconds > 0 ? seconds_text(seconds) + "; " : std::string()) +
                        "at most " + seconds_text(limits.max_seconds) + " is accepted here");
}

}  // namespace

AudioBuffer decode_audio(const std::string& bytes, const AudioLimits& limits) {
  if (bytes.empty()) throw AudioError("empty audio data");
  MemoryFile mf{&bytes, nullptr, 0};
  SF_VIRTUAL_IO io = virtual_io();
  SF_INFO info{};
  SNDFILE* snd = sf_open_virtual(&io, SFM_READ, &info, &mf);
  if (!snd) throw AudioError(std::string("not a supported audio file: ") + sf_strerror(nullptr));
  AudioBuffer out;
  out.sample_rate = info.samplerate;
  out.channels = info.channels;
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(snd);
    throw AudioError("audio file has no channels");
  }
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(snd, sf_close);
  if (limits.min_sample_rate > 0 && info.samplerate < limits.min_sample_rate)
    throw AudioLimitError("Unsupported sample rate: " + std::to_string(info.samplerate) + " Hz; audio needs at least " +
                          std::to_string(limits.min_sample_rate) + " Hz");
  // The header's frame count may be missing or wrong (streamed or damaged files), so the read below is bounded as
  // well.
  sf_count_t max_frames = std::numeric_limits<sf_count_t>::max();
  if (limits.max_seconds > 0) {
    max_frames = static_cast<sf_count_t>(limits.max_seconds * info.samplerate) + 1;
    if (info.frames > max_frames) too_long(static_cast<double>(info.frames) / info.samplerate, limits);
  }
  std::vector<float> chunk(4096 * static_cast<size_t>(info.channels));
  sf_count_t frames = 0;
  for (;;) {
    sf_count_t got = sf_readf_float(snd, chunk.data(), 4096);
    if (got <= 0) break;
    frames += got;
    if (frames > max_frames) too_long(0, limits);
    out.samples.insert(out.samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
  }
  guard.reset();
  if (out.samples.empty()) throw AudioError("audio file holds no samples");
  for (float& s : out.samples)
    if (!std::isfinite(s)) s = 0.0f;
  return out;
}

AudioBuffer decode_audio_file(const std::filesystem::path& file, const AudioLimits& limits) {
  return decode_audio(read_whole_file(file), limits);
}

bool is_decodable_audio(const std::string& bytes) {
  try {
    decode_audio(bytes);
    return true;
  } catch (const AudioError&) {
    return false;
  }
}

std::string encode_wav16(const AudioBuffer& audio) {
  if (audio.sample_rate <= 0 || audio.channels <= 0) throw AudioError("cannot encode audio without a rate");
  std::string bytes;
  MemoryFile mf{nullptr, &bytes, 0};
  SF_VIRTUAL_IO io = virtual_io();
  SF_INFO info{};
  info.samplerate = audio.sample_rate;
  info.channels = audio.channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* snd = sf_open_virtual(&io, SFM_WRITE, &info, &mf);
  if (!snd) throw AudioError(std::string("cannot encode WAV: ") + sf_strerror(nullptr));
  // Clip rather than wrap around when a caller hands over samples beyond full scale.
  sf_command(snd, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  sf_count_t frames = static_cast<sf_count_t>(audio.frames());
  if (frames > 0 && sf_writef_float(snd, audio.samples.data(), frames) != frames) {
    sf_close(snd);
    throw AudioError("cannot encode WAV");
  }
  sf_close(snd);
  return bytes;
}

void write_wav_file(const std::filesystem::path& file, const AudioBuffer& audio) {
  std::string bytes = encode_wav16(audio);
  std::filesystem::create_directories(file.parent_path());
  auto tmp = file;
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw AudioError("cannot write " + file.filename().string());
  }
  std::filesystem::rename(tmp, file);
}

AudioBuffer to_mono(const AudioBuffer& audio) {
  if (audio.channels == 1) return audio;
  AudioBuffer out;
  out.sample_rate = audio.sample_rate;
  out.channels = 1;
  size_t frames = audio.frames();
  out.samples.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (int c = 0; c < audio.channels; ++c) sum += audio.samples[f * static_cast<size_t>(audio.channels) + static_cast<size_t>(c)];
    out.samples[f] = static_cast<float>(sum / audio.channels);
  }
  return out;
}

AudioBuffer resample(const AudioBuffer& audio, int target_rate) {
  if (target_rate <= 0) throw AudioError("invalid target sample rate");
  if (audio.sample_rate == target_rate || audio.empty()) {
    AudioBuffer same = audio;
    same.sample_rate = target_rate;
    return same;
  }
  const double ratio = static_cast<double>(target_rate) / audio.sample_rate;
  const double cutoff = std::min(1.0, ratio);  // below the lower Nyquist, so downsampling does not alias
  const int half_taps = 16;
  const double support = half_taps / cutoff;
  const size_t in_frames = audio.frames();
  const size_t out_frames = static_cast<size_t>(std::llround(static_cast<double>(in_frames) * ratio));
  const int ch = audio.channels;
  AudioBuffer out;
  out.sample_rate = target_rate;
  out.channels = ch;
  out.samples.assign(out_frames * static_cast<size_t>(ch), 0.0f);
  for (size_t o = 0; o < out_frames; ++o) {
    double center = static_cast<double>(o) / ratio;
    long first = static_cast<long>(std::ceil(center - support));
    long last = static_cast<long>(std::floor(center + support));
    first = std::max(first, 0L);
    last = std::min(last, static_cast<long>(in_frames) - 1);
    for (int c = 0; c < ch; ++c) {
      double acc = 0, wsum = 0;
      for (long i = first; i <= last; ++i) {
        double x = (static_cast<double>(i) - center) * cutoff;
        double window = 0.5 * (1.0 + std::cos(M_PI * x / half_taps));
        double w = sinc(x) * window;
        acc += w * audio.samples[static_cast<size_t>(i) * static_cast<size_t>(ch) + static_cast<size_t>(c)];
        wsum += w;
      }
      out.samples[o * static_cast<size_t>(ch) + static_cast<size_t>(c)] =
          static_cast<float>(wsum != 0 ? acc / wsum : 0.0);
    }
  }
  return out;
}

float peak_level(const AudioBuffer& audio) {
  float peak = 0;
  for (float s : audio.samples) peak = std::max(peak, std::abs(s));
  return peak;
}

float rms_level(const AudioBuffer& audio) {
  if (audio.samples.empty()) return 0;
  double sum = 0;
  for (float s : audio.samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(audio.samples.size())));
}

void normalize_peak(AudioBuffer& audio, float peak) {
  float current = peak_level(audio);
  if (current < 1e-6f) return;
  float gain = peak / current;
  for (float& s : audio.samples) s *= gain;
}

void append_crossfade(AudioBuffer& a, const AudioBuffer& b, double crossfade_ms) {
  if (a.empty()) {
    a = b;
    return;
  }
  if (b.empty()) return;
  if (a.sample_rate != b.sample_rate || a.channels != b.channels)
    throw AudioError("cannot join audio of different formats");
  const size_t ch = static_cast<size_t>(a.channels);
  size_t fade = static_cast<size_t>(std::max(0.0, crossfade_ms) * a.sample_rate / 1000.0);
  fade = std::min({fade, a.frames(), b.frames()});
  size_t start = (a.frames() - fade) * ch;
  for (size_t f = 0; f < fade; ++f) {
    float t = fade > 1 ? static_cast<float>(f) / static_cast<float>(fade - 1) : 1.0f;
    for (size_t c = 0; c < ch; ++c) {
      float& dst = a.samples[start + f * ch + c];
      dst = dst * (1.0f - t) + b.samples[f * ch + c] * t;
    }
  }
  a.samples.insert(a.samples.end(), b.samples.begin() + static_cast<long>(fade * ch), b.samples.end());
}

double audio_file_duration(const std::filesystem::path& file) {
  SF_INFO info{};
  SNDFILE* snd = sf_open(file.c_str(), SFM_READ, &info);
  if (!snd) throw AudioError("cannot read " + file.filename().string());
  sf_close(snd);
  if (info.samplerate <= 0) throw AudioError("audio file has no rate");
  return static_cast<double>(info.frames) / info.samplerate;
}

}  // namespace qm

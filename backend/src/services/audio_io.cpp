#include "audio_io.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

void check_rate(int rate) {
  if (rate < kMinSampleRate)
    throw AudioLimitError("Unsupported sample rate: " + std::to_string(rate) + " Hz; audio needs at least " +
                          std::to_string(kMinSampleRate) + " Hz");
  if (rate > kMaxSampleRate)
    throw AudioLimitError("Unsupported sample rate: " + std::to_string(rate) + " Hz; audio may have at most " +
                          std::to_string(kMaxSampleRate) + " Hz");
}

// Checks an opened file's header against the limits, tells `start` how many frames the header promises (0 when
// that is not believable for a file of `source_bytes`), then hands the samples over a block at a time (interleaved,
// `frames` frames). `snd` is closed on every path.
template <typename Start, typename Sink>
void read_blocks(SNDFILE* snd, const SF_INFO& info, const AudioLimits& limits, size_t source_bytes, Start&& start,
                 Sink&& sink) {
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(snd, sf_close);
  if (info.channels <= 0 || info.samplerate <= 0) throw AudioError("audio file has no channels");
  check_rate(info.samplerate);
  // The header's frame count may be missing or wrong (streamed or damaged files), so the read below is bounded as
  // well.
  sf_count_t max_frames = std::numeric_limits<sf_count_t>::max();
  if (limits.max_seconds > 0) {
    max_frames = static_cast<sf_count_t>(limits.max_seconds * info.samplerate) + 1;
    if (info.frames > max_frames) too_long(static_cast<double>(info.frames) / info.samplerate, limits);
  }
  // No format packs more than a few dozen samples into a byte; a header that claims more is not believed.
  const bool believable = info.frames > 0 && info.frames <= max_frames &&
                          static_cast<double>(info.frames) * info.channels <= 64.0 * static_cast<double>(source_bytes);
  start(believable ? static_cast<size_t>(info.frames) : size_t{0});
  std::vector<float> chunk(4096 * static_cast<size_t>(info.channels));
  sf_count_t frames = 0;
  for (;;) {
    sf_count_t got = sf_readf_float(snd, chunk.data(), 4096);
    if (got <= 0) break;
    frames += got;
    if (frames > max_frames) too_long(0, limits);
    for (float& x : std::span(chunk.data(), static_cast<size_t>(got * info.channels)))
      if (!std::isfinite(x)) x = 0.0f;
    sink(chunk.data(), static_cast<size_t>(got));
  }
  if (frames == 0) throw AudioError("audio file holds no samples");
}

AudioBuffer read_opened(SNDFILE* snd, const SF_INFO& info, const AudioLimits& limits, size_t source_bytes) {
  AudioBuffer out;
  out.sample_rate = info.samplerate;
  out.channels = info.channels;
  read_blocks(
      snd, info, limits, source_bytes,
      // Sized from the header, so a long file is not copied again each time the buffer grows.
      [&](size_t frames) { out.samples.reserve(frames * static_cast<size_t>(info.channels)); },
      [&](const float* data, size_t frames) {
        out.samples.insert(out.samples.end(), data, data + frames * static_cast<size_t>(info.channels));
      });
  return out;
}

double sinc(double x) {
  if (std::abs(x) < 1e-9) return 1.0;
  return std::sin(M_PI * x) / (M_PI * x);
}

constexpr int kHalfTaps = 16;

// One output sample of the windowed-sinc conversion of `resample`, from the input samples in[first..last].
template <typename At>
float sinc_sample(double center, double cutoff, long first, long last, At&& at) {
  double acc = 0, wsum = 0;
  for (long i = first; i <= last; ++i) {
    double x = (static_cast<double>(i) - center) * cutoff;
    double window = 0.5 * (1.0 + std::cos(M_PI * x / kHalfTaps));
    double w = sinc(x) * window;
    acc += w * at(i);
    wsum += w;
  }
  return static_cast<float>(wsum != 0 ? acc / wsum : 0.0);
}

// `resample` of a mono stream, fed a block at a time: only the input samples the next outputs still need are kept.
// Gives the same samples as converting the whole recording at once.
class StreamResampler {
 public:
  StreamResampler(int from, int to)
      : ratio_(static_cast<double>(to) / from), cutoff_(std::min(1.0, ratio_)), support_(kHalfTaps / cutoff_),
        same_(from == to) {}

  void push(const float* mono, size_t n, std::vector<float>& out) {
    if (same_) {
      out.insert(out.end(), mono, mono + n);
      return;
    }
    kept_.insert(kept_.end(), mono, mono + n);
    total_ += n;
    // Outputs whose window lies wholly within what has arrived (beyond it, the end of the input may cut it short).
    for (;; ++next_) {
      double center = static_cast<double>(next_) / ratio_;
      long last = static_cast<long>(std::floor(center + support_));
      if (last >= static_cast<long>(total_)) break;
      out.push_back(emit(center, last));
    }
    drop_unneeded();
  }

  void finish(std::vector<float>& out) {
    if (same_) return;
    const size_t out_frames = static_cast<size_t>(std::llround(static_cast<double>(total_) * ratio_));
    for (; next_ < out_frames; ++next_) {
      double center = static_cast<double>(next_) / ratio_;
      long last = std::min(static_cast<long>(std::floor(center + support_)), static_cast<long>(total_) - 1);
      out.push_back(emit(center, last));
    }
  }

 private:
  float emit(double center, long last) {
    long first = std::max(static_cast<long>(std::ceil(center - support_)), 0L);
    return sinc_sample(center, cutoff_, first, last,
                       [&](long i) { return kept_[static_cast<size_t>(i) - base_]; });
  }
  void drop_unneeded() {
    double center = static_cast<double>(next_) / ratio_;
    long first = std::max(static_cast<long>(std::ceil(center - support_)), 0L);
    size_t drop = std::min(kept_.size(), static_cast<size_t>(first) > base_ ? static_cast<size_t>(first) - base_ : 0);
    if (drop < 65536 && drop * 2 < kept_.size()) return;  // moved in bulk, not on every block
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<long>(drop));
    base_ += drop;
  }

  double ratio_, cutoff_, support_;
  bool same_;
  std::vector<float> kept_;
  size_t base_ = 0, total_ = 0, next_ = 0;
};

AudioBuffer read_mono_at(SNDFILE* snd, const SF_INFO& info, const AudioLimits& limits, size_t source_bytes,
                         int target_rate) {
  AudioBuffer out;
  out.sample_rate = target_rate;
  out.channels = 1;
  StreamResampler resampler(std::max(info.samplerate, 1), target_rate);
  std::vector<float> mono;
  auto start = [&](size_t frames) {
    out.samples.reserve(static_cast<size_t>(std::llround(static_cast<double>(frames) * target_rate / info.samplerate)) + 1);
  };
  read_blocks(snd, info, limits, source_bytes, start, [&](const float* data, size_t frames) {
    const size_t ch = static_cast<size_t>(info.channels);
    mono.resize(frames);
    for (size_t f = 0; f < frames; ++f) {
      if (ch == 1) {
        mono[f] = data[f];
        continue;
      }
      double sum = 0;
      for (size_t c = 0; c < ch; ++c) sum += data[f * ch + c];
      mono[f] = static_cast<float>(sum / static_cast<double>(ch));
    }
    resampler.push(mono.data(), frames, out.samples);
  });
  resampler.finish(out.samples);
  return out;
}

SNDFILE* open_bytes(const std::string& bytes, MemoryFile& mf, SF_VIRTUAL_IO& io, SF_INFO& info) {
  if (bytes.empty()) throw AudioError("empty audio data");
  SNDFILE* snd = sf_open_virtual(&io, SFM_READ, &info, &mf);
  if (!snd) throw AudioError(std::string("not a supported audio file: ") + sf_strerror(nullptr));
  return snd;
}

// An open regular file; closed when it goes.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads `fd` from its start; the descriptor stays its owner's.
SNDFILE* open_descriptor(int fd, const std::string& name, SF_INFO& info, size_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + name);
  if (!S_ISREG(st.st_mode)) throw AudioError(name + " is not a regular file");
  if (st.st_size == 0) throw AudioError("empty audio data");
  if (::lseek(fd, 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + name);
  size = static_cast<size_t>(st.st_size);
  SNDFILE* snd = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  if (!snd) throw AudioError(std::string("not a supported audio file: ") + sf_strerror(nullptr));
  return snd;
}

SNDFILE* open_path(const std::filesystem::path& file, OpenFile& of, SF_INFO& info, size_t& size) {
  // Non-blocking, so that a FIFO swapped in for the file is not waited on before it is seen not to be a file.
  of.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A file that cannot be opened says nothing of its audio (out of descriptors or memory is the server's state, a
  // missing file is missing): not an AudioError, which callers answer as audio they cannot use, but the errno,
  // answered as every system error is (disk_space.h).
  if (of.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.filename().string());
  return open_descriptor(of.fd, file.filename().string(), info, size);
}

}  // namespace

AudioBuffer decode_audio(const std::string& bytes, const AudioLimits& limits) {
  MemoryFile mf{&bytes, nullptr, 0};
  SF_VIRTUAL_IO io = virtual_io();
  SF_INFO info{};
  SNDFILE* snd = open_bytes(bytes, mf, io, info);
  return read_opened(snd, info, limits, bytes.size());
}

AudioBuffer decode_audio_file(const std::filesystem::path& file, const AudioLimits& limits) {
  OpenFile of;
  SF_INFO info{};
  size_t size = 0;
  SNDFILE* snd = open_path(file, of, info, size);
  return read_opened(snd, info, limits, size);
}

AudioBuffer decode_mono_at(const std::string& bytes, int target_rate, const AudioLimits& limits) {
  MemoryFile mf{&bytes, nullptr, 0};
  SF_VIRTUAL_IO io = virtual_io();
  SF_INFO info{};
  SNDFILE* snd = open_bytes(bytes, mf, io, info);
  return read_mono_at(snd, info, limits, bytes.size(), target_rate);
}

AudioBuffer decode_file_mono_at(const std::filesystem::path& file, int target_rate, const AudioLimits& limits) {
  OpenFile of;
  SF_INFO info{};
  size_t size = 0;
  SNDFILE* snd = open_path(file, of, info, size);
  return read_mono_at(snd, info, limits, size, target_rate);
}

AudioBuffer decode_descriptor_mono_at(int fd, const std::string& name, int target_rate, const AudioLimits& limits) {
  SF_INFO info{};
  size_t size = 0;
  SNDFILE* snd = open_descriptor(fd, name, info, size);
  return read_mono_at(snd, info, limits, size, target_rate);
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
  // A sample that is not a number has no level to clip to (the library would store it as full scale): silence.
  const size_t channels = static_cast<size_t>(audio.channels);
  const size_t block_frames = 8192;
  std::vector<float> block;
  for (size_t done = 0, frames = audio.frames(); done < frames;) {
    const size_t n = std::min(block_frames, frames - done);
    block.assign(audio.samples.begin() + static_cast<std::ptrdiff_t>(done * channels),
                 audio.samples.begin() + static_cast<std::ptrdiff_t>((done + n) * channels));
    for (auto& x : block)
      if (!std::isfinite(x)) x = 0.0f;
    if (sf_writef_float(snd, block.data(), static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n)) {
      sf_close(snd);
      throw AudioError("cannot encode WAV");
    }
    done += n;
  }
  sf_close(snd);
  return bytes;
}

namespace {

// A file that could not be written; `error` is the errno of the failure, if any.
[[noreturn]] void write_failed(const std::filesystem::path& file, int error, const std::string& detail = {}) {
  std::string text = "cannot write " + file.filename().string() + (detail.empty() ? "" : ": " + detail);
  if (disk_full_errno(error)) throw AudioDiskFull(text);
  // With its cause: the system's words for it.
  if (error != 0) throw StoreFailed(error, text);
  throw AudioWriteError(text);
}

// Writes a file through a temporary one beside it and a rename. `write` fills the open temporary file; it is synced
// before the rename, and the folder after it: a record committed next never names a file that a crash of the
// machine could still leave short or missing.
template <typename Write>
void write_through_temporary(const std::filesystem::path& file, Write&& write) {
  std::filesystem::create_directories(file.parent_path());
  auto tmp = file;
  tmp += ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) write_failed(file, errno);
  bool ok = false;
  int error = 0;
  try {
    errno = 0;
    ok = write(fd) && ::fsync(fd) == 0;
    error = errno;
  } catch (...) {
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  std::error_code ec;
  if (!ok) {
    std::filesystem::remove(tmp, ec);
    write_failed(file, error);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int renamed = errno;
    std::filesystem::remove(tmp, ec);
    write_failed(file, renamed);
  }
  if (int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

void write_wav_file(const std::filesystem::path& file, const AudioBuffer& audio) {
  std::string bytes = encode_wav16(audio);
  write_through_temporary(file, [&](int fd) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done == bytes.size();
  });
}

StoredWav write_wav_file_from(const std::filesystem::path& source, const std::filesystem::path& file,
                              const AudioLimits& limits) {
  OpenFile in;
  SF_INFO info{};
  size_t size = 0;
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> snd(open_path(source, in, info, size), sf_close);
  StoredWav stored{0, info.samplerate, info.channels};
  write_through_temporary(file, [&](int fd) {
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> out(nullptr, sf_close);
    read_blocks(
        snd.release(), info, limits, size,
        // Opened once the source's header has passed its checks.
        [&](size_t) {
          SF_INFO format{};
          format.samplerate = info.samplerate;
          format.channels = info.channels;
          format.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
          out.reset(sf_open_fd(fd, SFM_WRITE, &format, SF_FALSE));
          if (!out) write_failed(file, errno, sf_strerror(nullptr));
          // As encode_wav16: clipped rather than wrapped around beyond full scale.
          sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
        },
        [&](const float* data, size_t frames) {
          if (sf_writef_float(out.get(), data, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames))
            write_failed(file, errno);
          stored.frames += frames;
        });
    return sf_close(out.release()) == 0;
  });
  return stored;
}

struct AudioFileReader::State {
  int fd = -1;
  SF_INFO info{};
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> snd{nullptr, sf_close};
  std::string name;
  // The conversion (see resample) and where it stands.
  bool same_rate = true;
  double ratio = 1, cutoff = 1, support = 0;
  std::size_t out_frames = 0, next = 0;
  // Input frames base.. of the file (interleaved), those the next outputs may still need; read_to is where the
  // file's reading stands.
  std::vector<float> kept, chunk;
  std::size_t base = 0, read_to = 0;
  bool ended = false;

  ~State() {
    snd.reset();  // the library lets go of the descriptor before it is closed
    if (fd >= 0) ::close(fd);
  }

  std::size_t channels() const { return static_cast<std::size_t>(info.channels); }
  std::size_t frames() const { return static_cast<std::size_t>(info.frames); }

  // Up to `frames` frames from where the reading stands, as decode_audio_file reads them; 0 at the end.
  std::size_t read_file(float* out, std::size_t frames) {
    if (ended) return 0;
    const sf_count_t got = sf_readf_float(snd.get(), out, static_cast<sf_count_t>(frames));
    if (got <= 0) {
      // A file shorter than its header said plays silence for the rest, as the reading of a whole file would
      // have cut it short.
      ended = true;
      return 0;
    }
    for (float& x : std::span(out, static_cast<std::size_t>(got) * channels()))
      if (!std::isfinite(x)) x = 0.0f;
    read_to += static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got);
  }

  void read_until(std::size_t last) {
    chunk.resize(4096 * channels());
    while (read_to <= last) {
      const std::size_t got = read_file(chunk.data(), 4096);
      if (got == 0) return;
      kept.insert(kept.end(), chunk.begin(), chunk.begin() + static_cast<long>(got * channels()));
    }
  }

  // Moved in bulk, not on every frame.
  void drop_before(std::size_t first) {
    const std::size_t drop = first > base ? std::min(first - base, kept.size() / channels()) : 0;
    if (drop < 65536 || drop * channels() * 2 < kept.size()) return;
    kept.erase(kept.begin(), kept.begin() + static_cast<long>(drop * channels()));
    base += drop;
  }

  void seek_input(std::size_t frame) {
    frame = std::min(frame, frames());
    if (sf_seek(snd.get(), static_cast<sf_count_t>(frame), SEEK_SET) < 0) throw AudioError("cannot read " + name);
    kept.clear();
    base = read_to = frame;
    ended = false;
  }
};

AudioFileReader::AudioFileReader(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
  std::size_t size = 0;
  OpenFile opened;
  state_->snd.reset(open_path(file, opened, state_->info, size));
  state_->fd = std::exchange(opened.fd, -1);
  state_->name = file.filename().string();
  const SF_INFO& info = state_->info;
  // As read_blocks checks, in its order.
  if (info.channels <= 0 || info.samplerate <= 0) throw AudioError("audio file has no channels");
  check_rate(info.samplerate);
  if (info.frames <= 0) throw AudioError("audio file holds no samples");
}

AudioFileReader::~AudioFileReader() = default;

int AudioFileReader::sample_rate() const { return state_->info.samplerate; }
int AudioFileReader::channels() const { return state_->info.channels; }

std::size_t AudioFileReader::frames() const { return state_->frames(); }

std::size_t resampled_frames(std::size_t frames, int from_rate, int to_rate) {
  if (from_rate == to_rate) return frames;
  const double ratio = static_cast<double>(to_rate) / from_rate;
  return static_cast<std::size_t>(std::llround(static_cast<double>(frames) * ratio));
}

void AudioFileReader::seek(int rate, std::size_t from) {
  if (rate <= 0) throw AudioError("invalid target sample rate");
  State& s = *state_;
  s.same_rate = rate == s.info.samplerate;
  s.ratio = static_cast<double>(rate) / s.info.samplerate;
  s.cutoff = std::min(1.0, s.ratio);
  s.support = kHalfTaps / s.cutoff;
  s.out_frames = resampled_frames(s.frames(), s.info.samplerate, rate);
  s.next = from;
  if (s.same_rate) {
    s.seek_input(from);
    return;
  }
  const double center = static_cast<double>(from) / s.ratio;
  s.seek_input(static_cast<std::size_t>(std::max(static_cast<long>(std::ceil(center - s.support)), 0L)));
}

void AudioFileReader::read(float* out, std::size_t frames) {
  State& s = *state_;
  const std::size_t ch = s.channels();
  if (s.same_rate) {
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t got = s.read_file(out + done * ch, frames - done);
      if (got == 0) break;
      done += got;
    }
    std::fill(out + done * ch, out + frames * ch, 0.0f);
    s.next += frames;
    return;
  }
  // The windowed-sinc conversion of resample, output by output, with the same sums in the same order.
  const long in_frames = static_cast<long>(s.frames());
  for (std::size_t f = 0; f < frames; ++f, ++s.next) {
    float* frame = out + f * ch;
    if (s.next >= s.out_frames) {
      std::fill(frame, frame + ch, 0.0f);
      continue;
    }
    const double center = static_cast<double>(s.next) / s.ratio;
    const long first = std::max(static_cast<long>(std::ceil(center - s.support)), 0L);
    const long last = std::min(static_cast<long>(std::floor(center + s.support)), in_frames - 1);
    if (last >= 0) s.read_until(static_cast<std::size_t>(last));
    for (std::size_t c = 0; c < ch; ++c)
      frame[c] = sinc_sample(center, s.cutoff, first, last, [&](long i) {
        const auto at = static_cast<std::size_t>(i);
        return at < s.read_to ? s.kept[(at - s.base) * ch + c] : 0.0f;
      });
    s.drop_before(static_cast<std::size_t>(first));
  }
}

struct Wav16Writer::State {
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> out{nullptr, sf_close};
  std::string name;
};

Wav16Writer::Wav16Writer(int fd, int sample_rate, int channels, std::string name)
    : state_(std::make_unique<State>()) {
  state_->name = std::move(name);
  if (sample_rate <= 0 || channels <= 0) throw AudioError("cannot encode audio without a rate");
  SF_INFO format{};
  format.samplerate = sample_rate;
  format.channels = channels;
  format.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  errno = 0;
  state_->out.reset(sf_open_fd(fd, SFM_WRITE, &format, SF_FALSE));
  if (!state_->out) write_failed(state_->name, errno, sf_strerror(nullptr));
  // As encode_wav16: clipped rather than wrapped around beyond full scale.
  sf_command(state_->out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

Wav16Writer::~Wav16Writer() = default;

void Wav16Writer::write(const float* samples, std::size_t frames) {
  if (!state_->out) throw AudioWriteError("cannot write " + state_->name + ": already finished");
  errno = 0;
  if (frames > 0 && sf_writef_float(state_->out.get(), samples, static_cast<sf_count_t>(frames)) !=
                        static_cast<sf_count_t>(frames))
    write_failed(state_->name, errno);
}

void Wav16Writer::finish() {
  errno = 0;
  if (state_->out && sf_close(state_->out.release()) != 0) write_failed(state_->name, errno);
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
  const double support = kHalfTaps / cutoff;
  const size_t in_frames = audio.frames();
  const size_t out_frames = resampled_frames(in_frames, audio.sample_rate, target_rate);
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
    for (int c = 0; c < ch; ++c)
      out.samples[o * static_cast<size_t>(ch) + static_cast<size_t>(c)] =
          sinc_sample(center, cutoff, first, last, [&](long i) {
            return audio.samples[static_cast<size_t>(i) * static_cast<size_t>(ch) + static_cast<size_t>(c)];
          });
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
  check_rate(info.samplerate);
  return static_cast<double>(info.frames) / info.samplerate;
}

}  // namespace qm

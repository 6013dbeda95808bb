// Audio helpers shared by every area: decode (any format libsndfile reads), encode 16-bit WAV, mono mixdown,
// resampling, level and duration.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "disk_space.h"

namespace qm {

struct AudioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Interleaved float samples in [-1, 1].
struct AudioBuffer {
  std::vector<float> samples;
  int sample_rate = 0;
  int channels = 1;

  size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
  double duration() const {
    return sample_rate > 0 ? static_cast<double>(frames()) / static_cast<double>(sample_rate) : 0.0;
  }
  bool empty() const { return samples.empty(); }
};

// The sample rates audio may have anywhere in this server, checked by the reader from the file's header. Below the
// floor, converting to the models' rates multiplies the samples thousands of times over; above the ceiling a
// header is lying (a tiny file claiming billions of hertz counts as a blink and then costs a minute of resampling).
constexpr int kMinSampleRate = 8000;
constexpr int kMaxSampleRate = 384000;

// Bounds on the length of audio taken from outside. Checked from the file's header before any sample is decoded
// (and again while decoding, for formats whose header does not tell the length), so a tiny file that claims hours
// of audio costs nothing.
struct AudioLimits {
  double max_seconds = 0.0;  // 0: any length
};

// What each kind of upload may hold. Voice samples are reference clips of seconds; transcription takes dictation
// and recordings; imported takes are finished speech.
constexpr AudioLimits kSampleUploadLimits{10 * 60};
constexpr AudioLimits kTranscriptionUploadLimits{60 * 60};
constexpr AudioLimits kImportedAudioLimits{60 * 60};

// A file that could not be written (the disk, not the audio): not an AudioError.
struct AudioWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The same for want of disk space (see disk_space.h).
struct AudioDiskFull : AudioWriteError, DiskFull {
  using AudioWriteError::AudioWriteError;
};

// Audio that decodes but lies outside AudioLimits; its text says which limit and is meant for the user.
struct AudioLimitError : AudioError {
  using AudioError::AudioError;
};

// Throws AudioError when the bytes are not audio libsndfile understands (or hold no frames), AudioLimitError when
// their rate lies outside kMinSampleRate..kMaxSampleRate or they break `limits`.
AudioBuffer decode_audio(const std::string& bytes, const AudioLimits& limits = {});
// The same, read from the file as it is decoded: the file's bytes are never held in memory as a whole. Only regular
// files are opened (a FIFO or device put in a file's place is refused, never waited on). A file that cannot be
// opened (missing, or no descriptor or memory left) throws std::system_error with the errno, not AudioError: the
// audio may be fine. The same holds for every reader of a file below.
AudioBuffer decode_audio_file(const std::filesystem::path& file, const AudioLimits& limits = {});

// Decodes to one channel at `target_rate` (the mixdown of `to_mono`, the conversion of `resample`, the same
// samples), a block at a time: the audio is never held at its own rate and channel count, so an hour of 384 kHz
// stereo costs what an hour at `target_rate` does. Throws as decode_audio does.
AudioBuffer decode_mono_at(const std::string& bytes, int target_rate, const AudioLimits& limits = {});
AudioBuffer decode_file_mono_at(const std::filesystem::path& file, int target_rate, const AudioLimits& limits = {});
// The same, read through `fd`, a descriptor the caller opened and keeps (read from its start; `name` is what
// failures call the file).
AudioBuffer decode_descriptor_mono_at(int fd, const std::string& name, int target_rate, const AudioLimits& limits = {});

// True when the bytes decode as audio with at least one frame.
bool is_decodable_audio(const std::string& bytes);

// 16-bit PCM WAV bytes.
std::string encode_wav16(const AudioBuffer& audio);
// Writes a 16-bit WAV through a temporary file and a rename, so readers never see half a file. Throws AudioDiskFull
// on a full disk, std::system_error with the errno when the system refused otherwise, else AudioWriteError.
void write_wav_file(const std::filesystem::path& file, const AudioBuffer& audio);

// What write_wav_file_from wrote.
struct StoredWav {
  size_t frames = 0;
  int sample_rate = 0;
  int channels = 0;
  double duration() const { return sample_rate > 0 ? static_cast<double>(frames) / sample_rate : 0.0; }
};
// The 16-bit WAV of what decode_audio_file would decode from `source` (with its rate and channels, the same
// samples), written as write_wav_file does, a block at a time: the audio is never held whole. Throws as
// decode_audio_file does, and as write_wav_file when the file cannot be written.
StoredWav write_wav_file_from(const std::filesystem::path& source, const std::filesystem::path& file,
                              const AudioLimits& limits = {});

// An audio file read a block at a time, converted to a rate of the caller's choice: from any frame on, the samples
// that decode_audio_file and then resample would give (the same conversion, the same values), without ever holding
// more than a few blocks of it. Opening reads the header only; it throws as decode_audio_file does (a file that
// cannot be opened, one that is not audio or holds no samples, a rate outside the accepted ones).
class AudioFileReader {
 public:
  explicit AudioFileReader(const std::filesystem::path& file);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  int sample_rate() const;
  int channels() const;
  // The file's length in its own frames, as its header tells it.
  std::size_t frames() const;
  // Reading goes on at frame `from` of the file converted to `rate`.
  void seek(int rate, std::size_t from);
  // The next `frames` frames (interleaved, channels() to a frame); beyond the end, silence. Throws AudioError when
  // the file cannot be read on.
  void read(float* out, std::size_t frames);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 16-bit PCM WAV written to an open file a block at a time: the same bytes as encode_wav16 of all the blocks
// together. Failures throw as write_wav_file does (AudioDiskFull on a full disk); `name` says which file.
class Wav16Writer {
 public:
  Wav16Writer(int fd, int sample_rate, int channels, std::string name);
  ~Wav16Writer();
  Wav16Writer(const Wav16Writer&) = delete;
  Wav16Writer& operator=(const Wav16Writer&) = delete;
  void write(const float* samples, std::size_t frames);
  // Completes the header with the length; nothing may be written after.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// How many frames `resample` makes of `frames` frames at `from_rate` when converting to `to_rate`.
std::size_t resampled_frames(std::size_t frames, int from_rate, int to_rate);

AudioBuffer to_mono(const AudioBuffer& audio);
// Band-limited (windowed-sinc) conversion to another rate; keeps the channel count.
AudioBuffer resample(const AudioBuffer& audio, int target_rate);

// Scales so the peak sits at `peak` (linear, e.g. 0.95); silence stays silence.
void normalize_peak(AudioBuffer& audio, float peak = 0.95f);
float peak_level(const AudioBuffer& audio);
float rms_level(const AudioBuffer& audio);

// Appends b to a with a linear crossfade of crossfade_ms (shortened when either side is shorter).
// Both must share rate and channel count.
void append_crossfade(AudioBuffer& a, const AudioBuffer& b, double crossfade_ms);

// Duration of an encoded file in seconds, or throws AudioError.
double audio_file_duration(const std::filesystem::path& file);

}  // namespace qm

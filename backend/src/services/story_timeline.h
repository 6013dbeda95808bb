// Story timeline rules that do not need storage: clip lengths, split, duplicate, reorder and the audio mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The latest time a clip may start at or be trimmed by. Beyond it the sums of start times and lengths would
// overflow, and the web interface, whose numbers are doubles, could not carry the value exactly anyway.
constexpr int64_t kMaxTimelineMs = (int64_t{1} << 53) - 1;

struct TimelineClip {
  std::string id;
  std::string generation_id;
  std::optional<std::string> version_id;
  int64_t start_time_ms = 0;
  int64_t track = 0;
  int64_t trim_start_ms = 0;
  int64_t trim_end_ms = 0;
  double volume = 1.0;
  int64_t duration_ms = 0;  // full length of the clip's audio, before trimming
};

// Audible length: the full length less both trims, never negative.
int64_t effective_length_ms(const TimelineClip& clip);

// Where a clip appended to the story starts: right after the last clip ends (0 for an empty story).
int64_t append_start_ms(const std::vector<TimelineClip>& clips);

struct SplitResult {
  TimelineClip first;   // the original clip, now ending at the split point
  TimelineClip second;  // a new clip (id left empty) with the rest, starting at the split point
};
// `split_ms` counts from the clip's audible start and must lie strictly inside the audible part.
std::optional<SplitResult> split_clip(const TimelineClip& clip, int64_t split_ms);

// A copy (id left empty) placed on the same track right after the original.
TimelineClip duplicate_clip(const TimelineClip& clip);

// New start times for `clips` laid end to end in the order of `generation_ids`, from the earliest start of the
// story. A generation that occurs in several clips is matched to them in their current time order. Answers
// nothing when the ids are not exactly the story's generations (same ids, same counts).
std::optional<std::vector<TimelineClip>> reorder_clips(std::vector<TimelineClip> clips,
                                                       const std::vector<std::string>& generation_ids);

// Clips sorted by start time, then track (higher first), then id: the order stories are listed and played.
void sort_clips(std::vector<TimelineClip>& clips);

// A source of the mix as the block mixer sees it: its length and channels at the mix rate; its samples are asked
// for as the mix reaches them.
struct MixInput {
  int64_t frames = 0;  // the whole take, before trims
  int channels = 1;
  int64_t start_time_ms = 0;
  int64_t trim_start_ms = 0;
  int64_t trim_end_ms = 0;
  double volume = 1.0;
};

struct MixShape {
  int64_t frames = 0;
  int channels = 1;  // the widest input's (mono inputs feed every channel)
  // The number of samples (all channels), found without mixing, so that a story laid out far along the timeline
  // can be refused before its mix is begun.
  uint64_t samples() const;
};
MixShape mix_shape(const std::vector<MixInput>& inputs, int sample_rate);

// Where the block mixer gets its samples and puts the mix. It asks each input for its frames in order, from the
// first audible one on and each frame once: `read(i, from, out, frames)` fills `out` with `frames` frames of input
// `i` (its own channel count, interleaved) starting at its frame `from`; `done(i)` follows once the mix has
// passed the input's end, so what reads it can be let go. `write(mix, frames)` takes each block of the mix in turn.
struct MixIo {
  std::function<void(size_t input, int64_t from, float* out, size_t frames)> read;
  std::function<void(size_t input)> done;
  std::function<void(const float* mix, size_t frames)> write;
};

// Sums every input at its start time, from its start trim for its audible length, scaled by its volume, a block of
// `block_frames` at a time: only a block of the mix and of one input is held. The mix lasts until the last input
// ends. Trims and start times are converted to frames of `sample_rate`. Every sample is the same sum in the same
// order (inputs in their order) as a mix made whole.
void mix_in_blocks(const std::vector<MixInput>& inputs, int sample_rate, size_t block_frames, const MixIo& io);

// The same for sources held whole.
struct MixSource {
  const std::vector<float>* samples = nullptr;  // interleaved, at the mix rate
  int channels = 1;
  int64_t start_time_ms = 0;
  int64_t trim_start_ms = 0;
  int64_t trim_end_ms = 0;
  double volume = 1.0;
};

struct MixedAudio {
  std::vector<float> samples;  // interleaved
  int sample_rate = 0;
  int channels = 0;
};

MixedAudio mix_timeline(const std::vector<MixSource>& sources, int sample_rate);

// The number of samples (all channels) that mix_timeline would make (see MixShape::samples).
uint64_t mixed_sample_count(const std::vector<MixSource>& sources, int sample_rate);

}  // namespace qm

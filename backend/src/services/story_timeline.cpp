/*
 * Works out clip lengths, splits, copies and reorderings of a story timeline in milliseconds, and
 * mixes its audio. Every clip rule rests on the audible length, the full duration less both trims.
 * The mix goes from inputs_of (sources held whole) to lay_out, which turns start times and trims
 * into frames once, then to mix_in_blocks, which walks the mix a block at a time. For each block
 * it asks MixIo::read for the frames of each input that overlap it, and calls done once an input's
 * end is passed. mix_shape and mixed_sample_count reuse lay_out, so the size is known before any
 * mixing.
 */
#include "story_timeline.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace qm {

int64_t effective_length_ms(const TimelineClip& clip) {
  return std::max<int64_t>(0, clip.duration_ms - clip.trim_start_ms - clip.trim_end_ms);
}

int64_t append_start_ms(const std::vector<TimelineClip>& clips) {
  int64_t end = 0;
  for (const auto& c : clips) end = std::max(end, c.start_time_ms + effective_length_ms(c));
  return end;
}

// Example: audible length 10000 and split_ms 4000. The first part gets trim_end_ms plus 6000,
// leaving 4000 audible. The second starts 4000 later with trim_start_ms plus 4000, leaving 6000. A
// split at 0 or at the full length is refused, since one part would be empty.
std::optional<SplitResult> split_clip(const TimelineClip& clip, int64_t split_ms) {
  const int64_t length = effective_length_ms(clip);
  if (split_ms <= 0 || split_ms >= length) return std::nullopt;
  SplitResult r{clip, clip};
  r.first.trim_end_ms = clip.trim_end_ms + (length - split_ms);
  r.second.id.clear();
  r.second.start_time_ms = clip.start_time_ms + split_ms;
  r.second.trim_start_ms = clip.trim_start_ms + split_ms;
  return r;
}

TimelineClip duplicate_clip(const TimelineClip& clip) {
  TimelineClip copy = clip;
  copy.id.clear();
  // The copy starts where the original's audible part ends, not where its untrimmed audio would.
  copy.start_time_ms = clip.start_time_ms + effective_length_ms(clip);
  return copy;
}

void sort_clips(std::vector<TimelineClip>& clips) {
  // stable_sort keeps clips whose start, track and id all match in their incoming order.
  std::stable_sort(clips.begin(), clips.end(), [](const TimelineClip& a, const TimelineClip& b) {
    if (a.start_time_ms != b.start_time_ms) return a.start_time_ms < b.start_time_ms;
    if (a.track != b.track) return a.track > b.track;
    return a.id < b.id;
  });
}

std::optional<std::vector<TimelineClip>> reorder_clips(std::vector<TimelineClip> clips,
                                                       const std::vector<std::string>& generation_ids) {
  // After this size check, every id must find an unused clip of its generation, so the counts per
  // generation must match exactly.
  if (generation_ids.size() != clips.size()) return std::nullopt;
  sort_clips(clips);
  std::map<std::string, std::vector<size_t>> by_generation;  // indices in time order
  for (size_t i = 0; i < clips.size(); ++i) by_generation[clips[i].generation_id].push_back(i);
  std::map<std::string, size_t> used;
  int64_t cursor = clips.empty() ? 0 : clips.front().start_time_ms;
  for (const auto& c : clips) cursor = std::min(cursor, c.start_time_ms);
  std::vector<TimelineClip> out;
  out.reserve(clips.size());
  for (const auto& gid : generation_ids) {
    auto it = by_generation.find(gid);
    if (it == by_generation.end()) return std::nullopt;
    size_t& n = used[gid];
    if (n >= it->second.size()) return std::nullopt;
    // The n-th time an id appears, it takes the n-th clip of that generation in time order,
    // because the indices were gathered after sorting.
    TimelineClip c = clips[it->second[n++]];
    c.start_time_ms = cursor;
    cursor += effective_length_ms(c);
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Where each input lands in the mix, in frames of the mix rate.
struct Placed {
  size_t input;
  int64_t at, from, count;
};

struct Layout {
  std::vector<Placed> placed;
  MixShape shape;
};

// Inputs with no channels are skipped, so Placed::input, not the position in `placed`, names the
// input.
Layout lay_out(const std::vector<MixInput>& inputs, int sample_rate) {
  // In double precision: a late start time times the rate does not fit 64-bit integers.
  const auto frames_of = [&](int64_t ms) {
    // llround rounds to the nearest frame: 1 ms at 44100 Hz is 44.1 frames, which becomes 44.
    return static_cast<int64_t>(std::llround(static_cast<double>(ms) * sample_rate / 1000.0));
  };
  Layout out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const MixInput& s = inputs[i];
    if (s.channels <= 0) continue;
    out.shape.channels = std::max(out.shape.channels, s.channels);
    const int64_t frames = std::max<int64_t>(0, s.frames);
    const int64_t from = std::clamp<int64_t>(frames_of(s.trim_start_ms), 0, frames);
    // Both clamps keep 0 <= from <= to <= frames, so trims longer than the take give a count of 0
    // rather than a negative one.
    const int64_t to = std::clamp<int64_t>(frames - frames_of(s.trim_end_ms), from, frames);
    const int64_t at = std::max<int64_t>(0, frames_of(s.start_time_ms));
    out.placed.push_back({i, at, from, to - from});
    out.shape.frames = std::max(out.shape.frames, at + (to - from));
  }
  return out;
}

std::vector<MixInput> inputs_of(const std::vector<MixSource>& sources) {
  std::vector<MixInput> inputs;
  for (const auto& s : sources) {
    const bool usable = s.samples && s.channels > 0;
    // A partial trailing frame is dropped by the division. A source with no samples or no channels
    // gets 0 channels, so lay_out skips it.
    inputs.push_back({usable ? static_cast<int64_t>(s.samples->size()) / s.channels : 0, usable ? s.channels : 0,
                      s.start_time_ms, s.trim_start_ms, s.trim_end_ms, s.volume});
  }
  return inputs;
}

}  // namespace

uint64_t MixShape::samples() const {
  const auto f = static_cast<uint64_t>(frames), c = static_cast<uint64_t>(channels);
  // Saturates at UINT64_MAX instead of wrapping, so callers comparing against a limit still refuse
  // the mix. The channel count is at least 1 here.
  if (f > UINT64_MAX / c) return UINT64_MAX;
  return f * c;
}

MixShape mix_shape(const std::vector<MixInput>& inputs, int sample_rate) { return lay_out(inputs, sample_rate).shape; }

void mix_in_blocks(const std::vector<MixInput>& inputs, int sample_rate, size_t block_frames, const MixIo& io) {
  const Layout layout = lay_out(inputs, sample_rate);
  // Channel counts are at least 1 here: lay_out skips inputs with none.
  const auto C = static_cast<size_t>(layout.shape.channels);
  const auto block = static_cast<int64_t>(std::max<size_t>(block_frames, 1));
  std::vector<float> mix, in;
  std::vector<bool> finished(layout.placed.size(), false);
  for (int64_t begin = 0; begin < layout.shape.frames; begin += block) {
    const int64_t end = std::min(begin + block, layout.shape.frames);
    mix.assign(static_cast<size_t>(end - begin) * C, 0.0f);
    for (size_t n = 0; n < layout.placed.size(); ++n) {
      const Placed& p = layout.placed[n];
      // [lo, hi) is where the input overlaps this block. The read begins lo - at frames past the
      // input's first audible frame.
      const int64_t lo = std::max(begin, p.at), hi = std::min(end, p.at + p.count);
      if (lo < hi) {
        const MixInput& s = inputs[p.input];
        const auto c = static_cast<size_t>(s.channels);
        const auto frames = static_cast<size_t>(hi - lo);
        in.resize(frames * c);
        io.read(p.input, p.from + (lo - p.at), in.data(), frames);
        const float vol = std::isfinite(s.volume) ? static_cast<float>(s.volume) : 1.0f;
        for (size_t f = 0; f < frames; ++f) {
          float* dst = &mix[(static_cast<size_t>(lo - begin) + f) * C];
          const float* src = &in[f * c];
          // k % c spreads a narrower input over the wider mix: a mono input feeds every channel. A
          // volume that is not finite counts as 1.
          for (size_t k = 0; k < C; ++k) dst[k] += src[k % c] * vol;
        }
      }
      // Fires in the first block whose end reaches the input's end. An input whose audible part is
      // empty is reported in the block that holds its start.
      if (!finished[n] && p.at + p.count <= end) {
        finished[n] = true;
        if (io.done) io.done(p.input);
      }
    }
    io.write(mix.data(), static_cast<size_t>(end - begin));
  }
}

uint64_t mixed_sample_count(const std::vector<MixSource>& sources, int sample_rate) {
  return mix_shape(inputs_of(sources), sample_rate).samples();
}

MixedAudio mix_timeline(const std::vector<MixSource>& sources, int sample_rate) {
  const std::vector<MixInput> inputs = inputs_of(sources);
  const MixShape shape = mix_shape(inputs, sample_rate);
  MixedAudio out;
  out.sample_rate = sample_rate;
  out.channels = shape.channels;
  out.samples.reserve(static_cast<size_t>(shape.samples()));
  MixIo io;
  io.read = [&](size_t i, int64_t from, float* dst, size_t frames) {
    const auto c = static_cast<size_t>(sources[i].channels);
    // `from` counts frames, so it is scaled by this source's own channel count to find its first
    // sample.
    std::copy_n(sources[i].samples->data() + static_cast<size_t>(from) * c, frames * c, dst);
  };
  io.write = [&](const float* mix, size_t frames) {
    out.samples.insert(out.samples.end(), mix, mix + frames * static_cast<size_t>(shape.channels));
  };
  mix_in_blocks(inputs, sample_rate, 65536, io);
  return out;
}

}  // namespace qm

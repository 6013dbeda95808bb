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
  copy.start_time_ms = clip.start_time_ms + effective_length_ms(clip);
  return copy;
}

void sort_clips(std::vector<TimelineClip>& clips) {
  std::stable_sort(clips.begin(), clips.end(), [](const TimelineClip& a, const TimelineClip& b) {
    if (a.start_time_ms != b.start_time_ms) return a.start_time_ms < b.start_time_ms;
    if (a.track != b.track) return a.track > b.track;
    return a.id < b.id;
  });
}

std::optional<std::vector<TimelineClip>> reorder_clips(std::vector<TimelineClip> clips,
                                                       const std::vector<std::string>& generation_ids) {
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
    TimelineClip c = clips[it->second[n++]];
    c.start_time_ms = cursor;
    cursor += effective_length_ms(c);
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Where each usable source lands in the mix, in frames of the mix rate.
struct Placed {
  const MixSource* src;
  int64_t at, from, count;
};

struct Layout {
  std::vector<Placed> placed;
  int64_t frames = 0;
  int channels = 1;
};

Layout lay_out(const std::vector<MixSource>& sources, int sample_rate) {
  // In double precision: a late start time times the rate does not fit 64-bit integers.
  const auto frames_of = [&](int64_t ms) {
    return static_cast<int64_t>(std::llround(static_cast<double>(ms) * sample_rate / 1000.0));
  };
  Layout out;
  for (const auto& s : sources) {
    if (!s.samples || s.channels <= 0) continue;
    out.channels = std::max(out.channels, s.channels);
    const int64_t frames = static_cast<int64_t>(s.samples->size()) / s.channels;
    const int64_t from = std::clamp<int64_t>(frames_of(s.trim_start_ms), 0, frames);
    const int64_t to = std::clamp<int64_t>(frames - frames_of(s.trim_end_ms), from, frames);
    const int64_t at = std::max<int64_t>(0, frames_of(s.start_time_ms));
    out.placed.push_back({&s, at, from, to - from});
    out.frames = std::max(out.frames, at + (to - from));
  }
  return out;
}

}  // namespace

uint64_t mixed_sample_count(const std::vector<MixSource>& sources, int sample_rate) {
  const Layout layout = lay_out(sources, sample_rate);
  const auto frames = static_cast<uint64_t>(layout.frames), channels = static_cast<uint64_t>(layout.channels);
  if (frames > UINT64_MAX / channels) return UINT64_MAX;
  return frames * channels;
}

MixedAudio mix_timeline(const std::vector<MixSource>& sources, int sample_rate) {
  const Layout layout = lay_out(sources, sample_rate);
  MixedAudio out;
  out.sample_rate = sample_rate;
  out.channels = layout.channels;
  // Channel counts are at least 1 here: lay_out skips sources with none.
  const auto C = static_cast<size_t>(out.channels);
  out.samples.assign(static_cast<size_t>(layout.frames) * C, 0.0f);
  for (const auto& p : layout.placed) {
    const auto c = static_cast<size_t>(p.src->channels);
    const float vol = std::isfinite(p.src->volume) ? static_cast<float>(p.src->volume) : 1.0f;
    const float* in = p.src->samples->data();
    for (int64_t f = 0; f < p.count; ++f) {
      float* dst = &out.samples[static_cast<size_t>(p.at + f) * C];
      const float* src = in + static_cast<size_t>(p.from + f) * c;
      for (size_t k = 0; k < C; ++k) dst[k] += src[k % c] * vol;
    }
  }
  return out;
}

}  // namespace qm

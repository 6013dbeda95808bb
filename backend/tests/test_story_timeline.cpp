// Split, duplicate, reorder and the mix of a story timeline, on synthetic clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "story_timeline.h"
#include "whole_mix.h"

namespace qm {
namespace {

TimelineClip clip(std::string id, std::string gen, int64_t start, int64_t duration, int64_t trim_start = 0,
                  int64_t trim_end = 0, int64_t track = 0) {
  TimelineClip c;
  c.id = std::move(id);
  c.generation_id = std::move(gen);
  c.start_time_ms = start;
  c.duration_ms = duration;
  c.trim_start_ms = trim_start;
  c.trim_end_ms = trim_end;
  c.track = track;
  return c;
}

TEST(StoryTimeline, EffectiveLengthAndAppendPoint) {
  EXPECT_EQ(effective_length_ms(clip("a", "g", 0, 3000, 500, 250)), 2250);
  EXPECT_EQ(effective_length_ms(clip("a", "g", 0, 1000, 800, 800)), 0);
  EXPECT_EQ(append_start_ms({}), 0);
  // The later-starting clip is short; the one on another track ends last.
  EXPECT_EQ(append_start_ms({clip("a", "g", 0, 5000, 0, 1000, 1), clip("b", "h", 2000, 1000)}), 4000);
}

struct SplitCase {
  const char* name;
  int64_t trim_start, trim_end, split;
  bool ok;
  int64_t first_trim_end, second_start, second_trim_start;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, CutsTheAudiblePartAtTheSplitPoint) {
  const auto& p = GetParam();
  const TimelineClip c = clip("a", "g", 1000, 4000, p.trim_start, p.trim_end, 2);
  const auto r = split_clip(c, p.split);
  ASSERT_EQ(r.has_value(), p.ok);
  if (!r) return;
  EXPECT_EQ(r->first.id, "a");
  EXPECT_EQ(r->first.start_time_ms, 1000);
  EXPECT_EQ(r->first.trim_start_ms, p.trim_start);
  EXPECT_EQ(r->first.trim_end_ms, p.first_trim_end);
  EXPECT_TRUE(r->second.id.empty());
  EXPECT_EQ(r->second.start_time_ms, p.second_start);
  EXPECT_EQ(r->second.trim_start_ms, p.second_trim_start);
  EXPECT_EQ(r->second.trim_end_ms, p.trim_end);
  EXPECT_EQ(r->second.track, 2);
  // Nothing is lost or heard twice.
  EXPECT_EQ(effective_length_ms(r->first) + effective_length_ms(r->second), effective_length_ms(c));
  EXPECT_EQ(r->first.start_time_ms + effective_length_ms(r->first), r->second.start_time_ms);
}

INSTANTIATE_TEST_SUITE_P(Points, Split,
                         ::testing::Values(SplitCase{"middle", 0, 0, 1500, true, 2500, 2500, 1500},
                                           SplitCase{"trimmed_clip", 500, 1000, 1000, true, 2500, 2000, 1500},
                                           SplitCase{"at_start", 0, 0, 0, false, 0, 0, 0},
                                           SplitCase{"at_end", 500, 500, 3000, false, 0, 0, 0},
                                           SplitCase{"past_end", 0, 0, 5000, false, 0, 0, 0},
                                           SplitCase{"negative", 0, 0, -10, false, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<SplitCase>& p) { return std::string(p.param.name); });

TEST(StoryTimeline, DuplicateFollowsTheOriginalOnItsTrack) {
  TimelineClip c = clip("a", "g", 1000, 3000, 200, 300, 4);
  c.version_id = "v1";
  c.volume = 0.5;
  const TimelineClip d = duplicate_clip(c);
  EXPECT_TRUE(d.id.empty());
  EXPECT_EQ(d.start_time_ms, 3500);
  EXPECT_EQ(d.track, 4);
  EXPECT_EQ(d.trim_start_ms, 200);
  EXPECT_EQ(d.trim_end_ms, 300);
  EXPECT_EQ(d.version_id, "v1");
  EXPECT_DOUBLE_EQ(d.volume, 0.5);
}

TEST(StoryTimeline, ReorderLaysClipsEndToEndInTheNewOrder) {
  const std::vector<TimelineClip> clips{clip("a", "g1", 500, 1000), clip("b", "g2", 1500, 2000, 0, 500),
                                        clip("c", "g3", 3000, 1000)};
  const auto r = reorder_clips(clips, {"g3", "g1", "g2"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].id, "c");
  EXPECT_EQ((*r)[0].start_time_ms, 500);  // the story keeps its first start
  EXPECT_EQ((*r)[1].id, "a");
  EXPECT_EQ((*r)[1].start_time_ms, 1500);
  EXPECT_EQ((*r)[2].id, "b");
  EXPECT_EQ((*r)[2].start_time_ms, 2500);
}

TEST(StoryTimeline, ReorderMatchesRepeatedGenerationsInTimeOrder) {
  // After a split both halves play the same generation; the ids alone must still place each half once.
  const std::vector<TimelineClip> clips{clip("late", "g", 2000, 3000, 1000, 0), clip("x", "h", 3000, 500),
                                        clip("early", "g", 0, 3000, 0, 2000)};
  const auto r = reorder_clips(clips, {"h", "g", "g"});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].id, "x");
  EXPECT_EQ((*r)[1].id, "early");
  EXPECT_EQ((*r)[2].id, "late");
  EXPECT_EQ((*r)[2].start_time_ms, 500 + 1000);
}

TEST(StoryTimeline, ReorderRefusesIdsThatAreNotTheStorysClips) {
  const std::vector<TimelineClip> clips{clip("a", "g1", 0, 1000), clip("b", "g2", 1000, 1000)};
  EXPECT_FALSE(reorder_clips(clips, {"g1"}));
  EXPECT_FALSE(reorder_clips(clips, {"g1", "g1"}));
  EXPECT_FALSE(reorder_clips(clips, {"g1", "zz"}));
  EXPECT_FALSE(reorder_clips(clips, {"g1", "g2", "g2"}));
}

// At 1000 frames per second one frame is one millisecond, so positions can be read off directly.
constexpr int kMs = 1000;

std::vector<float> ramp(size_t n, float base) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = base + static_cast<float>(i) / 10000.0f;
  return v;
}

TEST(StoryMix, PlacesClipsAtTheirStartWithTrimsAndVolumes) {
  const auto a = ramp(100, 0.1f);  // 100 ms
  const auto b = ramp(50, 0.3f);   // 50 ms
  MixSource sa{&a, 1, 10, 20, 30, 2.0};  // audible 50 ms of a, from its 20th ms, at 10 ms, doubled
  MixSource sb{&b, 1, 40, 0, 0, 0.5};    // all of b at 40 ms, halved; overlaps a from 40 to 60 ms
  const MixedAudio m = mix_timeline({sa, sb}, kMs);
  ASSERT_EQ(m.channels, 1);
  ASSERT_EQ(m.samples.size(), 90u);  // b ends last, at 90 ms
  for (int t = 0; t < 10; ++t) EXPECT_EQ(m.samples[t], 0.0f) << t;
  EXPECT_FLOAT_EQ(m.samples[10], a[20] * 2);
  EXPECT_FLOAT_EQ(m.samples[39], a[49] * 2);
  EXPECT_FLOAT_EQ(m.samples[40], a[50] * 2 + b[0] * 0.5f);
  EXPECT_FLOAT_EQ(m.samples[59], a[69] * 2 + b[19] * 0.5f);
  EXPECT_FLOAT_EQ(m.samples[60], b[20] * 0.5f);  // a's end trim cut it at 60 ms
  EXPECT_FLOAT_EQ(m.samples[89], b[49] * 0.5f);
}

TEST(StoryMix, MonoClipsFeedEveryChannelOfAStereoMix) {
  const std::vector<float> mono(10, 0.25f);
  std::vector<float> stereo(20);
  for (size_t i = 0; i < 10; ++i) {
    stereo[2 * i] = 0.5f;
    stereo[2 * i + 1] = -0.5f;
  }
  const MixedAudio m = mix_timeline({{&mono, 1, 0, 0, 0, 1.0}, {&stereo, 2, 5, 0, 0, 1.0}}, kMs);
  ASSERT_EQ(m.channels, 2);
  ASSERT_EQ(m.samples.size(), 30u);
  EXPECT_FLOAT_EQ(m.samples[0], 0.25f);
  EXPECT_FLOAT_EQ(m.samples[1], 0.25f);
  EXPECT_FLOAT_EQ(m.samples[2 * 5], 0.75f);
  EXPECT_FLOAT_EQ(m.samples[2 * 5 + 1], -0.25f);
  EXPECT_FLOAT_EQ(m.samples[2 * 14 + 1], -0.5f);
}

TEST(StoryMix, SampleCountMatchesTheMixAndNeedsNoMemoryForLateClips) {
  const auto a = ramp(100, 0.1f);
  std::vector<float> stereo(20, 0.5f);
  const std::vector<MixSource> sources{{&a, 1, 10, 20, 30, 1.0}, {&stereo, 2, 95, 0, 0, 1.0}};
  EXPECT_EQ(mixed_sample_count(sources, kMs), mix_timeline(sources, kMs).samples.size());

  // At the timeline's last millisecond and a high rate the frame position still fits, and nothing is allocated.
  const std::vector<MixSource> late{{&a, 1, kMaxTimelineMs, 0, 0, 1.0}};
  const double at = std::round(static_cast<double>(kMaxTimelineMs) * 192000 / 1000.0);
  EXPECT_DOUBLE_EQ(static_cast<double>(mixed_sample_count(late, 192000)), at + 100);
}

TEST(StoryMix, OverTrimmedClipAddsNothing) {
  const auto a = ramp(100, 0.1f);
  const MixedAudio m = mix_timeline({{&a, 1, 0, 60, 60, 1.0}}, kMs);
  EXPECT_TRUE(m.samples.empty());
}

std::vector<float> noise(size_t n, unsigned seed) {
  std::vector<float> v(n);
  for (auto& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 1.6f - 0.8f;
  }
  return v;
}

// Overlapping clips on several tracks, trims, volumes (one not finite), mono and stereo, a clip wholly trimmed away
// and one past the others' end: each block size gives the whole mix's samples exactly; every input is read from
// its first audible frame on, each frame once and in order, and let go once, after its last read.
TEST(StoryMix, MixedInBlocksIsTheWholeMixSampleForSample) {
  const auto a = noise(500, 1), b = noise(300, 2), stereo = noise(2 * 260, 3), d = noise(120, 4), e = noise(90, 5);
  const std::vector<MixSource> sources{{&a, 1, 0, 37, 11, 1.7},       {&b, 1, 200, 0, 50, 0.8},
                                       {&stereo, 2, 150, 13, 0, 0.6}, {&d, 1, 420, 60, 60, std::nan("")},
                                       {&e, 1, 900, 5, 0, 2.5},       {&a, 1, 450, 0, 0, -1.0}};
  int channels = 0;
  const std::vector<float> expected = qmtest::whole_mix(sources, kMs, channels);
  std::vector<MixInput> inputs;
  for (const auto& s : sources)
    inputs.push_back({static_cast<int64_t>(s.samples->size()) / s.channels, s.channels, s.start_time_ms,
                      s.trim_start_ms, s.trim_end_ms, s.volume});
  ASSERT_EQ(mix_shape(inputs, kMs).channels, channels);
  ASSERT_EQ(mix_shape(inputs, kMs).samples(), expected.size());
  for (size_t block : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, size_t{1} << 20}) {
    SCOPED_TRACE("blocks of " + std::to_string(block));
    std::vector<float> got;
    std::vector<int64_t> next(sources.size(), -1);
    std::vector<int> let_go(sources.size(), 0);
    bool read_after_done = false, out_of_order = false;
    MixIo io;
    io.read = [&](size_t i, int64_t from, float* out, size_t frames) {
      if (next[i] >= 0 && from != next[i]) out_of_order = true;
      if (let_go[i]) read_after_done = true;
      next[i] = from + static_cast<int64_t>(frames);
      const auto c = static_cast<size_t>(sources[i].channels);
      std::copy_n(sources[i].samples->data() + static_cast<size_t>(from) * c, frames * c, out);
    };
    io.done = [&](size_t i) { ++let_go[i]; };
    io.write = [&](const float* mix, size_t frames) {
      got.insert(got.end(), mix, mix + frames * static_cast<size_t>(channels));
    };
    mix_in_blocks(inputs, kMs, block, io);
    ASSERT_EQ(got.size(), expected.size());
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i) differ += got[i] != expected[i];
    EXPECT_EQ(differ, 0u);
    EXPECT_FALSE(out_of_order);
    EXPECT_FALSE(read_after_done);
    for (size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(let_go[i], 1) << "input " << i;
    EXPECT_EQ(next[3], -1) << "a clip trimmed away is never read";
    EXPECT_EQ(next[0], 500 - 11);
  }
}

}  // namespace
}  // namespace qm

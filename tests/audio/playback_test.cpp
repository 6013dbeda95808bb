// Device listing and playback against the in-memory device layer: selection by id, stops, failing devices,
// the stream sample types.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "audio/audio_output.h"
#include "fakes/audio_host.h"
#include "fakes/text.h"
#include "support.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using audio_output::AudioOutputState;
using audio_output::PlaybackTimings;
using fakes::FakeAudioHost;
using fakes::FakeOutputDevice;
using platform::SampleFormat;
using platform::StreamConfig;
using namespace audio_test;

// Each case builds a fresh Rig, so device counters, the host's enumeration count and the playback
// state's stop generation all start from zero; devices are shared between the host's list and the
// test, which reads their counters afterwards.
struct Rig {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  fakes::FakeText text;
  std::shared_ptr<AudioOutputState> state = audio_output::new_audio_output_state();

  // The whole playback command on these devices.
  Result<void> play(const std::vector<std::uint8_t>& clip, const std::vector<std::string>& ids,
                    const audio_output::PlaybackTimings& timings = {}) {
    // Timings default to a value-initialised PlaybackTimings unless a case passes fast(); every
    // call goes through the rig's one state, so playbacks in the same Rig can stop each other.
    return audio_output::play_audio_to_devices(*state, *host, text, clip, ids, timings);
  }

  // Devices join the host list in call order, which is the order listing reports them; the default
  // config is two channels at 48 kHz with float samples.
  std::shared_ptr<FakeOutputDevice> add(const std::string& name, StreamConfig config = {2, 48000, SampleFormat::F32}) {
    auto d = std::make_shared<FakeOutputDevice>(name, config);
    host->devices.push_back(d);
    return d;
  }
};

// A 1 ms poll and a 300 ms stall limit let the stall cases fail quickly while a healthy stream
// never goes that long without taking samples.
PlaybackTimings fast() {
  PlaybackTimings t;
  t.poll = 1ms;
  t.stall_limit = 300ms;
  return t;
}

// A mono 48 kHz clip whose every sample is `value` (16-bit), `frames` long.
std::vector<std::uint8_t> constant_clip(std::int16_t value, std::size_t frames, std::uint32_t rate = 48000) {
  // Packs `frames` copies of `value` as 16-bit PCM and wraps them in a WAV header at `rate`.
  return wav_file(1, 1, rate, 16, pcm16_bytes(std::vector<std::int16_t>(frames, value)));
}

// The expected ids come from the names, lower-cased with spaces turned into underscores and a
// "device_" prefix; brackets stay. The twin gets the same id and is also marked default, so the
// default is matched by name rather than by device object.
TEST(ListDevices, IdsNamesAndTheDefault) {
  Rig rig;
  auto spk = rig.add("Speakers (High Definition Audio)");
  rig.add("Headphones (USB Audio Device)");
  auto twin = rig.add("Speakers (High Definition Audio)");
  rig.host->default_device = spk;
  auto list = audio_output::list_output_devices(*rig.host, rig.text);
  ASSERT_TRUE(list) << list.message();
  EXPECT_EQ(audio_output::to_json(*list).dump(),
            R"J([{"id":"device_speakers_(high_definition_audio)","is_default":true,"name":"Speakers (High Definition Audio)"},)J"
            R"J({"id":"device_headphones_(usb_audio_device)","is_default":false,"name":"Headphones (USB Audio Device)"},)J"
            R"J({"id":"device_speakers_(high_definition_audio)","is_default":true,"name":"Speakers (High Definition Audio)"}])J");
}

// An empty host is a successful empty list, not an error; an unreadable name on any one device
// fails the whole listing.
TEST(ListDevices, FailuresAndEdges) {
  {
    Rig rig;  // no devices at all, no default
    auto list = audio_output::list_output_devices(*rig.host, rig.text);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
  }
  {
    Rig rig;
    rig.host->enumerate_error = "server gone";
    auto list = audio_output::list_output_devices(*rig.host, rig.text);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.message(), "Failed to enumerate output devices: server gone");
  }
  {
    Rig rig;
    rig.add("A");
    rig.add("B")->fail_name = true;
    auto list = audio_output::list_output_devices(*rig.host, rig.text);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.message(), "Failed to get device name: name unavailable");
  }
  {
    Rig rig;  // a default whose name cannot be read marks nothing
    rig.add("A");
    auto broken = std::make_shared<FakeOutputDevice>("A");
    broken->fail_name = true;
    rig.host->default_device = broken;
    auto list = audio_output::list_output_devices(*rig.host, rig.text);
    ASSERT_TRUE(list);
    // The first entry is also named "A", yet it stays unmarked: the default whose name fails to
    // read matches nothing.
    EXPECT_FALSE(list->at(0).is_default);
  }
}

// The repeated id plays once, the unknown id is ignored because other ids matched, and the
// unselected device C gets no stream.
TEST(Playback, PlaysTheClipOnEachSelectedDeviceOnce) {
  Rig rig;
  auto a = rig.add("Out A");
  auto b = rig.add("Out B", {1, 24000, SampleFormat::F32});
  auto c = rig.add("Out C");
  auto r =
      rig.play(constant_clip(16384, 4800), {"device_out_a", "device_out_a", "device_out_b", "device_nope"}, fast());
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(a->streams_built, 1);
  EXPECT_EQ(b->streams_built, 1);
  EXPECT_EQ(c->streams_built, 0);
  EXPECT_EQ(a->drains, 1);  // the end is played out before the stream closes
  // Caps the streams ever open at once on the two devices at two in total.
  EXPECT_LE(a->max_open_streams_seen + b->max_open_streams_seen, 2);
  auto rendered_a = a->rendered();
  auto rendered_b = b->rendered();
  // 4800 mono frames as stereo at the same rate, then as mono at half the rate.
  EXPECT_EQ(std::count(rendered_a.begin(), rendered_a.end(), 0.5), 9600);
  EXPECT_EQ(std::count(rendered_b.begin(), rendered_b.end(), 0.5), 2400);
}

TEST(Playback, SameNameDevicesBothPlay) {
  Rig rig;
  auto a = rig.add("Twin");
  auto b = rig.add("Twin");
  // One id selects every device that carries it, so both twins play.
  ASSERT_TRUE(rig.play(constant_clip(100, 480), {"device_twin"}, fast()));
  EXPECT_EQ(a->streams_built, 1);
  EXPECT_EQ(b->streams_built, 1);
}

// Each failing request must leave no stream built and must not bump the stop generation, so a
// rejected request stops nobody else's playback.
TEST(Playback, RequestErrors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> audio;
    std::vector<std::string> ids;
    std::optional<std::string> enumerate_error;
    std::string expected;
    int enumerations;
  };
  // Ids are compared exactly: upper case or a blank where the listing has "_" matches nothing.
  // Random bytes fail at the probe, before any enumeration.
  const Case cases[] = {
      {"no ids", constant_clip(1, 10), {}, {}, "No matching devices found", 1},
      {"upper-case id", constant_clip(1, 10), {"device_Out"}, {}, "No matching devices found", 1},
      {"blank instead of _", constant_clip(1, 10), {"device_out a"}, {}, "No matching devices found", 1},
      {"not audio", {1, 2, 3, 4}, {"device_out"}, {}, "Failed to probe audio: ", 0},
      {"enumeration", constant_clip(1, 10), {"device_out"}, "gone", "Failed to enumerate devices: gone", 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto out = rig.add("Out");
    rig.add("Out A");
    rig.host->enumerate_error = c.enumerate_error;
    audio_output::stop_all_playback(*rig.state);
    const auto generation = rig.state->stop_generation->load();
    auto r = rig.play(c.audio, c.ids, fast());
    ASSERT_FALSE(r) << c.what;
    // A prefix test, because the probe message carries a detail after its colon.
    EXPECT_EQ(r.message().rfind(c.expected, 0), 0u) << c.what << ": " << r.message();
    EXPECT_EQ(rig.host->enumerations, c.enumerations) << c.what;  // decoding comes first
    EXPECT_EQ(out->streams_built, 0) << c.what;
    EXPECT_EQ(rig.state->stop_generation->load(), generation) << c.what;
  }
}

// A failure on the second device ends the whole command with that device's name in the message.
// The first device has already played to its end, the third is never built, and the broken one
// keeps no stream open.
TEST(Playback, AFailingDeviceEndsTheCommandAndLaterDevicesAreNotPlayed) {
  struct Case {
    const char* what;
    std::function<void(FakeOutputDevice&)> breakIt;
    std::string expected;
  };
  const Case cases[] = {
      {"config", [](FakeOutputDevice& d) { d.config_error = "no config"; },
       "Failed to play to device Second: Failed to get default config: no config"},
      {"format", [](FakeOutputDevice&) {}, "Failed to play to device Second: Unsupported sample format"},
      {"build", [](FakeOutputDevice& d) { d.build_error = "busy"; },
       "Failed to play to device Second: Failed to build stream: busy"},
      {"play", [](FakeOutputDevice& d) { d.play_error = "refused"; },
       "Failed to play to device Second: Failed to play stream: refused"},
      {"stall", [](FakeOutputDevice& d) { d.stall_after_callbacks = 2; },
       "Failed to play to device Second: Failed to play stream: the device stopped taking samples"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto first = rig.add("First");
    auto second = rig.add("Second", {2, 48000, std::string(c.what) == "format" ? SampleFormat::I32 : SampleFormat::F32});
    auto third = rig.add("Third");
    c.breakIt(*second);
    auto r = rig.play(constant_clip(1000, 4800), {"device_first", "device_second", "device_third"}, fast());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.message(), c.expected);
    EXPECT_EQ(first->drains, 1) << c.what;  // played to its end
    EXPECT_EQ(third->streams_built, 0) << c.what;
    EXPECT_EQ(second->open_streams, 0) << c.what;  // nothing left open
  }
}

// A stream that the device layer gives up on ends the wait at once with the stalled-device answer, instead of
// after the stall limit.
TEST(Playback, AFailedStreamEndsTheWaitAtOnce) {
  Rig rig;
  auto out = rig.add("Out");
  out->fail_after_callbacks = 3;
  PlaybackTimings t = fast();
  // With the stall limit at 10 s, only the failure report itself can end the wait inside the
  // one-second bound below.
  t.stall_limit = 10s;
  auto r = rig.play(constant_clip(1000, 48000 * 30), {"device_out"}, t);
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Failed to play to device Out: Failed to play stream: the device stopped taking samples");
  ASSERT_NE(out->failed_at, 0);
  // failed_at holds the steady_clock tick count at failure, rebuilt here into a time point to
  // compare with when play returned.
  const std::chrono::steady_clock::time_point failed{std::chrono::steady_clock::duration(out->failed_at.load())};
  EXPECT_LT(answered - failed, 1s);
  EXPECT_EQ(out->open_streams, 0);
}

// A stop is a success, not an error. Every device still gets its stream built, none is drained,
// and the whole command ends well before ten seconds of its thirty-second clip.
TEST(Playback, StopDuringTheFirstDeviceEndsEveryDeviceAtOnce) {
  Rig rig;
  std::vector<std::shared_ptr<FakeOutputDevice>> devices = {rig.add("One"), rig.add("Two"), rig.add("Three")};
  auto long_clip = constant_clip(8000, 48000 * 30);  // thirty seconds
  auto started = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] {
    return rig.play(long_clip, {"device_one", "device_two", "device_three"}, fast());
  });
  while (!devices[0]->playing) std::this_thread::sleep_for(1ms);
  while (devices[0]->callbacks < 3) std::this_thread::sleep_for(1ms);
  audio_output::stop_all_playback(*rig.state);
  auto r = done.get();
  ASSERT_TRUE(r) << r.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  for (auto& d : devices) {
    EXPECT_EQ(d->streams_built, 1);
    EXPECT_EQ(d->drains, 0);  // a stopped stream is not played out
  }
  // The first device got a small part of the thirty seconds.
  EXPECT_LT(devices[0]->rendered().size(), 48000u * 2u * 10u);
}

TEST(Playback, AStopBeforeThePlaybackDoesNotEndIt) {
  Rig rig;
  auto d = rig.add("Out");
  // Only stops that arrive after the playback begins count against it.
  audio_output::stop_all_playback(*rig.state);  // what the web interface does before every playback
  ASSERT_TRUE(rig.play(constant_clip(16384, 4800), {"device_out"}, fast()));
  auto rendered = d->rendered();
  EXPECT_EQ(std::count(rendered.begin(), rendered.end(), 0.5), 9600);
}

TEST(Playback, AStopWhileThePlaybackStartsIsNotErased) {
  Rig rig;
  auto d = rig.add("Out");
  // The stop arrives while the playback walks the devices, before it starts its streams.
  rig.host->on_enumerate = [&] { audio_output::stop_all_playback(*rig.state); };
  ASSERT_TRUE(rig.play(constant_clip(16384, 48000 * 30), {"device_out"}, fast()));
  auto rendered = d->rendered();
  EXPECT_EQ(std::count(rendered.begin(), rendered.end(), 0.5), 0);
}

// The first call returns success although it was cut short; its samples are 8000/32768, so only
// the second clip's 0.5 values are counted.
TEST(Playback, ANewPlaybackEndsTheOneBeforeItButNotItself) {
  Rig rig;
  auto d = rig.add("Out");
  auto first =
      std::async(std::launch::async, [&] { return rig.play(constant_clip(8000, 48000 * 30), {"device_out"}, fast()); });
  while (!d->playing) std::this_thread::sleep_for(1ms);
  auto second = rig.play(constant_clip(16384, 4800), {"device_out"}, fast());
  ASSERT_TRUE(second) << second.message();
  ASSERT_TRUE(first.get());
  auto rendered = d->rendered();
  EXPECT_EQ(std::count(rendered.begin(), rendered.end(), 0.5), 9600);  // the second clip played whole
}

TEST(Playback, IntegerStreamsGetConvertedSamplesAndTheirSilence) {
  struct Case {
    SampleFormat format;
    double clip_value, silence;
  };
  // A clip of 0.0 and the silence after its end differ on an unsigned device: 32767 against 32768.
  const Case cases[] = {{SampleFormat::U16, 32767, 32768}, {SampleFormat::I16, 0, 0}};
  for (const auto& c : cases) {
    Rig rig;
    auto d = rig.add("Out", {1, 48000, c.format});
    // With 1000 slots per callback, 1500 mono frames fill one callback and a half. Silence pads
    // the rest, so at least 2000 values are rendered and the values from index 1500 on are
    // silence.
    d->slots_per_callback = 1000;
    ASSERT_TRUE(rig.play(constant_clip(0, 1500), {"device_out"}, fast()));
    auto rendered = d->rendered();
    ASSERT_GE(rendered.size(), 2000u);
    EXPECT_EQ(std::count(rendered.begin(), rendered.begin() + 1500, c.clip_value), 1500);
    EXPECT_EQ(rendered[1500], c.silence);
    EXPECT_EQ(rendered.back(), c.silence);
  }
}

// A WAV with no samples still builds a stream and closes it, leaving nothing open.
TEST(Playback, EmptyClipStartsAndEndsTheStream) {
  Rig rig;
  auto d = rig.add("Out");
  ASSERT_TRUE(rig.play(wav_file(1, 2, 44100, 16, {}), {"device_out"}, fast()));
  EXPECT_EQ(d->streams_built, 1);
  EXPECT_EQ(d->open_streams, 0);
}

TEST(Playback, ClipsThatCannotBePreparedFailInsteadOfExhaustingMemory) {
  struct Case {
    const char* what;
    std::uint32_t clip_rate;
    StreamConfig device;
    std::string expected;
  };
  // A 200000-frame clip at 1 Hz played at 48 kHz would need 200000 × 48000 = 9.6 billion frames,
  // 19.2 billion stereo samples. It is refused before any stream is built, as are configs with
  // zero channels or zero rate.
  const Case cases[] = {
      // A header claiming 1 Hz: on a 48 kHz device each frame would become 48000, far beyond memory.
      {"1 Hz clip", 1, {2, 48000, SampleFormat::F32},
       "Failed to play to device Out: Failed to build stream: the clip is too long to prepare for this device"},
      {"device without channels", 48000, {0, 48000, SampleFormat::F32},
       "Failed to play to device Out: Failed to get default config: zero sample rate or channel count"},
      {"device without rate", 48000, {2, 0, SampleFormat::F32},
       "Failed to play to device Out: Failed to get default config: zero sample rate or channel count"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto d = rig.add("Out", c.device);
    auto r = rig.play(constant_clip(1, 200000, c.clip_rate), {"device_out"}, fast());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.message(), c.expected);
    EXPECT_EQ(d->streams_built, 0) << c.what;
  }
}

}  // namespace
}  // namespace quillmar

// The shell's own microphone takes over the fake device: start, reading while recording, the end with its tail,
// and the failures a user meets (no microphone, the device going away mid-take, a page that stops reading).
#include <gtest/gtest.h>

#include <thread>

#include "audio/microphone_take.h"
#include "fakes/platform.h"

namespace quillmar::microphone {
namespace {

using namespace std::chrono_literals;
using Samples = std::vector<std::int16_t>;

class MicrophoneTake : public ::testing::Test {
 protected:
  std::shared_ptr<MicrophoneState> state = new_microphone_state();
  std::shared_ptr<fakes::FakeAudioHost> host = std::make_shared<fakes::FakeAudioHost>();
  fakes::FakeMicrophones& mic = host->microphone;
};

TEST_F(MicrophoneTake, ReadsWhatWasRecordedInOrderAndEndsWithTheTail) {
  ASSERT_TRUE(begin_take(*state, *host, "window:main", 48000));
  EXPECT_EQ(mic.last_rate, 48000u);
  EXPECT_TRUE(take_recording(*state, "window:main"));
  ASSERT_TRUE(mic.speak({1, 2}));
  auto piece = read_take(*state, "window:main");
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->samples, (Samples{1, 2}));
  EXPECT_TRUE(piece->recording);
  EXPECT_EQ(piece->sample_rate, 48000u);

  // What the device delivers during the tail is still part of the take; after it, the device is closed.
  std::thread late([&] {
    std::this_thread::sleep_for(10ms);
    mic.speak({3});
  });
  end_take(*state, "window:main", 200ms);
  late.join();
  EXPECT_EQ(mic.open_now, 0);
  EXPECT_FALSE(mic.speak({4}));
  piece = read_take(*state, "window:main");
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->samples, (Samples{3}));
  EXPECT_EQ(piece->total, 3u);
  EXPECT_FALSE(piece->recording);
  EXPECT_FALSE(piece->error);
  // Ending again, or reading again, changes nothing.
  end_take(*state, "window:main", 0ms);
  piece = read_take(*state, "window:main");
  ASSERT_TRUE(piece);
  EXPECT_TRUE(piece->samples.empty());
  EXPECT_EQ(piece->total, 3u);
}

TEST_F(MicrophoneTake, NoMicrophoneIsAnErrorTheReaderSeesToo) {
  mic.open_error = "No microphone found. Connect a microphone.";
  auto begun = begin_take(*state, *host, kHotkeyTake, kDictationSampleRate);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.message(), *mic.open_error);
  EXPECT_FALSE(take_recording(*state, kHotkeyTake));
  auto piece = read_take(*state, kHotkeyTake);
  ASSERT_TRUE(piece);
  EXPECT_FALSE(piece->recording);
  EXPECT_EQ(piece->error, *mic.open_error);
  EXPECT_TRUE(piece->samples.empty());
  // A take nobody began is an error of its own.
  EXPECT_FALSE(read_take(*state, "window:other"));
}

TEST_F(MicrophoneTake, DeviceGoneMidTakeKeepsWhatWasRecordedWithTheReason) {
  ASSERT_TRUE(begin_take(*state, *host, kHotkeyTake, kDictationSampleRate));
  ASSERT_TRUE(mic.speak({7, 8, 9}));
  ASSERT_TRUE(mic.fail("The microphone stopped recording (Entity killed)"));
  EXPECT_FALSE(take_recording(*state, kHotkeyTake));
  auto piece = read_take(*state, kHotkeyTake);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->samples, (Samples{7, 8, 9}));
  EXPECT_FALSE(piece->recording);
  EXPECT_EQ(piece->error, "The microphone stopped recording (Entity killed)");
  // The release that follows closes what is left of the stream and keeps the reason.
  end_take(*state, kHotkeyTake, 0ms);
  EXPECT_EQ(mic.open_now, 0);
  EXPECT_EQ(read_take(*state, kHotkeyTake)->error, "The microphone stopped recording (Entity killed)");
}

TEST_F(MicrophoneTake, ANewTakeOfTheSameNameEndsTheEarlierOneAndOthersAreApart) {
  ASSERT_TRUE(begin_take(*state, *host, kHotkeyTake, kDictationSampleRate));
  ASSERT_TRUE(mic.speak({1}));
  ASSERT_TRUE(begin_take(*state, *host, kHotkeyTake, kDictationSampleRate));
  EXPECT_EQ(mic.opened, 2);
  EXPECT_EQ(mic.open_now, 1);
  auto piece = read_take(*state, kHotkeyTake);
  ASSERT_TRUE(piece);
  EXPECT_TRUE(piece->samples.empty()) << "the new take starts empty";
  EXPECT_TRUE(piece->recording);
  EXPECT_FALSE(take_recording(*state, "window:main"));
  end_take(*state, kHotkeyTake, 0ms);
}

TEST_F(MicrophoneTake, ATakeNobodyReadsAnyMoreClosesTheMicrophone) {
  ASSERT_TRUE(begin_take(*state, *host, "window:main", kDictationSampleRate, 1000ms));
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(read_take(*state, "window:main"));
  }
  EXPECT_EQ(mic.open_now, 1) << "a reader that keeps reading keeps it open";
  for (int i = 0; i < 250 && mic.open_now != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(mic.open_now, 0);
  EXPECT_FALSE(take_recording(*state, "window:main"));
}

}  // namespace
}  // namespace quillmar::microphone

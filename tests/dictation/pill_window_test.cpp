#include <gtest/gtest.h>

#include "audio/microphone_take.h"
#include "dictation/dictation_setup.h"
#include "dictation/pill_window.h"
#include "fakes/app.h"
#include "fakes/audio_host.h"

namespace quillmar::dictation {
namespace {

using fakes::FakeApp;

TEST(PillPlacement, CentredFourPercentBelowTheTop) {
  struct Case {
    app::MonitorInfo monitor;
    int w, h;
    int x, y;
  } cases[] = {
      {{0, 0, 1920, 1080, 1.0}, 420, 64, 750, 43},
      {{1920, 0, 2560, 1440, 1.5}, 630, 96, 2885, 57},
      {{-1920, -200, 1920, 1080, 1.0}, 420, 64, -1170, -157},
      {{0, 0, 400, 300, 1.0}, 421, 64, -10, 12},  // halved toward zero
      {{0, 0, 1000, 1000, 1.0}, 0, 0, 500, 40},
      {{0, 0, 1000, 1024, 1.0}, 0, 0, 500, 40},
  };
  for (const auto& c : cases) {
    auto [x, y] = pill_position(c.monitor, c.w, c.h);
    EXPECT_EQ(x, c.x) << c.monitor.width << "x" << c.monitor.height;
    EXPECT_EQ(y, c.y) << c.monitor.width << "x" << c.monitor.height;
  }
}

TEST(PillWindow, Definition) {
  auto c = dictate_window_config();
  EXPECT_EQ(c.label, "dictate");
  EXPECT_EQ(c.url, "index.html?view=dictate");
  EXPECT_EQ(c.title, "Quillmar Dictate");
  EXPECT_EQ(c.width, 420);
  EXPECT_EQ(c.height, 64);
  EXPECT_TRUE(c.popup && c.transparent && c.always_on_top && c.skip_taskbar);
  EXPECT_FALSE(c.visible || c.decorations || c.resizable || c.shadow || c.focus);
}

TEST(PillWindow, ShowBuildsWhenMissingAndPlacesOnThePrimaryMonitorWhenTheWindowHasNone) {
  auto app = std::make_shared<FakeApp>();
  app->new_window_primary = app::MonitorInfo{0, 0, 1920, 1080, 1.0};
  show_dictate_window(app);
  auto w = app->fake_window("dictate");
  ASSERT_TRUE(w);
  EXPECT_EQ(app->builds, 1);
  EXPECT_EQ(w->outer_position(), std::make_pair(750, 43));
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->take_ops(), (std::vector<std::string>{"set_position", "take_cursor", "show"}));

  hide_dictate_window(app);
  EXPECT_EQ(w->take_ops(), (std::vector<std::string>{"ignore_cursor", "set_position", "hide"}));
  EXPECT_EQ(w->outer_position(), std::make_pair(-10000, -10000));

  // No monitor at all: shown where it is.
  w->primary.reset();
  show_dictate_window(app);
  EXPECT_EQ(w->take_ops(), (std::vector<std::string>{"take_cursor", "show"}));
  EXPECT_EQ(app->builds, 1);
}

TEST(PillWindow, BuildPlacesOnlyOnTheWindowsOwnMonitor) {
  auto app = std::make_shared<FakeApp>();
  app->new_window_primary = app::MonitorInfo{0, 0, 1920, 1080, 1.0};
  ensure_dictate_window(app);
  EXPECT_EQ(app->fake_window("dictate")->outer_position(), std::make_pair(-1, -1));  // unplaced
  ensure_dictate_window(app);
  EXPECT_EQ(app->builds, 1);

  auto app2 = std::make_shared<FakeApp>();
  app2->new_window_monitor = app::MonitorInfo{100, 0, 1000, 500, 1.0};
  ASSERT_TRUE(build_dictate_window(app2).ok());
  EXPECT_EQ(app2->fake_window("dictate")->outer_position(), std::make_pair(390, 20));
  EXPECT_FALSE(app2->fake_window("dictate")->visible);
}

TEST(PillWindow, FailuresAreReportedOnStandardErrorOnly) {
  auto app = std::make_shared<FakeApp>();
  app->build_error = "no display";
  ::testing::internal::CaptureStderr();
  ensure_dictate_window(app);
  show_dictate_window(app);
  hide_dictate_window(app);  // nothing to hide, nothing built
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "ensure_dictate_window: failed to build pill: no display\n"
            "show_dictate_window: failed to build pill window: no display\n");
  EXPECT_EQ(app->builds, 2);
}

TEST(PillWindow, PageEventsShowAndHideWhateverTheirPayload) {
  auto app = std::make_shared<FakeApp>();
  app->new_window_primary = app::MonitorInfo{0, 0, 1920, 1080, 1.0};
  subscribe_dictate_window_events(app);
  ASSERT_TRUE(app->emit("dictate:show", nlohmann::json{{"any", 1}}).ok());
  app->on_main([] {});  // the handlers ran before this
  auto w = app->fake_window("dictate");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  ASSERT_TRUE(app->emit("dictate:hide", nullptr).ok());
  app->on_main([] {});
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(w->outer_position(), std::make_pair(-10000, -10000));
}

// The page's hide for the take before can arrive after the next press showed the pill: while the chord's
// microphone is open the pill stays; once the take has ended the hide is carried out.
TEST(PillWindow, AHideWhileTheChordsTakeRecordsLeavesThePillShown) {
  auto app = std::make_shared<FakeApp>();
  app->new_window_primary = app::MonitorInfo{0, 0, 1920, 1080, 1.0};
  auto microphone = microphone::new_microphone_state();
  app->states().manage(microphone);
  fakes::FakeAudioHost host;
  subscribe_dictate_window_events(app);
  show_dictate_window(app);
  auto w = app->fake_window("dictate");
  ASSERT_TRUE(w);
  ASSERT_TRUE(microphone::begin_take(*microphone, host, microphone::kHotkeyTake, microphone::kDictationSampleRate).ok());

  ASSERT_TRUE(app->emit("dictate:hide", nullptr).ok());
  app->on_main([] {});
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->outer_position(), std::make_pair(750, 43));

  microphone::end_take(*microphone, microphone::kHotkeyTake, std::chrono::milliseconds(0));
  ASSERT_TRUE(app->emit("dictate:hide", nullptr).ok());
  app->on_main([] {});
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(w->outer_position(), std::make_pair(-10000, -10000));
}

}  // namespace
}  // namespace quillmar::dictation

// The window-close handshake against a fake app whose windows run close requests through the handler.
#include <gtest/gtest.h>

#include "audio/microphone_take.h"
#include "fakes/app.h"
#include "fakes/audio_host.h"
#include "shell/close_handshake.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

class CloseHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app->window_event = [this](const app::AppHandle& a, const app::WindowPtr& w, app::WindowEvent& e) {
      shell::handle_window_event(a, w, e, flag, timeout, keep_timeout);
    };
    main = app->add_window("main");
  }
  void TearDown() override { app->join_blocking(); }

  size_t close_requests_emitted() {
    size_t n = 0;
    for (auto& [event, payload] : app->emitted())
      if (event == "window-close-requested") {
        EXPECT_TRUE(payload.is_null());
        ++n;
      }
    return n;
  }

  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  shell::CloseFlag flag = std::make_shared<shell::CloseState>();
  std::chrono::milliseconds timeout = 300ms;
  std::chrono::milliseconds keep_timeout = 200ms;
  std::shared_ptr<fakes::FakeWindow> main;
};

TEST_F(CloseHandshakeTest, AnAnswerClosesTheWindowAndClearsTheFlag) {
  timeout = 10s;  // the answer, not the time-out, must close it
  main->request_close();
  EXPECT_FALSE(main->destroyed());
  EXPECT_TRUE(flag->allowed.load());
  EXPECT_EQ(close_requests_emitted(), 1u);

  auto start = std::chrono::steady_clock::now();
  app->page_emit("window-close-allowed", nullptr);
  ASSERT_TRUE(fakes::FakeApp::wait_until([&] { return main->destroyed() && !flag->allowed.load(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  app->join_blocking();
  EXPECT_EQ(app->listener_count(), 0u);
}

TEST_F(CloseHandshakeTest, NoAnswerClosesAfterTheTimeoutWithTheLine) {
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  main->request_close();
  app->join_blocking();
  auto waited = std::chrono::steady_clock::now() - start;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(main->destroyed());
  EXPECT_FALSE(flag->allowed.load());
  EXPECT_GE(waited, timeout);
  EXPECT_NE(err.find("Window close timeout, closing anyway\n"), std::string::npos) << err;
  EXPECT_EQ(app->listener_count(), 0u);  // the once-listener was removed
}

TEST_F(CloseHandshakeTest, ASecondCloseWhileWaitingPassesAtOnce) {
  main->request_close();
  ASSERT_FALSE(main->destroyed());
  auto other = app->add_window("other");
  other->request_close();  // another window's close while waiting passes too
  EXPECT_TRUE(other->destroyed());
  main->request_close();
  EXPECT_TRUE(main->destroyed());
  EXPECT_EQ(close_requests_emitted(), 1u);
  // The waiting task still finishes: time-out, flag cleared.
  ::testing::internal::CaptureStderr();
  app->join_blocking();
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(flag->allowed.load());
}

TEST_F(CloseHandshakeTest, ALaterCloseStartsANewHandshake) {
  auto second = app->add_window("second");
  second->request_close();
  app->page_emit("window-close-allowed", nullptr);
  app->join_blocking();
  ASSERT_TRUE(second->destroyed());
  ASSERT_FALSE(flag->allowed.load());
  main->request_close();
  EXPECT_FALSE(main->destroyed());
  EXPECT_EQ(close_requests_emitted(), 2u);
  app->page_emit("window-close-allowed", {{"ignored", true}});
  app->join_blocking();
  EXPECT_TRUE(main->destroyed());
}

TEST_F(CloseHandshakeTest, AFailedEmitClosesAtOnceAndKeepsTheFlag) {
  app->fail_emits = true;
  ::testing::internal::CaptureStderr();
  main->request_close();
  ASSERT_TRUE(fakes::FakeApp::wait_until([&] { return main->destroyed(); }, 2s));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to emit window-close-requested event: emit failed on purpose\n"), std::string::npos) << err;
  EXPECT_TRUE(flag->allowed.load());
}

// With the pill window, its page first keeps a take under way; only then do the pages hear of the close (the
// main page may stop the backend then). Both steps fit in the one bound from the close request: a silent page
// leaves the window closing after that bound, not after the keep step's bound and then the whole of it again.
TEST_F(CloseHandshakeTest, ThePillsPageKeepsATakeBeforeThePagesHearOfTheClose) {
  struct Case {
    const char* name;
    bool pill_answers, page_answers;
  } cases[] = {
      {"both pages answer", true, true},
      {"the pill's page answers, the main page is silent", true, false},
      {"both pages are silent", false, false},
  };
  for (const auto& c : cases) {
    // The bound is short only where a case waits it out: a page that answers must not race it on a loaded machine.
    const std::chrono::milliseconds kBound = c.page_answers ? 10000ms : 1500ms, kKeepBound = 1000ms;
    auto fresh = std::make_shared<fakes::FakeApp>();
    auto state = std::make_shared<shell::CloseState>();
    fresh->window_event = [&](const app::AppHandle& a, const app::WindowPtr& w, app::WindowEvent& e) {
      shell::handle_window_event(a, w, e, state, kBound, kKeepBound);
    };
    auto window = fresh->add_window("main");
    fresh->add_window(shell::kDictateWindowLabel);
    ::testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    window->request_close();
    EXPECT_EQ(fresh->event_names(), (std::vector<std::string>{"dictate:keep"})) << c.name;
    if (c.pill_answers) fresh->page_emit("dictate:kept", nullptr);
    ASSERT_TRUE(fresh->wait_events(2, 5s)) << c.name;
    auto asked = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fresh->event_names().back(), "window-close-requested") << c.name;
    if (!c.pill_answers) {
      EXPECT_GE(asked, kKeepBound) << c.name;
    }
    EXPECT_FALSE(window->destroyed()) << c.name;
    if (c.page_answers) fresh->page_emit("window-close-allowed", nullptr);
    ASSERT_TRUE(fakes::FakeApp::wait_until([&] { return window->destroyed() && !state->allowed.load(); }, 10s))
        << c.name;
    auto closed = std::chrono::steady_clock::now() - start;
    if (!c.page_answers) {
      EXPECT_GE(closed, kBound) << c.name;
      EXPECT_LT(closed, kBound + kKeepBound - 200ms) << c.name << ": the keep step came on top of the bound";
    }
    fresh->join_blocking();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Dictation take not kept in time") != std::string::npos, !c.pill_answers) << c.name << ": " << err;
    EXPECT_EQ(err.find("Window close timeout, closing anyway") != std::string::npos, !c.page_answers) << c.name;
    EXPECT_EQ(fresh->listener_count(), 0u) << c.name;
  }
}

// A second close while the take is being kept would end the app with it: the window waits for the take, then
// closes without waiting for the pages' answer. Another window's close still passes.
TEST_F(CloseHandshakeTest, ASecondCloseWhileTheTakeIsKeptClosesOnceItIsKept) {
  timeout = 10s;
  keep_timeout = 10s;
  app->add_window(shell::kDictateWindowLabel);
  main->request_close();
  main->request_close();
  EXPECT_FALSE(main->destroyed()) << "closed before the take was kept";
  auto other = app->add_window("other");
  other->request_close();
  EXPECT_TRUE(other->destroyed());
  EXPECT_EQ(app->event_names(), (std::vector<std::string>{"dictate:keep"}));

  auto start = std::chrono::steady_clock::now();
  app->page_emit("dictate:kept", nullptr);
  ASSERT_TRUE(fakes::FakeApp::wait_until([&] { return main->destroyed() && !flag->allowed.load(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(app->event_names(), (std::vector<std::string>{"dictate:keep", "window-close-requested"}));
  app->join_blocking();
  EXPECT_EQ(app->listener_count(), 0u);
}

// The log says what became of the dictation take: what the pill's page answered, or, when it did not answer in time
// (its web process frozen, say), what the shell knows of the chord's take.
TEST_F(CloseHandshakeTest, TheLogSaysWhatBecameOfTheTake) {
  enum class Chord { Never, Recording, Unread, Read };
  struct Case {
    const char* name;
    std::optional<app::Json> answer;  // none: the pill's page is silent
    Chord chord;
    const char* line;
  } cases[] = {
      {"none under way", app::Json{{"take", "none"}}, Chord::Read, "Dictation take: none under way, closing\n"},
      {"stored", app::Json{{"take", "stored"}}, Chord::Read, "Dictation take stored, closing\n"},
      {"held", app::Json{{"take", "held"}}, Chord::Read, "Dictation take kept until the server can store it, closing\n"},
      {"held in memory", app::Json{{"take", "held-in-memory"}}, Chord::Read,
       "Dictation take held only in memory, where nothing could be written: closing loses it\n"},
      {"refused", app::Json{{"take", "refused"}}, Chord::Read, "Dictation take refused by the server, closing\n"},
      {"too short", app::Json{{"take", "too-short"}}, Chord::Read, "Dictation take too short to keep, closing\n"},
      {"an answer without a word on the take", app::Json(nullptr), Chord::Read, "Dictation take kept, closing\n"},
      {"silent, no take made in this run", std::nullopt, Chord::Never, "Dictation take: none was made, closing\n"},
      {"silent, the take recording", std::nullopt, Chord::Recording, "Dictation take not kept in time, closing anyway\n"},
      {"silent, the take's end not read", std::nullopt, Chord::Unread, "Dictation take not kept in time, closing anyway\n"},
      {"silent, the take read to its end", std::nullopt, Chord::Read,
       "Dictation take had ended and was read by the pill's page, which did not answer in time; closing anyway\n"},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<fakes::FakeApp>();
    auto microphone = microphone::new_microphone_state();
    fresh->states().manage(microphone);
    fakes::FakeAudioHost host;
    if (c.chord != Chord::Never) {
      ASSERT_TRUE(microphone::begin_take(*microphone, host, microphone::kHotkeyTake, 16000)) << c.name;
      ASSERT_TRUE(host.microphone.speak({1, 2, 3})) << c.name;
      if (c.chord != Chord::Recording) microphone::end_take(*microphone, microphone::kHotkeyTake, 0ms);
      if (c.chord == Chord::Read) {
        ASSERT_TRUE(microphone::read_take(*microphone, microphone::kHotkeyTake)) << c.name;
      }
    }
    auto state = std::make_shared<shell::CloseState>();
    fresh->window_event = [&](const app::AppHandle& a, const app::WindowPtr& w, app::WindowEvent& e) {
      shell::handle_window_event(a, w, e, state, 10000ms, 300ms);
    };
    auto window = fresh->add_window("main");
    fresh->add_window(shell::kDictateWindowLabel);
    ::testing::internal::CaptureStderr();
    window->request_close();
    if (c.answer) fresh->page_emit("dictate:kept", *c.answer);
    ASSERT_TRUE(fresh->wait_events(2, 5s)) << c.name;
    fresh->page_emit("window-close-allowed", nullptr);
    ASSERT_TRUE(fakes::FakeApp::wait_until([&] { return window->destroyed(); }, 10s)) << c.name;
    fresh->join_blocking();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.line) << c.name;
    if (c.chord == Chord::Recording) microphone::end_take(*microphone, microphone::kHotkeyTake, 0ms);
  }
}

TEST_F(CloseHandshakeTest, ThePillHidesInsteadOfClosing) {
  auto pill = app->add_window(shell::kDictateWindowLabel);
  pill->show();
  pill->request_close();
  EXPECT_FALSE(pill->destroyed());
  EXPECT_FALSE(pill->is_visible());
  EXPECT_FALSE(flag->allowed.load());
  EXPECT_EQ(close_requests_emitted(), 0u);
}

}  // namespace
}  // namespace quillmar

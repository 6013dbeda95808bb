// The window-close handshake against a fake app whose windows run close requests through the handler.
#include <gtest/gtest.h>

#include "fakes/app.h"
#include "shell/close_handshake.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

class CloseHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app->window_event = [this](const app::AppHandle& a, const app::WindowPtr& w, app::WindowEvent& e) {
      shell::handle_window_event(a, w, e, flag, timeout);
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
  shell::CloseFlag flag = std::make_shared<std::atomic<bool>>(false);
  std::chrono::milliseconds timeout = 300ms;
  std::shared_ptr<fakes::FakeWindow> main;
};

TEST_F(CloseHandshakeTest, AnAnswerClosesTheWindowAndClearsTheFlag) {
  timeout = 10s;  // the answer, not the time-out, must close it
  main->request_close();
  EXPECT_FALSE(main->destroyed());
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(close_requests_emitted(), 1u);

  auto start = std::chrono::steady_clock::now();
  app->page_emit("window-close-allowed", nullptr);
  ASSERT_TRUE(fakes::FakeApp::wait_until([&] { return main->destroyed() && !flag->load(); }, 5s));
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
  EXPECT_FALSE(flag->load());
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
  EXPECT_FALSE(flag->load());
}

TEST_F(CloseHandshakeTest, ALaterCloseStartsANewHandshake) {
  auto second = app->add_window("second");
  second->request_close();
  app->page_emit("window-close-allowed", nullptr);
  app->join_blocking();
  ASSERT_TRUE(second->destroyed());
  ASSERT_FALSE(flag->load());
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
  EXPECT_TRUE(flag->load());
}

// With the pill window, its page first keeps a take under way; only then do the pages hear of the close (the
// main page may stop the backend then). No answer: the close goes on after the keep time-out.
TEST_F(CloseHandshakeTest, ThePillsPageKeepsATakeBeforeThePagesHearOfTheClose) {
  struct Case {
    const char* name;
    bool answers;
  } cases[] = {{"the pill's page answers", true}, {"the pill's page is silent", false}};
  for (const auto& c : cases) {
    auto fresh = std::make_shared<fakes::FakeApp>();
    auto close_flag = std::make_shared<std::atomic<bool>>(false);
    fresh->window_event = [&](const app::AppHandle& a, const app::WindowPtr& w, app::WindowEvent& e) {
      // Answered: a keep time-out longer than the test's wait, so that only the answer can go on.
      shell::handle_window_event(a, w, e, close_flag, 10s, c.answers ? 30s : 400ms);
    };
    auto window = fresh->add_window("main");
    fresh->add_window(shell::kDictateWindowLabel);
    auto names = [&] {
      std::vector<std::string> out;
      for (auto& [event, payload] : fresh->emitted()) out.push_back(event);
      return out;
    };
    ::testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    window->request_close();
    EXPECT_EQ(names(), (std::vector<std::string>{"dictate:keep"})) << c.name;
    if (c.answers) fresh->page_emit("dictate:kept", nullptr);
    ASSERT_TRUE(fakes::FakeApp::wait_until([&] { return names().size() == 2; }, 20s)) << c.name;
    auto asked = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(names().back(), "window-close-requested") << c.name;
    if (!c.answers) {
      EXPECT_GE(asked, 400ms) << c.name;
    }
    EXPECT_FALSE(window->destroyed()) << c.name;
    fresh->page_emit("window-close-allowed", nullptr);
    ASSERT_TRUE(fakes::FakeApp::wait_until([&] { return window->destroyed() && !close_flag->load(); }, 20s)) << c.name;
    fresh->join_blocking();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Dictation take not kept in time") != std::string::npos, !c.answers) << c.name << ": " << err;
    EXPECT_EQ(fresh->listener_count(), 0u) << c.name;
  }
}

TEST_F(CloseHandshakeTest, ThePillHidesInsteadOfClosing) {
  auto pill = app->add_window(shell::kDictateWindowLabel);
  pill->show();
  pill->request_close();
  EXPECT_FALSE(pill->destroyed());
  EXPECT_FALSE(pill->is_visible());
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(close_requests_emitted(), 0u);
}

}  // namespace
}  // namespace quillmar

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

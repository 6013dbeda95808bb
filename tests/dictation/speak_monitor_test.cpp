#include <gtest/gtest.h>

#include <thread>

#include "dictation/speak_monitor.h"
#include "fakes/app.h"
#include "fakes/http_server.h"
#include "fakes/loopback.h"
#include "fakes/platform.h"
#include "platform/linux/platform.h"

namespace quillmar::dictation {
namespace {

using namespace std::chrono_literals;
using fakes::FakeApp;

// The fake platform with the real HTTP client: these cases talk to a local server.
std::shared_ptr<FakeApp> app_with_http() {
  auto app = std::make_shared<FakeApp>();
  auto fake = fakes::FakePlatform::make();
  fake->http = platform::linux_impl::make_http_client();
  app->states().manage(fake->platform());
  return app;
}

// A loopback backend whose /events/speak behaves differently on each connection, then serves one last event.
class SpeakServer {
 public:
  SpeakServer() {
    http_.server.Get("/events/speak", [this](const httplib::Request& req, httplib::Response& res) {
      accept_header_ = req.get_header_value("Accept");
      int n = ++connections_;
      switch (n) {
        case 1:  // events, then the body ends normally
          stream(res, {": hello\n\n", "event: speak-start\ndata: {\"generation_id\":\"g1\"}\n\n"}, false);
          break;
        case 2:
          res.status = 404;
          res.set_content("nope", "text/plain");
          break;
        case 3:  // a body that ends before any byte
          res.set_content("", "text/event-stream");
          break;
        case 4:  // a character split across chunks, then silence
          stream(res, {"event: speak-end\ndata: {\"status\":\"d\xC3", "\xA9\"}\n\n"}, true);
          break;
        default:
          stream(res, {"event: speak-start\ndata: again\n\nevent: other\ndata: x\n\n"}, true);
      }
    });
    if (http_.bind_any_port() > 0) http_.start();
  }
  ~SpeakServer() { quit_ = true; }
  int port() const { return http_.port(); }
  int connections() const { return connections_; }
  std::string accept_header() const { return accept_header_; }

 private:
  void stream(httplib::Response& res, std::vector<std::string> chunks, bool then_silent) {
    res.set_chunked_content_provider("text/event-stream", [this, chunks, then_silent, i = std::size_t{0}](
                                                              std::size_t, httplib::DataSink& sink) mutable {
      if (i < chunks.size()) {
        if (i) std::this_thread::sleep_for(60ms);  // separate reads on the other side
        sink.write(chunks[i].data(), chunks[i].size());
        ++i;
        return true;
      }
      if (!then_silent) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(10ms);
      return !quit_ && sink.is_writable();
    });
  }

  std::atomic<int> connections_{0};
  std::atomic<bool> quit_{false};
  std::string accept_header_;
  fakes::HttpServer http_;  // last: it stops serving before what its handler uses goes
};

TEST(SpeakMonitor, RelaysEventsAcrossDropsAndFailures) {
  SpeakServer server;
  ASSERT_GT(server.port(), 0);
  auto app = app_with_http();
  SpeakMonitorConfig config;
  config.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/events/speak";
  config.initial_delay = 50ms;
  config.max_delay = 200ms;
  config.idle_limit = 300ms;
  config.stop = std::make_shared<std::atomic<bool>>(false);

  ::testing::internal::CaptureStderr();
  std::thread monitor([&] { speak_monitor(app, config); });
  bool got_all = app->wait_events(3, 20s);
  config.stop->store(true);
  monitor.join();
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got_all) << err;

  auto events = app->take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "dictate:speak-start");
  EXPECT_EQ(events[0].second, nlohmann::json("{\"generation_id\":\"g1\"}"));  // the data text as a JSON string
  EXPECT_EQ(events[1].first, "dictate:speak-end");
  EXPECT_EQ(events[1].second, nlohmann::json("{\"status\":\"d\xC3\xA9\"}"));
  EXPECT_EQ(events[2].first, "dictate:speak-start");
  EXPECT_EQ(events[2].second, nlohmann::json("again"));
  EXPECT_TRUE(app->get_window("dictate"));  // made to exist before the first speak-start
  EXPECT_EQ(server.accept_header(), "text/event-stream");

  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u) << err;
  EXPECT_EQ(lines[0], "speak_monitor: stream err: speak_monitor: backend returned 404 Not Found (attempt 1, retry in 50ms)");
  EXPECT_EQ(lines[1], "speak_monitor: stream closed without data (attempt 2, retry in 100ms)");
  EXPECT_EQ(lines[2],
            "speak_monitor: stream err: no data for 300ms (heartbeat should arrive every 15 s) (attempt 3, retry in 200ms)");
}

TEST(SpeakMonitor, NothingListeningCountsAttemptsAndDoublesTheDelay) {
  auto port = fakes::free_loopback_port();
  ASSERT_GT(port, 0);
  auto app = app_with_http();
  SpeakMonitorConfig config;
  config.url = "http://127.0.0.1:" + std::to_string(port) + "/events/speak";
  config.initial_delay = 20ms;
  config.max_delay = 80ms;
  config.stop = std::make_shared<std::atomic<bool>>(false);
  ::testing::internal::CaptureStderr();
  std::thread monitor([&] { speak_monitor(app, config); });
  // Time for four attempts (20 + 40 + 80 ms of waits) even on a busy machine.
  std::this_thread::sleep_for(2s);
  config.stop->store(true);
  monitor.join();
  auto err = ::testing::internal::GetCapturedStderr();
  // Each line: "speak_monitor: stream err: <cause> (attempt N, retry in D)".
  std::vector<std::string> delays;
  std::istringstream in(err);
  int expected_attempt = 1;
  for (std::string l; std::getline(in, l);) {
    ASSERT_EQ(l.rfind("speak_monitor: stream err: ", 0), 0u) << l;
    auto open = l.rfind(" (attempt ");
    auto comma = l.find(", retry in ", open);
    ASSERT_TRUE(open != std::string::npos && comma != std::string::npos && l.back() == ')') << l;
    EXPECT_EQ(l.substr(open + 10, comma - open - 10), std::to_string(expected_attempt++));
    delays.push_back(l.substr(comma + 11, l.size() - comma - 12));
  }
  ASSERT_GE(delays.size(), 4u) << err;
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 4),
            (std::vector<std::string>{"20ms", "40ms", "80ms", "80ms"}));
  EXPECT_TRUE(app->take_events().empty());
}

}  // namespace
}  // namespace quillmar::dictation

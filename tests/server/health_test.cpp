// The health probe against loopback servers answering in different shapes.
#include <gtest/gtest.h>

#include "fakes/http_server.h"
#include "support.h"

namespace quillmar::server {
namespace {

using namespace testing;

// One fresh loopback server per case. Together the cases require a JSON object whose status is
// exactly "healthy" (case matters) and whose model_loaded and gpu_available are both booleans.
// Extra fields are ignored. Status 200 and 201 pass, while 204, 404 and 500 fail even with a valid
// body.
TEST(HealthProbe, AcceptsOnlyTheBackendsShape) {
  struct Case {
    int status;
    std::string body;
    bool expected;
  } cases[] = {
      {200, R"({"status":"healthy","model_loaded":true,"gpu_available":false})", true},
      {200, R"({"status":"healthy","model_loaded":false,"gpu_available":false,"version":"1.0","x":null})", true},
      {201, R"({"status":"healthy","model_loaded":true,"gpu_available":true})", true},
      {200, R"({"status":"Healthy","model_loaded":true,"gpu_available":false})", false},
      {200, R"({"status":"degraded","model_loaded":true,"gpu_available":false})", false},
      {200, R"({"status":"healthy","model_loaded":null,"gpu_available":false})", false},
      {200, R"({"status":"healthy","model_loaded":1,"gpu_available":false})", false},
      {200, R"({"status":"healthy","gpu_available":false})", false},
      {200, R"([{"status":"healthy","model_loaded":true,"gpu_available":false}])", false},
      {200, "not json", false},
      {204, "", false},
      {500, R"({"status":"healthy","model_loaded":true,"gpu_available":false})", false},
      {404, "Not Found", false},
  };
  for (const auto& c : cases) {
    fakes::HttpServer http;
    ASSERT_GT(http.bind_any_port(), 0);
    http.server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // An empty body sets no content, so the 204 case answers with no body at all.
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    http.start();
    // Each probe gets two seconds. The expected value and the case's status and body are printed
    // on failure.
    EXPECT_EQ(probe_server_health(real_http(), static_cast<std::uint16_t>(http.port()), 2s), c.expected)
        << c.status << " " << c.body;
  }
}

TEST(HealthProbe, NothingListeningFailsAtOnce) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_server_health(real_http(), fakes::free_loopback_port(), 30s));
  // Ten seconds against a thirty-second limit tells a refused connection apart from one that
  // waited out the time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // refused, not timed out
}

TEST(HealthProbe, ASilentServerFailsAfterTheTimeOut) {
  std::atomic<bool> release{false};  // before the server: its handler reads it until the server has stopped
  fakes::HttpServer http;
  ASSERT_GT(http.bind_any_port(), 0);
  http.server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    // The handler holds its answer for at most 100 × 20 ms = 2 s, well past the 200 ms probe
    // limit, and stops early once release is set.
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(20ms);
    res.set_content(R"({"status":"healthy","model_loaded":true,"gpu_available":false})", "application/json");
  });
  http.start();
  EXPECT_FALSE(probe_server_health(real_http(), static_cast<std::uint16_t>(http.port()), 200ms));
  // Releasing the pending handler lets the server stop without waiting out the full two seconds.
  release = true;
}

TEST(HealthResponse, ShapeCheck) {
  EXPECT_TRUE(is_health_response({{"status", "healthy"}, {"model_loaded", true}, {"gpu_available", true}}));
  // A bare JSON string is rejected too, not only objects with a wrong field.
  EXPECT_FALSE(is_health_response(nlohmann::json("healthy")));
  EXPECT_FALSE(is_health_response({{"status", "healthy"}, {"model_loaded", true}, {"gpu_available", "no"}}));
}

}  // namespace
}  // namespace quillmar::server

/*
 * Smoke checks a running CPU-only server must pass. /health reports healthy without a GPU, an
 * unknown route gives a JSON 404 with detail, and /shutdown answers 200 before the process ends
 * with exit code 0.
 */
#include "test_server.h"

namespace qmtest {
namespace {

class ProcessSmokeTest : public ServerTest {};

TEST_F(ProcessSmokeTest, HealthAnswersWithTheCpuVariant) {
  auto r = get("/health");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.json_body();
  EXPECT_EQ(body["status"], "healthy");
  EXPECT_EQ(body["gpu_available"], false);
  EXPECT_EQ(body["backend_variant"], "cpu");
  EXPECT_TRUE(body["model_loaded"].is_boolean());
  // gpu_type may either be left out or be null.
  EXPECT_TRUE(!body.contains("gpu_type") || body["gpu_type"].is_null());
}

TEST_F(ProcessSmokeTest, UnknownRouteIsJson404) {
  auto r = get("/no/such/route");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.json_body().contains("detail")) << r.body;
}

TEST_F(ProcessSmokeTest, ShutdownAnswersThenExits) {
  auto r = post("/shutdown");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(server().wait_exit(10s));
  EXPECT_EQ(server().exit_code(), 0);
}

}  // namespace
}  // namespace qmtest

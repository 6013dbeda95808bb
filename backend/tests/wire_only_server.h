// A test whose server is the wire layer alone (no routes of the app, no storage), in the test's own process on a
// free loopback port: the test registers its routes on http_ and calls start().
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "wire_server.h"

namespace qmtest {

class WireOnlyTest : public ::testing::Test {
 protected:
  void start() {
    port_ = http_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }

  qm::WireServer http_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace qmtest

#pragma once
// An httplib server on a loopback port that serves on a thread of its own for as long as it lives. Routes go on
// `server` before start(). (Needs cpp-httplib on the test target.)
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace quillmar::fakes {

class HttpServer {
 public:
  httplib::Server server;

  HttpServer() = default;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Binds a free loopback port; its number, or -1 when none could be bound.
  int bind_any_port() { return port_ = server.bind_to_any_port("127.0.0.1"); }
  // Binds the given loopback port; false when it is taken.
  bool bind_port(std::uint16_t port) {
    if (!server.bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
    return true;
  }
  int port() const { return port_; }

  // Serves on the thread; returns when the loop runs. False when nothing was bound.
  bool start() {
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() before the loop runs would be lost and the join would wait for ever.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

 private:
  int port_ = -1;
  std::thread thread_;
};

}  // namespace quillmar::fakes

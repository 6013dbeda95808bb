/*
 * Stands in for the application in dictation tests. FakeApp runs posted and synchronous work on a
 * fakes::MainThread, records emitted events under a mutex and wakes waiters, and builds FakeWindow
 * objects that log calls made on them. emit stores the event and notifies before it posts the
 * handlers, so a waiting test can see the event before its handlers have run. Tests read and clear
 * state through take_events and take_ops, and set build_error and the monitor fields before
 * build_window to steer window creation.
 */
#pragma once
// An application handle without GTK: a main thread of its own that runs posted work, windows that record what is
// done to them, and a log of emitted events.
#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/events.h"
#include "fakes/main_thread.h"

namespace quillmar::testing {

using app::Json;

class FakeWindow : public app::Window {
 public:
  // Position reads -1, -1 until set_position is called. inner_size always reports the configured
  // size, because set_size changes nothing.
  explicit FakeWindow(app::WindowConfig c) : config(std::move(c)), x(-1), y(-1) {}
  const std::string& label() const override { return config.label; }
  // show and hide both log the call and flip visible; only the log is guarded by mu.
  void show() override { record("show"), visible = true; }
  void hide() override { record("hide"), visible = false; }
  bool is_visible() const override { return visible; }
  void request_close() override {}
  void destroy() override {}
  void set_position(int nx, int ny) override {
    record("set_position");
    x = nx;
    y = ny;
  }
  void set_size(int, int) override {}
  std::pair<int, int> outer_position() const override { return {x, y}; }
  std::pair<int, int> inner_size() const override { return {config.width, config.height}; }
  void set_ignore_cursor_events(bool ignore) override {
    record(ignore ? "ignore_cursor" : "take_cursor");
    ignores_cursor = ignore;
  }
  std::optional<app::MonitorInfo> current_monitor() const override { return monitor; }
  std::optional<app::MonitorInfo> primary_monitor() const override { return primary; }
  std::uint64_t native_handle() const override { return 0; }
  void eval(const std::string&) override {}

  void record(const std::string& op) {
    std::lock_guard lock(mu);
    ops.push_back(op);
  }
  // Returns the log and leaves it empty, so each call sees only the operations made since the
  // previous call.
  std::vector<std::string> take_ops() {
    std::lock_guard lock(mu);
    return std::exchange(ops, {});
  }

  app::WindowConfig config;
  int x, y;
  bool visible = false;
  bool ignores_cursor = false;
  std::optional<app::MonitorInfo> monitor, primary;
  std::mutex mu;
  std::vector<std::string> ops;
};

class FakeApp : public app::App {
 public:
  // The destructor body runs before any member is destroyed, and main_, declared last, is the
  // first member destroyed.
  ~FakeApp() override { main_.stop(); }

  app::StateRegistry& states() override { return states_; }

  Result<void> emit(const std::string& event, const Json& payload) override {
    {
      std::lock_guard lock(mu_);
      events.emplace_back(event, payload);
    }
    cv_.notify_all();
    // Handlers are looked up with take when the posted task runs on the main thread, not when emit
    // is called. The event name and payload are captured by value.
    post_to_main([this, event, payload] { app::run_handlers(event, listeners_.take(event), payload); });
    return {};
  }
  // The window label is ignored, so targeted events are logged and dispatched like broadcasts.
  Result<void> emit_to(const std::string&, const std::string& event, const Json& payload) override {
    return emit(event, payload);
  }
  app::ListenerId listen(const std::string& event, app::EventHandler handler) override {
    // listen and once differ only in the flag passed to the registry: false here, true for once.
    return listeners_.add(event, std::move(handler), false);
  }
  app::ListenerId once(const std::string& event, app::EventHandler handler) override {
    return listeners_.add(event, std::move(handler), true);
  }
  void unlisten(app::ListenerId id) override { listeners_.remove(id); }

  bool post_to_main(std::function<void()> fn) override { return main_.post(std::move(fn)); }
  bool run_on_main(std::function<void()> fn, const std::atomic<bool>* stop = nullptr) override {
    return main_.run(std::move(fn), stop);
  }
  bool on_main_thread() const override { return main_.is_current(); }
  // Both spawn variants start one detached thread per task, and nothing joins it.
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  void spawn_blocking(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  asio::io_context& io() override { return io_; }

  app::WindowPtr get_window(const std::string& label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<app::WindowPtr> windows() override {
    std::lock_guard lock(mu_);
    std::vector<app::WindowPtr> out;
    for (auto& [l, w] : windows_) out.push_back(w);
    return out;
  }
  Result<app::WindowPtr> build_window(const app::WindowConfig& config) override {
    std::lock_guard lock(mu_);
    ++builds;
    // builds counts every attempt, including failed ones. While build_error is set, no window is
    // made or stored.
    if (build_error) return Error{*build_error};
    auto w = std::make_shared<FakeWindow>(config);
    w->monitor = new_window_monitor;
    w->primary = new_window_primary;
    // Building again with an existing label replaces the stored window.
    windows_[config.label] = w;
    return app::WindowPtr(w);
  }
  std::shared_ptr<FakeWindow> fake_window(const std::string& label) {
    // An unknown label gives nullptr, because the cast of a null pointer is null.
    return std::dynamic_pointer_cast<FakeWindow>(get_window(label));
  }

  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  std::filesystem::path executable_dir() const override { return {}; }
  // Any call to context throws, so code that needs the application context cannot run against this
  // fake.
  const app::AppContext& context() const override { throw std::logic_error("no context in tests"); }
  void exit(int) override {}
  void restart() override {}

  // Runs fn on the main thread and waits (what the dispatcher does for synchronous commands).
  void on_main(std::function<void()> fn) { run_on_main(std::move(fn)); }

  std::vector<std::pair<std::string, Json>> take_events() {
    std::lock_guard lock(mu_);
    return std::exchange(events, {});
  }
  std::vector<std::string> event_names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  // Waits until `count` events were emitted in total.
  bool wait_events(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // The count covers events since the last take_events, because take_events empties the list.
    // The predicate guards against spurious wake-ups, and the result is false if the limit passes
    // first.
    return cv_.wait_for(lock, limit, [&] { return events.size() >= count; });
  }

  std::optional<std::string> build_error;
  std::optional<app::MonitorInfo> new_window_monitor, new_window_primary;
  int builds = 0;
  // This field is public, but the methods above read and write it only while holding mu_.
  std::vector<std::pair<std::string, Json>> events;

 private:
  app::StateRegistry states_;
  asio::io_context io_;
  std::mutex mu_;
  std::condition_variable cv_;  // a new event was emitted
  std::map<std::string, app::WindowPtr> windows_;
  app::ListenerRegistry listeners_;
  fakes::MainThread main_;  // last: starts after every other member is ready
};

}  // namespace quillmar::testing

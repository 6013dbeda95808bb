#pragma once
// An application handle without GTK for tests of the shell's logic: a "main thread" of its own that runs posted
// work in order, windows that run close requests through a window-event handler like the real ones, a log of
// emitted events delivered to shell listeners on the main thread (the framework's own listener registry), file
// dialogs and the default handler as recordings, and a real Asio runtime.
#include <asio.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app/builder.h"
#include "app/context.h"
#include "app/events.h"
#include "app/invoke.h"
#include "fakes/main_thread.h"

namespace quillmar::fakes {

using app::Json;

class FakeApp;

class FakeWindow : public app::Window {
 public:
  FakeWindow(FakeApp* app, app::WindowConfig config) : app_(app), config_(std::move(config)) {}
  const std::string& label() const override { return config_.label; }
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  bool is_visible() const override { return visible_; }
  void request_close() override;  // below: through the window-event handler
  void destroy() override { destroyed_ = true; }
  void set_position(int x, int y) override { pos_ = {x, y}; }
  void set_size(int w, int h) override { config_.width = w, config_.height = h; }
  std::pair<int, int> outer_position() const override { return pos_; }
  std::pair<int, int> inner_size() const override { return {config_.width, config_.height}; }
  void set_ignore_cursor_events(bool) override {}
  std::optional<app::MonitorInfo> current_monitor() const override { return std::nullopt; }
  std::optional<app::MonitorInfo> primary_monitor() const override { return app::MonitorInfo{0, 0, 1920, 1080, 1}; }
  std::uint64_t native_handle() const override { return 0; }
  void eval(const std::string&) override {}

  bool destroyed() const { return destroyed_; }
  int close_requests() const { return close_requests_; }

 private:
  FakeApp* app_;
  app::WindowConfig config_;
  std::atomic<bool> visible_{true};
  std::atomic<bool> destroyed_{false};
  std::atomic<int> close_requests_{0};
  std::pair<int, int> pos_{0, 0};
};

class FakeApp : public app::App, public std::enable_shared_from_this<FakeApp> {
 public:
  FakeApp() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~FakeApp() override {
    join_blocking();
    main_.stop();
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
  }

  // ---- test controls ----
  app::WindowEventHandler window_event;  // runs on the main thread for close requests
  std::atomic<bool> fail_emits{false};
  std::optional<std::filesystem::path> data_dir;
  app::AppContext ctx;

  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    app::WindowConfig c;
    c.label = label;
    auto w = std::make_shared<FakeWindow>(this, c);
    std::lock_guard lock(mu_);
    windows_[label] = w;
    return w;
  }

  std::vector<std::pair<std::string, Json>> emitted() {
    std::lock_guard lock(mu_);
    return emitted_;
  }

  // Runs fn on the main thread and waits for it.
  void on_main(std::function<void()> fn) { run_on_main(std::move(fn), nullptr); }

  // Waits until pred is true (checked on the calling thread) or the time is up.
  static bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  // ---- App ----
  app::StateRegistry& states() override { return states_; }

  Result<void> emit(const std::string& event, const Json& payload) override {
    if (fail_emits) return Error{"emit failed on purpose"};
    {
      std::lock_guard lock(mu_);
      emitted_.emplace_back(event, payload);
    }
    post_to_main([this, event, payload] { deliver(event, payload); });
    return {};
  }
  Result<void> emit_to(const std::string&, const std::string& event, const Json& payload) override {
    return emit(event, payload);
  }
  // Delivers an event as if a page had emitted it.
  void page_emit(const std::string& event, const Json& payload) {
    post_to_main([this, event, payload] { deliver(event, payload); });
  }

  app::ListenerId listen(const std::string& event, app::EventHandler h) override {
    return listeners_.add(event, std::move(h), false);
  }
  app::ListenerId once(const std::string& event, app::EventHandler h) override {
    return listeners_.add(event, std::move(h), true);
  }
  void unlisten(app::ListenerId id) override { listeners_.remove(id); }
  size_t listener_count() { return listeners_.size(); }

  bool post_to_main(std::function<void()> fn) override { return main_.post(std::move(fn)); }
  bool run_on_main(std::function<void()> fn, const std::atomic<bool>* stop) override {
    return main_.run(std::move(fn), stop);
  }
  bool on_main_thread() const override { return main_.is_current(); }
  void spawn(std::function<void()> task) override { asio::post(io_, std::move(task)); }
  void spawn_blocking(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    blocking_.emplace_back(std::move(task));
  }
  // Joins every blocking task started so far (tests call it before checking results).
  void join_blocking() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(blocking_);
    }
    for (auto& t : threads) t.join();
  }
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
    return app::WindowPtr(add_window(config.label));
  }
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir; }
  std::filesystem::path executable_dir() const override { return QUILLMAR_BIN_DIR; }
  const app::AppContext& context() const override { return ctx; }
  Result<void> register_plugin(const app::Plugin& plugin) override {
    std::lock_guard lock(mu_);
    for (auto& p : plugins_)
      if (p == plugin.name) return Error{"plugin " + plugin.name + " is already registered"};
    plugins_.push_back(plugin.name);
    return {};
  }
  std::vector<std::string> plugins() {
    std::lock_guard lock(mu_);
    return plugins_;
  }
  // File dialogs answer `dialog_paths` (empty: cancelled) and keep what they were asked; open_uri keeps the
  // address, or fails with `open_error`.
  Result<void> show_file_dialog(const std::string& parent, const app::FileDialogOptions& options,
                                app::FileDialogDone done) override {
    std::vector<std::string> paths;
    {
      std::lock_guard lock(mu_);
      dialogs_.emplace_back(parent, options);
      paths = dialog_paths;
    }
    post_to_main([done = std::move(done), paths] { done(paths); });
    return {};
  }
  Result<void> open_uri(const std::string& uri) override {
    std::lock_guard lock(mu_);
    if (open_error) return Error{*open_error};
    opened_.push_back(uri);
    return {};
  }
  std::vector<std::pair<std::string, app::FileDialogOptions>> dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> dialog_paths;
  std::optional<std::string> open_error;

  void exit(int) override {}
  void restart() override {}

 private:
  friend class FakeWindow;
  void deliver(const std::string& event, const Json& payload) {
    app::run_handlers(event, listeners_.take(event), payload);
  }
  app::StateRegistry states_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  app::ListenerRegistry listeners_;
  std::vector<std::pair<std::string, Json>> emitted_;
  std::vector<std::thread> blocking_;
  std::vector<std::string> plugins_;
  std::vector<std::pair<std::string, app::FileDialogOptions>> dialogs_;
  std::vector<std::string> opened_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  MainThread main_;
};

// A close request runs the window-event handler on the main thread, as the toolkit would; an unprevented
// request destroys the window.
inline void FakeWindow::request_close() {
  ++close_requests_;
  auto run = [this] {
    app::WindowEvent ev{app::WindowEventKind::CloseRequested};
    if (app_->window_event) app_->window_event(app_->shared_from_this(), app_->get_window(label()), ev);
    if (!ev.prevented) destroyed_ = true;
  };
  if (app_->on_main_thread()) run();
  else app_->on_main(run);
}

}  // namespace quillmar::fakes

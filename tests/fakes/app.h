#pragma once
// The test application: the framework's own engine-neutral core (events with once-listeners and page delivery,
// the router, the worker pool, the window list, the exit sequence) over fake hooks instead of GTK — a "main
// thread" of its own that runs posted work in order, windows that record what is done to them and run close
// requests through the core like the toolkit's, file dialogs and the default handler as recordings. Emitted
// events are logged for the tests to look at.
#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app/builder.h"
#include "app/context.h"
#include "app/core_app.h"
#include "app/invoke.h"
#include "fakes/main_thread.h"

namespace quillmar::fakes {

using app::Json;

class FakeApp;

class FakeWindow : public app::PageWindow, public std::enable_shared_from_this<FakeWindow> {
 public:
  FakeWindow(FakeApp* app, app::WindowConfig c, std::string bridge_key)
      : app::PageWindow(c.label, std::move(bridge_key)), config(std::move(c)), app_(app) {}

  void show() override { record("show"), visible = true; }
  void hide() override { record("hide"), visible = false; }
  bool is_visible() const override { return visible; }
  void request_close() override;  // below: through the core's close request
  void destroy() override;        // below: the core hears of it like of a destroyed toolkit window
  void set_position(int nx, int ny) override {
    record("set_position");
    x = nx;
    y = ny;
  }
  void set_size(int w, int h) override { config.width = w, config.height = h; }
  std::pair<int, int> outer_position() const override { return {x, y}; }
  std::pair<int, int> inner_size() const override { return {config.width, config.height}; }
  void set_ignore_cursor_events(bool ignore) override {
    record(ignore ? "ignore_cursor" : "take_cursor");
    ignores_cursor = ignore;
  }
  std::optional<app::MonitorInfo> current_monitor() const override { return monitor; }
  std::optional<app::MonitorInfo> primary_monitor() const override { return primary; }
  std::uint64_t native_handle() const override { return 0; }
  void eval(const std::string& script) override {
    std::lock_guard lock(mu);
    scripts.push_back(script);
  }
  void open_page(const std::string& url, bool show) override {
    page = url;
    visible = show;
  }

  bool destroyed() const { return destroyed_; }
  int close_requests() const { return close_requests_; }
  void record(const std::string& op) {
    std::lock_guard lock(mu);
    ops.push_back(op);
  }
  std::vector<std::string> take_ops() {
    std::lock_guard lock(mu);
    return std::exchange(ops, {});
  }

  app::WindowConfig config;
  std::string page;  // the address the core loaded
  std::atomic<int> x{-1}, y{-1};  // unplaced
  std::atomic<bool> visible{false};
  std::atomic<bool> ignores_cursor{false};
  std::optional<app::MonitorInfo> monitor, primary;
  std::mutex mu;
  std::vector<std::string> ops;
  std::vector<std::string> scripts;  // what page delivery ran in the page

 private:
  FakeApp* app_;
  std::atomic<bool> destroyed_{false};
  std::atomic<int> close_requests_{0};
};

class FakeApp : public app::AppCore {
 public:
  // `context` holds what the router reads when the app is built (the capabilities); `ctx` can change the rest.
  explicit FakeApp(app::AppContext context = {})
      : app::AppCore(std::move(context), std::make_shared<app::StateRegistry>(), {}, {}, {}, {},
                     app::BuildOptions{false, 2}) {
    data_dir.reset();
    start_runtime();
  }
  ~FakeApp() override {
    join_blocking();
    main_.stop();
    stop_runtime();
  }

  // ---- test controls ----
  app::WindowEventHandler& window_event = window_event_;  // the handler the builder would install
  app::AppContext& ctx = context_;
  std::optional<std::filesystem::path>& data_dir = data_dir_;
  std::atomic<bool> fail_emits{false};
  std::optional<std::string> build_error;  // build_window fails with it
  std::optional<app::MonitorInfo> new_window_monitor, new_window_primary;
  std::atomic<int> builds{0};
  // File dialogs answer `dialog_paths` (empty: cancelled) and keep what they were asked; open_uri keeps the
  // address, or fails with `open_error`.
  std::vector<std::string> dialog_paths;
  std::optional<std::string> open_error;
  // How this "process" was started: what a restart starts again, and where its executable's folder is (the
  // test programs' own folder, where the helper programs are built).
  app::ProgramLaunch launch{std::filesystem::path(QUILLMAR_BIN_DIR) / "quillmar", {"quillmar"}};

  // A window as the application would build it, shown.
  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    app::WindowConfig c;
    c.label = label;
    auto built = build_window(c);
    return built ? std::dynamic_pointer_cast<FakeWindow>(built.value()) : nullptr;
  }
  std::shared_ptr<FakeWindow> fake_window(const std::string& label) {
    return std::dynamic_pointer_cast<FakeWindow>(get_window(label));
  }

  // Every event emitted by the shell so far (take_events also forgets them).
  std::vector<std::pair<std::string, Json>> emitted() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::pair<std::string, Json>> take_events() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> event_names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& e : events_) out.push_back(e.first);
    return out;
  }
  // Waits until `count` events are in the log.
  bool wait_events(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }
  // Delivers an event as if a page had emitted it.
  void page_emit(const std::string& event, const Json& payload) {
    post_to_main([this, event, payload] { deliver(event, payload, std::nullopt); });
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

  // Blocking tasks get threads the tests can wait for: joins every one started so far.
  void join_blocking() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(blocking_);
    }
    for (auto& t : threads) t.join();
  }

  std::vector<std::string> plugins() {
    std::lock_guard lock(mu_);
    return plugins_;
  }
  std::vector<std::pair<std::string, app::FileDialogOptions>> dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Whether the core's exit sequence ended the (fake) main loop.
  bool exited() const { return exited_; }

  // ---- App: the core's, observed ----
  Result<void> emit(const std::string& event, const Json& payload) override {
    if (fail_emits) return Error{"emit failed on purpose"};
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(event, payload);
    }
    cv_.notify_all();
    return app::AppCore::emit(event, payload);
  }
  Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    if (fail_emits) return Error{"emit failed on purpose"};
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(event, payload);
    }
    cv_.notify_all();
    return app::AppCore::emit_to(label, event, payload);
  }
  bool on_main_thread() const override { return main_.is_current(); }
  void spawn_blocking(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    blocking_.emplace_back(std::move(task));
  }
  Result<void> register_plugin(const app::Plugin& plugin) override {
    auto added = app::AppCore::register_plugin(plugin);
    if (added) {
      std::lock_guard lock(mu_);
      plugins_.push_back(plugin.name);
    }
    return added;
  }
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

 protected:
  // ---- the hooks ----
  bool post_to_loop(std::function<void()> fn) override { return main_.post(std::move(fn)); }
  void run_loop() override {}
  void quit_loop() override { exited_ = true; }
  app::ProgramLaunch own_launch() const override { return launch; }
  Result<std::shared_ptr<app::PageWindow>> create_window(const app::WindowSpec& spec) override {
    ++builds;
    if (build_error) return Error{*build_error};
    auto w = std::make_shared<FakeWindow>(this, spec.config, spec.bridge_key);
    w->monitor = new_window_monitor;
    w->primary = new_window_primary;
    return std::shared_ptr<app::PageWindow>(w);
  }

 private:
  friend class FakeWindow;
  std::mutex mu_;
  std::condition_variable cv_;  // a new event was emitted
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::thread> blocking_;
  std::vector<std::string> plugins_;
  std::vector<std::pair<std::string, app::FileDialogOptions>> dialogs_;
  std::vector<std::string> opened_;
  std::atomic<bool> exited_{false};
  MainThread main_;  // last: starts after every other member is ready
};

// A close request runs through the core on the main thread, as the toolkit's close button does; a request the
// window-event handler does not hold back destroys the window.
inline void FakeWindow::request_close() {
  ++close_requests_;
  if (destroyed_) return;
  auto self = std::static_pointer_cast<FakeWindow>(shared_from_this());
  auto run = [this, self] {
    if (!app_->close_requested(self)) destroy();
  };
  if (app_->on_main_thread()) run();
  else app_->on_main(run);
}

inline void FakeWindow::destroy() {
  if (destroyed_.exchange(true)) return;
  app_->window_destroyed(std::static_pointer_cast<FakeWindow>(shared_from_this()));
}

}  // namespace quillmar::fakes

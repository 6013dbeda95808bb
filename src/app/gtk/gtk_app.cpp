// The application over GTK 3 and WebKitGTK: one shared web context for every window, the custom scheme that
// serves the asset table, the page bridge, events, main-thread dispatch, the Asio runtime and the exit path.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/assets.h"
#include "app/bridge_script.h"
#include "app/builder.h"
#include "app/bridge_message.h"
#include "app/bridge_uploads.h"
#include "app/capability.h"
#include "app/events.h"
#include "app/gtk/gtk_desktop.h"
#include "app/restart_launcher.h"
#include "app/start_times.h"
#include "app/gtk/gtk_window.h"
#include "app/plugins.h"
#include "app/wire_json.h"

namespace quillmar::app {
namespace {

std::string dump_json(const Json& value) { return wire_json(value); }

std::optional<std::filesystem::path> xdg_dir(const char* var, const char* fallback_under_home) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / fallback_under_home;
  return std::nullopt;
}

std::filesystem::path self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

bool frame_navigation_allowed(const std::string& uri, const std::optional<std::string>& dev_url) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  if (uri.rfind("blob:", 0) == 0) return bridge_origin_allowed(uri.substr(5), dev_url);
  return bridge_origin_allowed(uri, dev_url);
}

// 128 random bits: a frame that does not hold the key cannot guess it.
std::string new_bridge_key() { return random_hex_id(); }

bool same_key(const std::string& a, const char* b) {
  std::size_t n = b ? std::strlen(b) : 0;
  if (n != a.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The property `name` of a message object as text, or nullopt when it is absent or no string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* raw = jsc_value_to_string(v);
    if (raw) out = raw;
    g_free(raw);
  }
  if (v) g_object_unref(v);
  return out;
}

// The byte arrays a message carries beside its text (`bytes`, with their places in `paths`): each a Base64 text,
// or {upload: id} for one posted on its own. nullopt when the two lists do not match up or an entry is neither,
// an empty list when the message has none.
std::optional<std::vector<RawBytes>> raw_bytes(JSCValue* message) {
  std::vector<RawBytes> out;
  JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
  JSCValue* paths = jsc_value_object_get_property(message, "paths");
  bool ok = true;
  if (jsc_value_is_undefined(bytes) && jsc_value_is_undefined(paths)) {
    // a message of plain JSON text
  } else if (!jsc_value_is_array(bytes) || !jsc_value_is_array(paths)) {
    ok = false;
  } else {
    JSCValue* length = jsc_value_object_get_property(bytes, "length");
    JSCValue* path_count = jsc_value_object_get_property(paths, "length");
    const auto n = jsc_value_to_int32(length);
    ok = n >= 0 && n == jsc_value_to_int32(path_count);
    g_object_unref(length);
    g_object_unref(path_count);
    for (gint32 i = 0; ok && i < n; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(bytes, static_cast<guint>(i));
      JSCValue* path = jsc_value_object_get_property_at_index(paths, static_cast<guint>(i));
      std::optional<std::string> upload;
      if (jsc_value_is_object(item) && !jsc_value_is_array(item)) upload = string_property(item, "upload");
      ok = (jsc_value_is_string(item) || upload) && jsc_value_is_string(path);
      if (ok) {
        char* pointer = jsc_value_to_string(path);
        RawBytes raw{pointer ? pointer : "", ""};
        g_free(pointer);
        if (upload) {
          raw.upload = std::move(*upload);
        } else {
          char* text = jsc_value_to_string(item);
          raw.base64 = text ? text : "";
          g_free(text);
        }
        out.push_back(std::move(raw));
      }
      g_object_unref(item);
      g_object_unref(path);
    }
  }
  g_object_unref(bytes);
  g_object_unref(paths);
  if (!ok) return std::nullopt;
  return out;
}

bool is_web_link(const std::string& uri) {
  auto parts = parse_url(uri);
  return parts && (parts->scheme == "http" || parts->scheme == "https");
}

struct MainCall {
  std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
  auto* call = static_cast<MainCall*>(data);
  try {
    call->fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
  }
  return G_SOURCE_REMOVE;
}

void free_main_call(gpointer data) { delete static_cast<MainCall*>(data); }

}  // namespace

class GtkApp;

// What a window's signal handlers need; freed with the window.
struct WindowBinding {
  std::weak_ptr<GtkApp> app;
  std::shared_ptr<GtkWindowImpl> window;
};

class GtkApp final : public App, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(AppContext context, std::shared_ptr<StateRegistry> states, std::vector<Plugin> plugins, SetupHook setup,
         CommandTable commands, WindowEventHandler window_event, BuildOptions options)
      : context_(std::move(context)),
        states_(std::move(states)),
        setup_(std::move(setup)),
        window_event_(std::move(window_event)),
        options_(options),
        work_(asio::make_work_guard(io_)) {
    router_.capabilities = context_.capabilities;
    router_.commands = std::move(commands);
    for (auto& p : plugins) router_.plugins[p.name] = std::move(p);
    main_thread_ = std::this_thread::get_id();
    if (auto data = xdg_dir("XDG_DATA_HOME", ".local/share")) data_dir_ = *data / context_.identifier;
    exe_dir_ = self_exe().parent_path();
  }

  ~GtkApp() override {
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    if (web_context_) g_object_unref(web_context_);
  }

  Result<void> init() {
    if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display (is DISPLAY set?)"};
    std::filesystem::path cache_base = xdg_dir("XDG_CACHE_HOME", ".cache").value_or(std::filesystem::temp_directory_path());
    std::string data_base = (data_dir_ ? *data_dir_ : std::filesystem::temp_directory_path() / context_.identifier) / "webkit";
    std::string cache_dir = cache_base / context_.identifier / "webkit";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_base.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    webkit_web_context_register_uri_scheme(web_context_, kAppScheme, &GtkApp::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
    }

    router_.plugins["event"] = event_plugin();
    if (!router_.plugins.count("window")) router_.plugins["window"] = window_plugin();

    unsigned n = options_.workers ? options_.workers : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
    return {};
  }

  int run(RunEventHandler on_run_event) {
    run_handler_ = std::move(on_run_event);
    auto self = shared_from_this();
    post_to_main([self] { self->start(); });
    gtk_main();
    return exit_code_;
  }

  bool restart_requested() const { return restart_; }

  // ---- App ----
  StateRegistry& states() override { return *states_; }

  Result<void> emit(const std::string& event, const Json& payload) override {
    return emit_impl(event, payload, std::nullopt);
  }

  Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    return emit_impl(event, payload, label);
  }

  ListenerId listen(const std::string& event, EventHandler handler) override {
    return listeners_.add(event, std::move(handler), false);
  }

  ListenerId once(const std::string& event, EventHandler handler) override {
    return listeners_.add(event, std::move(handler), true);
  }

  void unlisten(ListenerId id) override { listeners_.remove(id); }

  bool post_to_main(std::function<void()> fn) override {
    if (loop_gone_.load()) return false;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn)}, free_main_call);
    return true;
  }

  bool run_on_main(std::function<void()> fn, const std::atomic<bool>* stop) override {
    if (on_main_thread()) {
      fn();
      return true;
    }
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      int state = 0;  // 0 waiting, 1 running, 2 done, 3 abandoned
    };
    auto shared = std::make_shared<Shared>();
    bool posted = post_to_main([shared, fn = std::move(fn)] {
      {
        std::lock_guard lock(shared->mu);
        if (shared->state == 3) return;
        shared->state = 1;
      }
      fn();
      {
        std::lock_guard lock(shared->mu);
        shared->state = 2;
      }
      shared->cv.notify_all();
    });
    if (!posted) return false;
    std::unique_lock lock(shared->mu);
    while (shared->state != 2) {
      shared->cv.wait_for(lock, std::chrono::milliseconds(10));
      if (shared->state == 0 && ((stop && stop->load()) || loop_gone_.load())) {
        shared->state = 3;
        return false;
      }
    }
    return true;
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void spawn(std::function<void()> task) override {
    asio::post(io_, [task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task failed: %s\n", e.what());
      }
    });
  }

  void spawn_blocking(std::function<void()> task) override {
    std::thread([task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task failed: %s\n", e.what());
      }
    }).detach();
  }

  asio::io_context& io() override { return io_; }

  WindowPtr get_window(const std::string& label) override {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  std::vector<WindowPtr> windows() override {
    std::lock_guard lock(windows_mu_);
    std::vector<WindowPtr> out;
    for (auto& [label, w] : windows_) out.push_back(w);
    return out;
  }

  Result<WindowPtr> build_window(const WindowConfig& config) override;

  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  std::filesystem::path executable_dir() const override { return exe_dir_; }
  const AppContext& context() const override { return context_; }

  Result<void> register_plugin(const Plugin& plugin) override {
    if (router_.plugins.count(plugin.name)) return Error{"plugin " + plugin.name + " is already registered"};
    router_.plugins[plugin.name] = plugin;
    return {};
  }

  Result<void> show_file_dialog(const std::string& parent_label, const FileDialogOptions& options,
                                FileDialogDone done) override {
    auto* parent = static_cast<GtkWindowImpl*>(get_window(parent_label).get());
    GtkWidget* widget = parent ? parent->widget() : nullptr;
    return gtk_show_file_dialog(widget ? GTK_WINDOW(widget) : nullptr, options, std::move(done));
  }

  Result<void> open_uri(const std::string& uri) override { return gtk_open_uri(uri); }

  void exit(int code) override {
    auto self = shared_from_this();
    if (on_main_thread()) begin_exit(code);
    else post_to_main([self, code] { self->begin_exit(code); });
  }

  void restart() override {
    restart_ = true;
    exit(0);
  }

 private:
  void start() {
    for (const auto& config : context_.windows) {
      auto built = build_window(config);
      if (!built) std::fprintf(stderr, "Failed to create window %s: %s\n", config.label.c_str(), built.message().c_str());
    }
    if (setup_) {
      auto result = setup_(shared_from_this());
      if (!result) {
        std::fprintf(stderr, "Failed to setup app: %s\n", result.message().c_str());
        std::fflush(nullptr);
        _exit(101);
      }
    }
  }

  Result<void> emit_impl(const std::string& event, const Json& payload, std::optional<std::string> target) {
    auto self = shared_from_this();
    if (!post_to_main([self, event, payload, target] { self->deliver(event, payload, target); }))
      return Error{"the event loop is gone"};
    return {};
  }

  // Main thread: shell listeners first, then every page (of the target window) that listens to the event.
  void deliver(const std::string& event, const Json& payload, const std::optional<std::string>& target) {
    run_handlers(event, listeners_.take(event), payload);
    std::string script;
    for (auto& w : windows()) {
      auto* gw = static_cast<GtkWindowImpl*>(w.get());
      if (target && gw->label() != *target) continue;
      if (!gw->page_listeners().count(event)) continue;
      if (script.empty())
        script = "window.__QUILLMAR_IPC__&&window.__QUILLMAR_IPC__.__event(" + dump_json(Json(event)) + "," +
                 dump_json(payload) + ")";
      gw->eval(script);
    }
  }

  Plugin event_plugin() {
    std::weak_ptr<GtkApp> weak = weak_from_this();
    Plugin p{"event", {}, Json()};
    auto window_of = [weak](const CommandContext& c) -> GtkWindowImpl* {
      auto self = weak.lock();
      if (!self) return nullptr;
      return static_cast<GtkWindowImpl*>(self->get_window(c.window_label()).get());
    };
    auto event_of = [](const CommandContext& c) -> std::optional<std::string> {
      auto event = c.field<std::string>("event");
      return event ? std::optional<std::string>(*event) : std::nullopt;
    };
    p.commands.add({"listen", CommandKind::Sync, [window_of, event_of](CommandContext& c) -> Result<Json> {
                      auto event = event_of(c);
                      if (!event) return Error{"listen needs an event name"};
                      if (auto* w = window_of(c)) w->page_listeners()[*event]++;
                      return c.field<Json>("handler");
                    }});
    p.commands.add({"unlisten", CommandKind::Sync, [window_of, event_of](CommandContext& c) -> Result<Json> {
                      auto event = event_of(c);
                      if (!event) return Error{"unlisten needs an event name"};
                      if (auto* w = window_of(c)) {
                        auto& map = w->page_listeners();
                        auto it = map.find(*event);
                        if (it != map.end() && --it->second <= 0) map.erase(it);
                      }
                      return Json(nullptr);
                    }});
    p.commands.add({"emit", CommandKind::Sync, [weak, event_of](CommandContext& c) -> Result<Json> {
                      auto event = event_of(c);
                      if (!event) return Error{"emit needs an event name"};
                      auto payload = c.field<Json>("payload");
                      if (auto self = weak.lock()) self->deliver(*event, payload ? *payload : Json(), std::nullopt);
                      return Json(nullptr);
                    }});
    p.commands.add({"emit_to", CommandKind::Sync, [weak, event_of](CommandContext& c) -> Result<Json> {
                      auto event = event_of(c);
                      if (!event) return Error{"emit_to needs an event name"};
                      auto given = c.field<Json>("target");
                      Json target = given ? *given : Json();
                      std::optional<std::string> label;
                      if (target.is_string()) label = target.get<std::string>();
                      else if (target.is_object() && target.value("label", Json()).is_string())
                        label = target["label"].get<std::string>();
                      auto payload = c.field<Json>("payload");
                      if (auto self = weak.lock()) self->deliver(*event, payload ? *payload : Json(), label);
                      return Json(nullptr);
                    }});
    return p;
  }

  void begin_exit(int code) {
    if (exiting_) return;
    exiting_ = true;
    auto self = shared_from_this();
    if (run_handler_) run_handler_(self, RunEvent{RunEventKind::ExitRequested, code});
    for (auto& w : windows()) w->destroy();
    if (run_handler_) run_handler_(self, RunEvent{RunEventKind::Exit, code});
    exit_code_ = code;
    loop_gone_ = true;
    gtk_main_quit();
  }

  std::string page_url(const std::string& url) const {
    if (context_.dev_url) {
      std::string base = *context_.dev_url;
      if (!base.empty() && base.back() == '/') base.pop_back();
      return base + "/" + (url.empty() || url.front() != '/' ? url : url.substr(1));
    }
    return std::string(kAppOrigin) + "/" + (url.empty() || url.front() != '/' ? url : url.substr(1));
  }

  // ---- signal handlers ----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path && std::string_view(path) == kBridgeUploadPath) {
      self->take_upload(request);
      return;
    }
    auto served = serve_asset(self->context_.assets, path ? path : "/");
    if (!served) {
      std::string text = served.message();
      served = ServedAsset{std::vector<std::uint8_t>(text.begin(), text.end()), "text/plain", ""};
    }
    const int status = served->key.empty() ? 500 : 200;
    auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? nullptr : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
  }

  static void finish_scheme_request(WebKitURISchemeRequest* request, int status, const char* reason,
                                    const std::string& text) {
    GBytes* gbytes = g_bytes_new(text.data(), text.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
  }

  // A large byte array posted by a view's bridge script ahead of the message that uses it. Only a POST holding
  // the key of the view it comes from, on a page of the app's origin, is kept; the answer is the id the message
  // then names. Frames without the key (other origins, sandboxed or opaque ones) are refused like their messages.
  void take_upload(WebKitURISchemeRequest* request) {
    std::shared_ptr<GtkWindowImpl> window;
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
      std::lock_guard lock(windows_mu_);
      for (const auto& [label, w] : windows_)
        if (w->view() == view) window = w;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* key = headers ? soup_message_headers_get_one(headers, kBridgeKeyHeader) : nullptr;
    const char* uri = window ? webkit_web_view_get_uri(window->view()) : nullptr;
    if (!window || !method || std::string_view(method) != "POST" || !same_key(window->bridge_key(), key) ||
        !bridge_origin_allowed(uri ? uri : "", context_.dev_url)) {
      finish_scheme_request(request, 403, "Forbidden", kBridgeKeyRefusal);
      return;
    }
    std::vector<std::uint8_t> bytes;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      // Read straight into place, in large steps: small reads of this stream cost far more than the copy.
      const char* length = soup_message_headers_get_one(headers, "Content-Length");
      std::size_t size = 0, want = length ? static_cast<std::size_t>(std::strtoull(length, nullptr, 10)) : 0;
      bytes.resize(std::max<std::size_t>(want, 1 << 16));
      gssize n;
      for (;;) {
        if (size == bytes.size()) bytes.resize(bytes.size() * 2);
        n = g_input_stream_read(body, bytes.data() + size, bytes.size() - size, nullptr, nullptr);
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
      }
      bytes.resize(size);
      g_object_unref(body);
      if (n < 0) {
        finish_scheme_request(request, 400, "Bad Request", "the body could not be read");
        return;
      }
    }
    finish_scheme_request(request, 200, nullptr, uploads_.put(window->label(), std::move(bytes)));
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.product_name.c_str());
    int major = 0, minor = 0, micro = 0;
    std::sscanf(self->context_.version.c_str(), "%d.%d.%d", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_create_view), data);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (self->automation_view_handed_out_) return nullptr;
    std::string main_label = self->context_.windows.empty() ? "main" : self->context_.windows.front().label;
    auto w = self->get_window(main_label);
    if (!w) return nullptr;
    self->automation_view_handed_out_ = true;
    return static_cast<GtkWindowImpl*>(w.get())->view();
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* binding = static_cast<WindowBinding*>(data);
    auto self = binding->app.lock();
    if (!self || !binding->window->alive()) return FALSE;
    self->handle_message(binding->window, value, reply);
    return TRUE;
  }

  void handle_message(const std::shared_ptr<GtkWindowImpl>& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    std::weak_ptr<GtkApp> weak = weak_from_this();
    auto finish = [js, reply](bool ok, const Json& v) {
      Json envelope = {{"ok", ok}};
      envelope[ok ? "value" : "error"] = v;
      std::string text = dump_json(envelope);
      JSCValue* answer = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    auto sink = [weak, finish](bool ok, const Json& v) {
      auto self = weak.lock();
      if (!self) return;
      if (self->on_main_thread()) finish(ok, v);
      else self->post_to_main([finish, ok, v] { finish(ok, v); });
    };
    Invocation inv;
    inv.reply = std::make_shared<Reply>(sink);
    inv.window_label = window->label();
    const char* uri = webkit_web_view_get_uri(window->view());
    inv.page_url = uri ? uri : "";
    // Every frame of the page can post to the handler; only the app's own bridge script holds the view's key.
    std::optional<std::string> key = jsc_value_is_object(value) ? string_property(value, "key") : std::nullopt;
    if (!key || !same_key(window->bridge_key(), key->c_str())) {
      inv.reply->reject(kBridgeKeyRefusal);
      return;
    }
    if (!bridge_origin_allowed(inv.page_url, context_.dev_url)) {
      inv.reply->reject("Origin " + url_origin(inv.page_url) + " may not use the bridge");
      return;
    }
    std::string text = string_property(value, "text").value_or("");
    auto raw = raw_bytes(value);
    for (std::size_t i = 0; raw && i < raw->size(); ++i) {
      auto& r = (*raw)[i];
      if (r.upload.empty()) continue;
      r.bytes = uploads_.take(window->label(), r.upload);
      if (!r.bytes) raw.reset();  // never posted, posted by another window, or already used
    }
    if (!raw) {
      inv.reply->reject("malformed bridge message");
      return;
    }
    // A large message (a recording sent as a list of byte values runs to tens of MB of JSON) would hold the
    // event loop for seconds: it is parsed on the runtime. Messages stay in order: while one is being parsed
    // there, later ones queue behind it.
    std::size_t size = text.size();
    for (const auto& r : *raw) size += r.base64.size();
    if (size < kInlineParseLimit && pending_decodes_ == 0) {
      route_decoded(std::move(inv), decode_bridge_message(text, std::move(*raw)));
      return;
    }
    ++pending_decodes_;
    auto self = shared_from_this();
    asio::post(decode_strand_, [self, inv = std::move(inv), text = std::move(text), raw = std::move(*raw)]() mutable {
      auto decoded = std::make_shared<BridgeMessage>(decode_bridge_message(text, std::move(raw)));
      // The text (tens of MB for a recording) is not needed once parsed: its memory goes back before the result
      // is handed on (clear() would keep it).
      std::string().swap(text);
      self->post_to_main([self, inv = std::move(inv), decoded]() mutable {
        --self->pending_decodes_;
        self->route_decoded(std::move(inv), std::move(*decoded));
      });
    });
  }

  void route_decoded(Invocation inv, BridgeMessage decoded) {
    if (!decoded.ok) {
      inv.reply->reject("malformed bridge message");
      return;
    }
    inv.command = std::move(decoded.command);
    inv.args = std::move(decoded.args);
    inv.bytes_payload = decoded.bytes_payload;
    route_invocation(shared_from_this(), router_, std::move(inv));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* binding = static_cast<WindowBinding*>(data);
    auto self = binding->app.lock();
    if (!self) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && frame_navigation_allowed(uri, self->context_.dev_url)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Links the user follows away from the app open in the system browser; the app's own views never leave its
    // origin, and nothing a page does by itself (frames, script navigation) reaches the browser.
    if (is_web_link(uri) && webkit_navigation_action_is_user_gesture(action))
      g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* binding = static_cast<WindowBinding*>(data);
    // A new document starts without listeners; the old page's subscriptions died with it.
    if (event == WEBKIT_LOAD_COMMITTED) {
      binding->window->page_listeners().clear();
      if (auto self = binding->app.lock()) self->uploads_.drop_window(binding->window->label());
    }
    if (start_times_enabled() && binding->window->label() == "main") mark_main_page_load(view, event);
  }

  // Start benchmark only: the main page's load steps and its first paint (the first load of the process).
  static void mark_main_page_load(WebKitWebView* view, WebKitLoadEvent event) {
    static bool painted = false;
    if (painted) return;
    if (event == WEBKIT_LOAD_COMMITTED) start_time_mark("page-committed");
    if (event != WEBKIT_LOAD_FINISHED) return;
    painted = true;
    start_time_mark("page-loaded");
    webkit_web_view_call_async_javascript_function(
        view, first_paint_probe_script(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (!value) return;
          char* text = jsc_value_to_string(value);
          start_time_mark_at("first-paint", std::atof(text));
          g_free(text);
          g_object_unref(value);
        },
        nullptr);
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* binding = static_cast<WindowBinding*>(data);
    binding->window->destroy();
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* binding = static_cast<WindowBinding*>(data);
    auto self = binding->app.lock();
    if (!self || self->exiting_ || !self->window_event_) return FALSE;
    WindowEvent ev{WindowEventKind::CloseRequested};
    self->window_event_(self, binding->window, ev);
    return ev.prevented ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* binding = static_cast<WindowBinding*>(data);
    binding->window->mark_destroyed();
    auto self = binding->app.lock();
    if (self) self->window_destroyed(binding->window);
  }

  void window_destroyed(const std::shared_ptr<GtkWindowImpl>& window) {
    bool none_left;
    {
      std::lock_guard lock(windows_mu_);
      auto it = windows_.find(window->label());
      if (it != windows_.end() && it->second == window) windows_.erase(it);
      none_left = windows_.empty();
    }
    if (window_event_) {
      WindowEvent ev{WindowEventKind::Destroyed};
      window_event_(shared_from_this(), window, ev);
    }
    if (exiting_) return;
    std::string main_label = context_.windows.empty() ? "main" : context_.windows.front().label;
    // Without its main window the app has no way left to be used or quit: end it.
    if (window->label() == main_label || none_left) begin_exit(0);
  }

  AppContext context_;
  std::shared_ptr<StateRegistry> states_;
  Router router_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  RunEventHandler run_handler_;
  BuildOptions options_;
  WebKitWebContext* web_context_ = nullptr;

  std::optional<std::filesystem::path> data_dir_;
  std::filesystem::path exe_dir_;
  std::thread::id main_thread_;

  std::mutex windows_mu_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;

  ListenerRegistry listeners_;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;

  asio::strand<asio::io_context::executor_type> decode_strand_{asio::make_strand(io_)};
  int pending_decodes_ = 0;  // main thread only
  BridgeUploads uploads_;    // main thread only

  std::atomic<bool> loop_gone_{false};
  bool exiting_ = false;
  bool restart_ = false;
  bool automation_view_handed_out_ = false;
  int exit_code_ = 0;
};

Result<WindowPtr> GtkApp::build_window(const WindowConfig& config) {
  if (get_window(config.label)) return Error{"a window with label `" + config.label + "` already exists"};

  GtkWidget* window = gtk_window_new(config.popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, config.title.c_str());
  gtk_window_set_default_size(gw, config.width, config.height);
  if (config.popup) gtk_widget_set_size_request(window, config.width, config.height);
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gw, config.resizable);
  gtk_window_set_decorated(gw, config.decorations);
  gtk_window_set_keep_above(gw, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, config.skip_taskbar);
  gtk_window_set_accept_focus(gw, config.focusable && !config.popup);
  gtk_window_set_focus_on_map(gw, config.focus && config.focusable && !config.popup);
  if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (config.x && config.y) gtk_window_move(gw, *config.x, *config.y);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string main_label = context_.windows.empty() ? "main" : context_.windows.front().label;
  bool automated = options_.automation && config.label == main_label;
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Under automation the microphone is WebKit's mock device, unless a test brings its own audio server and asks
  // for the real devices (QUILLMAR_REAL_CAPTURE_DEVICES=1).
  const char* real_capture = std::getenv("QUILLMAR_REAL_CAPTURE_DEVICES");
  bool mock_capture = options_.automation && !(real_capture && std::string_view(real_capture) == "1");
  if (mock_capture) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  // The pages' console messages on the process's output (QUILLMAR_WEB_CONSOLE=1), for looking into a window no
  // automation session reaches, such as the pill.
  const char* web_console = std::getenv("QUILLMAR_WEB_CONSOLE");
  if (web_console && std::string_view(web_console) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // Every window shows pages of the app's own origin: later windows share the first one's web process (a
  // related view) instead of each starting one of their own, which costs some 150 MB per window.
  WebKitWebView* related = nullptr;
  if (auto first = get_window(main_label); first && config.label != main_label)
    related = static_cast<GtkWindowImpl*>(first.get())->view();
  auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", ucm, "settings", settings,
                                                      "is-controlled-by-automation", automated, nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                      "user-content-manager", ucm, "settings", settings,
                                                      "is-controlled-by-automation", automated, nullptr));
  g_object_unref(settings);
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }

  auto impl = std::make_shared<GtkWindowImpl>(config.label, window, view, new_bridge_key());
  auto* binding = new WindowBinding{weak_from_this(), impl};
  auto free_binding = [](gpointer data, GClosure*) { delete static_cast<WindowBinding*>(data); };

  // The bridge: only the top frame of pages of the app's origin gets it.
  std::vector<std::string> allow = {std::string(kAppOrigin) + "/*"};
  if (context_.dev_url) allow.push_back(url_origin(*context_.dev_url) + "/*");
  std::vector<const char*> allow_c;
  for (auto& a : allow) allow_c.push_back(a.c_str());
  allow_c.push_back(nullptr);
  std::string source = bridge_script(impl->bridge_key());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_c.data(), nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&GtkApp::on_script_message), binding);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandlerName, nullptr);
  g_object_unref(ucm);  // the view holds it

  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), binding);
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), binding);
  g_signal_connect(view, "permission-request", G_CALLBACK(&GtkApp::on_permission_request), binding);
  g_signal_connect(view, "close", G_CALLBACK(&GtkApp::on_view_close), binding);
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkApp::on_delete_event), binding);
  g_signal_connect_data(window, "destroy", G_CALLBACK(&GtkApp::on_destroy), binding, free_binding, GConnectFlags(0));

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  {
    std::lock_guard lock(windows_mu_);
    windows_[config.label] = impl;
  }
  if (config.label == main_label) start_time_mark("main-window-created");
  webkit_web_view_load_uri(view, page_url(config.url).c_str());
  if (config.visible) {
    gtk_widget_show_all(window);
  } else {
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(window);
  }
  return WindowPtr(impl);
}

// ---- builder and run ----

AppBuilder::AppBuilder() : states_(std::make_shared<StateRegistry>()) {}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::commands(CommandTable table) {
  commands_ = std::move(table);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::options(BuildOptions options) {
  options_ = options;
  return *this;
}

void AppBuilder::already_managed(const char* display_name) {
  std::fprintf(stderr, "state for type '%s' is already being managed\n", display_name);
  std::fflush(nullptr);
  _exit(101);
}

Result<AppHandle> AppBuilder::build(AppContext context) {
  auto app = std::make_shared<GtkApp>(std::move(context), states_, std::move(plugins_), std::move(setup_),
                                      std::move(commands_), std::move(window_event_), options_);
  auto ok = app->init();
  if (!ok) return ok.error();
  return AppHandle(app);
}

int run_app(const AppHandle& app, RunEventHandler on_run_event) {
  auto* gtk_app = dynamic_cast<GtkApp*>(app.get());
  if (!gtk_app) return 1;
  return gtk_app->run(std::move(on_run_event));
}

void run_app_and_exit(const AppHandle& app, RunEventHandler on_run_event) {
  int code = run_app(app, std::move(on_run_event));
  std::fflush(nullptr);
  auto* gtk_app = dynamic_cast<GtkApp*>(app.get());
  if (gtk_app && gtk_app->restart_requested()) {
    // Start the same program again with the same arguments, in place of this process.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    for (char c : all) {
      if (c == '\0') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (auto launch = restart_launcher(); launch && launch(args)) _exit(0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string exe = self_exe();
    if (!argv.empty() && argv[0]) execv(exe.c_str(), argv.data());
    std::fprintf(stderr, "restart failed\n");
  }
  _exit(code);
}

}  // namespace quillmar::app

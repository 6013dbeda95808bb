// The application over GTK 3 and WebKitGTK: the hooks of the engine-neutral core (app/core_app.h) — the main
// loop, windows with web views, file dialogs and the default handler, how this process was started — plus one shared web context for every
// window, the custom scheme that serves the asset table, and the page bridge's message handler.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "app/assets.h"
#include "app/bridge_script.h"
#include "app/bridge_uploads.h"
#include "app/builder.h"
#include "app/capability.h"
#include "app/core_app.h"
#include "app/gtk/gtk_desktop.h"
#include "app/gtk/gtk_message.h"
#include "app/gtk/gtk_window.h"
#include "app/gtk/web_engine.h"
#include "app/start_times.h"

namespace quillmar::app {
namespace {

// The app's version as the automation session shows it: three numbers, read up to the first part that is not one
// (a pre-release suffix ends the last); a missing or unreadable part is 0.
std::array<guint64, 3> version_numbers(std::string_view text) {
  std::array<guint64, 3> parts{};
  const char* at = text.data();
  const char* end = at + text.size();
  for (auto& part : parts) {
    auto [next, error] = std::from_chars(at, end, part);
    if (error != std::errc{}) {
      part = 0;
      break;
    }
    if (next == end || *next != '.') break;
    at = next + 1;
  }
  return parts;
}

std::optional<std::filesystem::path> xdg_cache_dir() {
  const char* v = std::getenv("XDG_CACHE_HOME");
  if (v && *v == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".cache";
  return std::nullopt;
}

struct MainCall {
  std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
  static_cast<MainCall*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_main_call(gpointer data) { delete static_cast<MainCall*>(data); }

// The kernel's record of this process: the executable it runs and the command line it was given.
ProgramLaunch proc_self_launch() {
  ProgramLaunch self;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) self.executable = exe;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  for (char c; in.get(c);) {
    if (c != '\0') {
      arg += c;
      continue;
    }
    self.args.push_back(arg);
    arg.clear();
  }
  return self;
}

}  // namespace

class GtkApp;

// What a window's signal handlers need; freed with the window.
struct WindowBinding {
  std::weak_ptr<GtkApp> app;
  std::shared_ptr<GtkWindowImpl> window;
};

class GtkApp final : public AppCore {
 public:
  using AppCore::AppCore;

  ~GtkApp() override {
    if (web_context_) g_object_unref(web_context_);
  }

  Result<void> init(bool automation) {
    if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display (is DISPLAY set?)"};
    std::filesystem::path cache_base = xdg_cache_dir().value_or(std::filesystem::temp_directory_path());
    std::string data_base = (data_dir_ ? *data_dir_ : std::filesystem::temp_directory_path() / context_.identifier) / "webkit";
    std::string cache_dir = cache_base / context_.identifier / "webkit";
    tune_web_process();
    web_context_ = new_page_context(data_base, cache_dir, kAppScheme, &GtkApp::on_scheme_request, this);

    automation_ = automation;
    if (automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
    }
    start_runtime();
    return {};
  }

  Result<void> show_file_dialog(const std::string& parent_label, const FileDialogOptions& options,
                                FileDialogDone done) override {
    auto* parent = static_cast<GtkWindowImpl*>(get_window(parent_label).get());
    GtkWidget* widget = parent ? parent->widget() : nullptr;
    return gtk_show_file_dialog(widget ? GTK_WINDOW(widget) : nullptr, options, std::move(done));
  }

  Result<void> open_uri(const std::string& uri) override { return gtk_open_uri(uri); }

 protected:
  bool post_to_loop(std::function<void()> fn) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn)}, free_main_call);
    return true;
  }
  void run_loop() override { gtk_main(); }
  void quit_loop() override { gtk_main_quit(); }
  Result<std::shared_ptr<PageWindow>> create_window(const WindowSpec& spec) override;
  ProgramLaunch own_launch() const override { return proc_self_launch(); }

 private:
  std::shared_ptr<GtkApp> self() { return std::static_pointer_cast<GtkApp>(shared_from_this()); }

  // ---- signal handlers ----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path && std::string_view(path) == kBridgeUploadPath) {
      self->take_upload(request);
      return;
    }
    if (!self->page_requested_) {
      self->page_requested_ = true;
      start_time_mark("page-requested");
    }
    answer_with_asset(request, self->context_.assets, path);
  }

  static void finish_scheme_request(WebKitURISchemeRequest* request, guint status, const char* reason,
                                    const std::string& text) {
    GBytes* gbytes = g_bytes_new(text.data(), text.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
    webkit_uri_scheme_response_set_status(response, status, reason);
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
      for (const auto& w : windows())
        if (auto* gw = static_cast<GtkWindowImpl*>(w.get()); gw->view() == view)
          window = std::static_pointer_cast<GtkWindowImpl>(w);
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* key = headers ? soup_message_headers_get_one(headers, kBridgeKeyHeader) : nullptr;
    const char* uri = window ? webkit_web_view_get_uri(window->view()) : nullptr;
    if (!window || !method || std::string_view(method) != "POST" ||
        bridge_refusal(*window, key ? std::optional<std::string>(key) : std::nullopt, uri ? uri : "")) {
      finish_scheme_request(request, 403, "Forbidden", kBridgeKeyRefusal);
      return;
    }
    if (const char* part = soup_message_headers_get_one(headers, kBridgePartHeader)) {
      take_part(request, *window, part);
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
    finish_scheme_request(request, 200, nullptr, keep_upload(window->label(), std::move(bytes)));
  }

  // A part of a large array, read straight into its place: "<tag> <index> <count> <length>". The body must fill
  // the place exactly; a part that does not fit, or cannot be read, spoils the array.
  void take_part(WebKitURISchemeRequest* request, const GtkWindowImpl& window, const char* header) {
    char tag[65];
    unsigned long long index = 0, count = 0, length = 0;
    int end = 0;
    std::optional<BridgeUploads::PartPlace> place;
    if (std::sscanf(header, "%64s %llu %llu %llu%n", tag, &index, &count, &length, &end) == 4 && header[end] == '\0')
      place = uploads().place_part(window.label(), tag, index, count, length);
    if (!place) {
      finish_scheme_request(request, 400, "Bad Request", "the part does not fit its array");
      return;
    }
    std::size_t size = 0;
    bool fits = false;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      gssize n = 0;
      while (size < place->size &&
             (n = g_input_stream_read(body, place->data + size, place->size - size, nullptr, nullptr)) > 0)
        size += static_cast<std::size_t>(n);
      std::uint8_t more;
      fits = n >= 0 && size == place->size && g_input_stream_read(body, &more, 1, nullptr, nullptr) == 0;
      g_object_unref(body);
    } else {
      fits = place->size == 0;
    }
    if (!fits) {
      uploads().drop(place->id);
      finish_scheme_request(request, 400, "Bad Request", "the part does not fit its array");
      return;
    }
    finish_scheme_request(request, 200, nullptr, place->id);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.product_name.c_str());
    const auto [major, minor, micro] = version_numbers(self->context_.version);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_create_view), data);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (self->automation_view_handed_out_) return nullptr;
    auto w = self->get_window(self->main_label());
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
    Invocation inv;
    inv.reply = page_reply([js, reply](const std::string& envelope) {
      JSCValue* answer = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
    inv.window_label = window->label();
    const char* uri = webkit_web_view_get_uri(window->view());
    inv.page_url = uri ? uri : "";
    std::optional<std::string> key = jsc_value_is_object(value) ? string_property(value, "key") : std::nullopt;
    if (auto refusal = bridge_refusal(*window, key, inv.page_url)) {
      inv.reply->reject(*refusal);
      return;
    }
    std::string text = string_property(value, "text").value_or("");
    receive_message(std::move(inv), std::move(text), raw_bytes(value));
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
    bool new_window = type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    auto verdict =
        decide_navigation(uri, new_window, webkit_navigation_action_is_user_gesture(action), self->context_.dev_url);
    if (verdict == Navigation::Allow) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (verdict == Navigation::OpenOutside) (void)gtk_open_uri(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* binding = static_cast<WindowBinding*>(data);
    // A new document starts without listeners; the old page's subscriptions died with it.
    if (event == WEBKIT_LOAD_COMMITTED) {
      if (auto self = binding->app.lock()) self->page_committed(*binding->window);
    }
    if (auto self = binding->app.lock(); self && binding->window->label() == self->main_label())
      self->watch_main_page_load(view, event);
  }

  // The main page's first load (the first of the process): its first paint lets the windows built meanwhile load
  // their pages (create_window), and its steps are the start benchmark's marks.
  void watch_main_page_load(WebKitWebView* view, WebKitLoadEvent event) {
    if (main_load_finished_) return;
    if (event == WEBKIT_LOAD_COMMITTED) start_time_mark("page-committed");
    if (event != WEBKIT_LOAD_FINISHED) return;
    main_load_finished_ = true;
    start_time_mark("page-loaded");
    webkit_web_view_call_async_javascript_function(
        view, first_paint_probe_script(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::weak_ptr<GtkApp>> app(static_cast<std::weak_ptr<GtkApp>*>(data));
          // No answer (the page went away before it painted) releases the held pages all the same.
          if (JSCValue* value =
                  webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
            char* text = jsc_value_to_string(value);
            start_time_mark_at("first-paint", std::atof(text));
            g_free(text);
            g_object_unref(value);
            if (start_times_enabled()) {
              mark_main_page_steps(WEBKIT_WEB_VIEW(source));
              mark_main_page_usable(WEBKIT_WEB_VIEW(source));
            }
          }
          if (auto self = app->lock()) self->release_held_pages();
        },
        new std::weak_ptr<GtkApp>(self()));
  }

  // Windows built before the main page has painted (the dictation pill, by the setup hook) load the same page in
  // the same web process, whose one main thread would then parse and run it a second time ahead of the main
  // page's first paint: they are built and placed at once, and load their pages once the main page has painted.
  // A main page that never paints (a failed load) holds them no longer than this.
  static constexpr guint kHeldPageLimitSeconds = 10;

  void hold_until_main_painted(const std::shared_ptr<GtkWindowImpl>& window) {
    window->hold_page();
    held_pages_.push_back(window);
    if (held_pages_.size() > 1) return;
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kHeldPageLimitSeconds,
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<GtkApp>*>(data)->lock()) self->release_held_pages();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<GtkApp>(self()), [](gpointer data) { delete static_cast<std::weak_ptr<GtkApp>*>(data); });
  }

  void release_held_pages() {
    main_painted_ = true;
    auto held = std::move(held_pages_);
    held_pages_.clear();
    for (auto& w : held)
      if (auto window = w.lock()) window->release_page();
  }

  // Runs a probe script in the main page and hands its answer, as text, to `take`; a page that went away (or a
  // script that failed) gives no answer and nothing is taken.
  static void probe_main_page(WebKitWebView* view, const char* script, void (*take)(const char* answer)) {
    struct Taker {
      void (*take)(const char*);
    };
    webkit_web_view_call_async_javascript_function(
        view, script, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Taker> taker(static_cast<Taker*>(data));
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (!value) return;
          char* text = jsc_value_to_string(value);
          taker->take(text);
          g_free(text);
          g_object_unref(value);
        },
        new Taker{take});
  }

  // The page's own steps between its commit and its first paint, from its navigation timing: the document
  // parsed, and its deferred scripts (the module that renders) run.
  static void mark_main_page_steps(WebKitWebView* view) {
    probe_main_page(view, page_steps_probe_script(), [](const char* text) {
      char* rest = nullptr;
      const double parsed = std::strtod(text, &rest);
      const double scripts = std::strtod(rest, nullptr);
      if (parsed > 0) start_time_mark_at("page-parsed", parsed);
      if (scripts > 0) start_time_mark_at("page-scripts-run", scripts);
    });
  }

  // The first usable screen (the frame and the main screen's lists drawn), whenever the page marks it: after the
  // backend's start, so long after the first paint.
  static void mark_main_page_usable(WebKitWebView* view) {
    probe_main_page(view, usable_probe_script(), [](const char* text) {
      if (const double at = std::atof(text); at > 0) start_time_mark_at("usable", at);
    });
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
    if (!self) return FALSE;
    return self->close_requested(binding->window) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* binding = static_cast<WindowBinding*>(data);
    binding->window->mark_destroyed();
    auto self = binding->app.lock();
    if (self) self->window_destroyed(binding->window);
  }

  WebKitWebContext* web_context_ = nullptr;
  bool automation_ = false;
  bool automation_view_handed_out_ = false;
  bool main_load_finished_ = false;
  bool page_requested_ = false;
  bool main_painted_ = false;
  std::vector<std::weak_ptr<GtkWindowImpl>> held_pages_;
};

Result<std::shared_ptr<PageWindow>> GtkApp::create_window(const WindowSpec& spec) {
  const WindowConfig& config = spec.config;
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

  // Under automation the microphone is WebKit's mock device, unless a test brings its own audio server and asks
  // for the real devices (QUILLMAR_REAL_CAPTURE_DEVICES=1).
  const char* real_capture = std::getenv("QUILLMAR_REAL_CAPTURE_DEVICES");
  // The pages' console messages on the process's output (QUILLMAR_WEB_CONSOLE=1), for looking into a window no
  // automation session reaches, such as the pill.
  const char* web_console = std::getenv("QUILLMAR_WEB_CONSOLE");
  // The bridge and the flags: only the top frame of pages of the app's origin gets them.
  std::vector<const char*> allow_c;
  for (auto& a : spec.bridge_origins) allow_c.push_back(a.c_str());
  allow_c.push_back(nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  PageViewOptions view_options;
  view_options.context = web_context_;
  view_options.related = spec.related ? static_cast<GtkWindowImpl*>(spec.related.get())->view() : nullptr;
  view_options.content = ucm;
  view_options.automated = spec.automated;
  view_options.mock_capture_devices = automation_ && !(real_capture && std::string_view(real_capture) == "1");
  view_options.console_to_stdout = web_console && std::string_view(web_console) == "1";
  WebKitWebView* view = new_page_view(view_options, allow_c.data());
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }

  auto impl = std::make_shared<GtkWindowImpl>(config.label, window, view, spec.bridge_key);
  if (spec.related && !main_painted_) hold_until_main_painted(impl);
  auto* binding = new WindowBinding{self(), impl};
  auto free_binding = [](gpointer data, GClosure*) { delete static_cast<WindowBinding*>(data); };

  WebKitUserScript* script = webkit_user_script_new(spec.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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
  return std::shared_ptr<PageWindow>(impl);
}

// ---- building the application ----

Result<AppHandle> AppBuilder::build(AppContext context) {
  auto app = std::make_shared<GtkApp>(std::move(context), states_, std::move(plugins_), std::move(setup_),
                                      std::move(commands_), std::move(window_event_), options_);
  auto ok = app->init(options_.automation);
  if (!ok) return ok.error();
  return AppHandle(app);
}

}  // namespace quillmar::app

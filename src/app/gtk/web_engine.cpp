#include "app/gtk/web_engine.h"

#include <atomic>
#include <cstdint>
#include <string_view>

#include "app/assets.h"

namespace quillmar::app {
namespace {

// The script engine of the web process reads its options from the environment it inherits from the shell.
constexpr const char* kCollectorMarkers = "JSC_numberOfGCMarkers";
std::atomic<bool> markers_set_here{false};

}  // namespace

// Without a render node, GL runs on a software rasteriser, and WebKit's compositing then redraws the whole window on
// the processor at every animation frame (a pulsing dot kept 1.5 cores busy); its plain painting redraws only what
// changed.
bool drawing_without_gpu(const std::filesystem::path& dri) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri, ec))
    if (entry.path().filename().string().starts_with("renderD")) return false;
  return true;
}

void tune_web_process() {
  // The collector marks with a thread per core by default (up to eight). The page's heap is a few tens of
  // megabytes and the extra helpers mostly spin waiting for work: each collection after a page load cost about
  // twice the processor time it takes with two markers, burned while the window sat at rest.
  if (g_getenv(kCollectorMarkers)) return;
  g_setenv(kCollectorMarkers, "2", TRUE);
  markers_set_here = true;
}

std::vector<std::string> web_process_variables_set_here() {
  if (markers_set_here) return {kCollectorMarkers};
  return {};
}

WebKitWebContext* new_page_context(const std::string& data_dir, const std::string& cache_dir, const char* scheme,
                                   WebKitURISchemeRequestCallback serve, gpointer serve_data) {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, scheme, serve, serve_data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  return context;
}

WebKitWebView* new_page_view(const PageViewOptions& options, const char* const* origins) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  static const bool software_drawing = drawing_without_gpu();
  if (software_drawing)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (options.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  if (options.console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // The pages are the app's own: they may play sound without a gesture, as any desktop program does. WebKit's
  // default lets only silent media start by itself and leaves a Web Audio context made outside a click
  // suspended, so audio started when a generation finishes (or after an awaited fetch) would show as playing
  // while its clock never moves.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // A related view shares the first window's web process instead of starting one of its own, which costs some
  // 150 MB per window.
  auto* view = options.related
                   ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", options.related,
                                                  "user-content-manager", options.content, "settings", settings,
                                                  "website-policies", policies, "is-controlled-by-automation",
                                                  options.automated, nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", options.context,
                                                  "user-content-manager", options.content, "settings", settings,
                                                  "website-policies", policies, "is-controlled-by-automation",
                                                  options.automated, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  // The pages hear of it, so that their endless decorations stand still instead of costing a repaint every frame.
  if (software_drawing) {
    WebKitUserScript* flag = webkit_user_script_new("window.__QUILLMAR_SOFTWARE_DRAWING__ = true;",
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, origins, nullptr);
    webkit_user_content_manager_add_script(options.content, flag);
    webkit_user_script_unref(flag);
  }
  return view;
}

void answer_with_asset(WebKitURISchemeRequest* request, const std::vector<Asset>& assets, const char* path) {
  auto served = serve_asset(assets, path && *path ? path : "/");
  if (!served) {
    std::string text = served.message();
    served = ServedAsset{std::vector<std::uint8_t>(text.begin(), text.end()), "text/plain", ""};
  }
  const guint status = served->key.empty() ? 500 : 200;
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

}  // namespace quillmar::app

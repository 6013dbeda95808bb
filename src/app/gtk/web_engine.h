#pragma once
// How the app's pages are drawn and served, in one place: the app's windows and the start benchmark's bare windows
// (bench/minimal_webview.cpp) take their web process environment, web context, view settings and scheme answers
// from here, so that the benchmark's floor is drawn the way the app draws and not with WebKit's defaults.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/context.h"

namespace quillmar::app {

// Whether the machine offers no GPU to draw with: no render node under `dri`.
bool drawing_without_gpu(const std::filesystem::path& dri = "/dev/dri");

// Sets the environment the web processes start with; call before the first one starts. A value the user set is
// kept.
void tune_web_process();
// The variables tune_web_process set in this process (not those the user set): programs opened for the user must
// not inherit them.
std::vector<std::string> web_process_variables_set_here();

// A web context whose browser storage lives under `data_dir` and its caches under `cache_dir`, serving `scheme`
// (as a secure, CORS-enabled scheme) through `serve`.
WebKitWebContext* new_page_context(const std::string& data_dir, const std::string& cache_dir, const char* scheme,
                                   WebKitURISchemeRequestCallback serve, gpointer serve_data);

struct PageViewOptions {
  WebKitWebContext* context = nullptr;  // the context of a view with a process of its own
  WebKitWebView* related = nullptr;     // or the view whose web process it shares
  WebKitUserContentManager* content = nullptr;
  bool automated = false;
  bool mock_capture_devices = false;
  bool console_to_stdout = false;
};
// A view with the app's settings and policies. Drawn without a GPU, the pages of `origins` (a null-terminated list
// of patterns) hear of it at document start, through `content`.
WebKitWebView* new_page_view(const PageViewOptions& options, const char* const* origins);

// Answers a request of the app's scheme with the asset at `path` ("" or null is "/"); a lookup that fails is
// answered with its text and status 500.
void answer_with_asset(WebKitURISchemeRequest* request, const std::vector<Asset>& assets, const char* path);

}  // namespace quillmar::app

/*
 * Turns one shared UpdaterService into the four page commands and wires their results back into
 * the application. Download progress returns to the asking window as throttled events. A
 * successful install replaces the application's restart launcher, so the next restart runs the new
 * version. Settings come from the context's "updater" entry and are checked for an HTTPS endpoint
 * and a parsable public key. Together with the platform's HTTPS fetcher they build the service
 * that every command lambda holds. Each command first reads the page's `update` argument into an
 * optional version, which the service then compares with its last finding.
 */
#include "updater/plugin.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/context.h"
#include "app/restart_launcher.h"
#include "platform/platform.h"
#include "updater/relaunch.h"

namespace quillmar::updater {
namespace {

using Clock = std::chrono::steady_clock;

// Chunks arrive every few kilobytes; the page needs only their sum, so lengths are gathered for a short while
// instead of sending thousands of events through the bridge.
class ProgressSender {
 public:
  ProgressSender(app::AppHandle app, std::string window) : app_(std::move(app)), window_(std::move(window)) {}
  // Progress only adds to the pending sum and is sent at most once per 50 ms. For example, 16 KiB
  // chunks arriving every 5 ms go out as one event of about 160 KiB. Finished first flushes what
  // is pending, so the page's total is complete before it sees Finished. Started and Finished are
  // sent at once.
  void operator()(const DownloadEvent& e) {
    if (e.kind == DownloadEventKind::Progress) {
      pending_ += e.chunk_length;
      if (Clock::now() - last_ < std::chrono::milliseconds(50)) return;
      flush();
      return;
    }
    if (e.kind == DownloadEventKind::Finished) flush();
    send(e);
    last_ = Clock::now();
  }

 private:
  void flush() {
    if (pending_ == 0) return;
    // Sends the gathered sum as one Progress event and starts a new 50 ms window.
    send({DownloadEventKind::Progress, std::nullopt, pending_});
    pending_ = 0;
    last_ = Clock::now();
  }
  void send(const DownloadEvent& e) {
    // Without a window label the event goes out through emit, otherwise only to the named window.
    // A failed emit is ignored.
    if (window_.empty()) (void)app_->emit(kProgressEvent, e.to_json());
    else (void)app_->emit_to(window_, kProgressEvent, e.to_json());
  }
  app::AppHandle app_;
  std::string window_;
  std::uint64_t pending_ = 0;
  // Starts at the clock's epoch, so the first Progress after construction is never held back.
  Clock::time_point last_{};
};

// After an install, a restart starts the new version; a start that fails puts the old folder back and the
// default restart runs the old version again.
void arm_relaunch(const Installed& installed) {
  // Captures `installed` by value because the launcher runs later, long after this call has
  // returned. The reason goes to stderr because the launcher can only answer with a bool.
  app::set_restart_launcher([installed](const std::vector<std::string>& argv) {
    auto started = start_new_version(installed, argv);
    if (!started) std::fprintf(stderr, "[updater] %s\n", started.message().c_str());
    return started.ok();
  });
}

// The relaunch is armed only after a successful install. The page gets null, and the new version
// runs only when the application restarts.
Result<app::Json> install_and_arm(UpdaterService& service, const std::optional<std::string>& version) {
  auto done = service.install(version);
  if (!done) return done.error();
  arm_relaunch(*done);
  return app::Json(nullptr);
}

// The update the page means: the `update` it got from check, of which only the version matters here.
Result<std::optional<std::string>> update_version(const app::CommandContext& c) {
  auto given = c.field<app::Json>("update");
  if (!given) return given.error();
  const app::Json& update = *given;
  // A null `update` names no version. The service then acts on whatever its last check found.
  if (update.is_null()) return std::optional<std::string>{};
  // Any other shape, such as {"version": 3} or a bare string, is refused before the service is
  // touched.
  if (!update.is_object() || !update.value("version", app::Json()).is_string())
    return Error{"the update to fetch needs its version"};
  return std::optional<std::string>(update["version"].get<std::string>());
}

}  // namespace

Result<PluginSettings> settings_from_context(const app::Json& config, const std::string& version,
                                             const std::filesystem::path& install_dir) {
  if (!config.is_object()) return Error{"updater configuration is missing"};
  auto endpoints = config.value("endpoints", app::Json());
  if (!endpoints.is_array() || endpoints.empty() || !endpoints[0].is_string())
    return Error{"updater configuration needs at least one endpoint"};
  std::string endpoint = endpoints[0].get<std::string>();
  auto pubkey = config.value("pubkey", app::Json());
  if (!pubkey.is_string()) return Error{"updater configuration needs a pubkey"};
  std::string pubkey_text = pubkey.get<std::string>();
  std::string ca_file;
#ifdef QUILLMAR_TEST_HOOKS
  if (const char* e = std::getenv("QUILLMAR_TEST_UPDATER_ENDPOINT")) endpoint = e;
  if (const char* k = std::getenv("QUILLMAR_TEST_UPDATER_PUBKEY")) pubkey_text = k;
  if (const char* c = std::getenv("QUILLMAR_TEST_UPDATER_CA_FILE")) ca_file = c;
#endif
  if (endpoint.rfind("https://", 0) != 0) return Error{"updater endpoints must be HTTPS URLs"};
  auto key = minisign::parse_public_key_base64(pubkey_text);
  if (!key) return Error{"updater pubkey: " + key.message()};
  // ca_file stays empty unless a test hook set it. It is passed on to the platform's fetcher
  // factory.
  return PluginSettings{Settings{endpoint, *key, version, install_dir}, ca_file};
}

app::Plugin updater_plugin(std::shared_ptr<UpdaterService> service) {
  using app::CommandContext;
  using app::CommandKind;
  app::Plugin p{"updater", {}, app::Json()};
  // Every command blocks on the network or the disk: each runs on a thread of its own.
  p.commands.add({"check", CommandKind::Async, [service](CommandContext&) { return service->check(); }});
  // The callback captures `progress` by reference. Download returns before this lambda does, so
  // the sender outlives every event.
  p.commands.add({"download", CommandKind::Async, [service](CommandContext& c) -> Result<app::Json> {
                    auto version = update_version(c);
                    if (!version) return version.error();
                    ProgressSender progress(c.app(), c.window_label());
                    auto r = service->download([&](const DownloadEvent& e) { progress(e); }, *version);
                    if (!r) return r.error();
                    return app::Json(nullptr);
                  }});
  p.commands.add({"install", CommandKind::Async, [service](CommandContext& c) -> Result<app::Json> {
                    auto version = update_version(c);
                    if (!version) return version.error();
                    return install_and_arm(*service, *version);
                  }});
  // Downloads, then installs under the same expected version. Download skips the fetch when the
  // package for that version is already kept.
  p.commands.add({"download_and_install", CommandKind::Async, [service](CommandContext& c) -> Result<app::Json> {
                    auto version = update_version(c);
                    if (!version) return version.error();
                    ProgressSender progress(c.app(), c.window_label());
                    auto r = service->download([&](const DownloadEvent& e) { progress(e); }, *version);
                    if (!r) return r.error();
                    return install_and_arm(*service, *version);
                  }});
  return p;
}

Result<app::Plugin> updater_plugin(const app::AppHandle& app) {
  auto s = settings_from_context(app->context().plugins.value("updater", app::Json()), app->context().version,
                                 app->executable_dir());
  if (!s) return s.error();
  // The platform state supplies the HTTPS fetcher factory. Without it no service can be built, and
  // the error names the state by its display name.
  auto system = app->state<platform::Platform>();
  if (!system || !system->https_fetcher)
    return Error{std::string("state not managed: ") + platform::Platform::kDisplayName};
  // The fetcher is made once here, with the optional CA file, and every command shares it through
  // the service.
  auto service = std::make_shared<UpdaterService>(s->settings, system->https_fetcher(s->ca_file));
  return updater_plugin(service);
}

}  // namespace quillmar::updater

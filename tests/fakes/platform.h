#pragma once
// The one fake platform of the test suites: every piece the logic reaches the system through, each a fake the test
// drives by hand. Register it like the real one: `app->states().manage(fake->platform())`, or hand `*fake->platform()`
// to functions that take the platform directly.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "fakes/audio_host.h"
#include "fakes/clipboard.h"
#include "fakes/focus.h"
#include "fakes/input_synth.h"
#include "fakes/key_listener.h"
#include "fakes/process_table.h"
#include "fakes/text.h"
#include "platform/platform.h"

namespace quillmar::fakes {

class FakePlatform : public std::enable_shared_from_this<FakePlatform> {
 public:
  static std::shared_ptr<FakePlatform> make() { return std::shared_ptr<FakePlatform>(new FakePlatform()); }

  // The platform object over these fakes. The key listener keeps this fake alive while it is in use.
  platform::PlatformPtr platform() {
    auto p = std::make_shared<platform::Platform>();
    p->key_listener = [self = shared_from_this()](platform::KeyListenerCallbacks cb) {
      return self->keyboard.factory()(std::move(cb));
    };
    p->focus = focus;
    p->clipboard = clipboard;
    p->primary = primary;
    p->input = input;
    p->audio = audio;
    p->processes = processes;
    p->spawn = spawn;
    p->run = run;
    p->port_accepts = port_accepts;
    p->http = http;
    p->https_fetcher = [](const std::string&) { return std::unique_ptr<https::Fetcher>(new OfflineFetcher()); };
    p->text = text;
    p->find_program = find_program;
    return p;
  }

  FakeKeyboard keyboard;
  std::shared_ptr<FakeFocusSystem> focus = std::make_shared<FakeFocusSystem>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeClipboard> primary;  // none unless a test gives the desktop one
  std::shared_ptr<FakeInputSynth> input = std::make_shared<FakeInputSynth>();
  std::shared_ptr<FakeAudioHost> audio = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeProcessTable> processes = std::make_shared<FakeProcessTable>();
  std::shared_ptr<FakeText> text = std::make_shared<FakeText>();
  // Nothing starts and nothing listens unless a test says otherwise.
  platform::SpawnProcess spawn = [](const platform::Command& c) -> Result<platform::SpawnedProcess> {
    return Error{"no programs in the fake platform: " + c.program.string()};
  };
  platform::RunProcess run = [](const platform::Command& c) -> Result<platform::ProcessOutput> {
    return Error{"no programs in the fake platform: " + c.program.string()};
  };
  std::function<Result<std::filesystem::path>(const std::filesystem::path&, const std::string&)> find_program =
      [](const std::filesystem::path& dir, const std::string& name) -> Result<std::filesystem::path> {
    return Error{"no programs in the fake platform: " + (dir / name).string()};
  };
  std::function<bool(const std::string&, std::chrono::milliseconds)> port_accepts =
      [](const std::string&, std::chrono::milliseconds) { return false; };
  // None by default; a test that talks to a local server puts a real client here.
  std::shared_ptr<http::Client> http;

  // A network that answers nothing.
  struct OfflineFetcher : https::Fetcher {
    Result<https::Fetched> get(const std::string& url, std::size_t, const https::FetchCallbacks&) override {
      return Error{"no network in the fake platform: " + url};
    }
  };

 private:
  FakePlatform() = default;
};

}  // namespace quillmar::fakes

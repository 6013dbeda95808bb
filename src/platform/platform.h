#pragma once
// Everything the shared logic asks of the operating system, in one object. main.cpp builds the real one
// (platform/linux/platform.h) and registers it as managed state; commands read it from their context, and tests
// register the shared fake (tests/fakes/platform.h) the same way. Logic never picks an implementation itself.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio_host.h"
#include "platform/clipboard.h"
#include "platform/focus.h"
#include "platform/http.h"
#include "platform/https_fetch.h"
#include "platform/input_synth.h"
#include "platform/key_listener.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/text.h"

namespace quillmar::platform {

struct Platform {
  static constexpr const char* kDisplayName = "quillmar::platform::Platform";

  KeyListenerFactory key_listener;
  std::shared_ptr<FocusSystem> focus;
  std::shared_ptr<ClipboardSystem> clipboard;
  std::shared_ptr<ClipboardSystem> primary;  // the PRIMARY selection; may be null where the system has none
  std::shared_ptr<InputSynth> input;
  AudioHostPtr audio;
  std::shared_ptr<ProcessTable> processes;
  SpawnProcess spawn;
  RunProcess run;
  // Whether something accepts TCP connections at "a.b.c.d:port": a non-blocking connect waited on for at most
  // `timeout`, the socket closed at once, nothing sent. Any failure answers false.
  std::function<bool(const std::string& address, std::chrono::milliseconds timeout)> port_accepts;
  std::shared_ptr<http::Client> http;
  https::MakeFetcher https_fetcher;
  std::shared_ptr<TextService> text;
  // The program called `name` in `dir`, under this system's file name for programs, when it is a file that may be
  // run; otherwise an error text saying what was looked for and why it does not serve.
  std::function<Result<std::filesystem::path>(const std::filesystem::path& dir, const std::string& name)> find_program;
};

using PlatformPtr = std::shared_ptr<Platform>;

}  // namespace quillmar::platform

// The app's logic linked against the fake platform alone: no GTK backend, no Linux platform, none of their system
// libraries (the link line of this program shows it; the layers_link check looks at what it loads). The cases run
// the real command table so that a piece of logic reaching past the platform would fail to link here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/commands.h"
#include "app/invoke.h"
#include "audio/audio_capture.h"
#include "audio/audio_output.h"
#include "fakes/app.h"
#include "fakes/http_client.h"
#include "fakes/invoke.h"
#include "fakes/platform.h"
#include "server/server_state.h"
#include "shell/command_table.h"
#include "shell/exit_handler.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using app::Json;
namespace fs = std::filesystem;

// Fixture: a FakeApp with the server, audio capture and audio output states registered, and the
// router holding the full shell command table. The platform object is registered only when a test
// calls use_platform, so a test can also watch commands run without it.
class LogicOnTheFakePlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test programs running at the same time apart, and
    // remove_all clears anything an earlier run with the same id left behind.
    dir = fs::temp_directory_path() / ("qm-layers-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    app->data_dir = dir / "data";
    app->states().manage(server);
    app->states().manage(audio_capture::new_audio_capture_state());
    app->states().manage(audio_output::new_audio_output_state());
    router.commands = shell::all_commands();
  }
  void TearDown() override {
    // Waits for the app's background work before the folder is removed, so no task is still
    // writing into it.
    app->join_blocking();
    fs::remove_all(dir);
  }

  // Until this is called no platform state is managed, and commands that need one fail as in
  // WithoutAPlatformTheCommandsSaySo.
  void use_platform() { app->states().manage(fake->platform()); }

  // Sends one invocation through the router and hands back the first answer as a success flag plus
  // payload. An answer that does not come within 30 seconds fails the expectation, which names the
  // command.
  std::pair<bool, Json> call(const std::string& command, Json args = Json::object()) {
    auto answers = fakes::send_invocation(app, router, {command, std::move(args)});
    EXPECT_TRUE(answers->wait(30s)) << command;
    return answers->first();
  }

  fs::path dir;
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<fakes::FakePlatform> fake = fakes::FakePlatform::make();
  std::shared_ptr<ServerState> server = std::make_shared<ServerState>();
  app::Router router;
};

TEST_F(LogicOnTheFakePlatform, DevicesAndFocusComeFromThePlatformObject) {
  auto speakers = std::make_shared<fakes::FakeOutputDevice>("Speakers");
  fake->audio->devices.push_back(speakers);
  fake->audio->default_device = speakers;
  fake->focus->add(9, {321, "Editor", true, false});
  fake->focus->active = 9;
  // The expected focus answer carries pid 321 and bundle_id "gedit", so the active focus entry 9
  // is joined to process 321 and the process name "GEdit" comes back lower-cased.
  fake->processes->add(321, {"GEdit", 0, {}});
  use_platform();

  EXPECT_EQ(call("list_audio_output_devices"),
            std::make_pair(true, Json::parse(R"([{"id":"device_speakers","is_default":true,"name":"Speakers"}])")));
  EXPECT_EQ(call("debug_capture_focus"),
            std::make_pair(true, Json(R"({"pid":321,"bundle_id":"gedit","role":"Editor"})")));
}

TEST_F(LogicOnTheFakePlatform, WithoutAPlatformTheCommandsSaySo) {
  auto [ok, answer] = call("list_audio_output_devices");
  EXPECT_FALSE(ok);
  // rfind with position 0 is a prefix test: the error text must begin with "state not managed".
  EXPECT_EQ(answer.get<std::string>().rfind("state not managed", 0), 0u) << answer.dump();
}

TEST_F(LogicOnTheFakePlatform, TheSidecarIsStartedThroughThePlatformOnTheBackendPort) {
  std::vector<platform::Command> spawned;
  // The spawn hook records each command and refuses it, so the test sees the sidecar command line
  // without starting a process, and start_server reports failure.
  fake->spawn = [&](const platform::Command& c) -> Result<platform::SpawnedProcess> {
    spawned.push_back(c);
    return Error{"refused by the test"};
  };
  use_platform();
  auto [ok, answer] = call("start_server", {{"remote", false}, {"modelsDir", nullptr}});
  EXPECT_FALSE(ok) << answer.dump();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].program.filename(), "quillmar-server");
  auto port = std::find(spawned[0].args.begin(), spawned[0].args.end(), "--port");
  ASSERT_NE(port, spawned[0].args.end());
  // The value right after "--port" must be 17493, the same port the watchdog URL in the next test
  // uses.
  EXPECT_EQ(*(port + 1), "17493");
}

TEST_F(LogicOnTheFakePlatform, KeepingTheServerAtExitPostsToTheWatchdogThroughThePlatform) {
  auto client = std::make_shared<fakes::FakeHttpClient>();
  fake->http = client;
  use_platform();
  server->keep_running.set(true);
  // The data folder must exist for the exit handler to leave its ".keep-running" marker there.
  fs::create_directories(*app->data_dir);
  ::testing::internal::CaptureStdout();
  // With keep_running true, the exit event must send exactly one POST to the watchdog disable
  // endpoint and create the marker file. Stdout is captured because the handler prints the
  // response status.
  shell::handle_run_event(app, {app::RunEventKind::Exit, 0});
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(client->requests.size(), 1u) << out;
  EXPECT_EQ(client->requests[0].method, "POST");
  EXPECT_EQ(client->requests[0].url, "http://127.0.0.1:17493/watchdog/disable");
  EXPECT_NE(out.find("Watchdog disable response: 200 OK"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(*app->data_dir / ".keep-running"));
}

}  // namespace
}  // namespace quillmar

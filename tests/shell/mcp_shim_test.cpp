// Where the page learns the stdio shim's path: the Linux lookup of a runnable program beside the app, and the
// command that asks it about the app's own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/commands.h"
#include "app/invoke.h"
#include "fakes/app.h"
#include "fakes/invoke.h"
#include "fakes/platform.h"
#include "platform/linux/platform.h"
#include "shell/mcp_shim.h"

namespace quillmar {
namespace {

using app::Json;
namespace fs = std::filesystem;

TEST(FindProgram, OnlyARegularFileThatMayRunIsFound) {
  fs::path dir = fs::temp_directory_path() / ("qm-find-program-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  // Both files hold the same script; only their mode bits differ below.
  for (const char* name : {"runs", "plain"}) std::ofstream(dir / name) << "#!/bin/sh\n";
  ::chmod((dir / "runs").c_str(), 0755);
  ::chmod((dir / "plain").c_str(), 0644);
  // A symlink to the runnable file is followed, and the link is accepted as a program.
  fs::create_symlink(dir / "runs", dir / "link");

  auto found = platform::linux_impl::find_program(dir, "runs");
  ASSERT_TRUE(found) << found.message();
  EXPECT_EQ(*found, dir / "runs");
  EXPECT_TRUE(platform::linux_impl::find_program(dir, "link"));  // a link to a program serves as well

  struct Case {
    const char* name;
    const char* says;
  } refused[] = {{"missing", "No such file"}, {"folder", "not a regular file"}};
  for (const auto& c : refused) {
    auto r = platform::linux_impl::find_program(dir, c.name);
    ASSERT_FALSE(r) << c.name;
    // Each refusal names the full path and the reason, such as a missing file or a folder in place
    // of a file.
    EXPECT_NE(r.message().find((dir / c.name).string()), std::string::npos) << r.message();
    EXPECT_NE(r.message().find(c.says), std::string::npos) << r.message();
  }
  // No execute bit at all: refused even for root.
  EXPECT_FALSE(platform::linux_impl::find_program(dir, "plain"));
  fs::remove_all(dir);
}

class McpShimCommand : public ::testing::Test {
 protected:
  // The command is registered on this fixture's own router, not on a shared table.
  McpShimCommand() { shell::register_mcp_shim_command(router.commands); }

  std::pair<bool, Json> call() {
    auto answers = fakes::send_invocation(app, router, {"get_mcp_shim_path", Json::object()});
    app->join_blocking();
    EXPECT_TRUE(answers->wait(std::chrono::seconds(5)));
    return answers->first();
  }

  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<fakes::FakePlatform> fake = fakes::FakePlatform::make();
  app::Router router;
};

TEST_F(McpShimCommand, AsksForTheShimInTheAppsOwnFolder) {
  fs::path asked_dir;
  std::string asked_name;
  // Records what the command asked for and answers as though the program were there, joining the
  // folder and the name.
  fake->find_program = [&](const fs::path& dir, const std::string& name) -> Result<fs::path> {
    asked_dir = dir;
    asked_name = name;
    return dir / name;
  };
  app->launch.executable = "/opt/somewhere/bin/quillmar";
  app->states().manage(fake->platform());

  // The folder is the parent of the app's executable, and the name is fixed:
  // /opt/somewhere/bin/quillmar gives /opt/somewhere/bin/quillmar-mcp.
  EXPECT_EQ(call(), std::make_pair(true, Json("/opt/somewhere/bin/quillmar-mcp")));
  EXPECT_EQ(asked_dir, fs::path("/opt/somewhere/bin"));
  EXPECT_EQ(asked_name, "quillmar-mcp");
}

TEST_F(McpShimCommand, AMissingShimOrPlatformIsAnErrorText) {
  // With no platform managed, the command rejects with the framework's missing-state text before
  // any lookup.
  auto [ok, answer] = call();
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer.get<std::string>().rfind("state not managed", 0), 0u) << answer.dump();

  // The fake's lookup is left unset here, and the rejection text still names the shim it looked
  // for.
  app->states().manage(fake->platform());
  auto [ok2, answer2] = call();
  EXPECT_FALSE(ok2);
  EXPECT_NE(answer2.get<std::string>().find("quillmar-mcp"), std::string::npos) << answer2.dump();
}

}  // namespace
}  // namespace quillmar

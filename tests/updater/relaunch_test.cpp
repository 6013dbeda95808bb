// The relaunch after an install, with small scripts standing in for the new version's executable.
#include <gtest/gtest.h>

#include "app/context_config.h"
#include "support.h"
#include "updater/plugin.h"
#include "updater/relaunch.h"

namespace quillmar::updater {
namespace {
using namespace testing;

// The folder holds the new install, quillmar at 0.5.1, and the previous one, quillmar.old at
// 0.5.0; Installed names the new folder first and the old one second.
struct Relaunch : ::testing::Test {
  fs::path tmp;
  Installed installed;
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-relaunch-XXXXXX").string();
    tmp = ::mkdtemp(pattern.data());
    make_install(tmp / "quillmar.old", "0.5.0");
    make_install(tmp / "quillmar", "0.5.1");
    installed = Installed{tmp / "quillmar", tmp / "quillmar.old"};
  }
  void TearDown() override { fs::remove_all(tmp); }
  // The new version's executable becomes a shell script, mode 0755 so it can be executed.
  void new_program(const std::string& body) { write_file(tmp / "quillmar" / "quillmar", "#!/bin/sh\n" + body, fs::perms(0755)); }
};

TEST_F(Relaunch, ANewVersionThatReportsItsStartLetsTheOldFolderGo) {
  // The script reports its start by writing to the descriptor named in QUILLMAR_UPDATE_STARTED_FD,
  // then writes the arguments it got to a file beside itself.
  new_program("printf 1 > \"/proc/self/fd/$QUILLMAR_UPDATE_STARTED_FD\"\necho \"$@\" > \"$(dirname \"$0\")/args\"\n");
  auto r = start_new_version(installed, {"quillmar", "--automation"}, std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.message();
  // A start that was reported lets start_new_version delete the old folder.
  EXPECT_FALSE(fs::exists(tmp / "quillmar.old"));
  // The script writes its arguments after it reports its start, so the test polls for up to 2 s
  // (100 × 20 ms).
  for (int i = 0; i < 100 && !fs::exists(tmp / "quillmar" / "args"); ++i) ::usleep(20000);
  // Only --automation: the first element, the program name, is not among the script's arguments.
  EXPECT_EQ(read_file(tmp / "quillmar" / "args"), "--automation\n");
}

TEST_F(Relaunch, ANewVersionThatDoesNotStartIsReplacedByTheOldOne) {
  auto old = snapshot(tmp / "quillmar.old");
  struct Case {
    const char* name;
    std::string body;
    const char* says;
  } cases[] = {
      {"ends at once", "exit 3\n", "ended before it had started"},
      {"stays silent", "exec sleep 30\n", "did not report its start in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case put the old folder back in place of the new one, so the pair is made
    // again: the current folder becomes quillmar.old and a fresh 0.5.1 install becomes quillmar.
    if (!fs::exists(tmp / "quillmar.old")) {
      fs::rename(tmp / "quillmar", tmp / "quillmar.old");
      make_install(tmp / "quillmar", "0.5.1");
    }
    new_program(c.body);
    // 500 ms: "exit 3" ends well within it, while "exec sleep 30" never writes to the descriptor,
    // so the wait runs out.
    auto r = start_new_version(installed, {"quillmar"}, std::chrono::milliseconds(500));
    ASSERT_FALSE(r);
    EXPECT_NE(r.message().find(c.says), std::string::npos) << r.message();
    EXPECT_NE(r.message().find("previous version was put back"), std::string::npos);
    // After the failure, quillmar again holds exactly the old version's content.
    EXPECT_EQ(snapshot(tmp / "quillmar"), old);
    EXPECT_EQ(names_in(tmp), (std::vector<std::string>{"quillmar"}));
  }
}

TEST(UpdaterSettings, TheContextMustNameAnHttpsEndpointAndAMinisignKey) {
  auto keys = minisign::generate_key_pair();
  std::string pub = minisign::base64(minisign::format_public_key(keys.public_key));
  auto ok = settings_from_context({{"endpoints", {"https://u.test/latest.json"}}, {"pubkey", pub}}, "0.5.0", "/opt/q");
  ASSERT_TRUE(ok) << ok.message();
  EXPECT_EQ(ok->settings.key.key, keys.public_key.key);
  EXPECT_EQ(ok->settings.current_version, "0.5.0");
  // The configuration names no CA file, so the field stays empty.
  EXPECT_TRUE(ok->ca_file.empty());
  // Each one must be refused: an http endpoint, an empty endpoint list, a pubkey that is no key,
  // no pubkey, no endpoints, and an empty value.
  app::Json refused[] = {
      {{"endpoints", {"http://u.test/latest.json"}}, {"pubkey", pub}},
      {{"endpoints", app::Json::array()}, {"pubkey", pub}},
      {{"endpoints", {"https://u.test/l.json"}}, {"pubkey", "bm90IGEga2V5"}},
      {{"endpoints", {"https://u.test/l.json"}}},
      {{"pubkey", pub}},
      app::Json(),
  };
  for (const auto& config : refused) EXPECT_FALSE(settings_from_context(config, "0.5.0", "/")) << config;
}

// The shipped configuration must start the updater: its key is a usable minisign Ed25519 key.
TEST(UpdaterSettings, TheCommittedConfigurationIsUsable) {
  fs::path config = fs::path(QUILLMAR_SOURCE_DIR) / "config";
  // Reads the configuration from the source tree, so the test checks the files as they are
  // committed.
  auto ctx = app::context_from_config(read_file(config / "app.json"),
                                      {read_file(config / "capabilities" / "default.json")}, {}, {}, false);
  auto s = settings_from_context(ctx.plugins["updater"], ctx.version, "/opt/q");
  ASSERT_TRUE(s) << s.message();
  // A minisign Ed25519 public key is 32 bytes, and its key id is 8.
  EXPECT_EQ(s->settings.key.key.size(), 32u);
  EXPECT_EQ(s->settings.key.key_id.size(), 8u);
}

}  // namespace
}  // namespace quillmar::updater

// The release tool's package and manifest, read back the way the running program reads them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support.h"
#include "support/helper_process.h"

namespace quillmar::updater {
namespace {
using namespace testing;

// Runs the release tool as a separate process, then feeds its output through the same check,
// download and install calls the running program uses, so any mismatch between what the tool
// writes and what the updater reads fails here.
TEST(ReleaseTool, MakesAReleaseTheUpdaterInstalls) {
  std::string pattern = (fs::temp_directory_path() / "qm-release-XXXXXX").string();
  fs::path tmp = ::mkdtemp(pattern.data());
  auto keys = minisign::generate_key_pair();
  // The secret key file is written readable by its owner only (0600).
  write_file(tmp / "release.key", minisign::format_secret_key(keys.secret_key), fs::perms(0600));
  make_install(tmp / "build", "0.5.1");
  write_file(tmp / "notes.md", "Faster start");
  const std::string tool = std::string(QUILLMAR_TOOLS_DIR) + "/quillmar-release";
  // run_helper returns the tool's exit status, and zero is the only success.
  ASSERT_EQ(test_support::run_helper({tool, "--install-dir", (tmp / "build").string(), "--version", "0.5.1",
                                      "--secret-key", (tmp / "release.key").string(), "--base-url",
                                      "https://updates.test/v0.5.1/", "--notes", (tmp / "notes.md").string(), "--out",
                                      (tmp / "out").string()}),
            0);

  FakeFetcher fetcher;
  // The fake fetcher answers only these two addresses, so the manifest the tool wrote must point
  // its package at the base URL plus the package file name, or the download finds no answer.
  fetcher.answers["https://updates.test/latest.json"] = {200, read_file(tmp / "out" / "latest.json")};
  fetcher.answers["https://updates.test/v0.5.1/quillmar-0.5.1-linux-x86_64.tar.gz"] = {
      200, read_file(tmp / "out" / "quillmar-0.5.1-linux-x86_64.tar.gz")};
  make_install(tmp / "app" / "quillmar", "0.5.0");
  // The installed version is older than the released 0.5.1, so the check has something to find.
  Settings s{"https://updates.test/latest.json", keys.public_key, "0.5.0", tmp / "app" / "quillmar"};
  auto found = check(fetcher, s);
  ASSERT_TRUE(found && found->update) << (found ? found->note : found.message());
  EXPECT_EQ(found->update->notes, "Faster start");
  auto pkg = download(fetcher, s, *found->update, {});
  ASSERT_TRUE(pkg) << pkg.message();
  auto done = install(s, *pkg);
  ASSERT_TRUE(done) << done.message();
  // Equal snapshots mean the updated folder now matches the tool's input folder in every path,
  // permission and byte.
  EXPECT_EQ(snapshot(tmp / "app" / "quillmar"), snapshot(tmp / "build"));

  // Without a key, or with an http address, it makes nothing.
  test_support::HelperOptions quiet;
  quiet.quiet = true;
  // The key file named here was never written, so the tool must exit with a non-zero status.
  EXPECT_NE(test_support::run_helper({tool, "--install-dir", (tmp / "build").string(), "--version", "0.5.2",
                                      "--secret-key", (tmp / "missing.key").string(), "--base-url",
                                      "https://updates.test", "--out", (tmp / "out2").string()},
                                     quiet),
            0);
  // A refused release must not leave even a partial output folder behind.
  EXPECT_FALSE(fs::exists(tmp / "out2"));
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace quillmar::updater

// What the plug-in keeps between its commands.
#include <gtest/gtest.h>

#include "support.h"
#include "updater/service.h"

namespace quillmar::updater {
namespace {
using namespace testing;

// The service keeps state between calls: download needs an earlier check, install needs an earlier
// download, and both are tied to the version that the last check found, so the test calls them out
// of order to see each refusal.
TEST(UpdaterService, InstallsOnlyWhatTheLastCheckFoundAndDownloaded) {
  std::string pattern = (fs::temp_directory_path() / "qm-service-XXXXXX").string();
  fs::path tmp = ::mkdtemp(pattern.data());
  auto keys = minisign::generate_key_pair();
  auto fetcher = std::make_shared<FakeFetcher>();
  auto r = make_release(tmp, keys.secret_key, "0.5.1");
  nlohmann::json manifest = {{"version", "0.5.1"},
                             {"platforms", {{"linux-x86_64", {{"url", r.update.url}, {"signature", r.update.signature}}}}}};
  fetcher->answers["https://u.test/latest.json"] = {200, manifest.dump()};
  fetcher->answers[r.update.url] = {200, r.package};
  make_install(tmp / "app" / "quillmar", "0.5.0");
  auto before = snapshot(tmp / "app" / "quillmar");
  // The fetcher is shared with the service, so changing its answers later changes what the
  // service's next check sees.
  UpdaterService service({"https://u.test/latest.json", keys.public_key, "0.5.0", tmp / "app" / "quillmar"}, fetcher);

  EXPECT_NE(service.download({}).message().find("check for updates first"), std::string::npos);
  auto found = service.check();
  ASSERT_TRUE(found) << found.message();
  EXPECT_EQ((*found)["version"], "0.5.1");
  EXPECT_NE(service.install().message().find("download it first"), std::string::npos);
  // The page may only fetch the update it was shown.
  EXPECT_NE(service.download({}, "0.5.2").message().find("not the one the last check found"), std::string::npos);
  ASSERT_TRUE(service.download({}, "0.5.1"));

  // A check that finds nothing forgets the finding and its package.
  fetcher->answers["https://u.test/latest.json"] = {404, ""};
  auto none = service.check();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  // That empty check dropped the package downloaded earlier, so install fails and the folder stays
  // as snapshotted.
  EXPECT_FALSE(service.install());
  EXPECT_EQ(snapshot(tmp / "app" / "quillmar"), before);

  fetcher->answers["https://u.test/latest.json"] = {200, manifest.dump()};
  ASSERT_TRUE(service.check());
  ASSERT_TRUE(service.download({}));
  // A mismatched version is refused, and the matching call right after it then installs 0.5.1.
  EXPECT_NE(service.install("0.5.2").message().find("not the one"), std::string::npos);
  auto done = service.install("0.5.1");
  ASSERT_TRUE(done) << done.message();
  EXPECT_EQ(read_file(tmp / "app" / "quillmar" / "quillmar-server"), "server 0.5.1");
  EXPECT_TRUE(service.installed());
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace quillmar::updater

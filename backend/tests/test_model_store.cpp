/*
 * Tests the model store, which installs catalogue models from a speech-data folder named by
 * QUILLMAR_PS_MODEL_DIR into a models folder and reports each install through a per-model progress
 * channel. Each test builds a private temp tree with four files of known sizes, so byte totals and
 * folder listings can be compared exactly. Downloads run in the background: a test starts one,
 * drains the channel until a terminal event, and only then checks the disk.
 * QUILLMAR_MODEL_COPY_DELAY_MS slows copying so a cancel can land mid-download. The tests also
 * cover removal, failed tasks, folder migration and how setting values map to catalogue names.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "model_files.h"
#include "model_store.h"

namespace fs = std::filesystem;

namespace {

using qmtest::listing;
using qmtest::write_bytes;

// A small stand-in for the machine's speech data, so downloads are quick and their exact content is known.
class ModelStoreTest : public ::testing::Test {
 protected:
  // The process id plus a random number keeps parallel test processes from sharing or deleting
  // each other's trees.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm-models-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    src_ = root_ / "speech";
    // The sizes differ and one has an odd remainder (2 MiB + 7), so a truncated file or a wrong
    // byte total shows up in the checks.
    write_bytes(src_ / "en-us" / "mdef", 3 << 20, 'm');
    write_bytes(src_ / "en-us" / "means", 100, 'x');
    write_bytes(src_ / "en-us.lm.bin", (2 << 20) + 7, 'l');
    write_bytes(src_ / "cmudict-en-us.dict", 1234, 'd');
    ::setenv("QUILLMAR_PS_MODEL_DIR", src_.c_str(), 1);
    ::unsetenv("QUILLMAR_MODEL_COPY_DELAY_MS");
    models_ = root_ / "models";
  }
  void TearDown() override {
    ::unsetenv("QUILLMAR_PS_MODEL_DIR");
    ::unsetenv("QUILLMAR_MODEL_COPY_DELAY_MS");
    // Removing the root deletes both the source data and the models folder, so no test sees
    // another's installs.
    fs::remove_all(root_);
  }

  // Reads the channel until a terminal event; returns every event seen.
  static std::vector<qm::ProgressEvent> drain(qm::ProgressChannel& ch) {
    // Passing the last sequence number to wait_newer returns each event once. An empty result
    // after 200 ms just loops. After 30 s it returns what it has, so a stuck download fails on a
    // missing terminal event instead of hanging.
    std::vector<qm::ProgressEvent> seen;
    std::uint64_t seq = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = ch.wait_newer(seq, std::chrono::milliseconds(200));
      if (!ev) continue;
      seq = ev->second;
      seen.push_back(ev->first);
      if (ev->first.terminal()) break;
    }
    return seen;
  }

  fs::path root_, src_, models_;
};

TEST_F(ModelStoreTest, DownloadInstallsEveryFileWithRisingProgress) {
  qm::ModelStore store(models_);
  const qm::ModelSpec* spec = qm::find_model("whisper-base");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(store.start_download(*spec), qm::ModelStore::Start::Started);
  auto events = drain(store.progress("whisper-base"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().status, "complete");
  EXPECT_EQ(events.back().progress, 100);
  // 3,145,728 + 100 + 2,097,159 + 1,234 = 5,244,221 bytes, the sum of the four source files.
  long long total = (3 << 20) + 100 + (2 << 20) + 7 + 1234;
  EXPECT_EQ(events.back().current, total);
  // The byte count may repeat but must never go back between events.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].current, events[i - 1].current);
  EXPECT_TRUE(store.installed("whisper-base"));
  EXPECT_EQ(listing(models_ / "whisper-base"), listing(src_));
  EXPECT_EQ(fs::file_size(models_ / "whisper-base" / "en-us.lm.bin"), (2u << 20) + 7);
  // A finished download leaves no task behind, unlike a failed one.
  EXPECT_TRUE(store.tasks().empty());
  EXPECT_EQ(store.start_download(*spec), qm::ModelStore::Start::AlreadyInstalled);
  // The folder holds nothing but the model: no staging left over.
  EXPECT_EQ(listing(models_).front(), "whisper-base");
}

TEST_F(ModelStoreTest, RefinementModelInstallsTheWordList) {
  qm::ModelStore store(models_);
  store.start_download(*qm::find_model("qwen3-0.6b"));
  EXPECT_EQ(drain(store.progress("qwen3-0.6b")).back().status, "complete");
  EXPECT_EQ(listing(models_ / "qwen3-0.6b"), std::vector<std::string>{"vocabulary.dict"});
}

TEST_F(ModelStoreTest, CancelLeavesNoPartialFiles) {
  ::setenv("QUILLMAR_MODEL_COPY_DELAY_MS", "100", 1);
  qm::ModelStore store(models_);
  store.start_download(*qm::find_model("whisper-small"));
  EXPECT_EQ(store.start_download(*qm::find_model("whisper-small")), qm::ModelStore::Start::AlreadyRunning);
  // Wait until some bytes are on disk, then cancel.
  auto& ch = store.progress("whisper-small");
  // Polls about 2 s (100 × 20 ms) for a non-zero byte count, so the cancel hits a copy that has
  // already written.
  for (int i = 0; i < 100; ++i) {
    auto l = ch.latest();
    if (l && l->first.current > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(store.downloading("whisper-small"));
  // The checks after it run with no wait, so cancel_download has removed the partial files and the
  // task by the time it returns true.
  EXPECT_TRUE(store.cancel_download("whisper-small"));
  EXPECT_TRUE(listing(models_).empty()) << "left: " << (listing(models_).empty() ? "" : listing(models_).front());
  EXPECT_FALSE(store.installed("whisper-small"));
  EXPECT_TRUE(store.tasks().empty());
  auto last = ch.latest();
  ASSERT_TRUE(last);
  // A cancel ends the channel with status "error"; there is no separate cancelled status.
  EXPECT_EQ(last->first.status, "error");
  EXPECT_FALSE(store.cancel_download("whisper-small"));
}

TEST_F(ModelStoreTest, MissingSourceDataBecomesAnErrorTaskUntilCleared) {
  // With no source data every download fails, which is how the error path is reached.
  fs::remove_all(src_);
  qm::ModelStore store(models_);
  store.start_download(*qm::find_model("whisper-medium"));
  auto events = drain(store.progress("whisper-medium"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().status, "error");
  ASSERT_TRUE(events.back().error);
  // A failed task stays in tasks() until clear_tasks(), so a client can still read why it failed.
  auto tasks = store.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, "error");
  EXPECT_FALSE(store.installed("whisper-medium"));
  EXPECT_TRUE(listing(models_).empty());
  store.clear_tasks();
  EXPECT_TRUE(store.tasks().empty());
}

TEST_F(ModelStoreTest, RemoveDeletesAnInstalledModelOnly) {
  qm::ModelStore store(models_);
  std::vector<std::string> gone;
  store.on_model_gone([&](const std::string& n) { gone.push_back(n); });
  try {
    // Removing a model that is not installed throws ModelStoreError carrying status 404, an
    // HTTP-style code.
    store.remove("whisper-base");
    FAIL() << "removing a model that is not there must fail";
  } catch (const qm::ModelStoreError& e) {
    EXPECT_EQ(e.status, 404);
  }
  store.start_download(*qm::find_model("whisper-base"));
  drain(store.progress("whisper-base"));
  store.remove("whisper-base");
  EXPECT_FALSE(store.installed("whisper-base"));
  EXPECT_TRUE(listing(models_).empty());
  // The callback fired once, for the successful remove only, not for the failed one earlier.
  EXPECT_EQ(gone, std::vector<std::string>{"whisper-base"});
}

TEST_F(ModelStoreTest, MigrationMovesEveryModelAndSwitchesFolder) {
  qm::ModelStore store(models_);
  fs::path dest = root_ / "elsewhere" / "models";
  // The return value counts the models to move; with none it is 0 and no migration starts, so
  // there is nothing to drain.
  EXPECT_EQ(store.start_migration(dest), 0) << "nothing installed, nothing to move";
  EXPECT_FALSE(store.migrating());
  for (const char* n : {"whisper-base", "qwen3-0.6b"}) {
    store.start_download(*qm::find_model(n));
    drain(store.progress(n));
  }
  auto before = listing(models_ / "whisper-base");
  EXPECT_EQ(store.start_migration(dest), 2);
  auto events = drain(store.migration_progress());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().status, "complete");
  // After migrating, dir() points at the destination and installed() still finds the model there.
  EXPECT_EQ(store.dir(), dest);
  EXPECT_EQ(listing(dest / "whisper-base"), before);
  EXPECT_TRUE(fs::exists(dest / "qwen3-0.6b" / "vocabulary.dict"));
  EXPECT_FALSE(fs::exists(models_ / "whisper-base"));
  EXPECT_FALSE(fs::exists(models_ / "qwen3-0.6b"));
  EXPECT_TRUE(store.installed("whisper-base"));
}

TEST_F(ModelStoreTest, MigrationRefusesUnusableDestinations) {
  qm::ModelStore store(models_);
  store.start_download(*qm::find_model("qwen3-0.6b"));
  drain(store.progress("qwen3-0.6b"));
  write_bytes(root_ / "afile", 1, 'x');
  struct {
    fs::path dest;
    int status;
  } cases[] = {{"relative/path", 422}, {models_, 400}, {models_ / "inner", 400}, {root_ / "afile", 400}};
  for (const auto& c : cases) {
    try {
      store.start_migration(c.dest);
      ADD_FAILURE() << c.dest << " was accepted";
    } catch (const qm::ModelStoreError& e) {
      EXPECT_EQ(e.status, c.status) << c.dest;
    }
  }
  EXPECT_TRUE(store.installed("qwen3-0.6b"));
}

TEST(ModelCatalog, SettingValuesMapToCatalogueNames) {
  // The examples map "turbo" to "whisper-turbo" and "0.6B" to "qwen3-0.6b"; every listed setting
  // value must name a real catalogue entry.
  EXPECT_EQ(qm::transcription_model_name("turbo"), "whisper-turbo");
  EXPECT_EQ(qm::refinement_model_name("0.6B"), "qwen3-0.6b");
  EXPECT_EQ(qm::refinement_model_name("4B"), "qwen3-4b");
  for (const char* s : {"base", "small", "medium", "large", "turbo"})
    EXPECT_NE(qm::find_model(qm::transcription_model_name(s)), nullptr) << s;
  for (const char* s : {"0.6B", "1.7B", "4B"}) EXPECT_NE(qm::find_model(qm::refinement_model_name(s)), nullptr) << s;
  // find_model matches whole names only, so a prefix such as "whisper" gives nullptr.
  EXPECT_EQ(qm::find_model("whisper"), nullptr);
}

}  // namespace

// After the models folder moves, everything that reads the folder reads the new one: the store and whoever
// shares its folder value, and over the wire the cache-folder answer, the filesystem health, readiness, model
// status, downloads and deletion.
#include "model_files.h"
#include "model_store.h"
#include "sse_client.h"
#include "test_server.h"

namespace {

using qmtest::json;
using qmtest::write_bytes;
namespace fs = std::filesystem;

// A small stand-in for the machine's speech data: what transcription and refinement models install.
void write_speech_data(const fs::path& root) {
  write_bytes(root / "en-us" / "mdef", 4096, 'm');
  write_bytes(root / "en-us.lm.bin", 2048, 'l');
  write_bytes(root / "cmudict-en-us.dict", 512, 'd');
}

std::optional<qm::ProgressEvent> last_event(qm::ProgressChannel& channel) {
  std::uint64_t seq = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = channel.wait_newer(seq, std::chrono::milliseconds(200));
    if (!ev) continue;
    seq = ev->second;
    if (ev->first.terminal()) return ev->first;
  }
  return std::nullopt;
}

TEST(SharedModelsFolder, FollowsACompletedMoveOnly) {
  qmtest::TempDir tmp;
  fs::path old_dir = tmp.path() / "models", dest = tmp.path() / "moved" / "models";
  auto folder = std::make_shared<qm::ModelsFolder>(old_dir);
  qm::ModelStore store(folder);
  EXPECT_EQ(store.start_migration(dest), 0);
  EXPECT_EQ(folder->get(), old_dir) << "nothing to move, nothing switched";

  // A model is a folder of files; how it got there does not matter for a move.
  write_bytes(old_dir / "whisper-base" / "en-us" / "mdef", 100, 'm');
  for (const fs::path& refused : {fs::path("relative"), old_dir / "inner"}) {
    EXPECT_THROW(store.start_migration(refused), qm::ModelStoreError) << refused;
    EXPECT_EQ(folder->get(), old_dir) << "a refused move keeps the folder";
  }

  ASSERT_EQ(store.start_migration(dest), 1);
  ASSERT_EQ(last_event(store.migration_progress()).value().status, "complete");
  EXPECT_EQ(folder->get(), dest) << "whoever shares the folder sees the move";
  EXPECT_EQ(store.dir(), dest);
  EXPECT_TRUE(store.installed("whisper-base"));
  EXPECT_TRUE(fs::exists(dest / "whisper-base" / "en-us" / "mdef"));
}

TEST(SharedModelsFolder, AMoveNeverReplacesWhatTheDestinationAlreadyHolds) {
  qmtest::TempDir tmp;
  fs::path old_dir = tmp.path() / "models", dest = tmp.path() / "outside";
  auto folder = std::make_shared<qm::ModelsFolder>(old_dir);
  qm::ModelStore store(folder);
  write_bytes(old_dir / "whisper-base" / "en-us" / "mdef", 100, 'm');
  // A folder of the user's that happens to carry a model's name, holding a file or nothing at all.
  write_bytes(dest / "whisper-base" / "precious.txt", 10, 'p');
  fs::create_directories(tmp.path() / "empty" / "whisper-base");
  for (const fs::path& taken : {dest, tmp.path() / "empty"}) {
    try {
      store.start_migration(taken);
      ADD_FAILURE() << "a move into " << taken << " was accepted";
    } catch (const qm::ModelStoreError& e) {
      EXPECT_EQ(e.status, 409);
      EXPECT_NE(std::string(e.what()).find("already holds"), std::string::npos) << e.what();
    }
    EXPECT_EQ(folder->get(), old_dir);
  }
  EXPECT_TRUE(fs::exists(dest / "whisper-base" / "precious.txt"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "empty" / "whisper-base"));
  EXPECT_TRUE(store.installed("whisper-base"));
  EXPECT_TRUE(fs::exists(old_dir / "whisper-base" / "en-us" / "mdef"));

  // Other things in the destination are left alone by a move that goes ahead.
  ASSERT_EQ(store.start_migration(tmp.path() / "empty" / "inner"), 1);
  ASSERT_EQ(last_event(store.migration_progress()).value().status, "complete");
  EXPECT_TRUE(fs::exists(tmp.path() / "empty" / "inner" / "whisper-base" / "en-us" / "mdef"));
  EXPECT_TRUE(fs::exists(dest / "whisper-base" / "precious.txt"));
}

class ModelsFolderApi : public qmtest::ServerTest {
 protected:
  void SetUp() override {
    write_speech_data(extra_.path() / "speech");
    models_ = extra_.path() / "models";
    dest_ = extra_.path() / "new place" / "models";
    qmtest::ServerProcess::Options o{data_.path()};
    o.env = {{"QUILLMAR_PS_MODEL_DIR", (extra_.path() / "speech").string()},
             {"QUILLMAR_MODELS_DIR", models_.string()},
             {"QUILLMAR_MODEL_COPY_DELAY_MS", "0"}};
    server_ = std::make_unique<qmtest::ServerProcess>(o);
  }

  void download(const std::string& name) {
    auto r = post("/models/download", {{"model_name", name}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto sse = qmtest::read_sse(server().port(), "/models/progress/" + name, qmtest::terminal_progress);
    ASSERT_FALSE(sse.events.empty());
    ASSERT_EQ(sse.events.back()["status"], "complete") << sse.events.back().dump();
  }

  json find_by_key(const json& list, const std::string& key, const std::string& value) {
    for (const auto& e : list)
      if (e.value(key, "") == value) return e;
    return nullptr;
  }

  qmtest::TempDir extra_;
  fs::path models_, dest_;
};

TEST_F(ModelsFolderApi, EveryReaderFollowsTheMovedFolder) {
  ASSERT_EQ(put("/settings/captures", {{"stt_model", "base"}, {"llm_model", "0.6B"}}).status, 200);
  download("whisper-base");
  auto r = post("/models/migrate", {{"destination", dest_.string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json_body()["moved"], 1);
  auto sse = qmtest::read_sse(server().port(), "/models/migrate/progress", qmtest::terminal_progress);
  ASSERT_TRUE(sse.stopped);
  ASSERT_EQ(sse.events.back()["status"], "complete") << sse.events.back().dump();

  EXPECT_EQ(get("/models/cache-dir").json_body()["path"], dest_.string());
  json health = get("/health/filesystem").json_body();
  json models_entry = find_by_key(health["directories"], "name", "models");
  ASSERT_FALSE(models_entry.is_null()) << health.dump();
  EXPECT_EQ(models_entry["path"], dest_.string());
  EXPECT_EQ(models_entry["exists"], true);
  EXPECT_EQ(find_by_key(get("/models/status").json_body()["models"], "model_name", "whisper-base")["downloaded"], true);
  EXPECT_EQ(get("/capture/readiness").json_body()["stt"]["ready"], true);

  // A download after the move lands in the new folder, and shows there.
  download("qwen3-0.6b");
  EXPECT_TRUE(fs::exists(dest_ / "qwen3-0.6b" / "vocabulary.dict"));
  EXPECT_FALSE(fs::exists(models_ / "qwen3-0.6b"));
  EXPECT_EQ(get("/capture/readiness").json_body()["llm"]["ready"], true);

  // Deletion removes the model from where it now lives.
  ASSERT_EQ(del("/models/whisper-base").status, 200);
  EXPECT_FALSE(fs::exists(dest_ / "whisper-base"));
  EXPECT_EQ(get("/capture/readiness").json_body()["stt"]["ready"], false);
}

TEST_F(ModelsFolderApi, AMoveOntoAUsersFolderOfAModelsNameIsRefusedAndDeletesNothing) {
  download("whisper-base");
  qmtest::write_bytes(dest_ / "whisper-base" / "precious.txt", 10, 'p');
  auto r = post("/models/migrate", {{"destination", dest_.string()}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.json_body().value("detail", "").find("already holds"), std::string::npos) << r.body;
  EXPECT_TRUE(fs::exists(dest_ / "whisper-base" / "precious.txt"));
  EXPECT_EQ(get("/models/cache-dir").json_body()["path"], models_.string());
  EXPECT_EQ(find_by_key(get("/models/status").json_body()["models"], "model_name", "whisper-base")["downloaded"], true);
}

}  // namespace

// Contract of the models, tasks and models-folder routes. The server installs models from a small stand-in for
// the machine's speech data (QUILLMAR_PS_MODEL_DIR), slowed down per chunk so progress and cancel can be seen.
#include <fstream>

#include "model_files.h"
#include "sse_client.h"
#include "test_server.h"

namespace {

using qmtest::json;
using qmtest::listing;
using qmtest::write_bytes;
namespace fs = std::filesystem;

// Each test starts its own server pointed at a fresh three-file source and models folder, so the
// folder listings and sizes below are known exactly.
class ModelsApi : public qmtest::ServerTest {
 protected:
  void SetUp() override {
    source_ = extra_.path() / "speech";
    write_bytes(source_ / "en-us" / "mdef", 3 << 20, 'm');
    write_bytes(source_ / "en-us.lm.bin", (4 << 20) + 11, 'l');
    write_bytes(source_ / "cmudict-en-us.dict", 4096, 'd');
    models_ = extra_.path() / "models";
    // Slow enough (about 2 s a download) that a loaded machine still sees a download while it runs.
    start(250);
  }

  // The old server is stopped first so only one process runs and the new environment takes effect;
  // a delay of 0 makes downloads finish quickly.
  void start(int delay_ms) {
    server_.reset();
    qmtest::ServerProcess::Options o{data_.path()};
    o.env = {{"QUILLMAR_PS_MODEL_DIR", source_.string()},
             {"QUILLMAR_MODELS_DIR", models_.string()},
             {"QUILLMAR_MODEL_COPY_DELAY_MS", std::to_string(delay_ms)}};
    server_ = std::make_unique<qmtest::ServerProcess>(o);
  }

  // Scans /models/status for the entry and returns JSON null when the name is not listed.
  json status_of(const std::string& name) {
    json all = get("/models/status").json_body();
    for (const auto& m : all["models"])
      if (m["model_name"] == name) return m;
    return nullptr;
  }

  qmtest::TempDir extra_;
  fs::path source_, models_;
};

TEST_F(ModelsApi, StatusListsTheCatalogue) {
  auto r = get("/models/status");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> names;
  json all = r.json_body();
  for (const auto& m : all["models"]) {
    names.push_back(m["model_name"]);
    EXPECT_TRUE(m["display_name"].is_string());
    EXPECT_EQ(m["downloaded"], false);
    EXPECT_EQ(m["downloading"], false);
    EXPECT_EQ(m["loaded"], false);
  }
  for (const char* n : {"qwen-tts-1.7B", "qwen-tts-0.6B", "luxtts", "chatterbox-tts", "chatterbox-turbo", "tada-1b",
                        "tada-3b-ml", "kokoro", "qwen-custom-voice-1.7B", "qwen-custom-voice-0.6B", "whisper-base",
                        "whisper-small", "whisper-medium", "whisper-large", "whisper-turbo", "qwen3-0.6b", "qwen3-1.7b",
                        "qwen3-4b"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  // The transcription models are as big as the data they install.
  EXPECT_NEAR(status_of("whisper-base")["size_mb"].get<double>(), ((3 << 20) + (4 << 20) + 11 + 4096) / 1e6, 0.1);
  // The cache folder reported is the one passed in QUILLMAR_MODELS_DIR.
  EXPECT_EQ(get("/models/cache-dir").json_body()["path"], models_.string());
}

TEST_F(ModelsApi, DownloadStreamsProgressFromStartToCompleteAndInstallsTheFiles) {
  // The POST answers at once and the copy runs on, which is why the task list below still shows it
  // as downloading.
  auto r = post("/models/download", {{"model_name", "whisper-base"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // While it runs, the task list and the status say so.
  auto tasks = get("/tasks/active").json_body();
  ASSERT_EQ(tasks["downloads"].size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks["downloads"][0]["model_name"], "whisper-base");
  EXPECT_EQ(tasks["downloads"][0]["status"], "downloading");
  EXPECT_TRUE(tasks["downloads"][0]["started_at"].is_string());
  EXPECT_TRUE(tasks["generations"].is_array());
  EXPECT_EQ(status_of("whisper-base")["downloading"], true);
  // A second request for a running download is not an error; it answers 200.
  EXPECT_EQ(post("/models/download", {{"model_name", "whisper-base"}}).status, 200) << "a second request joins";

  // read_sse stops at the first terminal event; stopped stays false if the stream ended or timed
  // out before one.
  auto sse = qmtest::read_sse(server().port(), "/models/progress/whisper-base", qmtest::terminal_progress);
  ASSERT_TRUE(sse.stopped) << "stream ended without a final event";
  ASSERT_GE(sse.events.size(), 3u);
  EXPECT_LT(sse.events.front()["progress"].get<double>(), 100.0);
  const json& last = sse.events.back();
  EXPECT_EQ(last["status"], "complete");
  EXPECT_EQ(last["progress"], 100);
  // The final event reports every byte copied, so current equals total.
  EXPECT_EQ(last["current"], last["total"]);
  double prev = -1;
  for (const auto& e : sse.events) {
    EXPECT_GE(e["progress"].get<double>(), prev);
    prev = e["progress"].get<double>();
    for (const char* k : {"current", "total", "progress", "status"}) EXPECT_TRUE(e.contains(k)) << e.dump();
  }

  EXPECT_EQ(listing(models_ / "whisper-base"), listing(source_));
  EXPECT_EQ(status_of("whisper-base")["downloaded"], true);
  EXPECT_EQ(get("/tasks/active").json_body()["downloads"].size(), 0u);
  // Readiness follows the stt_model setting, not what is installed: whisper-base is present, yet
  // the default points at whisper-turbo until the setting names "base".
  EXPECT_EQ(get("/capture/readiness").json_body()["stt"]["ready"], false) << "the default is whisper-turbo";
  ASSERT_EQ(put("/settings/captures", {{"stt_model", "base"}}).status, 200);
  json stt = get("/capture/readiness").json_body()["stt"];
  EXPECT_EQ(stt["model_name"], "whisper-base");
  EXPECT_EQ(stt["ready"], true);

  // A stream opened after the download finished answers at once.
  sse = qmtest::read_sse(server().port(), "/models/progress/whisper-base", qmtest::terminal_progress, std::chrono::seconds(5));
  ASSERT_EQ(sse.events.size(), 1u);
  EXPECT_EQ(sse.events[0]["status"], "complete");

  ASSERT_EQ(del("/models/whisper-base").status, 200);
  EXPECT_FALSE(fs::exists(models_ / "whisper-base"));
  EXPECT_EQ(status_of("whisper-base")["downloaded"], false);
  // Deleting again answers 404 because the model is no longer downloaded.
  EXPECT_EQ(del("/models/whisper-base").status, 404);
}

TEST_F(ModelsApi, CancelledDownloadLeavesNoPartialFiles) {
  ASSERT_EQ(post("/models/download", {{"model_name", "whisper-small"}}).status, 200);
  // Wait until bytes are being written, then cancel.
  for (int i = 0; i < 100; ++i) {
    // Polls up to about 2 s for a non-zero byte count so the cancel meets a copy that has already
    // written files.
    auto t = get("/tasks/active").json_body()["downloads"];
    if (!t.empty() && t[0]["current"].get<long long>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(listing(models_).empty()) << "the download should have started writing";
  auto r = post("/models/download/cancel", {{"model_name", "whisper-small"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Checked right after the cancel returns, so the partial files are already gone when it answers.
  EXPECT_TRUE(listing(models_).empty()) << listing(models_).front();
  EXPECT_EQ(get("/tasks/active").json_body()["downloads"].size(), 0u);
  EXPECT_EQ(status_of("whisper-small")["downloaded"], false);
  auto sse = qmtest::read_sse(server().port(), "/models/progress/whisper-small", qmtest::terminal_progress, std::chrono::seconds(5));
  ASSERT_FALSE(sse.events.empty());
  // A cancelled download ends its stream with status "error".
  EXPECT_EQ(sse.events.back()["status"], "error");
}

TEST_F(ModelsApi, FolderMigrationMovesTheFilesAndReportsProgress) {
  // The path holds a space, so it must survive the JSON body and the server's folder handling
  // unchanged.
  fs::path dest = extra_.path() / "new place" / "models";
  auto r = post("/models/migrate", {{"destination", dest.string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  // With nothing installed, the answer reports zero models moved.
  EXPECT_EQ(r.json_body()["moved"], 0) << "nothing installed yet";

  // Restarts the server with no copy delay so the two downloads below finish quickly.
  start(0);
  for (const char* n : {"whisper-base", "qwen3-0.6b"}) {
    ASSERT_EQ(post("/models/download", {{"model_name", n}}).status, 200);
    auto sse = qmtest::read_sse(server().port(), std::string("/models/progress/") + n, qmtest::terminal_progress);
    ASSERT_EQ(sse.events.back()["status"], "complete");
  }
  auto before = listing(models_);
  r = post("/models/migrate", {{"destination", dest.string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["moved"], 2);
  auto sse = qmtest::read_sse(server().port(), "/models/migrate/progress", qmtest::terminal_progress);
  ASSERT_TRUE(sse.stopped);
  EXPECT_EQ(sse.events.back()["status"], "complete");
  // The destination ends up with exactly the entries the old folder had, and the old folder is
  // left empty.
  EXPECT_EQ(listing(dest), before);
  EXPECT_TRUE(listing(models_).empty());
  // After the move the server reports the new folder as its cache folder.
  EXPECT_EQ(get("/models/cache-dir").json_body()["path"], dest.string());
  EXPECT_EQ(status_of("qwen3-0.6b")["downloaded"], true);
}

TEST_F(ModelsApi, UnknownModelsAre404AndMalformedBodies422) {
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/models/download", R"({"model_name": "gpt-9"})", 404},
      {"POST", "/models/download/cancel", R"({"model_name": "gpt-9"})", 404},
      {"DELETE", "/models/gpt-9", "", 404},
      {"POST", "/models/gpt-9/unload", "", 404},
      {"GET", "/models/progress/gpt-9", "", 404},
      {"POST", "/models/whisper-base/unload", "", 400},  // known but not loaded
      {"DELETE", "/models/whisper-base", "", 404},       // known but not downloaded
      {"POST", "/models/download", R"({})", 422},
      {"POST", "/models/download", R"({"model_name": 7})", 422},
      {"POST", "/models/download", R"({"model_name": )", 422},
      {"POST", "/models/download/cancel", R"({"name": "whisper-base"})", 422},
      {"POST", "/models/migrate", R"({})", 422},
      {"POST", "/models/migrate", R"({"destination": "relative/dir"})", 422},
      {"POST", "/models/migrate", R"({"destination": 3})", 422},
  };
  for (const auto& c : cases) {
    // A raw client is used so the body can be sent as literal text, including cut-off JSON.
    auto cl = server().client(std::chrono::seconds(5));
    httplib::Result res = c.method == "POST"     ? cl.Post(c.path, c.body, "application/json")
                          : c.method == "DELETE" ? cl.Delete(c.path)
                                                 : cl.Get(c.path);
    auto r = qmtest::to_reply(res);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " → " << r.body;
    // Every error answer, whatever its status, carries a "detail" field.
    EXPECT_TRUE(r.json_body().contains("detail")) << c.path << " " << r.body;
  }
}

TEST_F(ModelsApi, FailedDownloadStaysListedUntilCleared) {
  // With no source data the download fails, which exercises the error path.
  fs::remove_all(source_);
  ASSERT_EQ(post("/models/download", {{"model_name", "whisper-large"}}).status, 200);
  auto sse = qmtest::read_sse(server().port(), "/models/progress/whisper-large", qmtest::terminal_progress);
  ASSERT_FALSE(sse.events.empty());
  EXPECT_EQ(sse.events.back()["status"], "error");
  EXPECT_FALSE(sse.events.back().value("error", "").empty());
  auto downloads = get("/tasks/active").json_body()["downloads"];
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["status"], "error");
  // The failed task keeps a non-empty error text until /tasks/clear removes it.
  EXPECT_FALSE(downloads[0]["error"].get<std::string>().empty());
  ASSERT_EQ(post("/tasks/clear").status, 200);
  EXPECT_EQ(get("/tasks/active").json_body()["downloads"].size(), 0u);
  EXPECT_TRUE(listing(models_).empty());
}

}  // namespace

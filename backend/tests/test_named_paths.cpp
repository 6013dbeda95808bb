// Paths a client names never reach the server's own database: SQLite's locks are the process's, and one open and
// close of the database file by a tool would release them, after which an outside reader that closes deletes the
// write-ahead log under the running server and acknowledged writes are lost.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "test_server.h"

namespace {

using qmtest::json;
namespace fs = std::filesystem;

class NamedPaths : public qmtest::ServerTest {
 protected:
  qmtest::Reply rpc(const json& message) {
    auto c = server().client();
    return qmtest::to_reply(c.Post("/mcp", httplib::Headers{{"Accept", "application/json, text/event-stream"}},
                                   message.dump(), "application/json"));
  }
  json call(const std::string& tool, const json& args) {
    auto r = rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", args}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body()["result"];
  }
  // Every tool that takes a path, from the server's own list of tools.
  std::vector<std::string> tools_taking_a_path() {
    auto r = rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
    const json listed = r.json_body();
    std::vector<std::string> out;
    for (const auto& tool : listed["result"]["tools"])
      if (tool["inputSchema"]["properties"].contains("path")) out.push_back(tool["name"]);
    return out;
  }
  // The server's own descriptor of its database file, by its number in the server.
  int server_descriptor_of(const fs::path& file) {
    const fs::path target = fs::canonical(file);
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server().pid()) + "/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec) == target) return std::stoi(entry.path().filename().string());
    }
    return -1;
  }
  // A connection of another process (this test's), opened, read and closed as a backup or the sqlite3 shell does.
  // Closing it when it believes itself the last connection checkpoints the log and deletes it.
  static long long outside_read(const fs::path& db) {
    sqlite3* c = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(c, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(c, "SELECT COUNT(*) FROM profiles", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(c);
    return n;
  }
  qmtest::Reply make_profile(const std::string& name) {
    return post("/profiles", {{"name", name}, {"language", "en"}, {"voice_type", "preset"},
                              {"preset_engine", "kokoro"}, {"preset_voice_id", "amber"}});
  }
};

// Every naming of the database and its companions is refused before the file is opened; afterwards an outside
// reader, writers at once, a kill and a restart keep every write the server acknowledged.
TEST_F(NamedPaths, NoNamingOfTheDatabaseReachesItAndEveryAcknowledgedWriteSurvivesAnOutsideReader) {
  const fs::path db = data_dir() / "quillmar.db";
  ASSERT_EQ(make_profile("First").status, 200);
  ASSERT_TRUE(fs::exists(fs::path(db.string() + "-wal")) && fs::exists(fs::path(db.string() + "-shm")))
      << "the server keeps its database in WAL mode";
  qmtest::TempDir scratch;
  ASSERT_EQ(::link(db.c_str(), (scratch.path() / "hard-link.wav").c_str()), 0);
  ASSERT_EQ(::link((db.string() + "-wal").c_str(), (scratch.path() / "log-link.wav").c_str()), 0);
  fs::create_symlink(db, scratch.path() / "symlink.wav");
  fs::create_symlink(scratch.path() / "symlink.wav", scratch.path() / "symlink-to-symlink.wav");
  fs::create_directory_symlink(data_dir(), scratch.path() / "data");
  const int fd = server_descriptor_of(db);
  ASSERT_GE(fd, 0) << "the server holds its database open";
  const std::string pid = std::to_string(server().pid());
  const std::vector<std::string> namings = {
      db.string(),
      db.string() + "-wal",
      db.string() + "-shm",
      (scratch.path() / "hard-link.wav").string(),
      (scratch.path() / "log-link.wav").string(),
      (scratch.path() / "symlink.wav").string(),
      (scratch.path() / "symlink-to-symlink.wav").string(),
      (scratch.path() / "data" / "quillmar.db").string(),
      (data_dir() / ".." / data_dir().filename() / "." / "quillmar.db").string(),
      "/proc/self/fd/" + std::to_string(fd),
      "/proc/" + pid + "/fd/" + std::to_string(fd),
      "/proc/" + pid + "/root" + db.string(),
      "/proc/self/cwd/" + fs::relative(db, fs::read_symlink("/proc/" + pid + "/cwd")).string(),
  };
  const auto tools = tools_taking_a_path();
  ASSERT_FALSE(tools.empty());
  for (const auto& tool : tools)
    for (const auto& path : namings) {
      json result = call(tool, {{"path", path}});
      EXPECT_EQ(result["isError"], true) << tool << " " << path;
      EXPECT_NE(result["content"][0]["text"].get<std::string>().find("own database files"), std::string::npos)
          << tool << " " << path << ": " << result.dump();
    }

  // An outside reader comes and goes, while clients write; then again, and the server is killed.
  ASSERT_EQ(outside_read(db), 1);
  std::vector<std::future<std::vector<std::string>>> writers;
  for (int w = 0; w < 8; ++w)
    writers.push_back(std::async(std::launch::async, [&, w] {
      std::vector<std::string> kept;
      for (int i = 0; i < 15; ++i) {
        const std::string name = "Writer " + std::to_string(w) + " take " + std::to_string(i);
        auto r = make_profile(name);
        if (r.status == 200) kept.push_back(name);
        else ADD_FAILURE() << name << ": " << r.status << " " << r.body;
      }
      return kept;
    }));
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    outside_read(db);
  }
  std::set<std::string> acknowledged = {"First"};
  for (auto& w : writers)
    for (auto& name : w.get()) acknowledged.insert(name);
  outside_read(db);
  ::kill(server().pid(), SIGKILL);
  server().restart();

  std::set<std::string> stored;
  const json profiles = get("/profiles").json_body();
  for (const auto& p : profiles) stored.insert(p["name"].get<std::string>());
  for (const auto& name : acknowledged) EXPECT_TRUE(stored.count(name)) << name << " was acknowledged and is gone";
  EXPECT_EQ(acknowledged.size(), 121u);
}

// Everything else a path can fail on is answered through the one mapping of system errors, and a file that is
// there is read as what it is.
TEST_F(NamedPaths, OtherFilesAreOpenedOrRefusedAsTheSharedMappingSays) {
  qmtest::TempDir scratch;
  const fs::path wav = scratch.path() / "speech.wav";
  std::ofstream(wav, std::ios::binary) << "RIFF" << std::string(44, '\0');
  const fs::path locked = scratch.path() / "locked.wav";
  std::ofstream(locked, std::ios::binary) << "RIFF" << std::string(44, '\0');
  ::chmod(locked.c_str(), 0);
  const fs::path unlinked = scratch.path() / "gone.wav";
  std::ofstream(unlinked, std::ios::binary) << "RIFF" << std::string(44, '\0');
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string path;
    std::string says;
  };
  std::vector<Case> cases = {
      {"/no/such/file.wav", "No file at /no/such/file.wav"},
      {(wav.string() + "/below"), "No file at"},  // ENOTDIR: missing, as the shared mapping says
      {(scratch.path() / "nothing" / ".." / "speech.wav").string(), "No file at"},
      {wav.string(), "Could not decode audio"},
      {(scratch.path() / "x" / ".." / ".." / scratch.path().filename() / "speech.wav").string(), "No file at"},
  };
  if (!root) cases.push_back({locked.string(), "Permission denied"});
  for (const auto& tool : tools_taking_a_path())
    for (const auto& c : cases) {
      auto r = rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", {{"path", c.path}}}}}});
      EXPECT_NE(r.body.find(c.says), std::string::npos) << tool << " " << c.path << ": " << r.body;
    }

  // A file no folder holds, reached through the server's descriptors: one of its own uploads, never the agent's.
  const int held = ::open(unlinked.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  fs::remove(unlinked);
  json result = call("quillmar.transcribe", {{"path", "/proc/" + std::to_string(::getpid()) + "/fd/" +
                                                          std::to_string(held)}});
  ::close(held);
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("no folder holds"), std::string::npos)
      << result.dump();
}

}  // namespace

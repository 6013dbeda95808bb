// A run killed in the middle of a write leaves temporary files and audio no record points to; the next start
// removes them and nothing else.
#include <atomic>
#include <csignal>
#include <regex>
#include <set>

#include "archive.h"
#include "core_fixture.h"
#include "db.h"

namespace qmtest {
namespace {

// Every file under the data folder's record areas, relative to it.
std::set<std::string> stored_files(const fs::path& root) {
  std::set<std::string> out;
  for (const char* area : {"profiles", "generations", "captures"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root / area, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) out.insert(it->path().lexically_relative(root).generic_string());
  }
  return out;
}

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

class StorageSweep : public CoreApiTest {
 protected:
  // The files the records name, as the API reports them.
  std::set<std::string> referenced_files() {
    std::set<std::string> out;
    for (const auto& p : get("/profiles").json_body()) {
      std::string pid = p["id"];
      for (const auto& s : get("/profiles/" + pid + "/samples").json_body())
        out.insert("profiles/" + pid + "/samples/" + s["id"].get<std::string>() + ".wav");
      if (p["avatar_path"].is_string()) out.insert(p["avatar_path"].get<std::string>());
    }
    return out;
  }
};

TEST_F(StorageSweep, LeftoversGoAndRecordsStay) {
  std::string pid = create_profile()["id"];
  ASSERT_EQ(post_form("/profiles/" + pid + "/samples",
                      {{"file", tone_wav(0.5), "s.wav", "audio/wav"}, {"reference_text", "kept", "", ""}})
                .status,
            200);
  ASSERT_EQ(post_form("/generate/import", {{"file", tone_wav(0.5), "g.wav", "audio/wav"}}).status, 200);
  std::set<std::string> before = stored_files(data_dir());
  ASSERT_EQ(before.size(), 2u);

  const fs::path d = data_dir();
  std::vector<fs::path> leftovers = {
      d / "profiles" / pid / "samples" / "0b5c.wav",                  // sample whose row never committed
      d / "profiles" / pid / "samples" / "1a2b.wav.tmp4242",          // half-written sample
      d / "profiles" / "gone-profile" / "samples" / "x.wav",          // import of a profile that rolled back
      d / "profiles" / "gone-profile" / "avatar.png",
      d / "generations" / "gone-generation" / "v1.wav",
      d / "captures" / "c0ffee.wav",
      d / "captures" / "c0ffee.wav.tmp4242-7",
      d / "settings.json.tmp99-0",
  };
  for (const auto& f : leftovers) write(f, "x");
  // Not ours to judge: files no record could name stay.
  write(d / "profiles" / pid / "notes.txt", "user's own");
  write(d / "cache" / "voice.bin", "cache");

  server().restart();
  EXPECT_NE(server().output().find("Removed 8 leftover files"), std::string::npos) << server().output();
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(d / "profiles" / "gone-profile"));
  EXPECT_FALSE(fs::exists(d / "generations" / "gone-generation"));
  EXPECT_TRUE(fs::exists(d / "profiles" / pid / "notes.txt"));
  EXPECT_TRUE(fs::exists(d / "cache" / "voice.bin"));
  std::set<std::string> after = stored_files(d);
  after.erase("profiles/" + pid + "/notes.txt");
  EXPECT_EQ(after, before);
  EXPECT_EQ(get("/profiles/" + pid + "/samples").json_body().size(), 1u);
  EXPECT_EQ(get("/history").json_body()["items"].size(), 1u);
}

TEST_F(StorageSweep, KillDuringAnImportThenRestartLeavesNoStrayFile) {
  // Big enough that the import is still writing samples when it is killed.
  json manifest = {{"format", "quillmar-profile"},
                   {"version", 1},
                   {"profile", {{"name", "Killed"}, {"language", "en"}}},
                   {"avatar", nullptr}};
  std::vector<qm::ArchiveEntry> files;
  for (int i = 0; i < 24; ++i) {
    std::string name = "samples/" + std::to_string(i) + ".wav";
    manifest["samples"].push_back({{"file", name}, {"reference_text", "x"}});
    // A frequency whose period is no whole number of samples, so the take does not deflate like a bomb would.
    files.push_back({name, tone_wav(20.0, 48000, 201.37 + i)});
  }
  files.push_back({"profile.json", manifest.dump()});
  std::string archive = qm::write_zip(files);

  std::atomic<int> answered{0};
  std::string answer;
  std::thread import([&] {
    auto c = server().client(120s);
    auto r =
        c.Post("/profiles/import", httplib::MultipartFormDataItems{{"file", archive, "k.quillmar.zip", "application/zip"}});
    if (r) answer = r->body;
    answered = r ? r->status : -1;
  });
  // Kill as soon as the first sample file of the import is on disk, while its transaction is still open.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (stored_files(data_dir()).empty() && !answered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  bool wrote = !stored_files(data_dir()).empty();
  ::kill(server().pid(), SIGKILL);
  import.join();
  ASSERT_TRUE(wrote) << "the import never wrote a file; answer " << answered << " " << answer;
  ASSERT_TRUE(server().wait_exit(10s));
  ASSERT_FALSE(stored_files(data_dir()).empty());  // the kill left something behind

  server().restart();
  std::set<std::string> left = stored_files(data_dir());
  std::set<std::string> named = referenced_files();
  for (const auto& f : left) {
    EXPECT_FALSE(std::regex_search(f, std::regex(R"(\.tmp[0-9])"))) << f;
    EXPECT_TRUE(named.count(f)) << "orphan: " << f;
  }
  // The import either committed whole or left no profile at all.
  auto profiles = get("/profiles").json_body();
  if (!profiles.empty()) EXPECT_EQ(profiles[0]["sample_count"], 24);
}

// An import is listed only once its audio plays, and a kill at any moment of it leaves no generation that claims to
// be completed without audio: its row and its takes are stored in one commit after the audio files.
TEST_F(StorageSweep, AnImportKilledMidwayLeavesNoCompletedGenerationWithoutAudio) {
  // Minutes of audio, so that writing it takes a while; a frequency with no whole period keeps the archive large.
  std::string long_take = tone_wav(360.0, 48000, 201.37);
  json manifest = {{"format", "quillmar-generation"},
                   {"version", 1},
                   {"generation", {{"text", "archived"}, {"language", "en"}}},
                   {"versions", json::array()}};
  std::vector<qm::ArchiveEntry> files;
  for (int i = 0; i < 2; ++i) {
    std::string name = "audio/" + std::to_string(i + 1) + ".wav";
    manifest["versions"].push_back({{"id", "v" + std::to_string(i)}, {"file", name}, {"is_default", i == 1}});
    files.push_back({name, long_take});
  }
  files.push_back({"generation.json", manifest.dump()});
  struct Case {
    const char* name;
    const char* route;
    std::string upload, filename;
  } cases[] = {
      {"audio import", "/generate/import", long_take, "long.wav"},
      {"archive import", "/history/import", qm::write_zip(files), "long.quillmar.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> answered{0};
    std::thread import([&] {
      auto client = server().client(120s);
      auto r = client.Post(c.route, httplib::MultipartFormDataItems{{"file", c.upload, c.filename, "application/octet-stream"}});
      answered = r ? r->status : -1;
    });
    // Until the kill: whatever the history lists already plays.
    bool listed_without_audio = false, seen = false;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!seen && !answered && std::chrono::steady_clock::now() < deadline) {
      seen = !stored_files(data_dir()).empty();
      json listed = get("/history").json_body();
      for (const auto& g : listed["items"]) {
        seen = true;
        if (get("/audio/" + g["id"].get<std::string>()).status != 200) listed_without_audio = true;
      }
    }
    ::kill(server().pid(), SIGKILL);
    import.join();
    ASSERT_TRUE(server().wait_exit(10s));
    EXPECT_TRUE(seen) << "the import finished (" << answered << ") before anything of it was seen";
    EXPECT_FALSE(listed_without_audio) << "the history listed the generation before its audio played";

    server().restart();
    std::set<std::string> takes;
    json history = get("/history").json_body();
    for (const auto& g : history["items"]) {
      std::string id = g["id"];
      EXPECT_EQ(g["status"], "completed");
      EXPECT_FALSE(g["versions"].empty()) << "a completed generation without takes: " << g.dump();
      EXPECT_EQ(get("/audio/" + id).status, 200) << id;
      for (const auto& v : g["versions"]) takes.insert("generations/" + id + "/" + v["id"].get<std::string>() + ".wav");
    }
    for (const auto& f : stored_files(data_dir())) EXPECT_TRUE(takes.count(f)) << "orphan: " << f;
    // Whatever the kill left, the next import of the same file goes through whole.
    auto again = post_form(c.route, {{"file", c.upload, c.filename, "application/octet-stream"}});
    ASSERT_EQ(again.status, 200) << again.body;
    history = get("/history").json_body();
    for (const auto& g : history["items"]) EXPECT_EQ(get("/audio/" + g["id"].get<std::string>()).status, 200);
    for (const auto& g : history["items"]) ASSERT_EQ(del("/history/" + g["id"].get<std::string>()).status, 200);
  }
}

// What an import cut short by a crash used to leave (a completed row without any take) is repaired at the next
// start: an imported generation goes, a made one becomes failed so that it can be made again.
TEST_F(StorageSweep, AStartRepairsCompletedGenerationsWithoutTakes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = post_form("/generate/import", {{"file", tone_wav(0.5), "g.wav", "audio/wav"}});
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(r.json_body()["id"]);
  }
  server().stop();
  {
    qm::Database db;
    db.open(data_dir() / "quillmar.db");
    for (const auto& id : {ids[0], ids[1]}) db.exec("DELETE FROM generation_versions WHERE generation_id = ?", {id});
    db.exec("UPDATE generations SET source = 'app' WHERE id = ?", {ids[1]});
  }
  server().restart();
  EXPECT_NE(server().output().find("Repaired 2 completed generations without audio"), std::string::npos)
      << server().output();
  EXPECT_EQ(get("/history/" + ids[0]).status, 404);
  EXPECT_FALSE(fs::exists(data_dir() / "generations" / ids[0]));
  auto made = get("/history/" + ids[1]).json_body();
  EXPECT_EQ(made["status"], "failed") << made.dump();
  EXPECT_EQ(get("/history/" + ids[2]).json_body()["status"], "completed");
  EXPECT_EQ(get("/audio/" + ids[2]).status, 200);
}

}  // namespace
}  // namespace qmtest

// A run killed in the middle of a write leaves temporary files and audio no record points to; the next start
// removes them and nothing else.
#include <atomic>
#include <csignal>
#include <regex>
#include <set>

#include "archive.h"
#include "core_fixture.h"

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

}  // namespace
}  // namespace qmtest

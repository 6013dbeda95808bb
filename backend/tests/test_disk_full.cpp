// A full disk: each write route answers 507 with the same text, whichever layer found the disk full (the
// database, an audio file, an image file, an upload being received), never 500; and the writes after it are
// kept: once there is room again the next writes are stored, read back and still there after a restart. The
// server keeps its data on a small tmpfs mounted in a private mount namespace (unshare; a user namespace as well
// when the tests do not run as root), held by a process of its own so that a restarted server finds the same
// data; where none can be made, the tests are skipped.
#include <linux/magic.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iostream>
#include <thread>

#include "core_fixture.h"
#include "sqlite_faults.h"
#include "write_routes.h"

namespace {

using qmtest::json;
using qmtest::Reply;
using qmtest::RouteCase;
using qmtest::RouteGroup;
using qmtest::Writes;
using qmtest::prepared;
using qmtest::route_groups;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDiskFullText = "Not enough disk space to store this: free some space and try again";

bool can_unshare() {
  const std::string flags = ::geteuid() == 0 ? "-m" : "-Urm";
  return std::system(("unshare " + flags + " sh -c 'mount -t tmpfs -o size=1m tmpfs /tmp' >/dev/null 2>&1").c_str()) ==
         0;
}

// A tmpfs of `megabytes` on `mount_point`, seen only inside a mount namespace that a sleeping process holds for as
// long as this test process lives; `launcher()` runs the server in that namespace.
class PrivateTmpfs {
 public:
  PrivateTmpfs(const fs::path& mount_point, const fs::path& scripts, int megabytes) : mount_point_(mount_point) {
    const bool root = ::geteuid() == 0;
    const std::string hold = "mount -t tmpfs -o size=" + std::to_string(megabytes) +
                             "m tmpfs \"$0\" || exit 1; while kill -0 " + std::to_string(::getpid()) +
                             " 2>/dev/null; do sleep 1; done";
    std::vector<std::string> args = {"unshare", root ? "-m" : "-Urm", "sh", "-c", hold, mount_point.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&holder_, "unshare", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start unshare");
    for (auto end = std::chrono::steady_clock::now() + 10s;;) {
      struct statfs st {};
      if (::statfs(seen(mount_point_).c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC) break;
      if (std::chrono::steady_clock::now() > end || ::waitpid(holder_, nullptr, WNOHANG) == holder_)
        throw std::runtime_error("the private tmpfs was not mounted");
      std::this_thread::sleep_for(10ms);
    }
    launcher_ = scripts / "in-namespace.sh";
    std::ofstream out(launcher_);
    out << "#!/bin/sh\nexec nsenter -t " << holder_ << (root ? " -m" : " -U -m --preserve-credentials") << " -- '"
        << qmtest::server_binary() << "' \"$@\"\n";
    out.close();
    fs::permissions(launcher_, fs::perms::owner_all);
  }
  ~PrivateTmpfs() {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  const fs::path& launcher() const { return launcher_; }
  // A path under the mount point as the namespace sees it, from outside.
  fs::path seen(const fs::path& p) const {
    return fs::path("/proc/" + std::to_string(holder_) + "/root") / p.relative_path();
  }

  // Fills the file system to the last byte but `room`.
  void fill(std::uintmax_t room = 0) {
    const fs::path dir = seen(mount_point_);
    {
      std::ofstream reserve(dir / "reserve", std::ios::binary);
      const std::string block(room, 'r');
      reserve.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::ofstream out(dir / "filler", std::ios::binary);
    const std::string block(64 << 10, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    std::ofstream tail(dir / "filler-tail", std::ios::binary);
    while (tail.put('x') && tail.flush()) {
    }
    fs::remove(dir / "reserve");
  }
  void free() {
    const fs::path dir = seen(mount_point_);
    fs::remove(dir / "filler");
    fs::remove(dir / "filler-tail");
  }

 private:
  fs::path mount_point_, launcher_;
  pid_t holder_ = -1;
};

class FullDiskServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "no private mount namespace can be made here";
    tmpfs_ = std::make_unique<PrivateTmpfs>(data_.path(), scripts_.path(), 24);
    qmtest::ServerProcess::Options opts{data_.path()};
    opts.binary = tmpfs_->launcher();
    // Models elsewhere: a download that a generation starts (and that fails here, offline) must not free room on
    // this disk behind the test's back.
    opts.env["QUILLMAR_MODELS_DIR"] = (scripts_.path() / "models").string();
    server_ = std::make_unique<qmtest::ServerProcess>(opts);
  }

  httplib::Client client() const { return server_->client(std::chrono::seconds(60)); }
  Writes writes() {
    return Writes([this] { return client(); });
  }

  // Fills the disk; the database's write-ahead log is emptied first, so that its next write needs room of its own
  // (a log whose frames were all copied back is written again from its start, in room it has already).
  void fill_disk(std::uintmax_t room = 0) {
    const fs::path file = tmpfs_->seen(data_.path() / "quillmar.db");
    qmtest::OtherConnection db(file, 5000, qmtest::verbatim_names_vfs());
    fs::path log = file;
    log += "-wal";
    // A reader of the server in the middle of a read keeps the log (the checkpoint answers busy): again.
    bool emptied = false;
    for (auto end = std::chrono::steady_clock::now() + 20s; !emptied && std::chrono::steady_clock::now() < end;) {
      std::error_code ec;
      emptied = db.scalar("PRAGMA wal_checkpoint(TRUNCATE)") == "0" && fs::file_size(log, ec) == 0 && !ec;
      if (!emptied) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(emptied) << "the database's log could not be emptied";
    tmpfs_->fill(room);
  }
  void free_disk() { tmpfs_->free(); }

  qmtest::TempDir data_, scripts_;
  std::unique_ptr<PrivateTmpfs> tmpfs_;
  std::unique_ptr<qmtest::ServerProcess> server_;
};

std::string big_png(std::size_t bytes) { return qmtest::image(bytes); }

// Every kind of write, each able to need more room than a full disk has.
struct WriteCase {
  const char* name;
  std::function<Reply(httplib::Client&, const std::string& profile)> send;
};

const std::vector<WriteCase>& write_cases() {
  static const std::vector<WriteCase> cases = {
      {"JSON writes (profiles, into the database)",
       [](httplib::Client& c, const std::string&) {
         // Until the database needs a page more than it has (what it holds already may take a few).
         static int made = 0;
         Reply r;
         for (int i = 0; i < 500; ++i) {
           json body = {{"name", "Full " + std::to_string(++made)}, {"language", "en"}, {"description", std::string(500, 'd')}};
           r = qmtest::to_reply(c.Post("/profiles", body.dump(), "application/json"));
           if (r.status != 200) break;
         }
         return r;
       }},
      {"an imported take (an audio file)",
       [](httplib::Client& c, const std::string&) {
         httplib::MultipartFormDataItems items{{"file", qmtest::tone_wav(60.0), "take.wav", "audio/wav"}};
         return qmtest::to_reply(c.Post("/generate/import", items));
       }},
      {"a capture (an audio file)",
       [](httplib::Client& c, const std::string&) {
         httplib::MultipartFormDataItems items{{"file", qmtest::tone_wav(60.0), "take.wav", "audio/wav"},
                                               {"source", "file", "", ""}};
         return qmtest::to_reply(c.Post("/captures", items));
       }},
      {"an avatar (an image file)",
       [](httplib::Client& c, const std::string& profile) {
         httplib::MultipartFormDataItems items{{"file", big_png(3 << 20), "face.png", "image/png"}};
         return qmtest::to_reply(c.Post("/profiles/" + profile + "/avatar", items));
       }},
  };
  return cases;
}

using DiskFull = FullDiskServer;

TEST_F(DiskFull, EveryWriteIsAnswered507AndGoesThroughOnceThereIsRoom) {
  auto c = client();
  auto made = qmtest::to_reply(c.Post("/profiles", json({{"name", "Anna"}, {"language", "en"}}).dump(), "application/json"));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string profile = made.json_body()["id"];

  tmpfs_->fill();
  for (const auto& write : write_cases()) {
    Reply r = write.send(c, profile);
    EXPECT_EQ(r.status, 507) << write.name << ": " << r.body;
    EXPECT_EQ(r.json_body().value("detail", ""), kDiskFullText) << write.name;
  }
  // Four imports at once: each is told the same.
  std::vector<Reply> replies(4);
  std::vector<std::thread> senders;
  for (auto& reply : replies)
    senders.emplace_back([&, at = &reply] {
      auto own = client();
      *at = write_cases()[1].send(own, profile);
    });
  for (auto& t : senders) t.join();
  for (const auto& r : replies) EXPECT_EQ(r.status, 507) << r.body;

  free_disk();
  for (const auto& write : write_cases()) {
    Reply r = write.send(c, profile);
    EXPECT_EQ(r.status, 200) << write.name << " once there is room: " << r.body;
  }
  EXPECT_EQ(qmtest::to_reply(c.Get("/health")).status, 200);
}

// Where no status goes with the failure, the same words do: a generation whose take finds no room ends failed with
// the disk-full text (which the screens show), and an agent's speak call is told it as a tool error.
TEST_F(DiskFull, AGenerationAndAnAgentAreToldTheDiskIsFull) {
  Writes w = writes();
  const std::string voice = w.profile();
  std::string text;
  while (text.size() < 1500) text += "The quick brown fox jumps over the lazy dog. ";
  // Room for the generation's records, not for its take (over a minute of speech).
  fill_disk(512 << 10);
  const Reply made = w.send("POST", "/generate", {{"profile_id", voice}, {"text", text}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json_body()["id"];
  json generation;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    generation = w.send("GET", "/history/" + id).json_body();
    if (generation.value("status", "") == "failed" || generation.value("status", "") == "completed") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(generation.value("status", ""), "failed") << generation.dump();
  EXPECT_EQ(generation.value("error", ""), kDiskFullText) << generation.dump();
  free_disk();

  fill_disk();
  json call = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", "quillmar.speak"}, {"arguments", {{"text", "Hello there."}}}}}};
  auto c = client();
  const Reply spoken =
      qmtest::to_reply(c.Post("/mcp", {{"Accept", "application/json"}}, call.dump(), "application/json"));
  free_disk();
  ASSERT_EQ(spoken.status, 200) << spoken.body;
  const json result = spoken.json_body().value("result", json::object());
  EXPECT_EQ(result.value("isError", false), true) << spoken.body;
  const json content = result.value("content", json::array());
  EXPECT_EQ(content.empty() ? "" : content[0].value("text", ""), kDiskFullText) << spoken.body;
}

// A story export is written to a file before it is sent: with no room for it, it is answered as every write is,
// and what it had written goes with the refusal.
TEST_F(DiskFull, AStoryExportIsAnswered507AndLeavesNoRoomTaken) {
  Writes w = writes();
  const std::string story = w.send("POST", "/stories", {{"name", "Long"}}).json_body().value("id", "");
  httplib::MultipartFormDataItems items{{"file", qmtest::tone_wav(1.0), "take.wav", "audio/wav"}};
  const std::string take = w.form("/generate/import", items).json_body().value("id", "");
  const std::string item =
      w.send("POST", "/stories/" + story + "/items", {{"generation_id", take}}).json_body().value("id", "");
  // About 8 MB of WAV, 2 MB of room for it.
  ASSERT_EQ(w.send("PUT", "/stories/" + story + "/items/" + item + "/move", {{"start_time_ms", 240'000}, {"track", 0}})
                .status,
            200);
  const auto room = [&] {
    struct statfs st {};
    ::statfs(tmpfs_->seen(data_.path()).c_str(), &st);
    return static_cast<long long>(st.f_bavail) * st.f_bsize;
  };
  const long long before = room();
  fill_disk(2 << 20);
  const Reply refused = w.send("GET", "/stories/" + story + "/export-audio");
  free_disk();
  EXPECT_EQ(refused.status, 507) << refused.body.substr(0, 300);
  EXPECT_EQ(refused.json_body().value("detail", ""), kDiskFullText);
  EXPECT_GE(room(), before - (256 << 10)) << "the refused export still takes room";
  const Reply exported = w.send("GET", "/stories/" + story + "/export-audio");
  EXPECT_EQ(exported.status, 200);
  EXPECT_GT(exported.body.size(), size_t{7} << 20);
}

class DiskFullRoutes : public FullDiskServer, public ::testing::WithParamInterface<RouteGroup> {};

// After each refusal, the writes it must not take down with it: a profile, a settings change and a capture, each
// read back at once, and all of them again after a restart.
TEST_P(DiskFullRoutes, EachIsRefused507AndTheWritesAfterItAreKept) {
  Writes w = writes();
  std::vector<std::string> profiles, captures;
  bool auto_refine = true;  // as the settings start
  for (const RouteCase& route : GetParam().routes) {
    SCOPED_TRACE(route.name);
    const std::function<Reply()> request = prepared(route, w);
    if (!request) continue;
    fill_disk(route.room);
    const Reply refused = request();
    free_disk();
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_EQ(refused.json_body().value("detail", ""), kDiskFullText) << refused.body;

    auto_refine = !auto_refine;
    const Reply profile = w.send("POST", "/profiles", {{"name", std::string("After ") + route.name}});
    const Reply settings = w.send("PUT", "/settings/captures", {{"auto_refine", auto_refine}});
    const Reply capture =
        w.form("/captures", {{"file", qmtest::tone_wav(1.0), "t.wav", "audio/wav"}, {"source", "file", "", ""}});
    const Reply profile_back = w.send("GET", "/profiles/" + profile.json_body().value("id", "none"));
    const Reply settings_back = w.send("GET", "/settings/captures");
    const Reply capture_back = w.send("GET", "/captures/" + capture.json_body().value("id", "none"));
    std::cout << "[ refused  ] " << route.name << ": " << refused.status << "; then profile " << profile.status
              << " (read back " << profile_back.status << "), settings " << settings.status << " (read back "
              << (settings_back.json_body().value("auto_refine", !auto_refine) == auto_refine ? "the change" : "no change")
              << "), capture " << capture.status << " (read back " << capture_back.status << ")" << std::endl;
    EXPECT_EQ(profile.status, 200) << profile.body;
    EXPECT_EQ(profile_back.status, 200) << profile_back.body;
    EXPECT_EQ(settings.status, 200) << settings.body;
    EXPECT_EQ(settings_back.json_body().value("auto_refine", !auto_refine), auto_refine) << settings_back.body;
    EXPECT_EQ(capture.status, 200) << capture.body;
    EXPECT_EQ(capture_back.status, 200) << capture_back.body;
    if (profile.status == 200) profiles.push_back(profile.json_body()["id"]);
    if (capture.status == 200) captures.push_back(capture.json_body()["id"]);
  }

  server_->restart();
  size_t profiles_kept = 0, captures_kept = 0;
  for (const auto& id : profiles) profiles_kept += w.send("GET", "/profiles/" + id).status == 200;
  for (const auto& id : captures)
    captures_kept += w.send("GET", "/captures/" + id).status == 200 && w.send("GET", "/captures/" + id + "/audio").status == 200;
  const Reply settings = w.send("GET", "/settings/captures");
  std::cout << "[ restart  ] " << GetParam().name << ": " << profiles_kept << " of " << profiles.size()
            << " profiles kept, " << captures_kept << " of " << captures.size() << " captures with their audio, "
            << "the last settings change " << (settings.json_body().value("auto_refine", !auto_refine) == auto_refine ? "kept" : "lost")
            << std::endl;
  EXPECT_EQ(profiles_kept, profiles.size());
  EXPECT_EQ(captures_kept, captures.size());
  EXPECT_EQ(settings.json_body().value("auto_refine", !auto_refine), auto_refine) << settings.body;
}

INSTANTIATE_TEST_SUITE_P(EveryWriteRoute, DiskFullRoutes, ::testing::ValuesIn(route_groups()),
                         [](const auto& info) { return std::string(info.param.name); });

// A regenerate whose new take fails, for want of room, in the engine or by a cancel: the generation keeps playing
// what it played (its own take and the effects take made from it, still the active one), its story clip stays, and
// only the status stream of that attempt says it failed. "Clear failed" then takes only the generation that never
// had a take, a retry is refused (there is nothing failed to retry), a regenerate that works adds its take, and a
// restart changes none of it.
class FailedRegenerate : public FullDiskServer {
 protected:
  struct Fault {
    const char* name;
    // Makes the next attempt of the generation fail; answers what puts things right again.
    std::function<std::function<void()>(const std::string& id)> arm;
    bool cancel = false;  // the attempt is cancelled as soon as it is asked for
  };
  std::vector<Fault> faults() {
    return {
        {"a full disk",
         [this](const std::string&) {
           // Room for the records of the attempt and of its failure, not for its audio.
           fill_disk(256 << 10);
           return std::function<void()>([this] { free_disk(); });
         }},
        {"an engine error",
         [this](const std::string& id) {
           // Behind the server's back, a request the engine cannot speak: nothing is left of its text.
           auto set_text = [this, id](const std::string& t) {
             EXPECT_EQ(database().exec("UPDATE generations SET request = json_set(request, '$.text', '" + t +
                                       "') WHERE id = '" + id + "'"),
                       SQLITE_OK);
           };
           set_text("");
           return std::function<void()>([set_text] { set_text(text()); });
         }},
        {"a cancel", [](const std::string&) { return std::function<void()>([] {}); }, true},
    };
  }

  // Long enough to be cancelled while it is spoken, and its audio many times the room a full disk leaves.
  static std::string text() {
    std::string t;
    for (int i = 0; i < 6; ++i) t += "This sentence makes the take long enough to be cancelled while it is spoken. ";
    return t;
  }
  std::vector<json> status_events(const std::string& id) {
    auto text = qmtest::read_sse(*server_, "/generate/" + id + "/status", [](const std::string& t) {
      return t.find("\"completed\"") != std::string::npos || t.find("\"failed\"") != std::string::npos;
    }, 120s);
    std::vector<json> out;
    for (auto& [name, data] : qmtest::sse_events(text)) out.push_back(data);
    return out;
  }
  // The server's database, as another program would open it.
  qmtest::OtherConnection database() {
    return qmtest::OtherConnection(tmpfs_->seen(data_.path() / "quillmar.db"), 5000, qmtest::verbatim_names_vfs());
  }
  size_t take_files(const std::string& id) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmpfs_->seen(data_.path() / "generations" / id), ec))
      n += e.path().extension() == ".wav";
    return n;
  }
};

TEST_F(FailedRegenerate, KeepsTheTakesTheClipsAndWhatPlays) {
  Writes w = writes();
  const std::string voice = w.profile();
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    // A generation with its own take and an effects take made from it (the one that plays), in a story.
    json made = w.ok(w.send("POST", "/generate", {{"profile_id", voice}, {"text", text()}}), "a generation");
    const std::string id = made["id"];
    ASSERT_EQ(status_events(id).back()["status"], "completed");
    json fx = w.ok(w.send("POST", "/generations/" + id + "/versions/apply-effects",
                                {{"effects_chain", Writes::gain_down()}, {"set_as_default", true}}),
                         "an effects take");
    const std::string story = w.story();
    const std::string clip = w.ok(w.send("POST", "/stories/" + story + "/items", {{"generation_id", id}}), "a clip")["id"];
    json before = w.send("GET", "/history/" + id).json_body();
    const std::string audio = w.send("GET", "/audio/" + id).body;
    ASSERT_EQ(before["versions"].size(), 2u);
    ASSERT_EQ(before["active_version_id"], fx["id"]);
    // And one that never had a take: what "clear failed" is for.
    const std::string failed = w.spoken(true);

    auto put_right = fault.arm(id);
    const Reply asked = w.send("POST", "/generate/" + id + "/regenerate");
    ASSERT_EQ(asked.status, 200) << asked.body;
    if (fault.cancel) {
      ASSERT_EQ(w.send("POST", "/generate/" + id + "/cancel").status, 200);
    }
    auto events = status_events(id);
    put_right();
    ASSERT_FALSE(events.empty());
    std::cout << "[ regenerate ] with " << fault.name << ": the stream ends " << events.back().dump() << std::endl;
    EXPECT_EQ(events.back()["status"], "failed");
    EXPECT_FALSE(events.back().value("error", "").empty()) << events.back().dump();

    auto expect_as_before = [&](const std::string& when) {
      SCOPED_TRACE(when);
      json g = w.send("GET", "/history/" + id).json_body();
      EXPECT_EQ(g["status"], "completed") << g.dump();
      EXPECT_EQ(g["versions"], before["versions"]);
      EXPECT_EQ(g["active_version_id"], before["active_version_id"]);
      EXPECT_EQ(g["duration"], before["duration"]);
      EXPECT_TRUE(w.send("GET", "/audio/" + id).body == audio) << "it plays another take, or none";
      EXPECT_EQ(take_files(id), 2u) << "a file of the failed take is left, or a take's file is gone";
      json items = w.send("GET", "/stories/" + story).json_body()["items"];
      ASSERT_EQ(items.size(), 1u) << items.dump();
      EXPECT_EQ(items[0]["id"], clip);
      // A stream opened once the attempt has ended tells the same as the one that saw it end.
      auto late = status_events(id);
      ASSERT_EQ(late.size(), 1u);
      EXPECT_EQ(late[0]["status"], "failed");
      EXPECT_EQ(late[0]["error"], events.back()["error"]);
    };
    expect_as_before("after the failed attempt");

    const Reply cleared = w.send("DELETE", "/history/failed");
    EXPECT_EQ(cleared.json_body().value("deleted", -1), 1) << cleared.body;
    EXPECT_EQ(w.send("GET", "/history/" + failed).status, 404);
    expect_as_before("after clearing the failed");
    EXPECT_EQ(w.send("POST", "/generate/" + id + "/retry").status, 400);
    server_->restart();
    expect_as_before("after a restart");

    // A regenerate that works: one take more, and it plays.
    ASSERT_EQ(w.send("POST", "/generate/" + id + "/regenerate").status, 200);
    EXPECT_EQ(status_events(id).back()["status"], "completed");
    server_->restart();
    json after = w.send("GET", "/history/" + id).json_body();
    EXPECT_EQ(after["status"], "completed");
    EXPECT_TRUE(after["error"].is_null()) << after.dump();
    ASSERT_EQ(after["versions"].size(), 3u) << after.dump();
    EXPECT_EQ(after["versions"][2]["label"], "Take 2");
    EXPECT_EQ(after["active_version_id"], after["versions"][2]["id"]);
    EXPECT_EQ(w.send("GET", "/audio/" + id).status, 200);
    EXPECT_EQ(w.send("GET", "/stories/" + story).json_body()["items"].size(), 1u);
    EXPECT_EQ(status_events(id).back()["status"], "completed");
    // Room for the next case.
    w.send("DELETE", "/history/" + id);
  }
}

}  // namespace

// Writes that fail for want of the database (another program holds its write lock) or of descriptors (the server's
// open-file limit is reached) leave what was there whole: a picture being changed or removed is still served, and
// not swept at the next start; a generation ends failed and can be retried; an agent's sighting stays. The failed
// request is answered 500 or 503, never 400 (the client's file was fine) nor 507 (the disk was not full), and the
// next write, once the fault is gone, is kept across a restart. Reads of stored files and archives without a
// descriptor are the server's failure too: 500, never 404 (the file is there) nor 400 (the archive is good).
#include <sys/resource.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "archive.h"
#include "core_fixture.h"
#include "db.h"
#include "disk_space.h"
#include "file_io.h"
#include "raw_connection.h"
#include "sqlite_faults.h"
#include "write_routes.h"

namespace qmtest {
namespace {

// Another connection holding the database's write lock while it lives.
class DatabaseLock {
 public:
  explicit DatabaseLock(const fs::path& file) : db_(file) {
    if (db_.exec("BEGIN IMMEDIATE") != SQLITE_OK) throw std::runtime_error("cannot take the write lock");
  }
  ~DatabaseLock() { db_.exec("ROLLBACK"); }

 private:
  OtherConnection db_;
};

// The server's open-file limit lowered so that only `spare` descriptors are left, put back when this goes.
class DescriptorLimit {
 public:
  DescriptorLimit(pid_t pid, int spare) : pid_(pid) {
    // Counted once they hold still: a file the answer before was sent from is let go a moment after it, and each
    // descriptor closed after the count would be one more to spare.
    auto descriptors = [pid] {
      std::set<long> open;
      for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stol(entry.path().filename().string()));
      return open;
    };
    std::set<long> open = descriptors();
    for (int same = 0, tries = 0; same < 3 && tries < 100; ++tries) {
      std::this_thread::sleep_for(20ms);
      std::set<long> now = descriptors();
      same = now == open ? same + 1 : 0;
      open = std::move(now);
    }
    // A new descriptor takes the lowest free number, and must stay below the limit.
    long limit = 0;
    for (int free_left = spare;; ++limit)
      if (!open.count(limit) && free_left-- == 0) break;
    rlimit lowered{};
    if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &saved_) != 0) throw std::runtime_error("cannot read the limit");
    lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    if (::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) != 0) throw std::runtime_error("cannot lower the limit");
  }
  ~DescriptorLimit() { ::prlimit(pid_, RLIMIT_NOFILE, &saved_, nullptr); }

 private:
  pid_t pid_;
  rlimit saved_{};
};

// This process without a descriptor to spare while it lives.
class NoDescriptorHere {
 public:
  NoDescriptorHere() {
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoDescriptorHere() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Without a descriptor, each file operation fails with the system's own error, which the routes answer 500: an
// AudioError would be answered 400, blaming a good recording, and losing errno would hide a full disk.
TEST(FileErrors, KeepTheirCauseWhenNoDescriptorIsLeft) {
  TempDir dir;
  const fs::path wav = dir.path() / "in.wav", out = dir.path() / "out.wav";
  qm::write_file_atomic(wav, tone_wav(0.5));
  const fs::path archive = dir.path() / "take.zip";
  qm::write_file_atomic(archive, qm::write_zip({{"take.wav", tone_wav(0.1)}}));
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"decoding an audio file", [&] { qm::decode_audio_file(wav); }},
      {"decoding an audio file to one rate", [&] { qm::decode_file_mono_at(wav, 16000); }},
      {"storing an upload as WAV", [&] { qm::write_wav_file_from(wav, out); }},
      {"writing a file", [&] { qm::write_file_atomic(out, "bytes"); }},
      {"reading a file", [&] { qm::read_file(wav); }},
      {"writing a WAV", [&] { qm::write_wav_file(out, qm::decode_audio(tone_wav(0.1))); }},
      // Not an invalid archive (400): the archive is fine.
      {"reading an archive", [&] { qm::read_zip_file(archive); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    {
      NoDescriptorHere none;
      try {
        operation();
        ADD_FAILURE() << "it went through";
      } catch (const qm::AudioError& e) {
        ADD_FAILURE() << "an audio error: " << e.what();
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EMFILE) << e.what();
        EXPECT_FALSE(qm::disk_full(e));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "its cause is lost: " << e.what();
      }
    }
    EXPECT_NO_THROW(operation()) << "with descriptors again";
  }
}

// Every failure of the system is answered by one mapping: a full disk or quota 507 with the disk-full text, a
// missing file 404, anything else (no descriptor left above all) 500 with its cause.
TEST(FileErrors, AreAnsweredByTheirErrno) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    int status;
    std::string detail_holds;
  };
  const auto system = [](int error) {
    return [error] { throw std::system_error(error, std::generic_category(), "cannot read take.wav"); };
  };
  const std::vector<Case> cases = {
      {"a full disk", system(ENOSPC), 507, qm::kDiskFullText},
      {"a full quota", system(EDQUOT), 507, qm::kDiskFullText},
      {"a full database", [] { throw qm::DbFull("step: database or disk is full"); }, 507, qm::kDiskFullText},
      {"a missing file", system(ENOENT), 404, "File not found"},
      {"a folder that is a file", system(ENOTDIR), 404, "File not found"},
      {"a full disk met by the file system library",
       [] { throw fs::filesystem_error("cannot copy", std::make_error_code(std::errc::no_space_on_device)); }, 507,
       qm::kDiskFullText},
      {"no descriptor left in the process", system(EMFILE), 500, "cannot read take.wav: Too many open files"},
      {"no descriptor left in the system", system(ENFILE), 500, "Too many open files in system"},
      {"an I/O error", system(EIO), 500, "Input/output error"},
      {"a locked database", [] { throw qm::DbError("step: database is locked"); }, 500, "database is locked"},
      // A write's missing folder is the server's: no file of the client's is missing.
      {"a folder gone under a write", [] { throw qm::StoreFailed(ENOENT, "cannot write take.wav"); }, 500,
       "cannot write take.wav: No such file or directory"},
      {"a folder that is a file under a write", [] { throw qm::StoreFailed(ENOTDIR, "cannot write take.wav"); }, 500,
       "Not a directory"},
      {"a full disk under a write", [] { throw qm::StoreFailed(ENOSPC, "cannot write take.wav"); }, 507,
       qm::kDiskFullText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fail();
    } catch (const std::exception& e) {
      const qm::FailureAnswer answer = qm::failure_answer(e);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_NE(answer.detail.find(c.detail_holds), std::string::npos) << answer.detail;
      EXPECT_EQ(qm::failure_text(e), c.status == 507 ? std::string(qm::kDiskFullText) : std::string(e.what()));
      if (const auto* system_error = dynamic_cast<const std::system_error*>(&e)) {
        const bool storing = dynamic_cast<const qm::StoreFailed*>(&e) != nullptr;
        const qm::FailureAnswer by_errno =
            qm::errno_answer(system_error->code().value(), storing ? "cannot write take.wav" : "cannot read take.wav",
                             storing);
        EXPECT_EQ(by_errno.status, c.status);
        EXPECT_NE(by_errno.detail.find(c.detail_holds), std::string::npos) << by_errno.detail;
      }
    }
  }
}

struct Fault {
  const char* name;
  // Whether every write must fail under it (a lock does; a missing descriptor only where one is needed).
  bool stops_every_write;
  // The fault, held while the result lives; `upload`: the request brings a file, whose own descriptor is left.
  std::function<std::shared_ptr<void>(ServerProcess&, bool upload)> hold;
};

const std::vector<Fault>& faults() {
  static const std::vector<Fault> all = {
      {"a locked database", true,
       [](ServerProcess& server, bool) {
         return std::static_pointer_cast<void>(std::make_shared<DatabaseLock>(server.data_dir() / "quillmar.db"));
       }},
      {"no descriptor left", false,
       [](ServerProcess& server, bool upload) {
         return std::static_pointer_cast<void>(std::make_shared<DescriptorLimit>(server.pid(), upload ? 1 : 0));
       }},
  };
  return all;
}

// A connection opened, and a request answered on it, before a fault: with no descriptor left the server can accept
// no other (and a client library might open a new one whenever it likes).
class OpenConnection {
 public:
  explicit OpenConnection(ServerProcess& server, int receive_timeout_s = 60) : raw_(server.port(), receive_timeout_s) {
    if (send("GET", "/health").status != 200) throw std::runtime_error("no connection to the server");
  }

  Reply send(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& extra_headers = "") {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
    if (!body.empty())
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return answer(request + "\r\n" + body);
  }
  Reply upload(const std::string& path, const std::string& file,
               const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return answer(multipart_request(path, file, fields));
  }
  // The data of a status stream's events, up to its last word ("completed" or "failed") or `give_up`.
  std::vector<json> status_events(const std::string& id, std::chrono::steady_clock::time_point give_up) {
    std::vector<json> events;
    if (!raw_.send("GET /generate/" + id + "/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"))
      return events;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::string frame = raw_.read_until("\n\n");
      if (frame.empty()) break;
      if (auto at = frame.find("data:"); at != std::string::npos) {
        json data = json::parse(frame.substr(at + 5, frame.find('\n', at) - at - 5), nullptr, false);
        events.push_back(data);
        const std::string status = data.value("status", "");
        if (status == "completed" || status == "failed") break;
      }
    }
    return events;
  }

 private:
  Reply answer(const std::string& request) {
    Reply out;
    if (!raw_.send(request)) return out;
    RawReply r = raw_.read_reply();
    out.status = r.status;
    out.body = r.body;
    return out;
  }

  RawConnection raw_;
};

void expect_failure_status(const Reply& r, const Fault& fault, const std::string& what) {
  if (fault.stops_every_write) EXPECT_NE(r.status, 200) << what << ": " << r.body;
  if (r.status == 200) return;
  EXPECT_TRUE(r.status == 500 || r.status == 503) << what << " answered " << r.status << ": " << r.body;
}

std::string png(char mark) {
  std::string image = png_bytes();
  image += std::string(64, mark);
  return image;
}

class WriteFaults : public CoreApiTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    profile_ = create_profile()["id"];
  }

  Reply upload_avatar(OpenConnection& c, char mark) { return c.upload("/profiles/" + profile_ + "/avatar", png(mark)); }
  // The files in the profile's folder that are pictures.
  std::vector<std::string> avatar_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_dir() / "profiles" / profile_))
      if (e.path().filename().string().rfind("avatar", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }
  // The picture served now and after a restart (which sweeps files no row names).
  void expect_avatar(const std::string& expected, const std::string& what) {
    for (bool restarted : {false, true}) {
      if (restarted) server().restart();
      Reply r = get("/profiles/" + profile_ + "/avatar");
      if (expected.empty()) {
        EXPECT_EQ(r.status, 404) << what << (restarted ? ", after a restart" : "");
      } else {
        EXPECT_EQ(r.status, 200) << what << (restarted ? ", after a restart" : "");
        EXPECT_EQ(r.body, expected) << what << (restarted ? ", after a restart" : "");
      }
    }
    EXPECT_EQ(avatar_files().size(), expected.empty() ? 0u : 1u) << what << ": a picture no row names is left";
  }

  std::string profile_;
};

TEST_F(WriteFaults, AFailedAvatarChangeKeepsThePictureThatWasThere) {
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    ASSERT_EQ(post_form("/profiles/" + profile_ + "/avatar", {{"file", png('a'), "face.png", "image/png"}}).status, 200);
    OpenConnection c(server());
    Reply changed;
    {
      auto held = fault.hold(server(), true);
      changed = upload_avatar(c, 'b');
    }
    std::cout << "[ avatar   ] change with " << fault.name << ": " << changed.status << " " << changed.body << std::endl;
    expect_failure_status(changed, fault, "the change");
    expect_avatar(changed.status == 200 ? png('b') : png('a'), "after the change");

    OpenConnection next(server());
    ASSERT_EQ(upload_avatar(next, 'c').status, 200);
    expect_avatar(png('c'), "the next change");
    ASSERT_EQ(del("/profiles/" + profile_ + "/avatar").status, 200);
  }
}

TEST_F(WriteFaults, AFailedAvatarRemovalKeepsThePicture) {
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    ASSERT_EQ(post_form("/profiles/" + profile_ + "/avatar", {{"file", png('a'), "face.png", "image/png"}}).status, 200);
    OpenConnection c(server());
    Reply removed;
    {
      auto held = fault.hold(server(), false);
      removed = c.send("DELETE", "/profiles/" + profile_ + "/avatar");
    }
    std::cout << "[ avatar   ] removal with " << fault.name << ": " << removed.status << " " << removed.body << std::endl;
    expect_failure_status(removed, fault, "the removal");
    expect_avatar(removed.status == 200 ? "" : png('a'), "after the removal");

    ASSERT_EQ(del("/profiles/" + profile_ + "/avatar").status, 200);
    expect_avatar("", "the next removal");
  }
}

// A recording the server cannot open for want of a descriptor is no fault of the recording.
TEST_F(WriteFaults, ASampleThatCannotBeOpenedIsNotBlamedOnTheClient) {
  const std::string wav = tone_wav(2.0);
  const std::vector<std::pair<std::string, std::string>> fields = {{"reference_text", "Hello there"}};
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    OpenConnection c(server());
    Reply added;
    {
      auto held = fault.hold(server(), true);
      added = c.upload("/profiles/" + profile_ + "/samples", wav, fields);
    }
    std::cout << "[ sample   ] with " << fault.name << ": " << added.status << " " << added.body << std::endl;
    expect_failure_status(added, fault, "the sample");
    const size_t kept = get("/profiles/" + profile_ + "/samples").json_body().size();
    EXPECT_EQ(kept, added.status == 200 ? 1u : 0u);
    OpenConnection again(server());
    ASSERT_EQ(again.upload("/profiles/" + profile_ + "/samples", wav, fields).status, 200);
    server().restart();
    EXPECT_EQ(get("/profiles/" + profile_ + "/samples").json_body().size(), kept + 1);
    const json samples = get("/profiles/" + profile_ + "/samples").json_body();
    for (const auto& s : samples)
      ASSERT_EQ(del("/profiles/samples/" + s["id"].get<std::string>()).status, 200);
  }
}

// A take whose upload could not be read or stored under a fault is sent again by its page with the same id and the
// same bytes: that must store it (or answer the capture stored before the fault), never refuse it as another
// recording, as it would if the faulted request had kept a hash of bytes it never read.
TEST_F(WriteFaults, ATakeSentAgainAfterAFaultIsStoredOnce) {
  const std::string wav = tone_wav(1.0);
  int n = 0;
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"source", "dictation"}, {"take_id", "take-after-fault-" + std::to_string(++n)}};
    const auto before = get("/captures").json_body()["total"].get<long long>();
    Reply first;
    {
      OpenConnection c(server());
      auto held = fault.hold(server(), true);
      first = c.upload("/captures", wav, fields);
    }
    std::cout << "[ take     ] with " << fault.name << ": " << first.status << " " << first.body << std::endl;
    expect_failure_status(first, fault, "the take");
    OpenConnection again(server());
    Reply resent = again.upload("/captures", wav, fields);
    ASSERT_EQ(resent.status, 200) << resent.body;
    if (first.status == 200)
      EXPECT_EQ(resent.json_body()["id"], first.json_body()["id"]);
    EXPECT_EQ(get("/captures").json_body()["total"].get<long long>(), before + 1);
  }
}

// A generation that fails, even when its failure cannot be recorded at once, ends failed (its status stream says
// so) and can be retried, without a restart.
TEST_F(WriteFaults, AGenerationThatFailsEndsFailedAndCanBeRetried) {
  // A generation waits out a lock only so long before it fails; here the lock outlasts that on purpose.
  server_.reset();
  ServerProcess::Options options{data_dir()};
  options.env = {{"QUILLMAR_DB_BUSY_PATIENCE_MS", "2000"}};
  server_ = std::make_unique<ServerProcess>(options);
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    // Opened before a fault that keeps new connections out (and used before the server finds them idle).
    OpenConnection starter(server());
    std::unique_ptr<OpenConnection> watcher;
    std::string id;
    std::vector<json> events;
    {
      std::shared_ptr<void> held;
      if (!fault.stops_every_write) {
        watcher = std::make_unique<OpenConnection>(server());
        held = fault.hold(server(), false);
      }
      // Long enough, under a lock, to be caught while it runs.
      const std::string spoken = fault.stops_every_write ? std::string(600, 'a') + "." : "Hello there.";
      Reply made = starter.send(
          "POST", "/generate", json({{"profile_id", profile_}, {"text", spoken}, {"max_chunk_chars", 100}}).dump());
      ASSERT_EQ(made.status, 200) << made.body;
      id = made.json_body()["id"];
      if (fault.stops_every_write) {
        // Once it runs: what it writes next, and then its failure, meet the lock.
        for (auto end = std::chrono::steady_clock::now() + 30s;
             get("/history/" + id).json_body().value("status", "") != "generating";) {
          ASSERT_LT(std::chrono::steady_clock::now(), end);
          std::this_thread::sleep_for(20ms);
        }
        held = fault.hold(server(), false);
        // Until its worker has let it go, its failure unrecorded.
        for (auto end = std::chrono::steady_clock::now() + 120s;
             get("/tasks/active").json_body()["generations"].dump().find(id) != std::string::npos;) {
          ASSERT_LT(std::chrono::steady_clock::now(), end);
          std::this_thread::sleep_for(50ms);
        }
        held.reset();
      }
      // Its end, or a minute of keep-alive comments without one.
      if (!watcher) watcher = std::make_unique<OpenConnection>(server());
      events = watcher->status_events(id, std::chrono::steady_clock::now() + 60s);
    }
    ASSERT_FALSE(events.empty()) << "the status stream ended without a word";
    std::cout << "[ generate ] with " << fault.name << ": the stream ends " << events.back().dump() << std::endl;
    if (fault.stops_every_write) EXPECT_EQ(events.back()["status"], "failed");
    if (events.back()["status"] == "failed") {
      Reply retried = post("/generate/" + id + "/retry");
      ASSERT_EQ(retried.status, 200) << retried.body;
      ASSERT_EQ(wait_status(id, 120s).back()["status"], "completed");
    }
    server().restart();
    json g = get("/history/" + id).json_body();
    EXPECT_EQ(g["status"], "completed");
    EXPECT_FALSE(g["versions"].empty());
  }
}

// With no descriptor left, a stored file that is there is not "not found", nor a good archive "invalid": each read
// is the server's failure, 500 with its cause, and the same request is answered once descriptors are back.
TEST_F(WriteFaults, FilesAndArchivesReadWithoutADescriptorAreTheServersFailure) {
  const json generation = post_form("/generate/import", {{"file", tone_wav(1.0), "take.wav", "audio/wav"}}).json_body();
  const std::string g = generation["id"], take = generation["versions"][0]["id"];
  const std::string sample =
      post_form("/profiles/" + profile_ + "/samples", {{"file", tone_wav(1.0), "s.wav", "audio/wav"},
                                                       {"reference_text", "Hello there", "", ""}})
          .json_body()["id"];
  ASSERT_EQ(post_form("/profiles/" + profile_ + "/avatar", {{"file", png('a'), "face.png", "image/png"}}).status, 200);
  const std::string capture =
      post_form("/captures", {{"file", tone_wav(1.0), "t.wav", "audio/wav"}, {"source", "file", "", ""}})
          .json_body()["id"];
  const std::string story = post("/stories", {{"name", "Chapter"}}).json_body()["id"];
  ASSERT_EQ(post("/stories/" + story + "/items", {{"generation_id", g}}).status, 200);
  // An import is left one descriptor, for its upload; whether it is refused storing the upload or reading the
  // archive depends on what else the server opens meanwhile, and either way it is 500. The archive reader on its
  // own is checked above.
  const std::string profile_archive = get("/profiles/" + profile_ + "/export").body;
  const std::string generation_archive = get("/history/" + g + "/export").body;

  struct Read {
    const char* name;
    std::string path;
    const std::string* upload;  // an archive sent to the path, else a GET
  };
  const std::vector<Read> reads = {
      {"a generation's audio", "/audio/" + g, nullptr},
      {"a take's audio", "/audio/version/" + take, nullptr},
      {"a generation's audio as a download", "/history/" + g + "/export-audio", nullptr},
      {"a sample's audio", "/samples/" + sample, nullptr},
      {"an avatar", "/profiles/" + profile_ + "/avatar", nullptr},
      {"a capture's audio", "/captures/" + capture + "/audio", nullptr},
      {"a profile's export", "/profiles/" + profile_ + "/export", nullptr},
      {"a generation's export", "/history/" + g + "/export", nullptr},
      {"a story's export", "/stories/" + story + "/export-audio", nullptr},
      {"a profile import", "/profiles/import", &profile_archive},
      {"a generation import", "/history/import", &generation_archive},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    auto send = [&](OpenConnection& c) {
      return read.upload ? c.upload(read.path, *read.upload) : c.send("GET", read.path);
    };
    OpenConnection c(server());
    Reply refused;
    {
      DescriptorLimit none(server().pid(), read.upload ? 1 : 0);
      refused = send(c);
    }
    // An answer that went through is audio or an archive: not printed.
    const std::string said = refused.status == 200 ? "the file itself" : refused.body;
    EXPECT_EQ(refused.status, 500) << said;
    EXPECT_NE(refused.body.find("Too many open files"), std::string::npos) << said;
    // On a connection of its own: a refused upload ends its connection, its body unread.
    OpenConnection again(server());
    Reply answered = send(again);
    EXPECT_EQ(answered.status, 200) << (answered.status == 200 ? "" : answered.body);
  }
}

// Binding an agent keeps when it was last seen, even when a first try failed.
TEST_F(WriteFaults, AFailedBindingKeepsTheAgentsSighting) {
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    const std::string agent = std::string("agent-") + (fault.stops_every_write ? "locked" : "limited");
    OpenConnection c(server());
    json ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
    ASSERT_EQ(c.send("POST", "/mcp", ping.dump(), "Accept: application/json\r\nX-Quillmar-Client-Id: " + agent + "\r\n").status, 200);
    auto listed = [&]() -> json {
      const json list = get("/mcp/bindings").json_body();
      for (const auto& item : list["items"])
        if (item["client_id"] == agent) return item;
      return nullptr;
    };
    const json seen = listed();
    ASSERT_TRUE(seen.is_object() && seen["last_seen_at"].is_string()) << seen;
    const json body = {{"client_id", agent}, {"label", "Agent"}, {"profile_id", nullptr}};
    Reply bound;
    {
      auto held = fault.hold(server(), false);
      bound = c.send("PUT", "/mcp/bindings", body.dump());
    }
    std::cout << "[ binding  ] with " << fault.name << ": " << bound.status << "; listed after: " << listed().dump()
              << std::endl;
    expect_failure_status(bound, fault, "the binding");
    EXPECT_EQ(listed()["last_seen_at"], seen["last_seen_at"]) << "the sighting is lost";

    Reply again = put("/mcp/bindings", body);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json_body()["last_seen_at"], seen["last_seen_at"]);
    server().restart();
    EXPECT_EQ(listed()["label"], "Agent");
    EXPECT_EQ(listed()["last_seen_at"], seen["last_seen_at"]);
  }
}

// Another program holding the database's write lock for a moment: every write route waits it out within the busy
// timeout, as a single write does, and is answered 200, never "database is locked" at once (which a transaction
// that reads before it writes would get, begun without the lock).
// A hundred clients creating stories while another program holds the write lock for longer than four seconds:
// every worker is held by a write waiting out the lock (on SQLite's busy wait, or on the server's one writer) and
// more writes wait for a worker, yet /health is answered at once throughout, as no kind of wait holds what answers
// it. Once the lock goes, every write is kept.
TEST_F(WriteFaults, HealthIsAnsweredWhileEveryWorkerWaitsOutALockAndEveryWriteIsKept) {
  constexpr int kWriters = 100;  // more than the server has workers
  constexpr auto kHeld = 4500ms;
  const int stories_before = static_cast<int>(get("/stories").json_body().size());
  auto lock = std::make_unique<DatabaseLock>(data_dir() / "quillmar.db");
  const auto locked_at = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConnection>> writers;
  for (int i = 0; i < kWriters; ++i) {
    const std::string body = json{{"name", "Waited " + std::to_string(i)}}.dump();
    writers.push_back(std::make_unique<RawConnection>(server().port(), 60));
    ASSERT_TRUE(writers.back()->send("POST /stories HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  std::this_thread::sleep_for(300ms);  // every writer in, and waiting
  std::chrono::milliseconds worst{0};
  int asked = 0;
  while (std::chrono::steady_clock::now() < locked_at + kHeld - 1200ms) {
    const auto start = std::chrono::steady_clock::now();
    auto health = server().client(std::chrono::seconds(20)).Get("/health");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(health && health->status == 200) << "/health unanswered while the lock is held";
    worst = std::max(worst, took);
    ++asked;
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "[ waiting  ] /health asked " << asked << " times under the lock, worst " << worst.count() << " ms"
            << std::endl;
  EXPECT_LT(worst, 1000ms) << "/health waited for a worker held by the lock";
  std::this_thread::sleep_until(locked_at + kHeld);
  lock.reset();
  int kept = 0;
  for (auto& writer : writers) {
    const RawReply reply = writer->read_reply();
    EXPECT_EQ(reply.status, 200) << reply.body;
    kept += reply.status == 200;
  }
  EXPECT_EQ(kept, kWriters);
  EXPECT_EQ(static_cast<int>(get("/stories").json_body().size()), stories_before + kWriters);
}

class LockedDatabaseRoutes : public ServerTest, public ::testing::WithParamInterface<RouteGroup> {};

TEST_P(LockedDatabaseRoutes, EachWaitsOutAShortLockAndIsAnswered) {
  constexpr auto kHeld = 600ms;
  Writes w([this] { return server().client(std::chrono::seconds(60)); });
  for (const RouteCase& route : GetParam().routes) {
    SCOPED_TRACE(route.name);
    const std::function<Reply()> request = prepared(route, w);
    if (!request) continue;
    OtherConnection holder(data_dir() / "quillmar.db", 5000);
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    std::thread release([&] {
      std::this_thread::sleep_for(kHeld);
      holder.exec("ROLLBACK");
    });
    const auto start = std::chrono::steady_clock::now();
    const Reply r = request();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    release.join();
    std::cout << "[ locked   ] " << route.name << ": " << r.status << " after " << took.count() << " ms" << std::endl;
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWriteRoute, LockedDatabaseRoutes, ::testing::ValuesIn(route_groups()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmtest

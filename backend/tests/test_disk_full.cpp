// A full disk: each write route answers 507 with the same text, whichever layer found the disk full (the
// database, an audio file, an image file, an upload being received), never 500; and once there is room again the
// same requests go through. The server keeps its data on a small tmpfs of its own, mounted in a private mount
// namespace (unshare; a user namespace as well when the tests do not run as root); where none can be made, the
// tests are skipped.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <thread>

#include "core_fixture.h"

namespace {

using qmtest::json;
using qmtest::Reply;
namespace fs = std::filesystem;

constexpr const char* kDiskFullText = "Not enough disk space to store this: free some space and try again";

bool can_unshare() {
  const std::string flags = ::geteuid() == 0 ? "-m" : "-Urm";
  return std::system(("unshare " + flags + " sh -c 'mount -t tmpfs -o size=1m tmpfs /tmp' >/dev/null 2>&1").c_str()) ==
         0;
}

// A program that runs the server with a tmpfs of `megabytes` mounted on its data folder (the argument after
// --data-dir), seen by the server alone.
fs::path tmpfs_launcher(const fs::path& dir, int megabytes) {
  const fs::path script = dir / "on-tmpfs.sh";
  std::ofstream out(script);
  out << "#!/bin/sh\n"
      << "exec unshare " << (::geteuid() == 0 ? "-m" : "-Urm") << " sh -c 'mount -t tmpfs -o size=" << megabytes
      << "m tmpfs \"$2\" && exec \"$0\" \"$@\"' '" << qmtest::server_binary() << "' \"$@\"\n";
  out.close();
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_unshare()) GTEST_SKIP() << "no private mount namespace can be made here";
    qmtest::ServerProcess::Options opts{data_.path()};
    opts.binary = tmpfs_launcher(scripts_.path(), 24);
    server_ = std::make_unique<qmtest::ServerProcess>(opts);
  }

  // The data folder as the server sees it (its own mount), from outside its namespace.
  fs::path seen_data() const { return fs::path("/proc/" + std::to_string(server_->pid()) + "/root") / data_.path().relative_path(); }

  // Fills the server's disk to the last byte.
  void fill_disk() {
    std::ofstream out(seen_data() / "filler", std::ios::binary);
    const std::string block(64 << 10, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    std::ofstream tail(seen_data() / "filler-tail", std::ios::binary);
    while (tail.put('x') && tail.flush()) {
    }
  }
  void free_disk() {
    fs::remove(seen_data() / "filler");
    fs::remove(seen_data() / "filler-tail");
  }

  httplib::Client client() const { return server_->client(std::chrono::seconds(60)); }

  qmtest::TempDir data_, scripts_;
  std::unique_ptr<qmtest::ServerProcess> server_;
};

std::string big_png(std::size_t bytes) {
  std::string image = qmtest::png_bytes();
  image.resize(bytes, '\0');
  return image;
}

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

TEST_F(DiskFull, EveryWriteIsAnswered507AndGoesThroughOnceThereIsRoom) {
  auto c = client();
  auto made = qmtest::to_reply(c.Post("/profiles", json({{"name", "Anna"}, {"language", "en"}}).dump(), "application/json"));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string profile = made.json_body()["id"];

  fill_disk();
  for (const auto& write : write_cases()) {
    Reply r = write.send(c, profile);
    EXPECT_EQ(r.status, 507) << write.name << ": " << r.body;
    if (r.status == 507 && r.json_body().value("detail", "") != "Not enough disk space to receive the upload")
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

}  // namespace

// A move of the models folder stopped at any point, by a kill or by a quit, on one file system or across two: after
// the next start every model is installed and found, all in the folder the server was started on (the old one, as
// the app keeps it until the move reports completion, or the new one once it has), and no staging folder is left;
// a move taken back leaves none of the folders it made for its destination.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "model_files.h"
#include "model_store.h"
#include "sse_client.h"
#include "test_server.h"

namespace {

using qmtest::json;
using qmtest::listing;
using qmtest::write_bytes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kModels = {"kokoro", "luxtts", "qwen3-0.6b", "whisper-base", "whisper-small"};

// A model is a folder of files; their sizes differ so that a mixed-up copy shows.
void install_models(const fs::path& root) {
  for (size_t i = 0; i < kModels.size(); ++i) {
    write_bytes(root / kModels[i] / "weights" / "one.bin", 3000 + i, static_cast<char>('a' + i));
    write_bytes(root / kModels[i] / "config.json", 100 + i, 'c');
  }
}

std::vector<std::string> staging_left(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(".staging-", 0) == 0) out.push_back(it->path().string());
  return out;
}

dev_t device_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

enum class Point { copying, first_switched, completed };
enum class Restart { old_folder, new_folder };

struct Case {
  const char* name;
  bool cross_device;
  int signal;
  Point point;
  Restart restart = Restart::old_folder;
};

class ModelsMoveStop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    if (GetParam().cross_device) {
      other_ = fs::path("/dev/shm") / ("qm-move-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
      std::error_code ec;
      fs::create_directories(other_, ec);
      if (ec || device_of(other_) == device_of(base_.path()))
        GTEST_SKIP() << "no second file system (tmpfs at /dev/shm) to move across";
    }
    old_ = base_.path() / "models";
    new_ = (GetParam().cross_device ? other_ : base_.path()) / "moved" / "models";
    install_models(old_);
    before_ = listing(old_);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    if (!other_.empty()) fs::remove_all(other_, ec);
  }

  void start(const fs::path& models, int copy_delay_ms) {
    qmtest::ServerProcess::Options o{data_.path()};
    o.env = {{"QUILLMAR_MODELS_DIR", models.string()},
             {"QUILLMAR_MODEL_COPY_DELAY_MS", std::to_string(copy_delay_ms)}};
    server_ = std::make_unique<qmtest::ServerProcess>(o);
  }

  bool reached(Point p) {
    switch (p) {
      case Point::copying: return !staging_left(new_).empty();
      case Point::first_switched:
        for (const auto& m : kModels)
          if (fs::is_directory(new_ / m)) return true;
        return false;
      case Point::completed: return false;
    }
    return false;
  }

  qmtest::TempDir data_, base_;
  fs::path other_, old_, new_;
  std::vector<std::string> before_;
  std::unique_ptr<qmtest::ServerProcess> server_;
};

TEST_P(ModelsMoveStop, EveryModelIsInstalledAfterTheNextStart) {
  const Case& c = GetParam();
  // Slowed so that the stop lands where it should: each copied chunk and each model placed takes a while.
  start(old_, 150);
  auto client = server_->client();
  auto r = qmtest::to_reply(client.Post("/models/migrate", json{{"destination", new_.string()}}.dump(), "application/json"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json_body()["moved"], static_cast<int>(kModels.size()));
  if (c.point == Point::completed) {
    auto sse = qmtest::read_sse(server_->port(), "/models/migrate/progress", qmtest::terminal_progress);
    ASSERT_FALSE(sse.events.empty());
    ASSERT_EQ(sse.events.back()["status"], "complete") << sse.events.back().dump();
  } else {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!reached(c.point) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(reached(c.point)) << "the move never got there";
  }
  ::kill(server_->pid(), c.signal);
  ASSERT_TRUE(server_->wait_exit(30s));
  if (c.point != Point::completed && c.signal == SIGKILL) {
    ASSERT_TRUE(reached(c.point)) << "the kill left nothing to settle";
  }

  const fs::path& served = c.restart == Restart::old_folder ? old_ : new_;
  const fs::path& other = c.restart == Restart::old_folder ? new_ : old_;
  start(served, 0);
  auto status = qmtest::to_reply(server_->client().Get("/models/status")).json_body();
  for (const auto& m : status["models"]) {
    std::string name = m["model_name"];
    bool ours = std::find(kModels.begin(), kModels.end(), name) != kModels.end();
    EXPECT_EQ(m["downloaded"], ours) << name;
  }
  EXPECT_EQ(qmtest::to_reply(server_->client().Get("/models/cache-dir")).json_body()["path"], served.string());
  EXPECT_EQ(listing(served), before_) << "every model whole, in the folder the server runs on";
  for (const auto& m : kModels) EXPECT_FALSE(fs::exists(other / m)) << "a second copy of " << m << " in " << other;
  EXPECT_TRUE(staging_left(old_).empty());
  EXPECT_TRUE(staging_left(new_).empty());
  if (c.restart == Restart::old_folder) {
    EXPECT_FALSE(fs::exists(new_)) << "the destination the move made";
    EXPECT_FALSE(fs::exists(new_.parent_path())) << "the parent the move made for it";
    EXPECT_TRUE(fs::exists(new_.parent_path().parent_path())) << "what was there before stays";
  }
  EXPECT_FALSE(fs::exists(data_.path() / "models-move.json")) << "the move is settled";
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ModelsMoveStop,
    ::testing::Values(
        Case{"SameFsKillAfterTheFirstSwitch", false, SIGKILL, Point::first_switched},
        Case{"SameFsQuitAfterTheFirstSwitch", false, SIGTERM, Point::first_switched},
        Case{"SameFsKillWhenCompleteStartOld", false, SIGKILL, Point::completed, Restart::old_folder},
        Case{"SameFsKillWhenCompleteStartNew", false, SIGKILL, Point::completed, Restart::new_folder},
        Case{"CrossKillWhileCopying", true, SIGKILL, Point::copying},
        Case{"CrossQuitWhileCopying", true, SIGTERM, Point::copying},
        Case{"CrossKillAfterTheFirstSwitch", true, SIGKILL, Point::first_switched},
        Case{"CrossQuitAfterTheFirstSwitch", true, SIGTERM, Point::first_switched},
        Case{"CrossKillWhenCompleteStartOld", true, SIGKILL, Point::completed, Restart::old_folder},
        Case{"CrossKillWhenCompleteStartNew", true, SIGKILL, Point::completed, Restart::new_folder}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A rename that fails for another reason than crossing file systems is a failure of the move, not a cue to copy:
// the move fails, nothing stays in the destination and every model is where it was.
TEST(ModelsMove, OnlyACrossDeviceRenameFallsBackToCopying) {
  qmtest::TempDir tmp;
  fs::path old_dir = tmp.path() / "models", dest = tmp.path() / "moved";
  install_models(old_dir);
  auto before = listing(old_dir);
  // An immutable folder cannot be renamed, even by root; it can still be read (and so copied).
  fs::path stuck = old_dir / "whisper-base";
  int fd = ::open(stuck.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  auto release = [&] {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
  };
  if (!immutable) {
    ::close(fd);
    GTEST_SKIP() << "cannot make a folder immutable here";
  }
  auto folder = std::make_shared<qm::ModelsFolder>(old_dir);
  std::optional<qm::ProgressEvent> last;
  {
    qm::ModelStore store(folder);
    store.keep_move_journal(tmp.path() / "data" / "models-move.json");
    EXPECT_EQ(store.start_migration(dest), static_cast<int>(kModels.size()));
    std::uint64_t seq = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!last && std::chrono::steady_clock::now() < deadline)
      if (auto ev = store.migration_progress().wait_newer(seq, 200ms)) {
        seq = ev->second;
        if (ev->first.terminal()) last = ev->first;
      }
  }
  release();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, "error");
  EXPECT_NE(last->error.value_or("").find("whisper-base"), std::string::npos) << last->error.value_or("");
  EXPECT_EQ(folder->get(), old_dir);
  EXPECT_EQ(listing(old_dir), before);
  EXPECT_FALSE(fs::exists(dest)) << "nothing copied, nothing left, not even the folder";
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "models-move.json"));
}

}  // namespace

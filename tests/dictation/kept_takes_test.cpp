// The room reserved for kept takes: what is written there is read back across runs, a full disk does not refuse a
// take that fits, and a take cut short by a crash is never read as a take.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dictation/kept_takes.h"
#include "support/helper_process.h"

namespace quillmar::kept_takes {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> audio(std::size_t bytes, std::uint8_t fill) { return std::vector<std::uint8_t>(bytes, fill); }

std::vector<std::string> ids(TakeReserve& reserve) {
  auto takes = reserve.list();
  EXPECT_TRUE(takes) << takes.message();
  std::vector<std::string> out;
  if (takes)
    for (const auto& t : *takes) out.push_back(t.id);
  return out;
}

struct Blocks {
  std::uintmax_t size;
  blkcnt_t blocks;
  bool operator==(const Blocks&) const = default;
};
Blocks blocks_of(const fs::path& file) {
  struct stat st{};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return {static_cast<std::uintmax_t>(st.st_size), st.st_blocks};
}

class KeptTakesRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qm-kept-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(KeptTakesRoom, TakesAreReadBackByTheNextRunUntilDroppedWithinTheRoomMadeAtStart) {
  const fs::path file = dir / kReserveFileName;
  {
    TakeReserve first(file, 1 << 20);
    ASSERT_TRUE(first.prepare());
    const Blocks made = blocks_of(file);
    EXPECT_EQ(made.size, std::uintmax_t{1} << 20);
    ASSERT_TRUE(first.put("a", R"({"name":"a.wav"})", audio(100000, 1)));
    ASSERT_TRUE(first.put("b", R"({"name":"b.wav"})", audio(200000, 2)));
    // The same take written again (a page that wrote it before its answer was lost) is held once.
    ASSERT_TRUE(first.put("a", R"({"name":"a.wav"})", audio(100000, 1)));
    // Written into blocks the disk gave at the start: the file asked for none.
    EXPECT_EQ(blocks_of(file), made);
  }
  TakeReserve next(file, 1 << 20);
  ASSERT_TRUE(next.prepare());
  auto takes = next.list();
  ASSERT_TRUE(takes) << takes.message();
  ASSERT_EQ(takes->size(), 2u);
  EXPECT_EQ((*takes)[0].id, "a");
  EXPECT_EQ((*takes)[0].meta, R"({"name":"a.wav"})");
  EXPECT_EQ((*takes)[0].audio, audio(100000, 1));
  EXPECT_EQ((*takes)[1].audio, audio(200000, 2));

  ASSERT_TRUE(next.remove("a"));
  ASSERT_TRUE(next.remove("a"));  // gone already: nothing to do
  EXPECT_EQ(ids(next), std::vector<std::string>{"b"});
  ASSERT_TRUE(next.remove("b"));
  EXPECT_TRUE(ids(next).empty());
  // With every take dropped the room is whole again: takes larger than what was left behind the old ones fit, and
  // nothing of the old ones comes back.
  ASSERT_TRUE(next.put("c", "{}", audio(700000, 3)));
  ASSERT_TRUE(next.put("d", "{}", audio(300000, 4)));
  EXPECT_EQ(ids(next), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(blocks_of(file).size, std::uintmax_t{1} << 20);
}

TEST_F(KeptTakesRoom, ATakeCutShortIsNotATake) {
  const fs::path file = dir / kReserveFileName;
  TakeReserve reserve(file, 1 << 20);
  ASSERT_TRUE(reserve.prepare());
  ASSERT_TRUE(reserve.put("whole", "{}", audio(1000, 1)));
  ASSERT_TRUE(reserve.put("cut", "{}", audio(1000, 2)));
  // A crash between the record and its mark: the second record is still "being written".
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff second = 24 + 5 + 2 + 1000;
    f.seekp(second + 4);
    f.put('\0');
  }
  EXPECT_EQ(ids(reserve), std::vector<std::string>{"whole"});
  // Its room is not reused while a take before it is held; the next take goes behind it.
  ASSERT_TRUE(reserve.put("next", "{}", audio(1000, 3)));
  EXPECT_EQ(ids(reserve), (std::vector<std::string>{"whole", "next"}));
}

// The disk full to the last block: a take that fits in the room made at the start is written all the same, one that
// does not is refused with its reason. Needs a small file system of its own (a tmpfs in a mount namespace).
TEST_F(KeptTakesRoom, AFullDiskDoesNotRefuseATakeThatFits) {
  auto child = quillmar::test_support::HelperProcess::fork_running([&]() -> int {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
    TakeReserve reserve(dir / kReserveFileName, 1 << 20);
    if (!reserve.prepare()) return 10;
    {
      std::ofstream filler(dir / "filler", std::ios::binary);
      std::vector<char> block(64 << 10, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    // Full: not a block more.
    {
      std::ofstream probe(dir / "probe", std::ios::binary);
      std::vector<char> block(64 << 10, 'x');
      probe.write(block.data(), static_cast<std::streamsize>(block.size()));
      probe.flush();
      if (probe.good()) return 11;
    }
    if (!reserve.put("fits", "{}", audio(600000, 5))) return 12;
    auto refused = reserve.put("too-large", "{}", audio(600000, 6));
    if (refused || refused.message().find("does not fit") == std::string::npos) return 13;
    auto takes = reserve.list();
    if (!takes || takes->size() != 1 || (*takes)[0].audio != audio(600000, 5)) return 14;
    if (!reserve.remove("fits") || !reserve.put("again", "{}", audio(900000, 7))) return 15;
    return 0;
  });
  ASSERT_TRUE(child.started()) << child.error();
  const int code = child.wait();
  if (code == 77) GTEST_SKIP() << "no file system of the test's own can be mounted here";
  EXPECT_EQ(code, 0) << "the step that failed (see the child's exit codes above)";
}

}  // namespace
}  // namespace quillmar::kept_takes

// The way tests start helpers and take turns: a helper inherits no turn and ends with its case; and every test
// source starts its helpers that way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/helper_process.h"

namespace quillmar::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> open_descriptors(pid_t pid) {
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(e.path().filename());
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Gone, or a zombie waiting for whoever adopted it.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 250; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Whether another open file of `path` could take the lock now, that is, whether nobody holds it.
bool lock_is_free(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

struct TempFile {
  explicit TempFile(const std::string& name)
      : path((fs::temp_directory_path() / ("qm-helper-test-" + std::to_string(::getpid()) + "-" + name)).string()) {}
  ~TempFile() { fs::remove(path); }
  std::string path;
};

// A helper gets the three standard streams and nothing else: neither the turn (close-on-exec) nor a descriptor
// some code opened without close-on-exec holding a lock, so that lock is free again the moment the test lets it go,
// while the helper (and what the helper started) still runs.
TEST(HelperProcess, InheritsNoDescriptorOfTheTest) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool capture;
  } cases[] = {
      {"a program on its own", {"sleep", "30"}, false},
      {"a shell's background child, with a pipe for its output", {"sh", "-c", "sleep 30 & echo $!; wait"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile turn_file("turn"), careless_file("careless");
    std::optional<Turn> turn(std::in_place, turn_file.path);
    ASSERT_TRUE(turn->held());
    int careless = ::open(careless_file.path.c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC
    ASSERT_GE(careless, 0);
    ASSERT_EQ(::flock(careless, LOCK_EX), 0);

    HelperOptions options;
    options.capture_stdout = c.capture;
    auto helper = HelperProcess::start(c.argv, options);
    ASSERT_TRUE(helper.started()) << helper.error();
    pid_t watched = helper.pid();
    if (c.capture) {
      auto line = helper.read_line(10s);
      ASSERT_TRUE(line);
      watched = std::stoi(*line);
    }
    // A program just started may still be loading its libraries on a descriptor of its own (the dynamic loader
    // opens each one and closes it again): give it a moment to settle. An inherited descriptor never goes away.
    const std::vector<std::string> standard{"0", "1", "2"};
    auto fds = open_descriptors(watched);
    for (int i = 0; i < 200 && fds != standard; ++i) {
      std::this_thread::sleep_for(10ms);
      fds = open_descriptors(watched);
    }
    EXPECT_EQ(fds, standard);

    turn.reset();
    ::close(careless);
    EXPECT_TRUE(lock_is_free(turn_file.path)) << "the helper holds the turn";
    EXPECT_TRUE(lock_is_free(careless_file.path)) << "the helper holds a lock the test let go";
    EXPECT_FALSE(has_ended(watched));
  }
}

// The guard ends the helper and everything the helper started when it goes out of scope, whichever way the scope
// is left (an assertion that fails returns from the case), and the next turn is free at once.
TEST(HelperProcess, EndsWithWhatItStartedWhenItsScopeIsLeft) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"a shell waiting for its child", {"sh", "-c", "sleep 60 & echo $!; wait"}},
      {"a shell that ignores SIGTERM", {"sh", "-c", "trap '' TERM; sleep 60 & echo $!; while :; do sleep 1; done"}},
      {"a child left behind by a shell that ended",
       {"sh", "-c", "sleep 60 </dev/null >/dev/null 2>&1 & echo $!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t leader = 0, child = 0;
    auto scope = [&] {
      HelperOptions options;
      options.capture_stdout = true;
      auto helper = HelperProcess::start(c.argv, options);
      ASSERT_TRUE(helper.started()) << helper.error();
      leader = helper.pid();
      auto line = helper.read_line(10s);
      ASSERT_TRUE(line);
      child = std::stoi(*line);
      ASSERT_FALSE(has_ended(child));
      return;  // as a failed assertion would
    };
    scope();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(has_ended(leader));
    EXPECT_TRUE(eventually([&] { return has_ended(child); })) << "the helper's child outlived it";
  }
}

TEST(HelperProcess, ReportsOutputAndExitCodes) {
  EXPECT_EQ(helper_output({"sh", "-c", "printf 'a\\nb'"}), "a\nb");
  EXPECT_EQ(run_helper({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(run_helper({"sh", "-c", "kill -9 $$"}), 128 + SIGKILL);
  EXPECT_EQ(run_helper({"/no/such/program"}), -1);
  HelperOptions with_env;
  with_env.env = {"QM_HELPER_TEST=seen", "HOME=/elsewhere"};
  EXPECT_EQ(helper_output({"sh", "-c", "printf '%s %s' \"$QM_HELPER_TEST\" \"$HOME\""}, with_env), "seen /elsewhere");

  TempFile input("input");
  std::ofstream(input.path, std::ios::binary) << std::string("\0x\n", 3);
  HelperOptions from_file;
  from_file.stdin_file = input.path;
  EXPECT_EQ(helper_output({"cat"}, from_file), std::string("\0x\n", 3));

  auto forked = HelperProcess::fork_running([] { return 7; });
  EXPECT_EQ(forked.wait(), 7);
}

// Every test source starts the processes of its cases through the helper above: the list of places comes from the
// sources themselves. The helper programs the cases start (their own folders) may start what they like; it ends
// with their process group.
TEST(HelperProcess, EveryTestStartsItsHelpersThroughIt) {
  const fs::path tests = fs::path(QUILLMAR_SOURCE_DIR) / "tests";
  const fs::path self = tests / "support" / "helper_process.h";
  const std::regex raw_start(
      R"(\b(std::)?(system|popen|posix_spawnp?|v?fork|exec(l|lp|le|v|vp|vpe|ve)|g_spawn_\w+)\s*\()");
  const std::regex raw_lock(R"(\b(flock|lockf)\s*\()");
  const std::regex string_literal(R"("([^"\\]|\\.)*")");
  std::vector<std::string> offenders;
  std::size_t sources = 0;
  for (const auto& area : fs::directory_iterator(tests)) {
    if (!area.is_directory() || area.path().filename() == "e2e") continue;
    for (const auto& file : fs::directory_iterator(area.path())) {
      auto ext = file.path().extension();
      if (!file.is_regular_file() || (ext != ".cpp" && ext != ".h") || file.path() == self) continue;
      ++sources;
      std::ifstream in(file.path());
      std::string line;
      const bool is_self = file.path().filename() == "helper_process_test.cpp";
      for (int n = 1; std::getline(in, line); ++n) {
        bool maybe = false;
        for (const char* word : {"system", "popen", "spawn", "fork", "exec", "flock", "lockf"})
          maybe = maybe || line.find(word) != std::string::npos;
        if (!maybe) continue;  // the expressions below are slow in a sanitizer build
        line = std::regex_replace(line, string_literal, "\"\"");
        if (line.find("//") != std::string::npos) line = line.substr(0, line.find("//"));
        if (std::regex_search(line, raw_start) || (!is_self && std::regex_search(line, raw_lock)))
          offenders.push_back(file.path().lexically_relative(tests).string() + ":" + std::to_string(n) + ": " + line);
      }
    }
  }
  EXPECT_GT(sources, 50u);
  std::ostringstream list;
  for (const auto& o : offenders) list << "\n  " << o;
  EXPECT_TRUE(offenders.empty()) << "start helpers with HelperProcess and take turns with Turn:" << list.str();
}

}  // namespace
}  // namespace quillmar::test_support

// The port owner lookup over a proc tree: fake trees in a temporary folder for the cases, and the machine's own
// /proc for one real listener.
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/linux/platform.h"
#include "platform/process.h"
#include "support.h"

namespace quillmar::server {
namespace {

using namespace testing;

// One fake process. name becomes the file name of the exe link, each inode becomes an fd entry
// "socket:[N]" starting at fd 3, and ppid and state go into the stat line.
struct FakeProc {
  std::string name;        // executable file name ("" for no exe link)
  std::vector<int> inodes;  // sockets it holds
  std::uint32_t ppid = 1;
  char state = 'S';
};

// One row of net/tcp or net/tcp6. The state uses the kernel's codes ("0A" is listening, "01" is
// established), and local is the address in the kernel's hex form.
struct Socket {
  int inode;
  std::uint16_t port;
  const char* state = "0A";
  bool v6 = false;
  const char* local = nullptr;  // the address as the kernel prints it; by default the loopback one
};

// Writes /proc-shaped files: net/tcp, net/tcp6, <pid>/{exe,fd/*,stat}.
void build_proc(const fs::path& root, const std::vector<Socket>& sockets,
                const std::vector<std::pair<std::uint32_t, FakeProc>>& procs) {
  // The header row is written as the kernel prints it, so the reader has to skip it.
  std::string tcp = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  std::string tcp6 = tcp;
  int slot = 0;
  for (const auto& s : sockets) {
    char line[256];
    const char* local = s.local ? s.local : s.v6 ? "00000000000000000000000001000000" : "0100007F";
    // The port is written as four upper-case hex digits: 17493 becomes "4455". The inode goes into
    // the inode column after the uid and timeout.
    std::snprintf(line, sizeof line, "%4d: %s:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000  1000 0 %d 1 0000000000000000 100 0 0 10 0\n",
                  slot++, local, s.port, s.state, s.inode);
    (s.v6 ? tcp6 : tcp) += line;
  }
  write_file(root / "net" / "tcp", tcp);
  write_file(root / "net" / "tcp6", tcp6);
  for (const auto& [pid, p] : procs) {
    fs::path dir = root / std::to_string(pid);
    fs::create_directories(dir / "fd");
    // An empty name leaves no exe link, like a process whose executable cannot be read.
    if (!p.name.empty()) fs::create_symlink("/usr/lib/app/" + p.name, dir / "exe");
    int fd = 3;
    // fd 0 points at /dev/null, a non-socket entry the scan has to pass over.
    fs::create_symlink("/dev/null", dir / "fd" / "0");
    for (int inode : p.inodes) fs::create_symlink("socket:[" + std::to_string(inode) + "]", dir / "fd" / std::to_string(fd++));
    // The command name in parentheses contains a space, so state and ppid have to be read after
    // the closing parenthesis.
    write_file(dir / "stat", std::to_string(pid) + " (my prog) " + p.state + " " + std::to_string(p.ppid) + " 1 1 0 -1\n");
  }
}

// Together the cases show how a listener counts as ours. The executable name matches regardless of
// case, and names such as "quillmar-a" count as well, so the match is not on one exact file name.
// A " (deleted)" suffix still matches. Only listening rows on port 17493 count, in IPv4 or IPv6.
// With two matching owners, the one owning the first row wins (inode 222 is listed first, so pid
// 20). A missing exe link or a socket no process holds gives nullopt.
TEST(PortOwner, FindsOurServerAmongTheListeners) {
  struct Case {
    const char* what;
    std::vector<Socket> sockets;
    std::vector<std::pair<std::uint32_t, FakeProc>> procs;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"our server listens", {{111, 17493}}, {{42, {"quillmar-server", {111}}}}, 42},
      {"the GPU build, name in capitals", {{111, 17493}}, {{42, {"QUILLMAR-SERVER-CUDA", {111}}}}, 42},
      {"a foreign program", {{111, 17493}}, {{42, {"python3", {111}}}}, std::nullopt},
      {"foreign first, ours second", {{111, 17493}, {222, 17493}},
       {{10, {"python3", {111}}}, {20, {"quillmar-server", {222}}}}, 20},
      {"two of ours: the first socket's owner", {{222, 17493}, {111, 17493}},
       {{10, {"quillmar-a", {111}}}, {20, {"quillmar-b", {222}}}}, 20},
      {"connection, not a listener", {{111, 17493, "01"}}, {{42, {"quillmar-server", {111}}}}, std::nullopt},
      {"listener on another port", {{111, 17494}}, {{42, {"quillmar-server", {111}}}}, std::nullopt},
      {"IPv6 listener", {{111, 17493, "0A", true}}, {{42, {"quillmar-server", {111}}}}, 42},
      {"replaced executable", {{111, 17493}}, {{42, {"quillmar-server (deleted)", {111}}}}, 42},
      {"executable unreadable", {{111, 17493}}, {{42, {"", {111}}}}, std::nullopt},
      {"socket held by no process", {{111, 17493}}, {{42, {"quillmar-server", {999}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    build_proc(dir.path, c.sockets, c.procs);
    // The table reads the given folder in place of /proc.
    auto table = platform::linux_impl::make_proc_process_table(dir.path);
    EXPECT_EQ(is_port_owned_by_server(*table, 17493), c.expected) << c.what;
  }
}

TEST(PortOwner, ListsEachListeningProcessOnce) {
  TempDir dir;
  // One process holding the socket on two descriptors, a forked child sharing it.
  build_proc(dir.path, {{111, 8000}}, {{5, {"quillmar-server", {111, 111}}}, {6, {"quillmar-server", {111}, 5}}});
  auto table = platform::linux_impl::make_proc_process_table(dir.path);
  EXPECT_EQ(table->listening_pids(8000), (std::vector<std::uint32_t>{5, 6}));
}

TEST(PortOwner, WhereAProcessListens) {
  TempDir dir;
  build_proc(dir.path,
             {{111, 17493, "0A", false, "0100007F"},
              {112, 17493, "0A", false, "00000000"},
              {113, 17493, "0A", true, "00000000000000000000000001000000"},
              {114, 17493, "0A", true, "00000000000000000000000000000000"},
              {115, 17493, "0A", true, "0000000000000000FFFF00000100007F"},
              {116, 17494, "0A", false, "0100A8C0"},
              {117, 17493, "01", false, "00000000"},
              {118, 17493, "0A", false, "0100A8C0"}},
             {{10, {"quillmar-server", {111}}},
              {11, {"quillmar-server", {112}}},
              {12, {"quillmar-server", {113, 114}}},
              {13, {"quillmar-server", {115, 116}}},
              {14, {"quillmar-server", {117}}},
              {15, {"quillmar-server", {118}}}});
  auto table = platform::linux_impl::make_proc_process_table(dir.path);
  struct Case {
    const char* what;
    std::uint32_t pid;
    std::vector<std::string> addresses;
    bool beyond_loopback;
  } cases[] = {
      {"loopback", 10, {"127.0.0.1"}, false},
      {"every IPv4 interface", 11, {"0.0.0.0"}, true},
      {"IPv6 loopback and every interface", 12, {"::1", "::"}, true},
      {"IPv4 loopback mapped into IPv6", 13, {"::ffff:127.0.0.1"}, false},
      {"a connection, no listener", 14, {}, false},
      {"one address of the local network", 15, {"192.168.0.1"}, true},
      {"no such process", 99, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Addresses follow row order within a process: inode 113 comes before 114, so "::1" comes
    // before "::".
    auto addresses = table->listening_addresses(c.pid, 17493);
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(reachable_beyond_loopback(addresses), c.beyond_loopback);
  }
}

// A missing root gives empty results and no live process, not an error.
TEST(PortOwner, MissingProcRootFindsNothing) {
  auto table = platform::linux_impl::make_proc_process_table("/nonexistent-proc-root");
  EXPECT_TRUE(table->listening_pids(17493).empty());
  EXPECT_FALSE(table->is_alive(1));
}

// Tree: 10 has children 11 and 14 (a zombie), and 11 has child 12. The expected {11, 14, 12} lists
// all children before grandchildren, and the zombie is still a descendant even though is_alive is
// false for it.
TEST(ProcessTree, DescendantsAndLiveness) {
  TempDir dir;
  build_proc(dir.path, {},
             {{10, {"quillmar-server", {}, 1}},
              {11, {"worker", {}, 10}},
              {12, {"helper", {}, 11}},
              {13, {"other", {}, 1}},
              {14, {"dead", {}, 10, 'Z'}}});
  auto table = platform::linux_impl::make_proc_process_table(dir.path);
  EXPECT_EQ(table->descendants(10), (std::vector<std::uint32_t>{11, 14, 12}));
  EXPECT_TRUE(table->descendants(13).empty());
  EXPECT_TRUE(table->is_alive(11));
  EXPECT_FALSE(table->is_alive(14));  // a zombie has ended
  EXPECT_FALSE(table->is_alive(99));
}

// Uses the real /proc. Waiting for the helper's "listening" line ensures its socket exists before
// the table is read.
TEST(PortOwner, RealProcFindsAListeningSidecarAndNotThisProcess) {
  TempDir dir;
  auto port = fakes::free_loopback_port();
  write_file(dir.path / "script", "listen " + std::to_string(port) + "\nout listening\nhang\n");
  auto spawned = platform::linux_impl::spawn_process({helper_binary(), {"--data-dir", dir.path.string()}, {}, {}});
  ASSERT_TRUE(spawned) << spawned.message();
  auto first = spawned->events->recv_for(20s);
  ASSERT_TRUE(first && first->data == "listening");

  auto table = platform::linux_impl::make_proc_process_table();
  EXPECT_EQ(is_port_owned_by_server(*table, port), spawned->child->pid());
  EXPECT_EQ(table->listening_addresses(spawned->child->pid(), port), std::vector<std::string>{"127.0.0.1"});

  // This test program listens too, but its name is not the product's.
  httplib::Server http;
  int own_port = http.bind_to_any_port("127.0.0.1");
  ASSERT_GT(own_port, 0);
  auto listeners = table->listening_pids(static_cast<std::uint16_t>(own_port));
  // The test process is found as the listener by its pid but is not taken as the owner, because
  // its executable name does not match.
  EXPECT_EQ(listeners, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())}));
  EXPECT_EQ(is_port_owned_by_server(*table, static_cast<std::uint16_t>(own_port)), std::nullopt);

  // Ends the helper's process group with a one-second grace and waits, so no helper outlives the
  // test.
  spawned->child->end_process_group(1s);
  EXPECT_TRUE(spawned->child->wait_for_exit(20s));
}

// The helper ignores SIGTERM and forks a grandchild. end_process_tree with a 300 ms grace has to
// kill the helper with SIGKILL and end the grandchild as well.
TEST(ProcessTree, EndsTheTreeAndKillsWhatIgnoresTerm) {
  TempDir dir;
  write_file(dir.path / "script", "ignore-term\nspawn-child\nout ready\nhang\n");
  auto spawned = platform::linux_impl::spawn_process({helper_binary(), {"--data-dir", dir.path.string()}, {}, {}});
  ASSERT_TRUE(spawned) << spawned.message();
  auto first = spawned->events->recv_for(20s);
  ASSERT_TRUE(first && first->data == "ready");
  auto grandchild = static_cast<std::uint32_t>(std::stoul(read_file(dir.path / "grandchild-pid")));
  ASSERT_TRUE(process_alive(grandchild));

  auto table = platform::linux_impl::make_proc_process_table();
  end_process_tree(*table, spawned->child->pid(), 300ms);
  EXPECT_TRUE(spawned->child->wait_for_exit(20s));
  // An exit by signal is reported as 128 plus the signal number, 137 for SIGKILL.
  EXPECT_EQ(spawned->child->exit_code(), 128 + SIGKILL);  // it ignored SIGTERM
  EXPECT_TRUE(wait_until_dead(grandchild));
}

}  // namespace
}  // namespace quillmar::server

#include "platform/process_table.h"
#include "platform/linux/platform.h"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace quillmar::platform {

namespace fs = std::filesystem;

namespace {

bool parse_u32(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// A local address of a /proc/net/tcp-style table as text: the kernel prints each 32-bit word of the address in
// the machine's own byte order, as hex.
std::string address_text(const std::string& hex) {
  unsigned char bytes[16] = {};
  const std::size_t words = hex.size() / 8;
  if ((words != 1 && words != 4) || hex.size() % 8 != 0) return {};
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word = 0;
    auto [p, ec] = std::from_chars(hex.data() + w * 8, hex.data() + w * 8 + 8, word, 16);
    if (ec != std::errc() || p != hex.data() + w * 8 + 8) return {};
    std::memcpy(bytes + w * 4, &word, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, text, sizeof text)) return {};
  return text;
}

struct Listener {
  std::string inode;
  std::string address;
};

// The listening sockets on `port` in one /proc/net/tcp-style table.
void listeners_on(const fs::path& table, std::uint16_t port, std::vector<Listener>& out) {
  std::ifstream in(table);
  if (!in) return;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;  // TCP_LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long local_port = 0;
    try {
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (local_port != port || inode == "0") continue;
    out.push_back({inode, address_text(local.substr(0, colon))});
  }
}

std::optional<std::string> read_link(const fs::path& link) {
  std::error_code ec;
  auto target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// The numeric entries of the proc root, ascending.
std::vector<std::uint32_t> all_pids(const fs::path& root) {
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::uint32_t pid = 0;
    if (parse_u32(it->path().filename().string(), pid)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// State letter and parent id from /proc/<pid>/stat; the command name in parentheses may hold blanks and ')'.
bool read_stat(const fs::path& root, std::uint32_t pid, char& state, std::uint32_t& ppid) {
  std::ifstream in(root / std::to_string(pid) / "stat");
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string st;
  long parent = 0;
  if (!(rest >> st >> parent) || st.empty()) return false;
  state = st[0];
  ppid = parent < 0 ? 0 : static_cast<std::uint32_t>(parent);
  return true;
}

class ProcProcessTable final : public ProcessTable {
 public:
  explicit ProcProcessTable(fs::path root) : root_(std::move(root)) {}

  std::vector<std::uint32_t> listening_pids(std::uint16_t port) override {
    auto sockets = listeners(port);
    if (sockets.empty()) return {};

    std::map<std::string, std::vector<std::uint32_t>> owners;  // "socket:[inode]" -> pids
    for (const auto& s : sockets) owners.emplace(link_of(s), std::vector<std::uint32_t>{});
    for (auto pid : all_pids(root_)) {
      std::error_code ec;
      for (fs::directory_iterator it(root_ / std::to_string(pid) / "fd", ec), end; !ec && it != end;
           it.increment(ec)) {
        auto target = read_link(it->path());
        if (!target) continue;
        auto found = owners.find(*target);
        if (found != owners.end() && (found->second.empty() || found->second.back() != pid))
          found->second.push_back(pid);
      }
    }

    std::vector<std::uint32_t> pids;
    std::set<std::uint32_t> seen;
    for (const auto& s : sockets)
      for (auto pid : owners[link_of(s)])
        if (seen.insert(pid).second) pids.push_back(pid);
    return pids;
  }

  std::vector<std::string> listening_addresses(std::uint32_t pid, std::uint16_t port) override {
    auto sockets = listeners(port);
    if (sockets.empty()) return {};
    std::set<std::string> held;
    std::error_code ec;
    for (fs::directory_iterator it(root_ / std::to_string(pid) / "fd", ec), end; !ec && it != end; it.increment(ec))
      if (auto target = read_link(it->path())) held.insert(*target);
    std::vector<std::string> out;
    for (const auto& s : sockets)
      if (held.count(link_of(s)) && !s.address.empty()) out.push_back(s.address);
    return out;
  }

  std::optional<std::string> executable_name(std::uint32_t pid) override {
    auto target = read_link(root_ / std::to_string(pid) / "exe");
    if (!target || target->empty()) return std::nullopt;
    std::string path = *target;
    // The kernel marks a replaced or removed executable; the name is still the program's.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      path.resize(path.size() - kDeleted.size());
    auto name = fs::path(path).filename().string();
    if (name.empty()) return std::nullopt;
    return name;
  }

  std::vector<std::uint32_t> descendants(std::uint32_t pid) override {
    std::multimap<std::uint32_t, std::uint32_t> children;  // parent -> child
    for (auto p : all_pids(root_)) {
      char state = 0;
      std::uint32_t parent = 0;
      if (read_stat(root_, p, state, parent)) children.emplace(parent, p);
    }
    std::vector<std::uint32_t> out;
    std::set<std::uint32_t> seen{pid};
    std::vector<std::uint32_t> frontier{pid};
    while (!frontier.empty()) {
      std::vector<std::uint32_t> next;
      for (auto parent : frontier) {
        auto [lo, hi] = children.equal_range(parent);
        for (auto it = lo; it != hi; ++it)
          if (seen.insert(it->second).second) {
            out.push_back(it->second);
            next.push_back(it->second);
          }
      }
      frontier = std::move(next);
    }
    return out;
  }

  bool is_alive(std::uint32_t pid) override {
    char state = 0;
    std::uint32_t parent = 0;
    if (!read_stat(root_, pid, state, parent)) return false;
    return state != 'Z' && state != 'X';
  }

  bool send_signal(std::uint32_t pid, int signal) override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), signal) == 0;
  }

 private:
  std::vector<Listener> listeners(std::uint16_t port) const {
    std::vector<Listener> out;
    listeners_on(root_ / "net" / "tcp", port, out);
    listeners_on(root_ / "net" / "tcp6", port, out);
    return out;
  }
  static std::string link_of(const Listener& s) { return "socket:[" + s.inode + "]"; }

  fs::path root_;
};

}  // namespace

namespace linux_impl {
std::shared_ptr<ProcessTable> make_proc_process_table(fs::path proc_root) {
  return std::make_shared<ProcProcessTable>(std::move(proc_root));
}
}  // namespace linux_impl

}  // namespace quillmar::platform

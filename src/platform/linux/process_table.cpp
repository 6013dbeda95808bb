#include "platform/process_table.h"
#include "platform/linux/platform.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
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

// The socket inodes of the listening sockets on `port` in one /proc/net/tcp-style table.
void listening_inodes(const fs::path& table, std::uint16_t port, std::vector<std::string>& out) {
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
    out.push_back(inode);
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
    std::vector<std::string> inodes;
    listening_inodes(root_ / "net" / "tcp", port, inodes);
    listening_inodes(root_ / "net" / "tcp6", port, inodes);
    if (inodes.empty()) return {};

    std::map<std::string, std::vector<std::uint32_t>> owners;  // "socket:[inode]" -> pids
    for (const auto& inode : inodes) owners.emplace("socket:[" + inode + "]", std::vector<std::uint32_t>{});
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
    for (const auto& inode : inodes)
      for (auto pid : owners["socket:[" + inode + "]"])
        if (seen.insert(pid).second) pids.push_back(pid);
    return pids;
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
  fs::path root_;
};

}  // namespace

namespace linux_impl {
std::shared_ptr<ProcessTable> make_proc_process_table(fs::path proc_root) {
  return std::make_shared<ProcProcessTable>(std::move(proc_root));
}
}  // namespace linux_impl

}  // namespace quillmar::platform

#pragma once
// Fixtures the updater's tests make for themselves: folders, packages, key pairs and releases.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/https_fetch.h"
#include "updater/minisign.h"
#include "updater/package.h"
#include "updater/updater.h"

namespace quillmar::updater::testing {
namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& content, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(p, perms);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below `dir` with its type, permissions and bytes: equal snapshots mean byte for byte unchanged.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), dir).generic_string();
    auto perms = std::to_string(static_cast<int>(e.symlink_status().permissions()));
    if (e.is_directory()) out[rel] = "dir " + perms;
    else out[rel] = "file " + perms + " " + read_file(e.path());
  }
  return out;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A folder laid out like an installed release of `version`.
inline void make_install(const fs::path& dir, const std::string& version) {
  write_file(dir / "quillmar", "#!/bin/sh\necho quillmar " + version + "\n", fs::perms(0755));
  write_file(dir / "quillmar-server", "server " + version, fs::perms(0755));
  write_file(dir / "quillmar-mcp", "mcp " + version, fs::perms(0755));
  write_file(dir / "share" / "notes.txt", "notes of " + version);
}

struct RawEntry {
  std::string name;
  unsigned type = AE_IFREG;
  std::string content;  // for a symlink: its target
};

// A tar.gz with exactly the given entries, for packages no honest release tool would make.
inline std::string raw_package(const std::vector<RawEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t len) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
        return static_cast<la_ssize_t>(len);
      },
      nullptr, nullptr);
  for (const auto& r : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, r.name.c_str());
    archive_entry_set_filetype(e, r.type);
    archive_entry_set_perm(e, 0755);
    if (r.type == AE_IFLNK) archive_entry_set_symlink(e, r.content.c_str());
    archive_entry_set_size(e, r.type == AE_IFREG ? static_cast<la_int64_t>(r.content.size()) : 0);
    archive_write_header(a, e);
    if (r.type == AE_IFREG) archive_write_data(a, r.content.data(), r.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string trusted_comment(const std::string& version) {
  return "timestamp:1765600000\tfile:quillmar-" + version + "-linux-x86_64.tar.gz\tversion:" + version;
}

// A signed release as the release tool makes it: the package, its manifest entry, served by a fake fetcher.
struct Release {
  std::string package;
  Update update;
};

inline Release make_release(const fs::path& scratch, const minisign::SecretKey& key, const std::string& version,
                            const std::string& url = "https://updates.test/quillmar.tar.gz") {
  fs::path src = scratch / ("release-" + version);
  fs::remove_all(src);
  make_install(src, version);
  Release r;
  r.package = pack_folder(src).value();
  r.update.version = version;
  r.update.url = url;
  r.update.signature = minisign::base64(minisign::sign(key, r.package, trusted_comment(version)));
  return r;
}

// Serves fixed answers by address, in chunks, and reports what it was asked.
class FakeFetcher : public https::Fetcher {
 public:
  std::map<std::string, https::Fetched> answers;
  std::vector<std::string> asked;
  std::size_t chunk = 1000;

  Result<https::Fetched> get(const std::string& url, std::size_t max_bytes,
                             const https::FetchCallbacks& cb) override {
    asked.push_back(url);
    auto it = answers.find(url);
    if (it == answers.end()) return Error{"Could not resolve host"};
    const auto& a = it->second;
    if (a.status != 200) return https::Fetched{a.status, ""};
    if (a.body.size() > max_bytes) return Error{"too big"};
    if (cb.on_start) cb.on_start(a.body.size());
    for (std::size_t off = 0; off < a.body.size(); off += chunk)
      if (cb.on_chunk) cb.on_chunk(std::min(chunk, a.body.size() - off));
    return a;
  }
};

}  // namespace quillmar::updater::testing

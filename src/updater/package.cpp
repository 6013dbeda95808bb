/*
 * Packs a folder into an in-memory gzip-compressed tar, and unpacks such a package into a
 * destination folder. Packing accepts only regular files and folders, sorts them and stores each
 * with its relative name, permissions masked to 0755 and its modification time. Unpacking refuses
 * names that leave the destination, links and special files, and stops past kMaxEntries entries or
 * kMaxUnpackedBytes of content. Both return an error text at the first failure.
 */
#include "updater/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace quillmar::updater {
namespace fs = std::filesystem;
namespace {

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Returning `len` tells libarchive the whole chunk was taken; every byte is appended to the string
// passed as client data.
int append(archive*, void* user, const void* buf, size_t len) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
  return static_cast<int>(len);
}
la_ssize_t append_sized(archive* a, void* user, const void* buf, size_t len) { return append(a, user, buf, len); }

// A name inside the package that stays inside the destination: relative, no "..", no empty parts.
std::optional<fs::path> safe_name(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  // A bare "." or a name that is only slashes maps to an empty path, which stands for the
  // destination itself. For example "./pkg/bin/" becomes "pkg/bin", while "/etc" and "a/../b" are
  // refused.
  if (name.empty() || name == ".") return fs::path();
  fs::path p(name);
  if (p.is_absolute()) return std::nullopt;
  for (const auto& part : p) {
    auto s = part.string();
    if (s.empty() || s == "." || s == "..") return std::nullopt;
  }
  return p;
}

}  // namespace

Result<std::string> pack_folder(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Symlinks are checked first and refused outright, so a link to a file or folder is never
    // followed into the package.
    if (it->is_symlink() || !(it->is_regular_file() || it->is_directory()))
      return Error{"only files and folders can be packed: " + it->path().string()};
    entries.push_back(it->path());
  }
  if (ec) return Error{"cannot read " + dir.string() + ": " + ec.message()};
  // Paths compare part by part, so a folder sorts before its contents ("a" before "a/b") and the
  // archive order does not depend on the directory listing.
  std::sort(entries.begin(), entries.end());

  std::string out;
  // Declared after `out`, so it is destroyed first; freeing the archive can still call the write
  // callback while `out` is alive.
  std::unique_ptr<archive, WriteCloser> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // A last block of 1 byte means the output is not padded to a full tar block.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open2(a.get(), &out, nullptr, append_sized, nullptr, nullptr) != ARCHIVE_OK)
    return Error{archive_error_string(a.get())};
  for (const auto& path : entries) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error{"cannot read " + path.string()};
    // Stored relative to `dir` with forward slashes: "/tmp/x/bin/app" packed from "/tmp/x" becomes
    // "bin/app".
    archive_entry_set_pathname(e.get(), fs::relative(path, dir).generic_string().c_str());
    bool is_dir = S_ISDIR(st.st_mode);
    archive_entry_set_filetype(e.get(), is_dir ? AE_IFDIR : AE_IFREG);
    // Only the 0755 bits are kept: 0664 becomes 0644, and 04755 becomes 0755 without the setuid
    // bit.
    archive_entry_set_perm(e.get(), st.st_mode & 0755);
    archive_entry_set_mtime(e.get(), st.st_mtime, 0);
    std::string content;
    if (!is_dir) {
      std::ifstream in(path, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // Reading to the end sets eof (and failbit), so only a stream that stopped before eof counts
      // as a read error.
      if (!in.good() && !in.eof()) return Error{"cannot read " + path.string()};
    }
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return Error{archive_error_string(a.get())};
    if (!content.empty() &&
        archive_write_data(a.get(), content.data(), content.size()) != static_cast<la_ssize_t>(content.size()))
      return Error{archive_error_string(a.get())};
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Error{archive_error_string(a.get())};
  return out;
}

Result<void> unpack_package(const std::string& bytes, const fs::path& dest) {
  std::unique_ptr<archive, ReadCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // The archive reads straight from `bytes`, which must stay alive until `a` is freed at the end
  // of this call.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Error{std::string("the package is not a gzip-compressed tar archive: ") + archive_error_string(a.get())};
  std::uint64_t total = 0;
  std::size_t count = 0;
  archive_entry* e = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Error{std::string("the package cannot be read: ") + archive_error_string(a.get())};
    if (++count > kMaxEntries) return Error{"the package holds too many files"};
    const char* raw_name = archive_entry_pathname(e);
    auto name = safe_name(raw_name ? raw_name : "");
    if (!name) return Error{std::string("the package holds a name outside its folder: ") + (raw_name ? raw_name : "")};
    auto type = archive_entry_filetype(e);
    // Hard links are refused even when typed as regular files; symbolic links and devices fail the
    // type check.
    if (archive_entry_hardlink(e) || (type != AE_IFREG && type != AE_IFDIR))
      return Error{std::string("the package holds a link or special file: ") + raw_name};
    fs::path target = dest / *name;
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return Error{"cannot create " + target.string() + ": " + ec.message()};
      continue;
    }
    // A folder entry with an empty name only creates the destination, but a file needs a name.
    if (name->empty()) return Error{"the package holds a file without a name"};
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error{"cannot create " + target.parent_path().string() + ": " + ec.message()};
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return Error{"cannot write " + target.string()};
    char buf[64 * 1024];
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return Error{std::string("the package cannot be read: ") + archive_error_string(a.get())};
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // The total spans all entries, and the check runs before each chunk is written, so nothing
      // beyond the limit reaches the disk.
      if (total > kMaxUnpackedBytes) return Error{"the package unpacks to more than 2 GiB"};
      out.write(buf, n);
    }
    out.close();
    if (!out) return Error{"cannot write " + target.string()};
    // The entry's mode is applied with the same 0755 mask used when packing.
    fs::permissions(target, static_cast<fs::perms>(archive_entry_perm(e) & 0755), ec);
  }
  return {};
}

}  // namespace quillmar::updater

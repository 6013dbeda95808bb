#include "named_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "disk_space.h"
#include "http_wire.h"

namespace qm {

namespace {

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `file` is one of `guarded` as they are on the disk right now. A guarded file that is not there (a
// journal between transactions) is no file the named one can be.
bool is_guarded_file(const struct stat& file, const std::vector<std::filesystem::path>& guarded) {
  for (const auto& g : guarded) {
    struct stat st {};
    if (::stat(g.c_str(), &st) == 0 && same_inode(st, file)) return true;
  }
  return false;
}

// A failure of the system on the path, answered as every one is; a missing file names the path, for the caller.
[[noreturn]] void named_path_failure(int error, const std::string& what, const std::string& path_text) {
  const FailureAnswer answer = errno_answer(error, what + " " + path_text);
  if (answer.status == 404) fail(404, "No file at " + path_text);
  if (answer.status != 500) fail(answer.status, answer.detail);
  throw std::system_error(error, std::generic_category(), what + " " + path_text);
}

std::string named_limit_text(std::uint64_t bytes) {
  if (bytes >= (1u << 30) && bytes % (1u << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  return std::to_string(bytes >> 20) + " MiB";
}

struct PathDescriptor {
  int fd = -1;
  ~PathDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

NamedFile::~NamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::filesystem::path> database_files(const std::filesystem::path& database) {
  if (database.empty()) return {};
  std::vector<std::filesystem::path> files = {database};
  for (const char* companion : {"-wal", "-shm", "-journal"}) files.emplace_back(database.string() + companion);
  return files;
}

NamedFile open_named_file(const std::string& path_text, const std::vector<std::filesystem::path>& guarded,
                          std::uint64_t max_size) {
  // The operating system reads a path up to its first NUL byte: a shorter path than the one given.
  if (path_text.find('\0') != std::string::npos) fail(400, "'path' must not contain a NUL byte");
  const std::filesystem::path path(path_text);
  if (!path.is_absolute())
    fail(400, "'path' must be an absolute path: the server does not share the caller's working folder");
  const std::string refusal = path_text + " is one of Quillmar's own database files, which the server never opens "
                                          "for a client";

  // Looked at before anything is opened: even a read-only descriptor of the database, closed at once, would drop
  // the server's locks on it (named_file.h).
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) named_path_failure(errno, "Cannot open", path_text);
  if (is_guarded_file(named, guarded)) fail(403, refusal);
  if (!S_ISREG(named.st_mode)) fail(400, path_text + " is not a regular file");

  // The path may point elsewhere by now. A path-only descriptor pins what it points to without opening the file
  // for reading (a pipe is not waited on), and its close releases no lock: that file is checked again on it, and
  // what is read is opened from it, never from the path.
  PathDescriptor pinned{::open(path.c_str(), O_PATH | O_CLOEXEC)};
  if (pinned.fd < 0) named_path_failure(errno, "Cannot open", path_text);
  struct stat opened {};
  if (::fstat(pinned.fd, &opened) != 0) named_path_failure(errno, "Cannot read", path_text);
  if (is_guarded_file(opened, guarded)) fail(403, refusal);
  if (!same_inode(opened, named) || !S_ISREG(opened.st_mode))
    fail(400, path_text + " was replaced while it was being opened; try again");
  // A file no folder holds is an open file of some process, reached through /proc: the server's own uploads in
  // progress among them, never the caller's to read.
  if (opened.st_nlink == 0) fail(400, path_text + " is a file no folder holds any more");
  if (static_cast<std::uint64_t>(opened.st_size) > max_size)
    fail(400, path_text + " is larger than " + named_limit_text(max_size));

  // Reopened through the pinned descriptor's own /proc entry: the same file, whatever its path names now. Without
  // blocking, though a regular file never blocks an open.
  const std::string pinned_path = "/proc/self/fd/" + std::to_string(pinned.fd);
  PathDescriptor readable{::open(pinned_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (readable.fd < 0) named_path_failure(errno, "Cannot open", path_text);
  struct stat reading {};
  if (::fstat(readable.fd, &reading) != 0) named_path_failure(errno, "Cannot read", path_text);
  if (!same_inode(reading, opened)) fail(400, path_text + " was replaced while it was being opened; try again");
  NamedFile file(readable.fd, static_cast<std::uint64_t>(reading.st_size));
  readable.fd = -1;
  return file;
}

}  // namespace qm

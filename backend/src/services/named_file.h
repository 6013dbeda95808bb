// The one way the server opens a file a client names by its path (an agent's audio file to transcribe): every
// caller goes through open_named_file, so none can open what this refuses.
//
// The server's own database files are never opened for a client, however they are named (directly, through a hard
// or symbolic link, a /proc path, "..", or one of the companion files). SQLite's locks are POSIX locks: they belong
// to the process and the file, and closing ANY descriptor of the file releases all of them. One open and close of
// the database by a tool call would leave the server's connections unlocked; the next outside reader that closes
// would then take the database for unused and checkpoint and delete the write-ahead log under the running server,
// losing what it had acknowledged. So the file is compared (device and inode) with the database's files before any
// descriptor that could be read from is opened: first by stat, then on a path-only (O_PATH) descriptor, whose close
// releases no lock, and only then is that very file reopened for reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm {

// A file opened for reading on a client's word, checked as open_named_file says; closed when it goes.
class NamedFile {
 public:
  NamedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~NamedFile();
  NamedFile(NamedFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  NamedFile& operator=(NamedFile&&) = delete;
  NamedFile(const NamedFile&) = delete;
  NamedFile& operator=(const NamedFile&) = delete;

  // A regular file, open for reading at offset 0; the caller reads through it (never through the path again).
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The files no client may have opened: the database and the companions SQLite keeps beside it (-wal, -shm,
// -journal), looked up anew at each call, since SQLite makes the companions again as it goes.
std::vector<std::filesystem::path> database_files(const std::filesystem::path& database);

// Opens `path_text` for reading, or throws HttpError: 400 for a path that is not absolute, holds a NUL byte, is
// not a regular file, is larger than `max_size`, names a file no folder holds any more (an open file of some
// process, reached through /proc) or was swapped while it was being opened; 403 for one of `guarded` (device and
// inode compared, links followed); a failure of the system as the shared errno mapping says (disk_space.h): 404 for
// a missing file, else a std::system_error, the server's own failure.
NamedFile open_named_file(const std::string& path_text, const std::vector<std::filesystem::path>& guarded,
                          std::uint64_t max_size);

}  // namespace qm

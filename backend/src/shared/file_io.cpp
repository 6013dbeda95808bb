#include "file_io.h"
#include "disk_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace qm {

namespace fs = std::filesystem;

namespace {

// Each failure keeps its errno, so that a full disk is told from a missing descriptor or a broken device
// (disk_space.h).
[[noreturn]] void failed(int error, const std::string& what, const fs::path& file) {
  throw std::system_error(error, std::generic_category(), what + " " + file.filename().string());
}

// A write's failure is the server's to store (disk_space.h): its missing folder is no missing file.
[[noreturn]] void store_failed(int error, const fs::path& file) {
  throw StoreFailed(error, "cannot write " + file.filename().string());
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void write_file_atomic(const fs::path& file, const std::string& bytes) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  static std::atomic<unsigned> counter{0};
  auto tmp = file;
  tmp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto give_up = [&](int error) {
    std::error_code ec;
    fs::remove(tmp, ec);
    store_failed(error, file);
  };
  {
    Descriptor out;
    out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) store_failed(errno, file);
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) give_up(n == 0 ? ENOSPC : errno);
      done += static_cast<size_t>(n);
    }
    // On disk before its name is: a record committed next never names a file a crash could leave short.
    if (::fsync(out.fd) != 0) give_up(errno);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) give_up(errno);
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) give_up(ec.value());
  if (Descriptor dir{::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      dir.fd >= 0)
    ::fsync(dir.fd);
}

std::string read_file(const fs::path& file) {
  Descriptor in;
  in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) failed(errno, "cannot read", file);
  std::string out;
  char block[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed(errno, "cannot read", file);
    if (n == 0) return out;
    out.append(block, static_cast<size_t>(n));
  }
}

}  // namespace qm

#include "file_io.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "disk_space.h"

namespace qm {

namespace fs = std::filesystem;

void write_file_atomic(const fs::path& file, const std::string& bytes) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  static std::atomic<unsigned> counter{0};
  auto tmp = file;
  tmp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    errno = 0;
    out.flush();
    if (!out) {
      const int error = errno;
      std::error_code ec;
      fs::remove(tmp, ec);
      if (disk_full_errno(error))
        throw std::system_error(error, std::generic_category(), "cannot write " + file.filename().string());
      throw std::runtime_error("cannot write " + file.filename().string());
    }
  }
  fs::rename(tmp, file);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.filename().string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qm

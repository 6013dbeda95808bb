#include "disk_space.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qm {

const char* const kDiskFullText = "Not enough disk space to store this: free some space and try again";
const char* const kFileNotFoundText = "File not found";

bool disk_full_errno(int error) { return error == ENOSPC || error == EDQUOT; }

namespace {

// The errno a system error carries (filesystem errors included), or 0 for any other exception.
int errno_of(const std::exception& e) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_code& code = system->code();
    if (code.category() == std::generic_category() || code.category() == std::system_category()) return code.value();
  }
  return 0;
}

int errno_status(int error) {
  if (disk_full_errno(error)) return kDiskFullStatus;
  if (error == ENOENT || error == ENOTDIR) return 404;
  return 500;
}

}  // namespace

bool disk_full(const std::exception& e) {
  return dynamic_cast<const DiskFull*>(&e) != nullptr || disk_full_errno(errno_of(e));
}

FailureAnswer errno_answer(int error, const std::string& cause) {
  switch (const int status = errno_status(error)) {
    case kDiskFullStatus: return {status, kDiskFullText};
    case 404: return {status, kFileNotFoundText};
    default: return {status, cause + ": " + std::strerror(error)};
  }
}

FailureAnswer failure_answer(const std::exception& e) {
  if (disk_full(e)) return {kDiskFullStatus, kDiskFullText};
  const int status = errno_status(errno_of(e));
  if (status == 404) return {status, kFileNotFoundText};
  return {500, std::string("Internal error: ") + e.what()};
}

std::string failure_text(const std::exception& e) { return disk_full(e) ? kDiskFullText : e.what(); }

}  // namespace qm

/*
 * Maps exceptions and errno values to the status and text a failure is answered with. errno_of
 * takes the errno from a std::system_error of the generic or system category. errno_status turns
 * it into 507 for a full disk, 404 for a missing path (only when not storing), else 500.
 * errno_answer and failure_answer pair that status with a fixed text or one naming the cause;
 * failure_text gives the text alone.
 */
#include "disk_space.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qm {

const char* const kDiskFullText = "Not enough disk space to store this: free some space and try again";
const char* const kFileNotFoundText = "File not found";
const char* const kStorageBusyText =
    "Quillmar's database was kept busy by another program for too long to save this; close that program (or wait "
    "for it to finish) and try again";

bool disk_full_errno(int error) { return error == ENOSPC || error == EDQUOT; }

StoreFailed::StoreFailed(int error, const std::string& what)
    : std::system_error(error, std::generic_category(), what) {}
StoreFailed::~StoreFailed() = default;

namespace {

// The errno a system error carries (filesystem errors included), or 0 for any other exception.
int errno_of(const std::exception& e) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_code& code = system->code();
    // Error codes of any other category give 0, which ends up as 500.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) return code.value();
  }
  return 0;
}

int errno_status(int error, bool storing) {
  if (disk_full_errno(error)) return kDiskFullStatus;
  if (!storing && (error == ENOENT || error == ENOTDIR)) return 404;
  return 500;
}

}  // namespace

bool disk_full(const std::exception& e) {
  // A DiskFull mixin counts even when the exception carries no errno.
  return dynamic_cast<const DiskFull*>(&e) != nullptr || disk_full_errno(errno_of(e));
}

FailureAnswer errno_answer(int error, const std::string& cause, bool storing) {
  switch (const int status = errno_status(error, storing)) {
    case kDiskFullStatus: return {status, kDiskFullText};
    case 404: return {status, kFileNotFoundText};
    default: return {status, cause + ": " + std::strerror(error)};
  }
}

FailureAnswer failure_answer(const std::exception& e) {
  if (disk_full(e)) return {kDiskFullStatus, kDiskFullText};
  // A StoreFailed is treated as a write, so its ENOENT or ENOTDIR becomes 500 rather than 404.
  const int status = errno_status(errno_of(e), dynamic_cast<const StoreFailed*>(&e) != nullptr);
  if (status == 404) return {status, kFileNotFoundText};
  return {500, std::string("Internal error: ") + e.what()};
}

std::string failure_text(const std::exception& e) {
  if (disk_full(e)) return kDiskFullText;
  // Checked after disk-full, so a full disk keeps its own text.
  if (dynamic_cast<const StorageBusy*>(&e)) return kStorageBusyText;
  return e.what();
}

}  // namespace qm

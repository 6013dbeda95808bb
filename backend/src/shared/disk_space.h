// Writes that failed because the disk (or the user's quota) is full. Whichever layer failed (the database, an
// audio file, any other file), the request is answered 507 with one text: the client's request was fine, and it
// can be sent again once there is room.
#pragma once

#include <exception>
#include <string>

namespace qm {

constexpr int kDiskFullStatus = 507;
extern const char* const kDiskFullText;

// ENOSPC or EDQUOT.
bool disk_full_errno(int error);

// Mixed into the errors of the storage and file layers that a full disk caused.
struct DiskFull {
  virtual ~DiskFull() = default;
};

// Whether `e` is a write failure for want of disk space: a DiskFull, or a system error (filesystem errors
// included) of ENOSPC or EDQUOT.
bool disk_full(const std::exception& e);

}  // namespace qm

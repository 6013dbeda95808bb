#include "disk_space.h"

#include <cerrno>
#include <system_error>

namespace qm {

const char* const kDiskFullText = "Not enough disk space to store this: free some space and try again";

bool disk_full_errno(int error) { return error == ENOSPC || error == EDQUOT; }

bool disk_full(const std::exception& e) {
  if (dynamic_cast<const DiskFull*>(&e)) return true;
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_code& code = system->code();
    return (code.category() == std::generic_category() || code.category() == std::system_category()) &&
           disk_full_errno(code.value());
  }
  return false;
}

}  // namespace qm

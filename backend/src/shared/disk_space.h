// What a failure of the system (not of the request) is answered with. Writes that failed because the disk (or the
// user's quota) is full, whichever layer failed (the database, an audio file, any other file), are answered 507
// with one text: the client's request was fine, and it can be sent again once there is room. A file that is not
// there is 404. Anything else (no descriptor left, an I/O error, no memory) is the server's own failure: 500 with
// its cause, never a status that blames the request or the file (400) or says the file is missing (404).
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace qm {

constexpr int kDiskFullStatus = 507;
extern const char* const kDiskFullText;
extern const char* const kFileNotFoundText;

// ENOSPC or EDQUOT.
bool disk_full_errno(int error);

// Mixed into the errors of the storage and file layers that a full disk caused.
struct DiskFull {
  virtual ~DiskFull() = default;
};

// Mixed into the storage layer's errors for a lock another program held past the busy timeout.
struct StorageBusy {
  virtual ~StorageBusy() = default;
};
extern const char* const kStorageBusyText;

// A failure to store what the server keeps (a file written, an upload or a request body kept), with its errno. A
// folder that went missing under a write (ENOENT, ENOTDIR) is the server's own failure, not a missing file: a
// client told 404 would take what it sent for gone and stop sending it.
struct StoreFailed : std::system_error {
  StoreFailed(int error, const std::string& what);
  ~StoreFailed() override;
};

// Whether `e` is a write failure for want of disk space: a DiskFull, or a system error (filesystem errors
// included) of ENOSPC or EDQUOT.
bool disk_full(const std::exception& e);

struct FailureAnswer {
  int status;
  std::string detail;
};

// The one mapping from a system error to its answer, for every route, file and archive reader: 507 and the
// disk-full text for ENOSPC and EDQUOT, 404 for ENOENT and ENOTDIR when reading, else 500 with "`cause`: <the
// system's words>". `storing`: the error met a write of the server's (see StoreFailed), never 404.
FailureAnswer errno_answer(int error, const std::string& cause, bool storing = false);
// The same for a failure thrown by a handler: a system error (or DiskFull) as errno_answer says, a StoreFailed as a
// write's, anything else 500 with "Internal error: " and what it says.
FailureAnswer failure_answer(const std::exception& e);
// How a failure is told where no status goes with it (a generation's stored failure, an agent's tool error): the
// disk-full text for a full disk, a sentence for a database another program kept locked, else what the failure
// says.
std::string failure_text(const std::exception& e);

}  // namespace qm

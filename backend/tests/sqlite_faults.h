// Faults of the disk under SQLite, for tests at the storage API: a file system shim (VFS) that passes everything
// to the real one but can refuse writes to the write-ahead log as a full disk would, which is where a commit in WAL
// mode first needs room; and a plain second connection, to see the file as any other reader or writer would.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qmtest {

// While installed, the default file system of every connection opened. `refuse_log_writes` makes each write to a
// write-ahead log fail with SQLITE_FULL until it is cleared.
class LogWriteFaults {
 public:
  LogWriteFaults() {
    real_ = sqlite3_vfs_find(nullptr);
    if (!real_) throw std::runtime_error("no SQLite file system to wrap");
    vfs_ = *real_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "qmtest-log-faults";
    vfs_.pNext = nullptr;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    methods_ = {};
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) {
      int rc = real(f)->pMethods->xClose(real(f));
      f->pMethods = nullptr;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
      return real(f)->pMethods->xRead(real(f), p, n, at);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
      auto* file = reinterpret_cast<File*>(f);
      if (file->log && file->owner->refuse_log_writes.load()) return SQLITE_FULL;
      return real(f)->pMethods->xWrite(real(f), p, n, at);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return real(f)->pMethods->xTruncate(real(f), size);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real(f)->pMethods->xFileSize(real(f), size);
    };
    methods_.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
    methods_.xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
      return real(f)->pMethods->xFetch(real(f), at, n, out);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), at, p);
    };
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("cannot install the SQLite shim");
  }
  ~LogWriteFaults() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  LogWriteFaults(const LogWriteFaults&) = delete;
  LogWriteFaults& operator=(const LogWriteFaults&) = delete;

  std::atomic<bool> refuse_log_writes{false};

 private:
  struct File {
    sqlite3_file base;
    LogWriteFaults* owner;
    bool log;
  };
  // The real file lies right after ours, in the room szOsFile asked for.
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<LogWriteFaults*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->owner = self;
    file->log = (flags & SQLITE_OPEN_WAL) != 0;
    real(f)->pMethods = nullptr;
    int rc = self->real_->xOpen(self->real_, name, real(f), flags, out_flags);
    f->pMethods = real(f)->pMethods ? &self->methods_ : nullptr;
    return rc;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
};

// The default file system, but for the names of files, which it takes as they are given: SQLite otherwise
// resolves symbolic links in a name, and a file of another mount namespace, reached through /proc/<pid>/root,
// would become the file of the same name in this one.
inline const char* verbatim_names_vfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* real = sqlite3_vfs_find("unix");
    sqlite3_vfs copy = *real;
    copy.zName = "qmtest-verbatim-names";
    copy.pNext = nullptr;
    copy.pAppData = real;
    copy.xOpen = [](sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out) {
      auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
      return r->xOpen(r, name, f, flags, out);
    };
    copy.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
      sqlite3_snprintf(size, out, "%s", name);
      return SQLITE_OK;
    };
    return copy;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? vfs.zName : nullptr;
}

// A connection of its own to a database file, as another program would open it. The file's name must be absolute
// when it is taken verbatim.
class OtherConnection {
 public:
  explicit OtherConnection(const std::filesystem::path& file, int busy_ms = 0, const char* vfs = nullptr) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, vfs) != SQLITE_OK) {
      std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + file.string() + ": " + why);
    }
    sqlite3_busy_timeout(db_, busy_ms);
  }
  ~OtherConnection() { sqlite3_close(db_); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  // The result code of the statements.
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // The first column of the first row, as text; empty when there is none.
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      if (const unsigned char* text = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(text);
    sqlite3_finalize(st);
    return out;
  }
  // Whether this connection could take the write lock at once: nobody else holds a write transaction open.
  bool can_write_now() {
    if (exec("BEGIN IMMEDIATE") != SQLITE_OK) return false;
    exec("ROLLBACK");
    return true;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace qmtest

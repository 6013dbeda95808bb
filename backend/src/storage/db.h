// SQLite storage shared by every area. Only parameterised statements; each area owns its schema through
// numbered migrations recorded in schema_versions(area, version).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "disk_space.h"

struct sqlite3;

namespace qm {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A write refused for want of disk space (see disk_space.h).
struct DbFull : DbError, DiskFull {
  using DbError::DbError;
};
// A statement that met another connection's lock past the busy timeout: a passing condition, which a caller that
// can wait (a generation made in the background) tries again (see disk_space.h).
struct DbBusy : DbError, StorageBusy {
  using DbError::DbError;
};

// A bound statement parameter. Converts implicitly from the usual C++ values; an empty optional binds NULL.
class DbValue {
 public:
  using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
  DbValue() : v_(nullptr) {}
  DbValue(std::nullptr_t) : v_(nullptr) {}
  DbValue(int v) : v_(static_cast<std::int64_t>(v)) {}
  DbValue(long v) : v_(static_cast<std::int64_t>(v)) {}
  DbValue(long long v) : v_(static_cast<std::int64_t>(v)) {}
  DbValue(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
  DbValue(unsigned long v) : v_(static_cast<std::int64_t>(v)) {}
  DbValue(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
  DbValue(double v) : v_(v) {}
  DbValue(const char* v) : v_(std::string(v)) {}
  DbValue(std::string v) : v_(std::move(v)) {}
  DbValue(std::string_view v) : v_(std::string(v)) {}
  // A JSON scalar as stored by query(): null, integer, float, boolean (0/1) or string; anything else as JSON text.
  DbValue(const nlohmann::json& v) : v_(nullptr) {
    if (v.is_null()) return;
    if (v.is_boolean()) v_ = static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer()) v_ = v.get<std::int64_t>();
    else if (v.is_number()) v_ = v.get<double>();
    else if (v.is_string()) v_ = v.get<std::string>();
    else v_ = v.dump();
  }
  template <typename T>
  DbValue(const std::optional<T>& v) : v_(nullptr) {
    if (v) *this = DbValue(*v);
  }
  const Storage& get() const { return v_; }

 private:
  Storage v_;
};

using DbParams = std::vector<DbValue>;

// A result row as a JSON object keyed by column name: NULL → null, INTEGER → integer, REAL → float,
// TEXT/BLOB → string. Rows can be turned into API records with little glue.
using DbRow = nlohmann::json;

// Every connection compares with COLLATE FOLDED as name_fold.h compares names.
//
// Writes (exec, transactions, migrations) go through one connection, one at a time. Reads run side by side: a
// query that only reads runs on a read-only connection of a small pool (the file is in WAL mode, so readers never
// wait for the writer and see every committed write), unless the calling thread is inside a transaction or
// holds the writer, where it must see its own uncommitted writes. An in-memory database has no pool.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void open(const std::filesystem::path& file);
  void close();
  bool is_open() const { return db_ != nullptr; }
  // The file it was last opened on: the server never opens it, nor its companions, for a client (named_file.h).
  std::filesystem::path file();

  // Runs one statement on the writer; returns the number of changed rows.
  std::int64_t exec(const std::string& sql, const DbParams& params = {});
  // Runs one statement: a read on a pooled read connection, anything that writes on the writer.
  std::vector<DbRow> query(const std::string& sql, const DbParams& params = {});
  std::optional<DbRow> query_one(const std::string& sql, const DbParams& params = {});
  std::int64_t last_insert_rowid();

  // Runs fn inside a transaction (a savepoint when nested). The outermost holds the write lock from its start, so
  // that it waits out another program's write within the busy timeout like a single write does, whatever fn reads
  // before it writes. Any exception, the commit's own included, rolls back what it did and is rethrown, with the
  // connection back in autocommit when it was the outermost.
  void transaction(const std::function<void()>& fn);

  // Applies the area's statements it has not applied yet, in order; statement i is version i+1.
  void migrate(const std::string& area, const std::vector<std::string>& statements);
  int schema_version(const std::string& area);

  // Told the names of the tables each committed write changed: after the statement outside a transaction, after
  // the outermost transaction's commit inside one; a rolled-back transaction tells nothing. Runs with the
  // database's lock held, so it must not use the database.
  void set_write_listener(std::function<void(const std::set<std::string>& tables)> listener);

 private:
  class WriterLock;
  friend struct DbHooks;
  void flush_writes();
  void undo_savepoint(int depth);
  void end_open_transaction();
  std::vector<DbRow> query_on_writer(const std::string& sql, const DbParams& params);
  std::vector<DbRow> run_on_writer(const std::string& sql, const DbParams& params);
  sqlite3* acquire_reader(std::uint64_t& generation);
  void release_reader(sqlite3* reader, std::uint64_t generation);
  void close_readers();

  // The writer.
  sqlite3* db_ = nullptr;
  std::recursive_mutex mutex_;
  int savepoint_depth_ = 0;
  std::set<std::string> written_;
  std::function<void(const std::set<std::string>&)> write_listener_;
  // The thread holding mutex_ (through WriterLock) and how deep; only that thread changes them.
  std::atomic<std::thread::id> writer_owner_{};
  int writer_depth_ = 0;

  // The read pool: connections opened as needed up to max_readers_; generation_ retires those still lent out
  // when the database is closed or opened again.
  std::mutex readers_mutex_;
  std::condition_variable reader_free_;
  std::filesystem::path file_;
  std::vector<sqlite3*> idle_readers_;
  size_t open_readers_ = 0;
  size_t max_readers_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace qm

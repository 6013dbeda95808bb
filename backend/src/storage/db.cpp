#include "db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>

#include "disk_space.h"
#include "name_fold.h"

namespace qm {

namespace {

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

[[noreturn]] void raise(sqlite3* db, const std::string& what) {
  std::string text = what + ": " + (db ? sqlite3_errmsg(db) : "database not open");
  if (db && ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL || disk_full_errno(sqlite3_system_errno(db))))
    throw DbFull(std::move(text));
  if (db && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_BUSY) throw DbBusy(text);
  throw DbError(text);
}

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const DbParams& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, idx, v);
          } else {
            return sqlite3_bind_text(stmt, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          }
        },
        params[i].get());
    if (rc != SQLITE_OK) raise(db, "bind");
  }
}

std::vector<DbRow> read_rows(sqlite3* db, sqlite3_stmt* stmt) {
  std::vector<DbRow> rows;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise(db, "step");
    DbRow row = DbRow::object();
    int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; ++c) {
      const char* name = sqlite3_column_name(stmt, c);
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL: row[name] = nullptr; break;
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(stmt, c); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(stmt, c); break;
        default: {
          auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, c));
          int len = sqlite3_column_bytes(stmt, c);
          row[name] = p ? std::string(p, static_cast<size_t>(len)) : std::string();
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// COLLATE FOLDED: names as name_fold.h compares them.
int compare_folded(void*, int a_size, const void* a, int b_size, const void* b) {
  const std::string fa = fold_name({static_cast<const char*>(a), static_cast<size_t>(a_size)});
  const std::string fb = fold_name({static_cast<const char*>(b), static_cast<size_t>(b_size)});
  const int order = fa.compare(fb);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int add_collations(sqlite3* db) {
  return sqlite3_create_collation_v2(db, "FOLDED", SQLITE_UTF8, nullptr, &compare_folded, nullptr);
}

bool starts_with_read_keyword(const std::string& sql) {
  size_t i = sql.find_first_not_of(" \t\r\n(");
  if (i == std::string::npos) return false;
  for (const char* word : {"SELECT", "WITH", "VALUES"}) {
    size_t n = std::strlen(word);
    if (sql.size() - i < n) continue;
    bool same = true;
    for (size_t k = 0; k < n && same; ++k)
      same = std::toupper(static_cast<unsigned char>(sql[i + k])) == word[k];
    if (same) return true;
  }
  return false;
}

}  // namespace

// Holds the writer for the calling thread and notes that thread, so its reads stay on the writer too.
class Database::WriterLock {
 public:
  explicit WriterLock(Database& db) : db_(db) {
    db_.mutex_.lock();
    if (db_.writer_depth_++ == 0) db_.writer_owner_.store(std::this_thread::get_id());
  }
  ~WriterLock() {
    if (--db_.writer_depth_ == 0) db_.writer_owner_.store(std::thread::id());
    db_.mutex_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  Database& db_;
};

struct DbHooks {
  static void on_update(void* self, int, const char*, const char* table, sqlite3_int64) {
    if (table) static_cast<Database*>(self)->written_.insert(table);
  }
};

Database::~Database() { close(); }

void Database::set_write_listener(std::function<void(const std::set<std::string>&)> listener) {
  WriterLock lock(*this);
  write_listener_ = std::move(listener);
}

void Database::flush_writes() {
  if (savepoint_depth_ > 0 || written_.empty()) return;
  std::set<std::string> tables;
  tables.swap(written_);
  if (write_listener_) write_listener_(tables);
}

void Database::open(const std::filesystem::path& file) {
  // SQLite counts every allocation of every connection under one process-wide mutex unless told not to: with
  // readers side by side that mutex, not the reads, set the pace. Nothing here reads those counters.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  WriterLock lock(*this);
  close();
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("open " + file.string() + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  if (add_collations(db_) != SQLITE_OK) raise(db_, "open");
  sqlite3_update_hook(db_, &DbHooks::on_update, this);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA foreign_keys=ON");
  exec("PRAGMA synchronous=NORMAL");
  // Readers run side by side only in WAL mode, on a file other connections can open.
  auto mode = query_on_writer("PRAGMA journal_mode", {});
  bool wal = !mode.empty() && mode.front().value("journal_mode", "") == "wal";
  std::lock_guard readers(readers_mutex_);
  file_ = file;
  // More readers than cores only queue for the processor; a few even on a small machine, since a read may wait
  // for the disk.
  max_readers_ = wal ? std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16) : 0;
}

std::filesystem::path Database::file() {
  std::lock_guard readers(readers_mutex_);
  return file_;
}

void Database::close() {
  WriterLock lock(*this);
  close_readers();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Database::close_readers() {
  std::lock_guard lock(readers_mutex_);
  for (sqlite3* reader : idle_readers_) sqlite3_close_v2(reader);
  idle_readers_.clear();
  open_readers_ = 0;
  max_readers_ = 0;
  ++generation_;
  reader_free_.notify_all();
}

sqlite3* Database::acquire_reader(std::uint64_t& generation) {
  std::unique_lock lock(readers_mutex_);
  for (;;) {
    if (max_readers_ == 0) return nullptr;
    generation = generation_;
    if (!idle_readers_.empty()) {
      sqlite3* reader = idle_readers_.back();
      idle_readers_.pop_back();
      return reader;
    }
    if (open_readers_ < max_readers_) break;
    reader_free_.wait(lock);
  }
  ++open_readers_;
  std::filesystem::path file = file_;
  lock.unlock();
  sqlite3* reader = nullptr;
  // Each reader is used by one thread at a time, so it needs no mutex of its own.
  if (sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(reader, 5000);
    if (add_collations(reader) == SQLITE_OK) return reader;
  }
  sqlite3_close(reader);
  // The read then runs on the writer, as it would without a pool.
  lock.lock();
  if (generation == generation_) --open_readers_;
  reader_free_.notify_one();
  return nullptr;
}

void Database::release_reader(sqlite3* reader, std::uint64_t generation) {
  std::lock_guard lock(readers_mutex_);
  if (generation != generation_) {
    sqlite3_close_v2(reader);
    return;
  }
  idle_readers_.push_back(reader);
  reader_free_.notify_one();
}

std::vector<DbRow> Database::query(const std::string& sql, const DbParams& params) {
  // Statements that write, control transactions or change connection settings belong to the writer (SQLite calls
  // BEGIN, SAVEPOINT and most PRAGMAs read-only too), and so does every statement of the thread holding it.
  if (writer_owner_.load() == std::this_thread::get_id() || !starts_with_read_keyword(sql))
    return query_on_writer(sql, params);
  std::uint64_t generation = 0;
  sqlite3* reader = acquire_reader(generation);
  if (!reader) return query_on_writer(sql, params);
  struct Lease {
    Database& db;
    sqlite3* reader;
    std::uint64_t generation;
    ~Lease() { db.release_reader(reader, generation); }
  } lease{*this, reader, generation};
  Statement st;
  if (sqlite3_prepare_v2(reader, sql.c_str(), static_cast<int>(sql.size()), &st.stmt, nullptr) != SQLITE_OK)
    raise(reader, "prepare");
  if (!sqlite3_stmt_readonly(st.stmt)) return query_on_writer(sql, params);  // e.g. WITH ... DELETE
  bind_all(reader, st.stmt, params);
  return read_rows(reader, st.stmt);
}

std::vector<DbRow> Database::query_on_writer(const std::string& sql, const DbParams& params) {
  WriterLock lock(*this);
  if (!db_) raise(db_, "query");
  if (savepoint_depth_ == 0) {
    // Outside a transaction of ours the connection must be in autocommit: were one left open, this statement
    // would join it and never be committed.
    end_open_transaction();
  } else if (sqlite3_get_autocommit(db_)) {
    // SQLite rolled the whole transaction back on an error that fn went past: what follows would be committed
    // statement by statement, without what came before it.
    throw DbError("query: the transaction was rolled back by an earlier error");
  }
  return run_on_writer(sql, params);
}

std::vector<DbRow> Database::run_on_writer(const std::string& sql, const DbParams& params) {
  Statement st;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st.stmt, nullptr) != SQLITE_OK)
    raise(db_, "prepare");
  bind_all(db_, st.stmt, params);
  auto rows = read_rows(db_, st.stmt);
  flush_writes();
  return rows;
}

std::optional<DbRow> Database::query_one(const std::string& sql, const DbParams& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t Database::exec(const std::string& sql, const DbParams& params) {
  WriterLock lock(*this);
  query_on_writer(sql, params);
  return sqlite3_changes(db_);
}

std::int64_t Database::last_insert_rowid() {
  WriterLock lock(*this);
  return sqlite3_last_insert_rowid(db_);
}

void Database::transaction(const std::function<void()>& fn) {
  WriterLock lock(*this);
  const int depth = savepoint_depth_;
  const std::string name = "sp" + std::to_string(depth);
  // The outermost takes the write lock as it begins, waiting out another program's write as every single write
  // does: a transaction begun deferred that reads first and then finds the lock taken fails at once, without the
  // busy timeout (SQLite cannot wait there: the snapshot it read may be gone when the lock comes free).
  exec(depth == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT " + name);
  ++savepoint_depth_;
  // Undoes the savepoint on every way out but a kept commit: fn's own failure, and the commit's too (a full disk
  // or an I/O error at the outermost RELEASE can leave the transaction open, and every later write would join it).
  struct Guard {
    Database& db;
    int depth;
    bool kept = false;
    ~Guard() {
      if (!kept) db.undo_savepoint(depth);
    }
  } guard{*this, depth};
  fn();
  // At the outermost level the COMMIT, after which the writes are told.
  savepoint_depth_ = depth;
  run_on_writer(depth == 0 ? "COMMIT" : "RELEASE " + name, {});
  guard.kept = true;
}

void Database::undo_savepoint(int depth) {
  savepoint_depth_ = depth;
  const std::string name = "sp" + std::to_string(depth);
  if (depth > 0) {
    // The enclosing transaction goes on without what this savepoint did. A failure here leaves the savepoint on
    // the stack, which the outermost level's rollback takes away with everything else.
    if (!sqlite3_get_autocommit(db_)) {
      sqlite3_exec(db_, ("ROLLBACK TO " + name).c_str(), nullptr, nullptr, nullptr);
      sqlite3_exec(db_, ("RELEASE " + name).c_str(), nullptr, nullptr, nullptr);
    }
    return;
  }
  written_.clear();  // undone: nothing to tell
  end_open_transaction();
}

void Database::end_open_transaction() {
  // SQLite may have rolled back already (then autocommit is on and there is nothing to do); otherwise ROLLBACK
  // ends the whole transaction, savepoints and all.
  if (!db_ || sqlite3_get_autocommit(db_)) return;
  if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK || !sqlite3_get_autocommit(db_))
    std::cerr << "ERROR:    a failed transaction could not be rolled back: " << sqlite3_errmsg(db_) << std::endl;
}

int Database::schema_version(const std::string& area) {
  WriterLock lock(*this);
  exec("CREATE TABLE IF NOT EXISTS schema_versions (area TEXT PRIMARY KEY, version INTEGER NOT NULL)");
  auto row = query_one("SELECT version FROM schema_versions WHERE area = ?", {area});
  return row ? (*row)["version"].get<int>() : 0;
}

void Database::migrate(const std::string& area, const std::vector<std::string>& statements) {
  WriterLock lock(*this);
  transaction([&] {
    int have = schema_version(area);
    for (size_t i = static_cast<size_t>(have); i < statements.size(); ++i) exec(statements[i]);
    if (statements.size() > static_cast<size_t>(have))
      exec("INSERT INTO schema_versions(area, version) VALUES(?, ?) "
           "ON CONFLICT(area) DO UPDATE SET version = excluded.version",
           {area, static_cast<std::int64_t>(statements.size())});
  });
}

}  // namespace qm

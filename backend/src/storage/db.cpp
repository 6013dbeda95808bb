#include "db.h"

#include <sqlite3.h>

namespace qm {

namespace {

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

[[noreturn]] void raise(sqlite3* db, const std::string& what) {
  throw DbError(what + ": " + (db ? sqlite3_errmsg(db) : "database not open"));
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

}  // namespace

struct DbHooks {
  static void on_update(void* self, int, const char*, const char* table, sqlite3_int64) {
    if (table) static_cast<Database*>(self)->written_.insert(table);
  }
};

Database::~Database() { close(); }

void Database::set_write_listener(std::function<void(const std::set<std::string>&)> listener) {
  std::lock_guard lock(mutex_);
  write_listener_ = std::move(listener);
}

void Database::flush_writes() {
  if (savepoint_depth_ > 0 || written_.empty()) return;
  std::set<std::string> tables;
  tables.swap(written_);
  if (write_listener_) write_listener_(tables);
}

void Database::open(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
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
  sqlite3_update_hook(db_, &DbHooks::on_update, this);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA foreign_keys=ON");
  exec("PRAGMA synchronous=NORMAL");
}

void Database::close() {
  std::lock_guard lock(mutex_);
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::vector<DbRow> Database::query(const std::string& sql, const DbParams& params) {
  std::lock_guard lock(mutex_);
  if (!db_) raise(db_, "query");
  Statement st;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st.stmt, nullptr) != SQLITE_OK)
    raise(db_, "prepare");
  bind_all(db_, st.stmt, params);
  std::vector<DbRow> rows;
  for (;;) {
    int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise(db_, "step");
    DbRow row = DbRow::object();
    int n = sqlite3_column_count(st.stmt);
    for (int c = 0; c < n; ++c) {
      const char* name = sqlite3_column_name(st.stmt, c);
      switch (sqlite3_column_type(st.stmt, c)) {
        case SQLITE_NULL: row[name] = nullptr; break;
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st.stmt, c); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(st.stmt, c); break;
        default: {
          auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(st.stmt, c));
          int len = sqlite3_column_bytes(st.stmt, c);
          row[name] = p ? std::string(p, static_cast<size_t>(len)) : std::string();
        }
      }
    }
    rows.push_back(std::move(row));
  }
  flush_writes();
  return rows;
}

std::optional<DbRow> Database::query_one(const std::string& sql, const DbParams& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t Database::exec(const std::string& sql, const DbParams& params) {
  std::lock_guard lock(mutex_);
  query(sql, params);
  return sqlite3_changes(db_);
}

std::int64_t Database::last_insert_rowid() {
  std::lock_guard lock(mutex_);
  return sqlite3_last_insert_rowid(db_);
}

void Database::transaction(const std::function<void()>& fn) {
  std::lock_guard lock(mutex_);
  std::string name = "sp" + std::to_string(savepoint_depth_);
  exec("SAVEPOINT " + name);
  ++savepoint_depth_;
  try {
    fn();
  } catch (...) {
    --savepoint_depth_;
    if (savepoint_depth_ == 0) written_.clear();  // undone: nothing to tell
    exec("ROLLBACK TO " + name);
    exec("RELEASE " + name);
    throw;
  }
  --savepoint_depth_;
  exec("RELEASE " + name);
}

int Database::schema_version(const std::string& area) {
  std::lock_guard lock(mutex_);
  exec("CREATE TABLE IF NOT EXISTS schema_versions (area TEXT PRIMARY KEY, version INTEGER NOT NULL)");
  auto row = query_one("SELECT version FROM schema_versions WHERE area = ?", {area});
  return row ? (*row)["version"].get<int>() : 0;
}

void Database::migrate(const std::string& area, const std::vector<std::string>& statements) {
  std::lock_guard lock(mutex_);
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

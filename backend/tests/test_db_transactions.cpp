// A transaction that fails at any step, its commit included, leaves nothing open: the connection is back in
// autocommit, no lock is held, and the next write is committed and still there after the database is opened again.
#include <functional>

#include "db.h"
#include "sqlite_faults.h"
#include "test_server.h"

namespace qmtest {
namespace {

struct FailingWrite {
  const char* name;
  bool disk_full;  // whether the error must say so (a 507 for the client)
  std::function<void(qm::Database&, LogWriteFaults&)> run;
};

const std::vector<FailingWrite>& failing_writes() {
  static const std::vector<FailingWrite> cases = {
      {"the commit finds no room in the log", true,
       [](qm::Database& db, LogWriteFaults& faults) {
         faults.refuse_log_writes = true;
         db.transaction([&] { db.exec("INSERT INTO notes(text) VALUES('lost')"); });
       }},
      {"a statement finds the database at its size limit", true,
       [](qm::Database& db, LogWriteFaults&) {
         const auto pages = db.query_one("PRAGMA page_count")->at("page_count").get<long long>();
         db.exec("PRAGMA max_page_count = " + std::to_string(pages));
         db.transaction([&] {
           db.exec("INSERT INTO notes(text) VALUES('lost')");
           db.exec("INSERT INTO notes(text) VALUES(?)", {std::string(64 << 10, 'x')});
         });
       }},
      {"the commit of a transaction holding a nested one finds no room", true,
       [](qm::Database& db, LogWriteFaults& faults) {
         db.transaction([&] {
           db.exec("INSERT INTO notes(text) VALUES('lost')");
           db.transaction([&] { db.exec("INSERT INTO notes(text) VALUES('lost')"); });
           faults.refuse_log_writes = true;
         });
       }},
      {"the work inside throws", false,
       [](qm::Database& db, LogWriteFaults&) {
         db.transaction([&] {
           db.exec("INSERT INTO notes(text) VALUES('lost')");
           throw std::runtime_error("the work failed");
         });
       }},
  };
  return cases;
}

TEST(DatabaseTransaction, AFailureAtAnyStepLeavesNothingOpenAndTheNextWriteIsKept) {
  for (const auto& write : failing_writes()) {
    SCOPED_TRACE(write.name);
    TempDir dir;
    const auto file = dir.path() / "t.db";
    LogWriteFaults faults;
    qm::Database db;
    db.open(file);
    db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL)");
    db.exec("INSERT INTO notes(text) VALUES('before')");
    int told = 0;
    db.set_write_listener([&](const std::set<std::string>&) { ++told; });

    try {
      write.run(db, faults);
      ADD_FAILURE() << "the write went through";
    } catch (const std::exception& e) {
      EXPECT_EQ(qm::disk_full(e), write.disk_full) << e.what();
    }
    faults.refuse_log_writes = false;
    db.exec("PRAGMA max_page_count = 1073741823");
    EXPECT_EQ(told, 0) << "a failed write is nobody's news";

    OtherConnection other(file);
    EXPECT_TRUE(other.can_write_now()) << "the failed transaction still holds the write lock";
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM notes WHERE text = 'lost'"), "0");

    // The next writes, alone and in a transaction, are committed: another connection sees them at once.
    db.exec("INSERT INTO notes(text) VALUES('next')");
    db.transaction([&] { db.exec("INSERT INTO notes(text) VALUES('next in a transaction')"); });
    EXPECT_EQ(told, 2);
    EXPECT_EQ(other.scalar("SELECT group_concat(text, '|') FROM (SELECT text FROM notes ORDER BY id)"),
              "before|next|next in a transaction");
    EXPECT_TRUE(other.can_write_now());

    db.close();
    db.open(file);
    EXPECT_EQ(db.query("SELECT text FROM notes").size(), 3u) << "the writes after the failure outlive the connection";
  }
}

// A busy writer elsewhere: the write waits, then fails, and leaves this connection as it found it.
TEST(DatabaseTransaction, AWriteLockHeldElsewhereFailsTheWriteAndNothingElse) {
  TempDir dir;
  const auto file = dir.path() / "t.db";
  qm::Database db;
  db.open(file);
  db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL)");
  {
    OtherConnection holder(file);
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    db.exec("PRAGMA busy_timeout = 50");
    EXPECT_THROW(db.transaction([&] { db.exec("INSERT INTO notes(text) VALUES('lost')"); }), qm::DbError);
    EXPECT_THROW(db.exec("INSERT INTO notes(text) VALUES('lost')"), qm::DbError);
    holder.exec("ROLLBACK");
  }
  db.transaction([&] { db.exec("INSERT INTO notes(text) VALUES('kept')"); });
  OtherConnection other(file);
  EXPECT_EQ(other.scalar("SELECT group_concat(text) FROM notes"), "kept");
  EXPECT_TRUE(other.can_write_now());
}

}  // namespace
}  // namespace qmtest

// Many clients at once: reads run beside an open write transaction and beside each other without seeing half of
// it, statements that write still reach the writer, and the server's listen queue takes a burst of connections.
#include <sys/socket.h>

#include <cstdio>
#include <future>

#include "db.h"
#include "test_server.h"

namespace {

using qmtest::TempDir;
using namespace std::chrono_literals;

// Reads the row count of t through query_one. The tests below rely on its parity and on counts
// only ever growing.
std::int64_t count_rows(qm::Database& db) {
  return db.query_one("SELECT COUNT(*) AS n FROM t")->at("n").get<std::int64_t>();
}

TEST(DatabaseReaders, AReadDoesNotWaitForAnotherThreadsTransactionNorSeeItsWrites) {
  TempDir dir;
  qm::Database db;
  db.open(dir.path() / "t.db");
  db.exec("CREATE TABLE t (v INTEGER)");
  db.exec("INSERT INTO t VALUES (1)");

  // `inside` tells the main thread that the writer has inserted its row with the transaction still
  // open; `release` keeps the transaction open until the read has been tried. It is shared so that
  // the lambda can wait on it.
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  std::thread writer([&] {
    db.transaction([&] {
      db.exec("INSERT INTO t VALUES (2)");
      EXPECT_EQ(count_rows(db), 2) << "the writing thread reads its own uncommitted row";
      inside.set_value();
      released.wait();
    });
  });
  // The read must start only while the other thread's transaction is open, otherwise the test
  // proves nothing.
  inside.get_future().wait();
  auto read = std::async(std::launch::async, [&] { return count_rows(db); });
  bool answered = read.wait_for(20s) == std::future_status::ready;
  // The transaction is released and the writer joined before any ASSERT. A failing ASSERT returns
  // at once, and a still-joinable std::thread would end the process when it is destroyed.
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "the read waited for the other thread's transaction";
  // Only the committed row is visible to the other thread.
  EXPECT_EQ(read.get(), 1);
  EXPECT_EQ(count_rows(db), 2) << "a read after the commit sees it";
}

TEST(DatabaseReaders, ReadersBesideAWriterSeeWholeTransactionsOnlyAndNeverGoBack) {
  TempDir dir;
  qm::Database db;
  db.open(dir.path() / "t.db");
  db.exec("CREATE TABLE t (v INTEGER)");
  constexpr int kTransactions = 150;

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, went_back{0}, errors{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r)
    readers.emplace_back([&] {
      std::int64_t last = 0;
      while (!done) {
        try {
          std::int64_t n = count_rows(db);
          // Each transaction inserts two rows, so every committed state has an even count; an odd
          // count would mean half a transaction was seen.
          if (n % 2 != 0) ++torn;
          if (n < last) ++went_back;
          last = n;
          ++reads;
        } catch (const std::exception&) {
          ++errors;
        }
      }
    });
  // Each transaction inserts the rows i and -i; for i = 0 both are 0, but the count still grows by
  // two.
  for (int i = 0; i < kTransactions; ++i)
    db.transaction([&] {
      db.exec("INSERT INTO t VALUES (?)", {i});
      db.exec("INSERT INTO t VALUES (?)", {-i});
    });
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn, 0) << "a reader saw one row of a two-row transaction";
  EXPECT_EQ(went_back, 0) << "a reader saw fewer rows than it had seen before";
  EXPECT_EQ(errors, 0);
  // This guards against readers that never managed a read, which would make the zero counts above
  // meaningless.
  EXPECT_GT(reads, 0);
  // 150 transactions of two rows each make 300 rows.
  EXPECT_EQ(count_rows(db), 2 * kTransactions);
}

// Statements that write but are sent through query must still go to the writer; this is checked
// for a file and for ":memory:".
TEST(DatabaseReaders, StatementsThatWriteThroughQueryReachTheWriterOnFileAndInMemory) {
  TempDir dir;
  for (std::string file : {(dir.path() / "t.db").string(), std::string(":memory:")}) {
    SCOPED_TRACE(file);
    qm::Database db;
    db.open(file);
    db.exec("CREATE TABLE t (v INTEGER)");
    auto inserted = db.query("INSERT INTO t VALUES (5) RETURNING v");
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(inserted[0]["v"], 5);
    // The statement starts with a space and a lowercase WITH, so it is seen as a write by more
    // than its first keyword. It deletes the row that was inserted with value 5.
    EXPECT_EQ(db.query(" with doomed AS (SELECT 5 AS v) DELETE FROM t WHERE v IN (SELECT v FROM doomed) RETURNING v")
                  .size(),
              1u);
    db.exec("INSERT INTO t VALUES (7)");
    auto rows = db.query("SELECT v FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["v"], 7);
    // VALUES (1) names its one column column1.
    EXPECT_EQ(db.query_one("VALUES (1)")->at("column1"), 1);
  }
}

TEST(DatabaseReaders, OpeningAnotherFileRetiresTheReadersOfTheFirst) {
  TempDir dir;
  qm::Database db;
  for (int i = 1; i <= 2; ++i) {
    // The second file is opened without a close first.
    db.open(dir.path() / ("db" + std::to_string(i) + ".db"));
    db.exec("CREATE TABLE t (v INTEGER)");
    // The first file holds 1 row and the second 2, so each count shows which file its reader was
    // connected to.
    for (int k = 0; k < i; ++k) db.exec("INSERT INTO t VALUES (?)", {k});
    // Several threads at once, so more than one reader connection is open when the file changes.
    std::vector<std::future<std::int64_t>> counts;
    for (int t = 0; t < 4; ++t) counts.push_back(std::async(std::launch::async, [&] { return count_rows(db); }));
    // Every thread must see i rows; a reader still on the first file would report 1 in the second
    // round.
    for (auto& c : counts) EXPECT_EQ(c.get(), i);
  }
  db.close();
  // Once closed, reads throw DbError instead of reaching any connection that is left.
  EXPECT_THROW(count_rows(db), qm::DbError);
}

// The listen queue of the running server, as the kernel reports it for a listening socket (ss's Send-Q).
TEST(ListenQueue, IsTheSystemsUsualSizeNotTheLibrarysFive) {
  TempDir data;
  qmtest::ServerProcess server(qmtest::ServerProcess::Options{data.path()});
  // Asks ss for listening TCP sockets on the server's port, with no header line and numeric
  // output. stderr is merged in so that a failure message shows what ss said.
  std::string command = "ss -Hltn 'sport = :" + std::to_string(server.port()) + "' 2>&1";
  std::string out;
  // If popen fails, `out` stays empty and the LISTEN check below fails with that empty output.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
  }
  std::istringstream fields(out);
  std::string state;
  long queued = -1, queue = -1;
  // A listening socket's line reads State, Recv-Q and Send-Q; for such a socket Send-Q is the
  // backlog it was given, and `queued` is read only to reach it.
  fields >> state >> queued >> queue;
  ASSERT_EQ(state, "LISTEN") << "ss (iproute2) output: " << out;

  // The kernel caps a listen backlog at net.core.somaxconn. For example, a setting of 128 expects
  // 128, and 4096 expects min(SOMAXCONN, 4096). If the file cannot be read, SOMAXCONN alone is
  // expected.
  long system_cap = SOMAXCONN;
  std::ifstream cap("/proc/sys/net/core/somaxconn");
  if (long v = 0; cap >> v) system_cap = v;
  EXPECT_EQ(queue, std::min<long>(SOMAXCONN, system_cap));
}

}  // namespace

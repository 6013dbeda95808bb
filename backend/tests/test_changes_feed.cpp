// The change feed: which kinds of stored things changed, from the database's committed writes to /events/changes.
#include <atomic>
#include <mutex>
#include <thread>

#include "change_feed.h"
#include "clip_fixture.h"
#include "db.h"

namespace qmtest {
namespace {

using Kinds = std::vector<std::string>;

// Shows how table names are folded into kinds: profile_samples and profiles both become
// "profiles", story_items becomes "stories", and an unknown table keeps its own name. The kinds
// come back sorted, and a reader asking from an earlier revision gets only what changed after it.
TEST(ChangeFeed, TablesFoldIntoKindsAndReadersGetWhatChangedSinceTheirRevision) {
  qm::ChangeFeed feed;
  EXPECT_FALSE(feed.wait_newer(0, 1ms)) << "nothing changed yet";
  feed.note_tables({"schema_versions"});
  EXPECT_EQ(feed.revision(), 0u) << "the migrations' bookkeeping is nobody's data";

  feed.note_tables({"profile_samples", "profiles"});
  const auto first = feed.revision();
  feed.note_tables({"story_items", "generations", "some_new_table"});
  auto all = feed.wait_newer(0, 1ms);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->revision, feed.revision());
  EXPECT_EQ(all->kinds, (Kinds{"generations", "profiles", "some_new_table", "stories"}));
  // Reading from `first` leaves out "profiles", because that kind was noted at or before `first`.
  auto later = feed.wait_newer(first, 1ms);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->kinds, (Kinds{"generations", "some_new_table", "stories"}));
  EXPECT_FALSE(feed.wait_newer(feed.revision(), 1ms));
}

TEST(ChangeFeed, AWaitingReaderWakesOnAChange) {
  qm::ChangeFeed feed;
  // The writer waits 50ms so the reader is already blocked in wait_newer; returning long before
  // the 10s limit shows that note_tables woke it.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    feed.note_tables({"captures"});
  });
  auto got = feed.wait_newer(0, 10s);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kinds, Kinds{"captures"});
}

TEST(DatabaseWrites, AreToldAfterCommitAndNotAtAllWhenRolledBack) {
  TempDir dir;
  qm::Database db;
  db.open(dir.path() / "t.db");
  std::vector<std::set<std::string>> told;
  db.set_write_listener([&](const std::set<std::string>& tables) { told.push_back(tables); });
  db.exec("CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT)");
  db.exec("CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a(id) ON DELETE CASCADE)");
  EXPECT_TRUE(told.empty()) << "creating tables writes no rows";

  db.exec("INSERT INTO a(v) VALUES('x')");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.back(), (std::set<std::string>{"a"}));

  db.query("SELECT * FROM a");
  // No row has id 999, so this update changes nothing and must not notify the listener.
  db.exec("UPDATE a SET v = 'y' WHERE id = 999");
  EXPECT_EQ(told.size(), 1u) << "reads and writes that change no row tell nothing";

  db.transaction([&] {
    db.exec("INSERT INTO b(a_id) VALUES(1)");
    // The inner transaction commits nothing by itself. Tables from the inner and outer blocks are
    // merged into a single report sent at the outermost commit.
    db.transaction([&] { db.exec("UPDATE a SET v = 'z'"); });
    EXPECT_EQ(told.size(), 1u) << "nothing is told before the outermost commit";
  });
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told.back(), (std::set<std::string>{"a", "b"}));

  // The exception rolls the insert back and passes out of transaction, so the listener hears
  // nothing.
  EXPECT_THROW(db.transaction([&] {
    db.exec("INSERT INTO a(v) VALUES('gone')");
    throw std::runtime_error("undo");
  }),
               std::runtime_error);
  EXPECT_EQ(told.size(), 2u) << "a rolled-back write is not news";

  // Row 1 of a is referenced by the row inserted into b, so ON DELETE CASCADE also removes that b
  // row and the report names both tables.
  db.exec("DELETE FROM a WHERE id = 1");
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told.back(), (std::set<std::string>{"a", "b"})) << "rows removed by a cascade count too";
}

// Collects the messages of /events/changes in the background.
class ChangesReader {
 public:
  // The callback gets the stream text so far and re-parses all of it each time, so events_ is
  // cleared first. Only unnamed events are kept. Returning stop_ lets the destructor end the read;
  // read_sse is also given a 60s limit.
  explicit ChangesReader(ServerProcess& server)
      : thread_([this, &server] {
          read_sse(
              server, "/events/changes",
              [this](const std::string& text) {
                std::lock_guard lock(mu_);
                events_.clear();
                for (auto& [name, data] : sse_events(text))
                  if (name.empty()) events_.push_back(data);
                return stop_.load();
              },
              60s);
        }) {}
  // stop_ is only checked inside the callback, so join may wait until the next message arrives or
  // read_sse returns.
  ~ChangesReader() {
    stop_ = true;
    thread_.join();
  }
  // Waits until the messages so far satisfy `ok`.
  bool wait_for(const std::function<bool(const std::vector<json>&)>& ok, std::chrono::milliseconds timeout = 10s) {
    // `ok` runs while mu_ is held, so it must not call forget or any other method that locks mu_.
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(mu_);
        if (ok(events_)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Marks the messages so far as read: wait_named looks only at later ones.
  void forget() {
    std::lock_guard lock(mu_);
    // Never below 1: message 0 is the stream's opening message and carries no kinds.
    read_ = std::max<size_t>(events_.size(), 1);
  }
  // Waits until unread messages have named every one of `kinds`, together or in turn.
  bool wait_named(const Kinds& kinds) {
    return wait_for([&](const std::vector<json>& ev) {
      std::set<std::string> seen;
      // Kinds from all unread messages are pooled, so one message naming both kinds passes, and so
      // do two messages naming one kind each.
      for (size_t i = std::max<size_t>(read_, 1); i < ev.size(); ++i)
        for (const auto& k : ev[i]["kinds"]) seen.insert(k.get<std::string>());
      return std::all_of(kinds.begin(), kinds.end(), [&](const std::string& k) { return seen.count(k) > 0; });
    });
  }

 private:
  std::mutex mu_;
  std::vector<json> events_;
  // Starts at 1 so the opening message is always skipped.
  size_t read_ = 1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ChangesApi : public AudioServerTest {};

TEST_F(ChangesApi, TheStreamNamesWhatEachWriteChangedWhoeverMadeIt) {
  ChangesReader reader(server());
  ASSERT_TRUE(reader.wait_for([](const std::vector<json>& ev) { return !ev.empty(); }));
  // Used only to look at the first message under the lock. The lambda returns true at once, and
  // the assertion above ensures the list is not empty.
  reader.wait_for([](const std::vector<json>& ev) {
    EXPECT_TRUE(ev[0]["revision"].is_number_unsigned());
    EXPECT_EQ(ev[0]["kinds"], json::array()) << "the first message only says where the stream starts";
    return true;
  });

  ASSERT_EQ(post("/profiles", {{"name", "Anna"}, {"language", "en"}}).status, 200);
  EXPECT_TRUE(reader.wait_named({"profiles"}));

  // Without forget, the earlier "profiles" message could satisfy later waits.
  reader.forget();
  const std::string gen = import_generation(tone(300, 0.3, 0.5));
  EXPECT_TRUE(reader.wait_named({"generations"}));

  reader.forget();
  const std::string story = post("/stories", {{"name", "Tale"}}).json_body()["id"];
  ASSERT_EQ(post("/stories/" + story + "/items", {{"generation_id", gen}}).status, 200);
  EXPECT_TRUE(reader.wait_named({"stories"}));

  reader.forget();
  ASSERT_EQ(del("/history/" + gen).status, 200);
  // Deleting the generation also changes the story item that used it, so both kinds must appear.
  EXPECT_TRUE(reader.wait_named({"generations", "stories"}));

  reader.forget();
  // Writes to MCP bindings are reported under the kind "mcp".
  ASSERT_EQ(put("/mcp/bindings", {{"client_id", "agent-1"}, {"label", "Agent"}}).status, 200);
  EXPECT_TRUE(reader.wait_named({"mcp"}));
}

}  // namespace
}  // namespace qmtest

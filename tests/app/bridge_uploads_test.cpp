// Bodies posted ahead of their message: each goes once, only to the window that posted it, and one that no
// message takes (the page went on, or never sent the message) does not stay in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "app/bridge_uploads.h"

namespace quillmar::app {
namespace {

using namespace std::chrono_literals;
using Clock = BridgeUploads::Clock;

TEST(BridgeUploadsTest, ABodyGoesOnceToItsOwnWindow) {
  BridgeUploads uploads;
  const auto t = Clock::now();
  const auto id = uploads.put("main", {1, 2, 3}, t);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(uploads.take("dictate", id, t));  // another window's message cannot use it
  EXPECT_FALSE(uploads.take("main", std::string(32, '0'), t));  // an id it never answered
  auto bytes = uploads.take("main", id, t);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(uploads.take("main", id, t));  // taken
  EXPECT_EQ(uploads.count(), 0u);
  // an empty body is a body
  EXPECT_EQ(uploads.take("main", uploads.put("main", {}, t), t), std::vector<std::uint8_t>{});
}

TEST(BridgeUploadsTest, BodiesNoMessageTakesAreDropped) {
  BridgeUploads uploads(10s);
  const auto t = Clock::now();
  const auto late = uploads.put("main", std::vector<std::uint8_t>(1000, 7), t);
  const auto kept = uploads.put("main", {1}, t + 5s);
  EXPECT_EQ(uploads.bytes(), 1001u);
  EXPECT_FALSE(uploads.take("main", late, t + 10s));  // its time ran out
  EXPECT_EQ(uploads.bytes(), 1u);
  EXPECT_TRUE(uploads.take("main", kept, t + 14s));

  // A new document in the window (or the window gone) drops its bodies, not another window's.
  const auto a = uploads.put("main", {1}, t);
  const auto b = uploads.put("dictate", {2}, t);
  uploads.drop_window("main");
  EXPECT_FALSE(uploads.take("main", a, t));
  EXPECT_TRUE(uploads.take("dictate", b, t));
  // A later put drops what has expired even when nothing is taken.
  uploads.put("main", std::vector<std::uint8_t>(500), t);
  uploads.put("main", {}, t + 11s);
  EXPECT_EQ(uploads.bytes(), 0u);
  EXPECT_EQ(uploads.count(), 1u);
}

TEST(BridgeUploadsTest, IdsDoNotRepeat) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(random_hex_id());
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace quillmar::app

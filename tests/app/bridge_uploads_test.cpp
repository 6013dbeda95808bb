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

TEST(BridgeUploadsTest, PartsJoinInTheOrderTheMessageNamesThem) {
  BridgeUploads uploads;
  const auto t = Clock::now();
  const auto a = uploads.put("main", {1, 2}, t);
  const auto b = uploads.put("main", {}, t);
  const auto c = uploads.put("main", {3}, t);
  const auto d = uploads.put("main", {4, 5}, t);
  // Posted side by side, the parts may arrive in any order: the message's list is the order.
  EXPECT_EQ(uploads.take_parts("main", {d, b, a, c}, t), (std::vector<std::uint8_t>{4, 5, 1, 2, 3}));
  EXPECT_EQ(uploads.count(), 0u);
  const auto one = uploads.put("main", {9}, t);
  EXPECT_EQ(uploads.take_parts("main", {one}, t), std::vector<std::uint8_t>{9});
}

TEST(BridgeUploadsTest, AnArrayWithAPartAmissIsRefusedWhole) {
  const auto t = Clock::now();
  struct Case {
    const char* what;
    // The message's list, by index into three parts of "main" (0-2), one of "dictate" (3), one never posted (4).
    std::vector<int> names;
    std::size_t left;  // bodies still held afterwards
  };
  const Case cases[] = {
      {"no parts", {}, 4},
      {"a part never posted", {0, 4, 2}, 2},
      {"a part of another window", {0, 1, 3}, 2},
      {"a part named twice", {0, 1, 1, 2}, 1},
      {"the same part twice and nothing else", {0, 0}, 3},
  };
  for (const auto& c : cases) {
    BridgeUploads uploads;
    std::vector<std::string> ids{uploads.put("main", {1}, t), uploads.put("main", {2}, t),
                                 uploads.put("main", {3}, t), uploads.put("dictate", {4}, t), random_hex_id()};
    std::vector<std::string> named;
    for (int i : c.names) named.push_back(ids[static_cast<std::size_t>(i)]);
    EXPECT_FALSE(uploads.take_parts("main", named, t)) << c.what;
    // The window's parts this array named are gone with it; the other window's part stays its own.
    EXPECT_EQ(uploads.count(), c.left) << c.what;
    EXPECT_TRUE(uploads.take("dictate", ids[3], t)) << c.what;
  }
  // A part already taken, or expired, is missing like one never posted.
  BridgeUploads uploads(10s);
  const auto a = uploads.put("main", {1}, t), b = uploads.put("main", {2}, t);
  ASSERT_TRUE(uploads.take("main", a, t));
  EXPECT_FALSE(uploads.take_parts("main", {a, b}, t));
  const auto c = uploads.put("main", {1}, t), d = uploads.put("main", {2}, t + 5s);
  EXPECT_FALSE(uploads.take_parts("main", {c, d}, t + 10s));
  EXPECT_EQ(uploads.count(), 0u);
}

TEST(BridgeUploadsTest, IdsDoNotRepeat) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(random_hex_id());
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace quillmar::app

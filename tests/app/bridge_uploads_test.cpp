// Bodies posted ahead of their message: each goes once, only to the window that posted it, and one that no
// message takes (the page went on, or never sent the message) does not stay in memory.
#include <gtest/gtest.h>

#include <algorithm>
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

// Fills part `index` of the window's array `tag` with its own index as every byte; the array's id, or "" when
// the part was refused.
std::string post_part(BridgeUploads& uploads, const std::string& window, const std::string& tag, std::size_t index,
                      std::size_t count, std::size_t length, Clock::time_point t) {
  auto place = uploads.place_part(window, tag, index, count, length, t);
  if (!place) return "";
  std::fill(place->data, place->data + place->size, static_cast<std::uint8_t>(index));
  return place->id;
}

TEST(BridgeUploadsTest, PartsOfAnArrayFillTheirPlacesInAnyOrder) {
  BridgeUploads uploads;
  const auto t = Clock::now();
  // 10 bytes in 3 parts: 4 + 4 + 2; they arrive out of order, all answering the array's id.
  const auto id = post_part(uploads, "main", "a1", 2, 3, 10, t);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(post_part(uploads, "main", "a1", 0, 3, 10, t), id);
  EXPECT_FALSE(uploads.take("main", id, t + 1s));  // a message before the last part: the array is lost
  EXPECT_EQ(uploads.count(), 0u);

  const auto whole = post_part(uploads, "main", "a2", 1, 3, 10, t);
  EXPECT_EQ(post_part(uploads, "main", "a2", 2, 3, 10, t), whole);
  EXPECT_EQ(post_part(uploads, "main", "a2", 0, 3, 10, t), whole);
  EXPECT_FALSE(uploads.take("dictate", whole, t));  // still only its own window's
  EXPECT_EQ(uploads.take_parts("main", {whole}, t), (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2}));
  EXPECT_EQ(uploads.count(), 0u);
}

TEST(BridgeUploadsTest, APartThatDoesNotFitItsArrayIsRefused) {
  const auto t = Clock::now();
  struct Case {
    const char* what;
    std::size_t index, count, length;
  };
  // The array "a" already holds part 0 of 3 of 10 bytes.
  const Case cases[] = {
      {"the same part again", 0, 3, 10},
      {"an index past the parts", 3, 3, 10},
      {"another number of parts", 1, 4, 10},
      {"another length", 1, 3, 11},
  };
  for (const auto& c : cases) {
    BridgeUploads uploads;
    const auto id = post_part(uploads, "main", "a", 0, 3, 10, t);
    EXPECT_FALSE(uploads.place_part("main", "a", c.index, c.count, c.length, t)) << c.what;
    // the array itself is still whole once its own parts are in
    EXPECT_EQ(post_part(uploads, "main", "a", 1, 3, 10, t), id) << c.what;
    EXPECT_EQ(post_part(uploads, "main", "a", 2, 3, 10, t), id) << c.what;
    EXPECT_TRUE(uploads.take("main", id, t)) << c.what;
  }
  BridgeUploads uploads;
  const Case fresh[] = {
      {"no parts", 0, 0, 10},
      {"more parts than bytes", 0, 11, 10},
      {"an array beyond the limit", 0, 2, kBridgeArrayMax + 1},
  };
  for (const auto& c : fresh) EXPECT_FALSE(uploads.place_part("main", "b", c.index, c.count, c.length, t)) << c.what;
  EXPECT_EQ(uploads.count(), 0u);
  // The same tag in another window is another array: a part there fills nothing here.
  const auto mine = post_part(uploads, "main", "c", 0, 2, 4, t);
  const auto theirs = post_part(uploads, "dictate", "c", 1, 2, 4, t);
  EXPECT_NE(mine, theirs);
  EXPECT_FALSE(uploads.take("main", mine, t));
  // A part that could not be read spoils its array.
  const auto spoiled = post_part(uploads, "main", "d", 0, 2, 4, t);
  uploads.drop(spoiled);
  EXPECT_FALSE(uploads.take("main", spoiled, t));
}

TEST(BridgeUploadsTest, IdsDoNotRepeat) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(random_hex_id());
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace quillmar::app

// How the decoder names JSON values in its messages.
#include <gtest/gtest.h>

#include "app/args.h"

namespace quillmar::app {
namespace {

TEST(ArgsTest, DescribesValuesLikeTheDecoder) {
  struct Case {
    nlohmann::json value;
    const char* text;
  } cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {-1, "integer `-1`"},
      {18446744073709551615ull, "integer `18446744073709551615`"},
      {1.5, "floating point `1.5`"},
      {3.0, "floating point `3.0`"},
      {-0.25, "floating point `-0.25`"},
      {"x", "string \"x\""},
      {"a\"b\\c\n", "string \"a\\\"b\\\\c\\n\""},
      {nlohmann::json::array({1}), "sequence"},
      {nlohmann::json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json_value(c.value), c.text) << c.value;
}

TEST(ArgsTest, ParsedNumbersDecodeByRange) {
  auto u8 = [](const char* text) { return ArgDecoder<std::uint8_t>::decode(nlohmann::json::parse(text)); };
  EXPECT_EQ(u8("255").value(), 255);
  EXPECT_EQ(u8("256").message(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(u8("-1").message(), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(u8("1e2").message(), "invalid type: floating point `100.0`, expected u8");
}

}  // namespace
}  // namespace quillmar::app

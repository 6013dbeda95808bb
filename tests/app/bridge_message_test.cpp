// Messages of the bridge script: byte arrays sent beside the JSON text land where the page had them
// and decode exactly as the same list of numbers does; a message whose byte arrays do not fit its text is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/args.h"
#include "app/bridge_message.h"

namespace quillmar::app {
namespace {

using Json = nlohmann::json;

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(BridgeMessageTest, Base64) {
  for (int n = 0; n < 300; n += 7) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < n; ++i) all.push_back(static_cast<std::uint8_t>(i * 37 + n));
    // Encoded here independently, three bytes to four characters.
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < all.size(); i += 3) {
      std::uint32_t g = static_cast<std::uint32_t>(all[i]) << 16;
      if (i + 1 < all.size()) g |= static_cast<std::uint32_t>(all[i + 1]) << 8;
      if (i + 2 < all.size()) g |= all[i + 2];
      text += a[g >> 18 & 63];
      text += a[g >> 12 & 63];
      text += i + 1 < all.size() ? a[g >> 6 & 63] : '=';
      text += i + 2 < all.size() ? a[g & 63] : '=';
    }
    EXPECT_EQ(decode_base64(text), all) << text;
  }
  for (const char* bad : {"A", "AB=", "A===", "AB=C", "=AAA", "AB C", "AB\nC", "AB-_", "AQ==AQ=="})
    EXPECT_EQ(decode_base64(bad), std::nullopt) << bad;
}

TEST(BridgeMessageTest, RawBytesTakeThePlaceOfTheirNull) {
  auto m = decode_bridge_message(R"({"cmd":"play","args":{"audioData":null,"deep":[1,{"x":null}],"a/b":null}})",
                                 {{"/args/audioData", "AAr/"},
                                  {"/args/deep/1/x", ""},
                                  {"/args/a~1b", "Bw=="}});
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.command, "play");
  EXPECT_FALSE(m.bytes_payload);
  EXPECT_TRUE(m.args["audioData"].is_binary());
  EXPECT_EQ(m.args["audioData"].get_binary(), bytes({0, 10, 255}));
  EXPECT_EQ(m.args["deep"][1]["x"].get_binary(), bytes({}));
  EXPECT_EQ(m.args["a/b"].get_binary(), bytes({7}));
  EXPECT_EQ(m.args["deep"][0], 1);
}

TEST(BridgeMessageTest, RawBytesDecodeAsTheListOfNumbers) {
  auto raw = decode_bridge_message(R"({"cmd":"c","args":{"v":null}})", {{"/args/v", "AAH/"}});
  auto list = decode_bridge_message(R"({"cmd":"c","args":{"v":[0,1,255]}})");
  ASSERT_TRUE(raw.ok && list.ok);
  EXPECT_EQ(ArgDecoder<std::vector<std::uint8_t>>::decode(raw.args["v"]).value(),
            ArgDecoder<std::vector<std::uint8_t>>::decode(list.args["v"]).value());
  // Refusals read as they do for the numbers: the page sent a sequence.
  EXPECT_EQ(ArgDecoder<std::string>::decode(raw.args["v"]).message(), "invalid type: sequence, expected a string");
  EXPECT_EQ(ArgDecoder<std::vector<std::string>>::decode(raw.args["v"]).message(),
            ArgDecoder<std::vector<std::string>>::decode(list.args["v"]).message());
}

TEST(BridgeMessageTest, PostedBytesTakeThePlaceOfTheirNullAsTheyCame) {
  std::vector<RawBytes> raw(2);
  raw[0] = {"/args/v", "", {"id-1", "id-2"}, bytes({0, 1, 255})};
  raw[1] = {"/args/w", "AQ==", {}, std::nullopt};  // a small one beside it, as Base64
  auto m = decode_bridge_message(R"({"cmd":"c","args":{"v":null,"w":null}})", std::move(raw));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.args["v"].get_binary(), bytes({0, 1, 255}));
  EXPECT_EQ(m.args["w"].get_binary(), bytes({1}));
  // the place must still be the script's null
  std::vector<RawBytes> misplaced(1);
  misplaced[0] = {"/args/n", "", {"id-3"}, bytes({1})};
  EXPECT_FALSE(decode_bridge_message(R"({"cmd":"c","args":{"n":3}})", std::move(misplaced)).ok);
}

TEST(BridgeMessageTest, ABinaryPayloadIsNoArgumentsObject) {
  auto m = decode_bridge_message(R"({"cmd":"c","bytes":null})", {{"/bytes", "AQI="}});
  ASSERT_TRUE(m.ok);
  EXPECT_TRUE(m.bytes_payload);
  EXPECT_EQ(m.args, Json::object());
}

TEST(BridgeMessageTest, RefusesRawBytesThatDoNotFitTheText) {
  const std::string text = R"({"cmd":"c","args":{"v":null,"n":3,"list":[null]}})";
  const std::vector<std::string> pointers = {
      "",              // the whole message
      "/args/w",       // no such member
      "/args/n",       // holds a number, not the null the script leaves
      "/args/list/1",  // past the end
      "/args/list/-",  // the append position
      "args/v",        // not a pointer
      "/args/n/x",     // through a number
      "/args/v~2",     // bad escape
  };
  for (const auto& p : pointers) EXPECT_FALSE(decode_bridge_message(text, {{p, "AQ=="}}).ok) << p;
  EXPECT_TRUE(decode_bridge_message(text, {{"/args/list/0", "AQ=="}}).ok);
  EXPECT_FALSE(decode_bridge_message(text, {{"/args/v", "AQ="}}).ok);  // not Base64
  EXPECT_FALSE(decode_bridge_message("not json", {}).ok);
  EXPECT_FALSE(decode_bridge_message(R"({"args":{}})", {}).ok);
  EXPECT_FALSE(decode_bridge_message(R"({"cmd":1})", {}).ok);
}

}  // namespace
}  // namespace quillmar::app
